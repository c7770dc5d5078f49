"""Values a program hands to the host that the canonical text could not hold
as written never fail a run after its effects. A program's numbers are
doubles: an integer from 2**63 up (which JSON.stringify writes as an integer)
is carried as the double it is, in asks, commands, inputs, resume values and
results. A lone surrogate in the entry's result becomes U+FFFD; in a
command's argument it stays a TypeError at the call."""

import pytest

import zelmarik_engine as zk
from host_program import budget

pytestmark = pytest.mark.asan

S = zk.ProgramTerminalStatus


class Echo(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return zk.NodeResult([zk.ChannelWrite("seen", input.state.get("v"))])


zk.NodeFactory.register_type("wide_echo", lambda n, c, ctx: Echo(n))

SOURCE = r"""
graph("echo").channel("v").channel("seen").node("e", "wide_echo").edge(START, "e");
entry((input, cmd) => {
  switch (input.mode) {
    case "ask": { let a; try { a = cmd.ask(2 ** 63); } catch (e) { return "caught: " + e.message; } return [a, a + 1]; }
    case "command": return cmd.run("echo", { v: 1e19 }).seen;
    case "nested": return cmd.parallel([["echo", { v: [2 ** 64 - 2048, { k: -(2 ** 63) }] }]])[0].seen;
    case "input": return cmd.run("echo", { v: input.v }).seen;
    case "result": { for (let i = 0; i < 4; i++) cmd.run("echo", { v: i }); return { id: 12345678901234567890 }; }
    case "surrogate-result": { cmd.run("echo", { v: 1 }); return "summary: \u{1F600}\u{1F600}".slice(0, 10); }
    case "surrogate-key": return { ["k" + "\uDC00"]: ["\uD800x", "\uD83D\uDE00", "\\uD800"] };
    case "surrogate-argument":
      try { cmd.run("echo", { v: "\uD800" }); } catch (e) { return "caught: " + e.name; }
      return "not caught";
  }
});
"""


@pytest.fixture(scope="module")
def host():
    snap = zk.ProgramRegistryBuilder().add_registered_node("wide_echo", "1", "d").build()
    h = zk.LocalProgramHost(snap, "o", zk.ProgramRunBudget())
    return h, h.compile_admit(zk.ProgramSource.from_javascript("wide", SOURCE), zk.ProgramRunBudget())


# name -> (input, the run's output, program operations it made)
CASES = {
    "command-1e19": ({"mode": "command"}, 1e19, 1),
    "nested-in-parallel": ({"mode": "nested"}, [2.0**64 - 2048, {"k": -(2.0**63)}], 1),
    "input-2**63-1": ({"mode": "input", "v": 2**63 - 1}, 2.0**63, 1),
    "input-2**64-1": ({"mode": "input", "v": 2**64 - 1}, 2.0**64, 1),
    "result-after-effects": ({"mode": "result"}, {"id": 12345678901234567890.0}, 4),
    "surrogate-in-result": ({"mode": "surrogate-result"}, "summary: \ufffd", 1),
    "surrogate-in-key": ({"mode": "surrogate-key"}, {"k\ufffd": ["\ufffdx", "\U0001F600", "\\uD800"]}, 0),
    "surrogate-in-argument": ({"mode": "surrogate-argument"}, "caught: TypeError", 0),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_wide_values_complete_the_run(host, name):
    h, version = host
    inp, output, ops = CASES[name]
    r = h.run(version, inp, budget())
    assert r.status == S.Completed, r.failure
    assert r.output == output
    assert type(r.output) is type(output)
    assert r.usage.program_operations == ops


@pytest.mark.parametrize("answer", [2**63, 2**64 - 1])
def test_an_ask_of_2_63_pauses_and_takes_a_wide_answer(host, answer):
    h, version = host
    paused = h.run(version, {"mode": "ask"}, budget())
    assert paused.status == S.Interrupted, paused.failure
    assert paused.failure["witness"]["payload"] == 2.0**63
    done = h.resume(paused.run_id, answer).wait()
    assert done.status == S.Completed, done.failure
    assert done.output == [float(answer), float(answer) + 1]
