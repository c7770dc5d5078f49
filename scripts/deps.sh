#!/usr/bin/env bash
# Installs what the build and the tests need, only where it is missing.
set -euo pipefail
PYTHON=${PYTHON:-python3}

APT_PKGS=(g++ cmake ninja-build libasio-dev nlohmann-json3-dev libcurl4-openssl-dev
          libsqlite3-dev libpq-dev postgresql ccache libwslay-dev libssl-dev patch)
missing=()
for pkg in "${APT_PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python build and test tools, pinned where their texts matter.
need_pip=()
"$PYTHON" - <<'PY' || need_pip=(1)
import importlib.metadata as md, sys
want = {"pybind11": "3.1.0"}
for name, ver in want.items():
    if md.version(name) != ver:
        sys.exit(1)
for name in ("scikit-build-core", "pytest", "cmake", "ninja"):
    md.version(name)
PY
if ((${#need_pip[@]})); then
  echo "deps: installing Python build tools"
  "$PYTHON" -m pip install -q "pybind11==3.1.0" "scikit-build-core>=0.10" "pytest>=8" cmake ninja
fi
