"""Hostile programs at run time end the run with a failure and leave the
process alive. Each case runs in a child interpreter under a timeout, so a
crash or a hang fails the case instead of the suite."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from programs_helpers import run_child as run_python

pytestmark = pytest.mark.asan

PRELUDE = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json
    import zelmarik_engine as zk
    from host_program import budget, snapshot

    def refuse(name, config, ctx):
        raise RuntimeError("the factory refuses")
    zk.NodeFactory.register_type("hostile_refused", refuse)
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("host_trail", "1.0.0", "sha256:0")
    rb.add_registered_node("hostile_refused", "1.0.0", "sha256:0")
    rb.add_registered_reducer("append", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget())
    SOURCE = '''
    graph("two").channel("trail", { reducer: "append", default: [] })
      .node("a", "host_trail").edge(START, "a");
    graph("refused").node("r", "hostile_refused").edge(START, "r");
    const deep = (n) => n > 0 ? deep(n - 1) + 1 : 0;
    entry((input, cmd) => {
      switch (input.mode) {
        case "chain": return cmd.child(input);
        case "deep-chain": return deep(input.frames) + cmd.child(input);
        case "refused": return cmd.run("refused", {});
        case "refused-caught": try { return cmd.run("refused", {}); } catch (e) { return "caught"; }
        case "parallel-refused": return cmd.parallel([["two", {}], ["refused", {}]]);
        case "long-throw": throw new Error("a".repeat(4095) + String.fromCharCode(0xE9));
        case "surrogate-throw": throw new Error(String.fromCharCode(0xD800));
        case "surrogate-reject": return Promise.reject(String.fromCharCode(0xD800));
        case "surrogate-graph": return cmd.run(String.fromCharCode(0xD800), {});
      }
    });
    '''
    version = host.compile_admit(zk.ProgramSource.from_javascript("hostile", SOURCE), zk.ProgramRunBudget())
    r = host.run(version, INPUT, budget(wall_time_ms=60000))
    f = r.failure or {}
    print(json.dumps({"status": str(r.status), "code": f.get("code"), "message": f.get("message")}))
""")

CASES = {
    # Children without a depth limit, each in a new sandbox on the same stack.
    "child-chain": ({"mode": "chain"}, "Failed", "program_error", "nest too deeply"),
    # The same, each child first using much of its JavaScript stack: the
    # child that no longer has room for its frames overflows its own stack.
    "child-chain-deep-frames": ({"mode": "deep-chain", "frames": 1000}, "Failed", "program_error",
                                "Maximum call stack size exceeded"),
    # A node factory that raises while the core graph is built.
    "factory-raises": ({"mode": "refused"}, "Failed", "failed", "the factory refuses"),
    "factory-raises-caught": ({"mode": "refused-caught"}, "Failed", "failed", "the factory refuses"),
    "factory-raises-in-parallel": ({"mode": "parallel-refused"}, "Failed", "failed", "the factory refuses"),
    # Failure texts that are not well-formed UTF-8 once they leave the sandbox.
    "message-cut-inside-a-character": ({"mode": "long-throw"}, "Failed", "program_error", "aaa\ufffd"),
    "lone-surrogate-thrown": ({"mode": "surrogate-throw"}, "Failed", "program_error", "\ufffd"),
    "lone-surrogate-rejected": ({"mode": "surrogate-reject"}, "Failed", "program_error", "\ufffd"),
    "lone-surrogate-graph-name": ({"mode": "surrogate-graph"}, "Failed", "program_error",
                                  "TypeError: cmd.run(graph, input): graph is not well-formed Unicode"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_run_ends_with_a_failure(name):
    given, status, code, message = CASES[name]
    proc = run_python(f"INPUT = {given!r}\n" + PRELUDE, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["status"] == "ProgramTerminalStatus." + status, out
    assert out["code"] == code and message in out["message"], out


def _big_thread_stacks():
    # Threads get the stack limit's size: 512 MiB each makes a few of them
    # fill the address space left below the cap.
    import resource

    resource.setrlimit(resource.RLIMIT_STACK, (512 << 20, resource.RLIM_INFINITY))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves more address space than the cap leaves")
def test_parallel_that_cannot_start_its_threads_fails_the_run():
    # With the address space capped, most of the 50 threads of one wave
    # cannot get a stack: the run fails instead of the process aborting.
    code = textwrap.dedent(f"""
        import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})
        import json, resource
        import zelmarik_engine as zk
        from host_program import host_and_version
        host, version = host_and_version()
        host.run(version, {{"mode": "parallel", "n": 2}}, zk.ProgramRunBudget())
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1536 << 20), resource.RLIM_INFINITY))
        r = host.run(version, {{"mode": "parallel", "n": 50}}, zk.ProgramRunBudget())
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(json.dumps({{"status": str(r.status), "code": r.failure and r.failure["code"]}}))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                          preexec_fn=_big_thread_stacks)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"status": "ProgramTerminalStatus.Failed", "code": "failed"}, out
