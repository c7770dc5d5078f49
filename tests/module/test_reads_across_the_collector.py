"""Reading a record's member as a new Python container (a json value, a list of
names, a map) allocates, and an allocation may run the cyclic collector and
with it a __del__ that replaces the very member being read. The read must
return the value as it was (or as replaced), never walk freed storage. Each
case runs in a child: the old fault is a crash."""

import subprocess
import sys
import textwrap

import pytest

from slowness import SLOW

pytestmark = pytest.mark.asan

# A finalizer on cyclic garbage replaces `o.<attr>` with `big` while the read
# of `o.<attr>` builds its result with the collector due at every allocation.
SCRIPT = textwrap.dedent("""
    import gc
    import zelmarik_engine as zk
    from zelmarik_engine import _zelmarik as z
    o = {make}
    o.{attr} = {small}
    big = {big}
    class Bomb:
        def __del__(self):
            o.{attr} = big
    gc.disable()
    junk = [[i] for i in range(300)]
    bomb = Bomb(); bomb.me = bomb; del bomb
    gc.enable(); gc.set_threshold(1)
    got = o.{attr}
    gc.disable()
    small = {small}
    key = {key}
    assert key(got) == key(small) or key(got) == key(big), (len(got), len(small), len(big))
    print("ok")
""")

JSON_SMALL = "[[i] for i in range(50)]"
JSON_BIG = "[[i] for i in range(3000)]"
NAMES_SMALL = '["a"]'
NAMES_BIG = '["n%d" % i for i in range(3000)]'
SAME = "lambda v: v"


def views(make_one, field):
    """Rows for a member read as a list of views of its elements."""
    return (f"[{make_one} for i in range(20)]", "[]", f"lambda v: [x.{field} for x in v]")

CASES = [
    # json members (one conversion for all of them)
    ("z.ChannelWrite('c', 0)", "value", JSON_SMALL, JSON_BIG),
    ("z.Send('n', 0)", "input", JSON_SMALL, JSON_BIG),
    ("z.RunConfig()", "input", "{'k': %s}" % JSON_SMALL, "{'k%d' % i: [i] for i in range(3000)}"),
    ("z.Checkpoint()", "channel_values", "{'k': %s}" % JSON_SMALL, "{'k%d' % i: [i] for i in range(3000)}"),
    ("z.HookPredicate()", "value", JSON_SMALL, JSON_BIG),
    # members read as lists or maps of their own
    ("z.Checkpoint()", "next_nodes", NAMES_SMALL, NAMES_BIG),
    ("z.Checkpoint()", "barrier_state", "{'k': {'a'}}", "{'k%d' % i: {'a', 'b'} for i in range(3000)}"),
    ("z.mcp.MCPClientConfig()", "headers", "[('a', 'b')]", "[('a%d' % i, 'b') for i in range(3000)]"),
    ("z.RuntimeContextRequirements()", "required_artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.RuntimeContextRequirements()", "required_skill_artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextEpochData()", "artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextAssemblyReceiptData()", "artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextAssemblyReceiptData()", "required_skill_artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextTransformReceiptData()", "input_artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextTransformReceiptData()", "output_artifact_ids", NAMES_SMALL, NAMES_BIG),
    ("z.ContextTransformReceiptData()", "preserved_required_artifact_ids", NAMES_SMALL, NAMES_BIG),
    # members read as lists of views of their elements
    ("z.a2a.Message()", "parts", *views("z.a2a.Part.text_part(str(i))", "text")),
    ("z.a2a.Task()", "history", *views("z.a2a.Message()", "message_id")),
    ("z.ArtifactOperation()", "artifacts", *views("z.Artifact()", "uri")),
]
CASES = [case if len(case) == 5 else (*case, SAME) for case in CASES]


@pytest.mark.parametrize("make, attr, small, big, key", CASES,
                         ids=[f"{m.split('(')[0].split('.')[-1]}.{a}" for m, a, *_ in CASES])
def test_a_member_replaced_by_a_finalizer_during_its_read(make, attr, small, big, key):
    script = SCRIPT.format(make=make, attr=attr, small=small, big=big, key=key)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60 * SLOW)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])
