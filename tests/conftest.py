import collections
import importlib
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import zelmarik_engine

# A child interpreter that crashes prints every thread's Python stack (every
# child inherits this): a crash seen once in thousands of runs says where.
os.environ.setdefault("PYTHONFAULTHANDLER", "1")


# Files whose tests take long in all (children that wait out bounds, exits,
# forks, big values under the sanitizers), longest first: those of 20 s or
# more in a run of the whole suite on four workers, by that time, then the
# ones that are long under the sanitizers. A run on several workers hands
# them out first, then the other files with the most tests first, so that no
# long file is left running alone at the end.
LONG_FILES = [
    "tests/protocols/test_big_answers.py",
    "tests/hooks/test_hook_memory_and_texts.py",
    "tests/programs/test_compile_budget.py",
    "tests/stores/test_landed_store.py",
    "tests/engine/test_out_of_memory.py",
    "tests/programs/test_kept_memory.py",
    "tests/module/test_exit_blocking_calls.py",
    "tests/programs/test_long_runs.py",
    "tests/module/test_exit_with_failing_runs.py",
    "tests/module/test_json_destruction.py",
    "tests/protocols/test_peer_mcp.py",
    "tests/providers/test_hostile_servers.py",
    "tests/module/test_ctrl_c.py",
    "tests/programs/test_native_steps.py",
    "tests/hooks/test_hook_caller_bounds.py",
    "tests/module/test_exit_engine_calls.py",
    "tests/stores/test_claim_writers.py",
    "tests/engine/test_lock_pauses.py",
    "tests/engine/test_fork.py",
    "tests/module/test_exit_inside_conversions.py",
    "tests/programs/test_final_stops.py",
    "tests/protocols/test_hostile_peers.py",
    "tests/protocols/test_mcp_fork.py",
    "tests/module/test_stubs.py",
    "tests/providers/test_one_transfer_loop.py",
    "tests/protocols/test_mcp_stdio.py",
    "tests/runtime_context/test_dispatch_recovery.py",
    "tests/hooks/test_hook_faults.py",
    "tests/module/test_canonical.py",
    "tests/stores/test_lost_hold.py",
    "tests/stores/test_postgres_faults.py",
    "tests/asyncio/test_exit.py",
    "tests/providers/test_provider_answers.py",
    "tests/stores/test_fork_while_saving.py",
    "tests/engine/test_threads.py",
    "tests/programs/test_running_memory.py",
    "tests/protocols/test_calls_past_the_bound.py",
    "tests/programs/test_resumed_graph_limits.py",
    "tests/runtime_context/test_dispatch_journal.py",
    "tests/asyncio/test_held_run_threads.py",
    "tests/providers/test_slow_server_isolation.py",
    "tests/protocols/test_slow_peer_isolation.py",
]


def pytest_ignore_collect(collection_path, config):
    # A sanitizer job selects one marker (-m asan, -m tsan): a test file that
    # never names it holds none of its tests, and is not imported there
    # (importing every file in each worker is seconds under a sanitizer).
    marker = config.option.markexpr
    if marker in ("asan", "tsan") and collection_path.suffix == ".py" and collection_path.name.startswith("test_"):
        if marker not in collection_path.read_text(encoding="utf-8"):
            return True
    return None


def pytest_collection_modifyitems(config, items):
    rank = {name: i for i, name in enumerate(LONG_FILES)}
    files = [item.nodeid.split("::", 1)[0] for item in items]
    counts = collections.Counter(files)
    order = {id(item): (rank.get(f, len(rank)), -counts[f]) for item, f in zip(items, files)}
    # Stable: each file's tests keep their order, and files of equal rank theirs.
    items.sort(key=lambda item: order[id(item)])


@pytest.fixture(scope="session")
def zk():
    """The native module."""
    return zelmarik_engine._zelmarik


@pytest.fixture(scope="session")
def tk():
    """The test-only extension (built with the test build only)."""
    return importlib.import_module("zelmarik_engine._zelmarik_testkit")


def run_python(code, env=None, timeout=120):
    """Runs code in a fresh interpreter that sees the same package; returns the
    completed process (text mode)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


@pytest.fixture
def forking_env():
    """The environment for a child interpreter that forks while it has
    threads and lets the child start threads: ThreadSanitizer would end such
    a child at its first thread unless told not to."""
    options = os.environ.get("TSAN_OPTIONS")
    return {"TSAN_OPTIONS": options + " die_after_fork=0"} if options is not None else {}


@pytest.fixture
def run_py():
    return run_python


ROOT = Path(__file__).resolve().parents[1]


class PostgresServer:
    """The test PostgreSQL server: ``dsn`` (Unix socket, trust), ``tcp_dsn``
    (127.0.0.1 with the generated password) and ``psql(sql)``."""

    def __init__(self, dsn, tcp_dsn):
        self.dsn = dsn
        self.tcp_dsn = tcp_dsn

    def psql(self, sql):
        out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", self.dsn, "-c", sql],
                             capture_output=True, text=True, check=True, env=_plain_env())
        return out.stdout.strip()


def _plain_env():
    # Tools started from the tests run without the sanitizer preload.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="session")
def postgres():
    """`make test` starts the server and sets ZK_PG_DSN; a bare pytest run
    starts it here and skips only when that is impossible."""
    started = False
    if not os.environ.get("ZK_PG_DSN"):
        run = subprocess.run([str(ROOT / "scripts" / "pg.sh"), "start"], capture_output=True, text=True,
                             env=_plain_env())
        if run.returncode != 0:
            if os.environ.get("ZK_PG_REQUIRED"):
                pytest.fail("PostgreSQL server could not be started:\n" + run.stderr)
            pytest.skip("no PostgreSQL server could be started: " + run.stderr.strip()[-300:])
        for line in run.stdout.splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            os.environ[key] = shlex.split(value)[0]
        started = os.environ.pop("ZK_PG_STARTED", "") == "1"
    yield PostgresServer(os.environ["ZK_PG_DSN"], os.environ.get("ZK_PG_TCP_DSN", ""))
    if started:
        subprocess.run([str(ROOT / "scripts" / "pg.sh"), "stop"], capture_output=True, env=_plain_env())
