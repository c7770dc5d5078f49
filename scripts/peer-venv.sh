#!/usr/bin/env bash
# Builds the virtual environment in which the real-peer tests run their MCP
# and A2A servers (the SDKs pinned in tests/protocols/peers/requirements.txt),
# once per set of pins, under build/peer-venv. Prints the environment's python.
# Fails loudly when the packages cannot be had: the tests need them.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
REQS=tests/protocols/peers/requirements.txt
VENV=build/peer-venv
mkdir -p build
exec 9>build/peer-venv.lock
flock 9
want="$(sha256sum "$REQS" | cut -d' ' -f1) $("$PYTHON" -c 'import sys; print(sys.version.split()[0])')"
if [ -x "$VENV/bin/python" ] && [ "$(cat "$VENV/.pins" 2>/dev/null)" = "$want" ]; then
  echo "$PWD/$VENV/bin/python"
  exit 0
fi
rm -rf "$VENV"
"$PYTHON" -m venv "$VENV" >&2
# Unset: a sanitizer preload of the test run must not reach pip.
env -u LD_PRELOAD PIP_DISABLE_PIP_VERSION_CHECK=1 "$VENV/bin/python" -m pip install -q -r "$REQS" >&2
echo "$want" > "$VENV/.pins"
echo "$PWD/$VENV/bin/python"
