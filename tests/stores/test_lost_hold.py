"""A PostgreSQL writer whose hold session ends under it (terminated, cut off,
idle past a short idle_session_timeout of its role, the server restarted)
never takes the hold again: it is stopped with ThreadHoldLost and saves
nothing more, so another process answers its claim at once. Each row counts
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
    port), the holder's target, its application name and its proxy."""
    if how == "restart":
        server, drop = private_server(tmp_path)
        request.addfinalizer(drop)
    else:
        server = Server(postgres.dsn)
    schema = "zk_lost_" + uuid.uuid4().hex[:12]
    app = "zklost" + uuid.uuid4().hex[:10]
    options = f"-c search_path={schema}"
    if how == "idle":
        # A role whose sessions end after 3 s idle, with the suite role's
        # rights; the holder connects as it.
        admin = server.dsn.replace("user=zelmarik_test", "user=zk_admin")
        role = "zk_idle_" + uuid.uuid4().hex[:10]
        psql(admin, f"CREATE ROLE {role} LOGIN; ALTER ROLE {role} SET idle_session_timeout = '3000'; "
                    f"GRANT zelmarik_test TO {role}")
        request.addfinalizer(lambda: psql(admin, f"DROP ROLE {role}"))
    psql(server.dsn, f"CREATE SCHEMA {schema}")
    if how != "restart":  # the private server goes with its data
        request.addfinalizer(lambda: psql(server.dsn, f"DROP SCHEMA {schema} CASCADE"))
    target = lambda: with_dsn(server.dsn, options=options)  # noqa: E731 - the restart moves the port
    if how == "idle":
        holder = with_dsn(server.dsn.replace("user=zelmarik_test", f"user={role}"), options=options,
                          application_name=app)
        return server, target, holder, app, None
    if how == "cut":
        if not postgres.tcp_dsn:
            pytest.skip("server without a password login")
        url = urllib.parse.urlsplit(postgres.tcp_dsn)
        proxy = PgProxy(url.port)
        request.addfinalizer(proxy.close)
        holder = (f"host=127.0.0.1 port={proxy.port} dbname={url.path.lstrip('/')} user={url.username} "
                  f"password={urllib.parse.unquote(url.password)} options='{options}' application_name={app}")
        return server, target, holder, app, proxy
    return server, target, with_dsn(target(), application_name=app), app, None


@pytest.mark.tsan  # the hold's watcher thread against the run's threads
@pytest.mark.parametrize("how", ["terminated", "cut", "idle", "restart"])
def test_a_writer_whose_hold_session_ends_is_stopped_and_its_claim_answered_once(how, postgres, tmp_path, request):
    # A resumes a pause and is inside the answered step (before the act)
    # when its hold session ends. A must never take its hold again: its
    # claim is answered by B at once, B acts; A's run is stopped (its token
    # cancelled) and fails with ThreadHoldLost, saving nothing: the act
    # runs once, as B's.
    server, target, holder_target, app, proxy = setup_row(how, postgres, tmp_path, request)
    thread = "t-" + uuid.uuid4().hex
    assert lost_hold_peer.engine_for(target(), str(tmp_path), False).run(zk.RunConfig(thread)).interrupted
    holder = peer("holder", holder_target, str(tmp_path), thread, "a")
    request.addfinalizer(lambda: holder.poll() is None and holder.kill())
    wait_until(lambda: (tmp_path / "answered").exists(), "the holder never answered")
    assert hold_keys_of(server.dsn, app) >= 1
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
    resumer = peer("resumer", target(), str(tmp_path), thread, "b")
    b = answer(resumer)
    assert b == {"ok": True, "error": ""}, b
    assert (tmp_path / "acts").read_text().splitlines() == ["act"]
    if how == "idle":
        os.kill(holder.pid, signal.SIGCONT)
    # A's run is stopped by the loss itself (its token), not by a later save.
    wait_until(lambda: (tmp_path / "stopped").exists(), "the holder's run was never stopped")
    a = answer(holder)
    assert not a["ok"] and LOST in a["error"] and "another writer may take the thread" in a["error"], a
    assert (tmp_path / "acts").read_text().splitlines() == ["act"]
    state = lost_hold_peer.engine_for(target(), str(tmp_path), False).get_state(thread)
    assert state["channels"]["answer"]["value"] == "b"
    assert state["channels"]["done"]["value"] is True
