"""How much slower the engine runs in this test process than in the normal
build: the sanitizer jobs run it several times slower, so time bounds in the
tests are multiplied by SLOW (SANITIZED says whether this is such a job)."""
import os

_PRELOAD = os.environ.get("LD_PRELOAD", "")
SANITIZED = "libasan" in _PRELOAD or "libtsan" in _PRELOAD
SLOW = 4 if SANITIZED else 1
