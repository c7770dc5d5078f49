"""How much slower the engine runs in this test process than in the normal
build: the sanitizer jobs run it several times slower, so time bounds in the
tests are multiplied by SLOW (SANITIZED says whether this is such a job).
SLOW is the build's, never the host's: a bound on work is a ratio against a
baseline measured in the same test (scaling.py), and a bound on a wait lies
well below the wait a fault would make, so a busy host breaks neither."""
import os

_PRELOAD = os.environ.get("LD_PRELOAD", "")
SANITIZED = "libasan" in _PRELOAD or "libtsan" in _PRELOAD
SLOW = 4 if SANITIZED else 1
