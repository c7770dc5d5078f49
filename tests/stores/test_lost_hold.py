"""A PostgreSQL writer whose hold session ends under it (terminated, cut off,
idle past a short idle_session_timeout of its role once frozen, the server
restarted) never takes the hold again: it is stopped with ThreadHoldLost and
saves nothing more, so another process answers its claim at once. Each row counts
the approved act, which runs after the answered step: it runs once, in the
other process."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest

import zelmarik_engine as zk

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import lost_hold_peer  # noqa: E402
from pg_proxy import PgProxy  # noqa: E402

BOUND_S = 60.0
LOST = "hold of the thread was lost"


def plain_env():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def psql(dsn, sql):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql],
                         capture_output=True, text=True, check=True, env=plain_env())
    return out.stdout.strip()


def wait_until(cond, what):
    end = time.monotonic() + BOUND_S
    while not cond():
        assert time.monotonic() < end, what
        time.sleep(0.005)


def peer(*args):
    return subprocess.Popen([sys.executable, str(HERE / "lost_hold_peer.py"), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def answer(proc):
    out, err = proc.communicate(timeout=BOUND_S * 2)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def with_dsn(dsn, **params):
    return dsn + "".join(f" {k}='{v}'" for k, v in params.items())


def hold_keys_of(dsn, app):
    # Advisory locks of the two-key form (the hold's) held by the holder's sessions.
    return int(psql(dsn, "SELECT count(*) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid WHERE "
                         f"a.application_name = '{app}' AND l.locktype = 'advisory' AND l.objsubid = 2"))


class Server:
    """A server for one row: the suite's (`dsn`), or a private one."""

    def __init__(self, dsn, restart=None):
        self.dsn = dsn
        self._restart = restart

    def restart(self):
        self.dsn = self._restart()


def private_server(tmp_path):
    # A server of its own under tmp_path, made by the project's script (a
    # copy of it, so its state lives there): restarting it disturbs no other test.
    home = tmp_path / "pgpriv"
    (home / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "pg.sh", home / "scripts" / "pg.sh")
    script = str(home / "scripts" / "pg.sh")

    def start():
        run = subprocess.run([script, "start"], capture_output=True, text=True, env=plain_env())
        if run.returncode != 0:
            pytest.skip("no private PostgreSQL server could be started: " + run.stderr.strip()[-300:])
        for line in run.stdout.splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            if key == "ZK_PG_DSN":
                return value.strip("'")
        raise AssertionError(run.stdout)

    def stop():
        subprocess.run([script, "stop"], capture_output=True, env=plain_env(), check=True)

    def restart():
        stop()  # a fast shutdown: every session is ended
        return start()

    def drop():
        stop()
        # The script's socket directory (and, as root, its data): by the md5 of its root.
        shutil.rmtree(f"/tmp/zk-pg-{hashlib.md5(str(home).encode()).hexdigest()[:12]}", ignore_errors=True)

    return Server(start(), restart), drop


def setup_row(how, postgres, tmp_path, request):
    """The row's server, the test's target (a function: a restart moves the
    port), the holder's target, its application name, its proxy and, for
    the idle row, a function that sets the idle bound of the holder's role."""
    if how == "restart":
        server, drop = private_server(tmp_path)
        request.addfinalizer(drop)
    else:
        server = Server(postgres.dsn)
    schema = "zk_lost_" + uuid.uuid4().hex[:12]
    app = "zklost" + uuid.uuid4().hex[:10]
    options = f"-c search_path={schema}"
    set_idle = None
    if how == "idle":
        # A role whose sessions end after a short idle, with the suite
        # role's rights; the holder connects as it.
        admin = server.dsn.replace("user=zelmarik_test", "user=zk_admin")
        role = "zk_idle_" + uuid.uuid4().hex[:10]
        psql(admin, f"CREATE ROLE {role} LOGIN; GRANT zelmarik_test TO {role}")
        request.addfinalizer(lambda: psql(admin, f"DROP ROLE {role}"))
        set_idle = lambda ms: psql(admin, f"ALTER ROLE {role} SET idle_session_timeout = '{ms}'")  # noqa: E731
    psql(server.dsn, f"CREATE SCHEMA {schema}")
    if how != "restart":  # the private server goes with its data
        request.addfinalizer(lambda: psql(server.dsn, f"DROP SCHEMA {schema} CASCADE"))
    target = lambda: with_dsn(server.dsn, options=options)  # noqa: E731 - the restart moves the port
    if how == "idle":
        holder = with_dsn(server.dsn.replace("user=zelmarik_test", f"user={role}"), options=options,
                          application_name=app)
        return server, target, holder, app, None, set_idle
    if how == "cut":
        if not postgres.tcp_dsn:
            pytest.skip("server without a password login")
        url = urllib.parse.urlsplit(postgres.tcp_dsn)
        proxy = PgProxy(url.port)
        request.addfinalizer(proxy.close)
        holder = (f"host=127.0.0.1 port={proxy.port} dbname={url.path.lstrip('/')} user={url.username} "
                  f"password={urllib.parse.unquote(url.password)} options='{options}' application_name={app}")
        return server, target, holder, app, proxy, None
    return server, target, with_dsn(target(), application_name=app), app, None, None


