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

# Python build and test tools, pinned: their versions decide what the build
# prints and which texts the tests see.
PY_PINS=("pybind11==3.1.0" "scikit-build-core==1.2.0" "pytest==9.0.3" "pytest-xdist==3.9.0" "cmake==4.5.1" "ninja==1.13.2"
         "mypy==2.4.1" "pybind11-stubgen==3.0.0")
if ! "$PYTHON" - "${PY_PINS[@]}" <<'PY'
import importlib.metadata as md, sys
for pin in sys.argv[1:]:
    name, ver = pin.split("==")
    try:
        if md.version(name) != ver:
            sys.exit(1)
    except md.PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "deps: installing Python build tools"
  "$PYTHON" -m pip install -q "${PY_PINS[@]}"
fi
