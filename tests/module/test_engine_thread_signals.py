"""Every thread the engine starts blocks the process's signals (Ctrl-C,
SIGTERM, timers): the kernel hands a signal sent to the process to any thread
that does not block it, and Python runs its handlers on the main thread only,
so a main thread asleep in a lock would not hear a Ctrl-C taken by an engine
thread. Each case starts one kind of engine thread in a fresh interpreter
(no Python threads of its own), then lists the threads it gained that would
take SIGINT. A hook thread may end before the list is read (an idle one
leaves after a while), so the hook also says from its own thread whether
that thread blocks SIGINT."""

import json
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.asan

TESTS = Path(__file__).resolve().parents[1]

PRELUDE = textwrap.dedent(f"""
    import gc, json, os, signal, sys
    sys.path[:0] = [{str(TESTS / "programs")!r}, {str(TESTS / "tools")!r}]
    import zelmarik_engine as zk
    from tool_helpers import Model, agent, ask

    def threads():
        return set(os.listdir("/proc/self/task")) - {{str(os.getpid())}}

    def open_to_sigint(tids):
        names = []
        for tid in tids:
            try:
                with open(f"/proc/self/task/{{tid}}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except FileNotFoundError:
                continue  # ended meanwhile
            if not int(fields["SigBlk"], 16) & (1 << (signal.SIGINT - 1)):
                names.append(fields["Name"].strip())
        return names

    inside = []  # from engine threads running our callbacks: does this thread block SIGINT?
    def blocks_sigint_here(*args):
        inside.append(signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []))

    before = threads()
""")

EPILOGUE = textwrap.dedent("""
    gained = threads() - before
    print(json.dumps({"gained": len(gained), "open": open_to_sigint(gained), "inside": inside}))
""")

HOOKS = """
engine = agent(Model(), [])
d = zk.HookDefinitionData()
d.definition_id, d.target_id, d.phase = "d", "t", zk.HookPhase.BeforeProviderRequest
engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": blocks_sigint_here}))
ask(engine)
"""

DEADLINE = """
engine = agent(Model(), [])
engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}), zk.RunMetadata(timeout_ms=60_000))
"""

PROGRAM = """
from host_program import host_and_version
host, version = host_and_version()
handle = host.start(version, {"mode": "two"}, zk.ProgramRunBudget())
handle.wait()
"""

MCP_STDIO = f"""
client = zk.mcp.MCPClient([sys.executable, {str(TESTS / "protocols" / "mcp_stdio_server.py")!r}])
client.list_tools()
"""

MCP_DROPPED = MCP_STDIO + """
del client
gc.collect()
"""

CASES = {
    "hook threads": HOOKS,
    "the run deadline's watch": DEADLINE,
    "a program's watchdog": PROGRAM,
    "an MCP stdio client's reader and writer": MCP_STDIO,
    "the reaper of a dropped MCP client's server": MCP_DROPPED,
}


@pytest.mark.parametrize("case", CASES)
def test_engine_threads_take_no_signal_meant_for_the_process(run_py, case):
    proc = run_py(PRELUDE + textwrap.dedent(CASES[case]) + EPILOGUE, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["gained"] > 0, "the case started no thread"
    assert out["open"] == [], f"threads that would take a Ctrl-C: {out['open']}"
    if case == "hook threads":
        assert out["inside"] == [True], out["inside"]
