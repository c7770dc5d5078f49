"""What the engine's rejection tracker keeps, and how failures are told
apart. The tracker keeps a bounded record of unhandled rejections (a run
rejecting promises in a loop does not grow the host) and runs none of the
program's code (a reason's toString or a getter is never called
from it). A failure's kind comes from what the engine recorded (its
out-of-memory flag, the mark on its stack limit errors, the phase that
failed), never from the text a program chose, and an async entry's rejection
reads as a throw does: the engine's name, message and place."""

import textwrap
from pathlib import Path

import pytest
import zelmarik_engine as zk

from programs_helpers import child_json, js, node_type, snapshot
from slowness import SLOW

pytestmark = pytest.mark.asan

# name -> a rejection reason whose conversion to text runs the program's code
# (`@` is where that code goes)
REASONS = {
    "to-string": "{ toString() { @; return 'x'; } }",
    "message-getter": "Object.defineProperty(new Error('x'), 'message', { get() { @; return 'm'; } })",
    "name-getter-on-prototype": "new (class extends Error { get name() { @; return 'E'; } })('x')",
    "accessor-prototype": ("Object.setPrototypeOf(new Error('x'), "
                           "{ get name() { @; return 'N'; }, get message() { @; return 'M'; } })"),
    "error-to-string": "(Error.prototype.toString = function () { @; return 'x'; }, new Error('x'))",
    "symbol-to-primitive": "{ [Symbol.toPrimitive]() { @; return 'x'; } }",
}


@pytest.mark.parametrize("name", sorted(REASONS))
def test_tracker_runs_no_program_code_at_compile(name):
    # The rejection is handled later, so the compile succeeds unless the
    # tracker ran the reason's endless loop.
    reason = REASONS[name].replace("@", "for (;;) {}")
    source = f"const p = Promise.reject({reason});\np.catch(() => {{}});\n" + 'graph("g").node("a", "t");'
    compiler = zk.ProgramCompiler(snapshot(nodes=[]))
    with pytest.raises(RuntimeError) as info:
        compiler.compile(js(source))
    # The only finding is the unknown node type: no P103 from the tracker.
    codes = [line.split()[0] for line in str(info.value).split("\n")[1:]]
    assert codes == ["P112", "P115"], str(info.value)


@pytest.fixture(scope="module")
def host():
    allowed = node_type()
    return zk.LocalProgramHost(snapshot(nodes=[allowed]), "tenant", zk.ProgramRunBudget()), allowed


@pytest.mark.parametrize("name", sorted(REASONS))
@pytest.mark.parametrize("command", ['cmd.ask("from the tracker")', 'cmd.run("g", {})'])
def test_tracker_issues_no_command_at_run_time(host, name, command):
    h, allowed = host
    reason = REASONS[name].replace("@", command)
    source = (f'graph("g").node("a", "{allowed}").edge(START, "a");\n'
              f"entry((input, cmd) => {{ Promise.reject({reason}); return 'done'; }});")
    version = h.compile_admit(js(source), zk.ProgramRunBudget())
    r = h.run(version, {}, zk.ProgramRunBudget())
    assert r.status == zk.ProgramTerminalStatus.Completed, r.failure
    assert r.output == "done" and r.execution_trace == [], (r.output, r.execution_trace)


GROWTH = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json
    import zelmarik_engine as zk
    from host_program import budget, peak_rss_mib
    SOURCE = '''
    graph("g").node("a", "host_trail").edge(START, "a");
    entry((input, cmd) => {
      const s = "r".repeat(4096);
      const keep = [];
      for (;;) { keep.push(Promise.reject(s + keep.length)); if (keep.length > 200000) keep.length = 0; }
    });
    '''
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("host_trail", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget(), scheduler_threads=2)
    version = host.compile_admit(zk.ProgramSource.from_javascript("rejections", SOURCE), zk.ProgramRunBudget())
    before = peak_rss_mib()
    handles = [host.start(version, {}, budget(wall_time_ms=3000)) for _ in range(2)]
    statuses = [str(h.wait().status) for h in handles]
    print(json.dumps({"statuses": statuses, "growth_mib": peak_rss_mib() - before}))
""")


def test_unhandled_rejections_do_not_grow_the_host():
    out = child_json(GROWTH)
    assert all(s.endswith(("TimedOut", "Failed")) for s in out["statuses"]), out
    # Two runs of 32 MiB of engine memory (40 MiB with its arenas) each. The
    # sanitizer's shadow memory and quarantine make its resident set no
    # measure of the runs'.
    if SLOW == 1:
        assert out["growth_mib"] < 150, out


# name -> (compile source, the diagnostic code it ends with)
KINDS = {
    "thrown-out-of-memory-text": ('throw new Error("out of memory");', "P102"),
    "thrown-internal-out-of-memory": ('const e = new Error("out of memory"); e.name = "InternalError"; throw e;',
                                      "P102"),
    "thrown-stack-overflow-text": ('throw new RangeError("Maximum call stack size exceeded");', "P102"),
    "thrown-bytecode-stack-text": ('throw new Error("stack overflow (op=1, pc=2)");', "P102"),
    "thrown-interrupted-text": ('throw new Error("interrupted");', "P102"),
    "json-parse-syntax-error": ('JSON.parse("{");', "P102"),
    "rethrown-engine-stack-overflow": ("let e; try { (function f() { f(); })(); } catch (x) { e = x; }\n"
                                       'e.message = "mine"; throw e;', "P105"),
    "program-syntax-error": ("let = ;", "P101"),
}


@pytest.mark.parametrize("name", sorted(KINDS))
def test_compile_diagnostic_is_what_the_engine_recorded(name):
    source, code = KINDS[name]
    with pytest.raises(RuntimeError) as info:
        zk.ProgramCompiler(snapshot()).compile(js(source))
    line = str(info.value).split("\n")[1]
    assert line.startswith(code + " "), line


# name -> (the async entry's body, from its second line; the failure's message)
ASYNC = {
    "thrown": ('\nthrow new Error("boom");', "Error: boom at 3:"),
    "forged-to-string": ('Error.prototype.toString = () => "InternalError: out of memory";\n'
                         'throw new Error("boom");', "Error: boom at 3:"),
    "forged-name-getter": ('Object.defineProperty(Error.prototype, "name", { get() { return "InternalError"; } });\n'
                           'throw new Error("out of memory");', "Error: out of memory at 3:"),
    "rejected-object": ('\nreturn Promise.reject({ toString() { return "InternalError: out of memory"; } });',
                        "uncaught value: [object]"),
    "rejected-string": ('\nreturn Promise.reject("InternalError: out of memory");',
                        "uncaught value: InternalError: out of memory"),
}


@pytest.mark.parametrize("name", sorted(ASYNC))
def test_async_entry_rejection_reads_as_a_throw(host, name):
    h, allowed = host
    body, message = ASYNC[name]
    source = (f'graph("g").node("a", "{allowed}").edge(START, "a");\n'
              f"entry(async (input, cmd) => {{{body}\n}});")
    version = h.compile_admit(js(source), zk.ProgramRunBudget())
    r = h.run(version, {}, zk.ProgramRunBudget())
    assert r.status == zk.ProgramTerminalStatus.Failed, r.failure
    assert r.failure["code"] == "program_error", r.failure
    assert r.failure["message"].startswith(message), r.failure
