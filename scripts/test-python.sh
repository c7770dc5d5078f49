#!/usr/bin/env bash
# Makes the tests' interpreter, DIR (once; several test targets may ask at
# once, so under a lock): a virtual environment of $PYTHON that sees the
# packages installed for $PYTHON by path, one line each in a .pth file, and
# not through those packages' own .pth files, which may import code at every
# start. The tests and every child interpreter they start run it.
set -euo pipefail
PYTHON=${PYTHON:-python3}
dir=$1
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
# Made again when $PYTHON is another interpreter than the one it was made of.
base=$("$PYTHON" -c 'import sys; print(sys.executable)')
[ "$(cat "$dir/ready" 2>/dev/null)" = "$base" ] && exit 0
rm -rf "$dir"
"$PYTHON" -m venv --without-pip "$dir"
site_packages=$("$dir/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
# The user's packages first, then the installation's, as $PYTHON has them.
"$PYTHON" - > "$site_packages/installed_packages.pth" <<'PY'
import site, sysconfig
paths = [site.getusersitepackages()] if site.ENABLE_USER_SITE else []
paths += [sysconfig.get_path("purelib"), sysconfig.get_path("platlib")]
print(*dict.fromkeys(paths), sep="\n")
PY
echo "$base" > "$dir/ready"
