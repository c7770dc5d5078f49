#!/usr/bin/env bash
# A private PostgreSQL server for the tests and benchmarks, from Debian's
# postgresql package, kept under .pgdata/ (ignored by git).
#
#   scripts/pg.sh start   start it (creating the cluster on first use) and
#                         print the export lines of `env`, plus
#                         ZK_PG_STARTED=1 when it was not running before
#   scripts/pg.sh env     print: export ZK_PG_DSN=...  (Unix socket, trust)
#                                export ZK_PG_TCP_DSN=... (127.0.0.1, password)
#   scripts/pg.sh stop    stop it
#
# The server listens on its own socket directory and on 127.0.0.1 only. The
# role and database are "zelmarik_test"; its password is generated when the
# cluster is made and stays in .pgdata/ (never committed). initdb refuses to
# run as root, so as root the server runs as the "postgres" system user.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
STATE="$ROOT/.pgdata"
ROLE=zelmarik_test
DB=zelmarik_test
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
[ -x "$PGBIN/pg_ctl" ] || { echo "pg.sh: no PostgreSQL server binaries (install the postgresql package)" >&2; exit 1; }

# A short private directory for the socket (socket paths are limited to ~100
# bytes); the cluster lives under the repository when the server's user can
# reach it, else next to the socket.
KEY=$(printf '%s' "$ROOT" | md5sum | cut -c1-12)
RUNDIR="/tmp/zk-pg-$KEY"
SOCK="$RUNDIR/sock"

if [ "$(id -u)" = 0 ]; then
  OWNER=postgres
  as_owner() { (cd / && runuser -u "$OWNER" -- "$@"); }
else
  OWNER=$(id -un)
  as_owner() { "$@"; }
fi

mkdir -p "$STATE"
chmod 700 "$STATE"
DATA="$STATE/data"
if [ "$(id -u)" = 0 ]; then
  chown "$OWNER" "$STATE"
  if ! as_owner test -w "$STATE"; then DATA="$RUNDIR/data"; fi
fi

running() { [ -f "$DATA/postmaster.pid" ] && as_owner "$PGBIN/pg_ctl" -D "$DATA" status >/dev/null 2>&1; }

print_env() {
  { [ -f "$STATE/port" ] && running; } || { echo "pg.sh: server not running" >&2; exit 1; }
  local port pass
  port=$(cat "$STATE/port")
  pass=$(cat "$STATE/password")
  # A minute to connect: a busy test host (the suite's own children, the
  # sanitizer builds beside it) has kept a fresh connection waiting past the
  # 10 s a store allows by default. Tests of connect bounds set their own.
  echo "export ZK_PG_DSN='host=$SOCK port=$port dbname=$DB user=$ROLE connect_timeout=60'"
  echo "export ZK_PG_TCP_DSN='postgresql://$ROLE:$pass@127.0.0.1:$port/$DB'"
}

init_cluster() {
  mkdir -p "$(dirname "$DATA")"
  [ "$(id -u)" = 0 ] && chown "$OWNER" "$(dirname "$DATA")"
  local pass
  pass=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  ( umask 077; printf '%s' "$pass" > "$STATE/password" )
  as_owner "$PGBIN/initdb" -D "$DATA" -U zk_admin -E UTF8 --no-locale --auth-local=trust \
    --auth-host=scram-sha-256 --no-sync >"$STATE/initdb.log" 2>&1 \
    || { cat "$STATE/initdb.log" >&2; exit 1; }
  touch "$DATA/.zk-needs-role"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  if running; then print_env; return; fi
  [ -f "$DATA/PG_VERSION" ] || init_cluster
  mkdir -p "$SOCK"
  chmod 700 "$RUNDIR" "$SOCK"
  [ "$(id -u)" = 0 ] && chown "$OWNER" "$RUNDIR" "$SOCK"
  local port
  port=$(free_port)
  echo "$port" > "$STATE/port"
  as_owner "$PGBIN/pg_ctl" -D "$DATA" -l "$RUNDIR/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$SOCK -c max_connections=200" \
    start >/dev/null || { cat "$RUNDIR/server.log" >&2 2>/dev/null; exit 1; }
  if [ -f "$DATA/.zk-needs-role" ]; then
    # The password goes over the local socket on standard input, never on a
    # command line.
    {
      printf "SET client_min_messages = warning;\n"
      printf "CREATE ROLE %s LOGIN PASSWORD '%s';\n" "$ROLE" "$(cat "$STATE/password")"
      printf "CREATE DATABASE %s OWNER %s;\n" "$DB" "$ROLE"
    } | "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SOCK" -p "$port" -U zk_admin -d postgres >/dev/null
    rm -f "$DATA/.zk-needs-role"
  fi
  print_env
  echo "export ZK_PG_STARTED=1"
}

stop() {
  if running; then as_owner "$PGBIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
