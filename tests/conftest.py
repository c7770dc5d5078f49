import importlib
import os
import subprocess
import sys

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
def run_py():
    return run_python
