"""Heap allocations per run: the engine's run() of 1-, 2- and 5-node chains of
trivial Python nodes beside the plain loop of bench_boundary.py.

Not a timing: a profiling aid (allocations are what most of a run's fixed
part goes to). Builds a small malloc counter with the system C compiler into
a temporary directory and runs itself again with it preloaded; the counter
sees the C and C++ heap (the interpreter's small objects come from its own
allocator). Run: PYTHONPATH=python python3 bench/count_allocations.py
"""

import ctypes
import os
import subprocess
import sys
import tempfile

COUNTER = r"""
#include <stddef.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static __thread unsigned long n_alloc;
static int counting;
void alloc_count_on(int on) { counting = on; }
unsigned long alloc_count(void) { return n_alloc; }
void* malloc(size_t n) { if (counting) ++n_alloc; return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { if (counting) ++n_alloc; return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { if (counting) ++n_alloc; return __libc_realloc(p, n); }
/* Aligned allocations (asio's coroutine frames and handlers come from these). */
void* aligned_alloc(size_t a, size_t n) { if (counting) ++n_alloc; return __libc_memalign(a, n); }
void* memalign(size_t a, size_t n) { if (counting) ++n_alloc; return __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
    if (counting) ++n_alloc;
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12; /* ENOMEM */
}
"""

RUNS = 1000


def count():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import zelmarik as zk
    from bench_boundary import PlainGraph, Step, chain

    lib = ctypes.CDLL(None)
    lib.alloc_count.restype = ctypes.c_ulong
    cfg = zk.RunConfig()
    print(f"heap allocations per run (C/C++ heap, average of {RUNS} runs)")
    for n in (1, 2, 5):
        engine = zk.GraphEngine.compile(chain(n), zk.NodeContext())
        plain = PlainGraph(chain(n), Step)
        figures = []
        for fn in (lambda: engine.run(cfg), lambda: plain.run({})):
            for _ in range(100):
                fn()
            lib.alloc_count_on(1)
            before = lib.alloc_count()
            for _ in range(RUNS):
                fn()
            figures.append((lib.alloc_count() - before) / RUNS)
            lib.alloc_count_on(0)
        print(f"  {n}-node chain: engine {figures[0]:6.1f}  plain loop {figures[1]:6.1f}")


def main():
    if os.environ.get("ZK_ALLOC_COUNTER") == "1":
        count()
        return
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "alloc_count.c")
        lib = os.path.join(tmp, "alloc_count.so")
        with open(source, "w") as f:
            f.write(COUNTER)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", lib, source], check=True)
        env = dict(os.environ, ZK_ALLOC_COUNTER="1", LD_PRELOAD=lib)
        sys.exit(subprocess.run([sys.executable, os.path.abspath(__file__)], env=env).returncode)


if __name__ == "__main__":
    main()