# The idle row's bounds of the holder's role, tried in turn: half the bound,
# by the holder's clock, is also how long its live hold waits for a ping's
# answer, so on a starved host the holder can lose its hold before it is
# frozen (before it answered, or before its hold's keys were seen): evidence
# of a bound too short for the host, and the row is made again with the
# next one.
IDLE_MS = (3000, 6000, 12000)


def holding(holder, directory, dsn, app):
    """Waits until the holder is inside the answered step and checks that
    its hold's keys are held; False when instead it lost its hold (its run
    then ends with the loss)."""
    end = time.monotonic() + BOUND_S
    while not (directory / "answered").exists() and holder.poll() is None:
        assert time.monotonic() < end, "the holder never answered"
        time.sleep(0.005)
    if holder.poll() is None and hold_keys_of(dsn, app) >= 1:
        return True
    out, err = holder.communicate(timeout=BOUND_S * 2)
    assert LOST in out, (holder.returncode, out, err)
    return False


@pytest.mark.tsan  # the hold's watcher thread against the run's threads
@pytest.mark.parametrize("how", ["terminated", "cut", "idle", "restart"])
def test_a_writer_whose_hold_session_ends_is_stopped_and_its_claim_answered_once(how, postgres, tmp_path, request):
    # A resumes a pause and is inside the answered step (before the act)
    # when its hold session ends. A must never take its hold again: its
    # claim is answered by B at once, B acts; A's run is stopped (its token
    # cancelled) and fails with ThreadHoldLost, saving nothing: the act
    # runs once, as B's.
    server, target, holder_target, app, proxy, set_idle = setup_row(how, postgres, tmp_path, request)
    for idle_ms in IDLE_MS if how == "idle" else (None,):
        if set_idle is not None:
            set_idle(idle_ms)
        directory = tmp_path / f"run-{idle_ms}"
        directory.mkdir()
        thread = "t-" + uuid.uuid4().hex
        assert lost_hold_peer.engine_for(target(), str(directory), False).run(zk.RunConfig(thread)).interrupted
        holder = peer("holder", holder_target, str(directory), thread, "a")
        request.addfinalizer(lambda holder=holder: holder.poll() is None and holder.kill())
        if holding(holder, directory, server.dsn, app):
            break
        assert how == "idle", "the holder lost its hold before its session was ended"
    else:
        pytest.fail(f"the holder lost its hold before it was frozen with every idle bound {IDLE_MS}")
    if how == "terminated":
        psql(server.dsn, "SELECT pg_terminate_backend(a.pid) FROM pg_stat_activity a JOIN pg_locks l ON "
                         f"l.pid = a.pid WHERE a.application_name = '{app}' AND l.locktype = 'advisory' "
                         "AND l.objsubid = 2")
    elif how == "cut":
        proxy.cut()
    elif how == "idle":
        os.kill(holder.pid, signal.SIGSTOP)  # frozen: its session goes idle, and the server ends it
    else:
        server.restart()
    if how != "restart":
        wait_until(lambda: hold_keys_of(server.dsn, app) == 0, "the hold session never ended")
    # The hold's keys are free: B answers A's claim at once and acts.
    resumer = peer("resumer", target(), str(directory), thread, "b")
    b = answer(resumer)
    assert b == {"ok": True, "error": ""}, b
    assert (directory / "acts").read_text().splitlines() == ["act"]
    if how == "idle":
        os.kill(holder.pid, signal.SIGCONT)
    # A's run is stopped by the loss itself (its token), not by a later save.
    wait_until(lambda: (directory / "stopped").exists(), "the holder's run was never stopped")
    a = answer(holder)
    assert not a["ok"] and LOST in a["error"] and "another writer may take the thread" in a["error"], a
    assert (directory / "acts").read_text().splitlines() == ["act"]
    state = lost_hold_peer.engine_for(target(), str(directory), False).get_state(thread)
    assert state["channels"]["answer"]["value"] == "b"
    assert state["channels"]["done"]["value"] is True
