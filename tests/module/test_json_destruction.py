"""Freeing a JSON value allocates nothing, whatever its size or nesting (a
destructor that allocates ends the process when memory is out), and takes no
stack for its nesting. Each case runs in a child with the C library's
debugging allocator preloaded: it lists every allocation and release made
between mtrace() and muntrace(), around which the testkit destroys the value
(nested further in C++ than Python could nest it), on a thread with a small
stack that a walk down the nesting by recursion would overflow."""
import glob
import re
import sysconfig

import pytest

from slowness import SANITIZED

pytest.importorskip("zelmarik_engine._zelmarik_testkit")

# The C library's own, for this interpreter's architecture (a host may have
# other architectures' libraries as well, which the loader would ignore).
_ARCH = sysconfig.get_config_var("MULTIARCH") or "*"
DEBUG_ALLOCATOR = next(iter(sorted(glob.glob(f"/usr/lib/{_ARCH}/libc_malloc_debug.so.0") +
                                   glob.glob(f"/lib/{_ARCH}/libc_malloc_debug.so.0"))), None)

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator is not the C library's"),
    pytest.mark.skipif(DEBUG_ALLOCATOR is None, reason="no libc_malloc_debug.so.0 to trace allocations"),
]

# (the value, as Python source; levels of nesting added in C++)
CASES = {
    "a state of 100,000 messages": ("[{'role': 'user', 'content': 'message %d' % i} for i in range(100_000)]", 0),
    "100,000 levels of arrays and objects": ("None", 100_000),
    "mixed members, nested 1,000 deep": ("{'a': [1, 'x' * 100, {'b': [[], {}, [[[]]], {'c': {'d': []}}]}], 'e': 2.5}", 1_000),
    "empty arrays and objects": ("[[], {}, [[]], {'a': {}}]", 0),
    "a long string": ("'text' * 1000", 0),
}

CHILD = """
import threading
import zelmarik_engine._zelmarik_testkit as tk
threading.stack_size(256 << 10)
thread = threading.Thread(target=tk.destroy_json_traced, args=({value}, {levels}))
thread.start()
thread.join()
print("ok")
"""


@pytest.mark.parametrize("case", CASES)
def test_freeing_a_json_value_allocates_nothing(run_py, tmp_path, case):
    value, levels = CASES[case]
    trace = tmp_path / "trace"
    proc = run_py(CHILD.format(value=value, levels=levels),
                  env={"LD_PRELOAD": DEBUG_ALLOCATOR, "MALLOC_TRACE": str(trace)})
    assert proc.returncode == 0 and proc.stdout.split() == ["ok"], proc.stdout[-2000:] + proc.stderr[-2000:]
    lines = trace.read_text(errors="replace").splitlines()
    assert lines and lines[0].startswith("= Start"), lines[:3]
    allocations = [line for line in lines if re.search(r" [+<>] 0x", line)]
    releases = [line for line in lines if re.search(r" - 0x", line)]
    assert allocations == [], allocations[:5]
    assert len(releases) > levels, len(releases)
