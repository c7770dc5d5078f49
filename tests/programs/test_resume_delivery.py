"""A resume value, or any result of a command, reaches the program where it
called or the run fails visibly: the program never gets a catchable error in
place of a value the journal records as delivered."""

import pytest
import zelmarik_engine as zk

from host_program import snapshot

S = zk.ProgramTerminalStatus

SOURCE = """
graph("two").node("a", "host_trail").edge(START, "a");
const deep = (n, cmd) => n > 0 ? [deep(n - 1, cmd)][0] : cmd.ask("q");
entry((input, cmd) => {
  try { return { got: deep(input.depth, cmd) }; } catch (e) { return "caught " + e; }
});
"""


@pytest.fixture(scope="module")
def hv():
    host = zk.LocalProgramHost(snapshot(), "tenant", zk.ProgramRunBudget())
    version = host.compile_admit(zk.ProgramSource.from_javascript("delivery", SOURCE), zk.ProgramRunBudget())
    return host, version


def nest(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


# name -> (JavaScript depth of the cmd.ask call, levels of the resume value, delivered)
CASES = {
    "shallow-call-deep-value": (10, 500, True),
    "deep-call-shallow-value": (780, 3, True),
    "deep-call-deep-value": (780, 500, False),
    "deeper-call-deep-value": (800, 500, False),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_resume_value_is_delivered_or_the_run_fails(hv, name):
    host, version = hv
    depth, levels, delivered = CASES[name]
    r = host.run(version, {"depth": depth}, zk.ProgramRunBudget())
    assert r.status == S.Interrupted, r.failure
    done = host.resume(r.run_id, nest(levels)).wait()
    if delivered:
        assert done.status == S.Completed and done.output == {"got": nest(levels)}, (done.status, done.failure)
        return
    assert done.status == S.Failed, (done.status, str(done.output)[:200])
    assert done.failure["code"] == "program_error" and done.failure["operation_id"] == "op1", done.failure
    assert "could not be handed to the program where it called" in done.failure["message"], done.failure
    # The run is over: nothing waits for the value that was never delivered.
    with pytest.raises(ValueError, match="not waiting"):
        host.resume(r.run_id, 1)
