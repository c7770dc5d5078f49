import importlib
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import zelmarik_engine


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
