# Two entry points do all set-up on a fresh machine:
#   make demo   installs what is missing, builds, runs an example graph
#   make test   installs what is missing, builds, runs the test suite
PYTHON ?= python3
BUILD_DIR ?= build/dev
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
# The JavaScript engine, compiled once for all three builds.
QJS_DIR ?= build/quickjs
# Compile jobs: ninja's own choice unless set (two more than the CPUs; three
# on two, which keeps both busy while one job waits on its files). Under
# `make -j N` (.ci/run's three builds side by side) the builds take their
# compile slots from make's N, unless JOBS is set: the build recipes are
# marked `+` so that ninja is handed make's jobserver.
JOBS ?=
BUILD_JOBS = $(if $(JOBS),-j $(JOBS))
# Test processes: most tests wait (child processes, servers, time bounds), so
# four share even two cores well; a file's tests stay in one process.
TEST_WORKERS ?= 4
# Files go out in the order the suite puts them in (tests/conftest.py: the
# long ones first), not by their number of tests.
PYTEST_PARALLEL = -n $(TEST_WORKERS) --dist loadfile --no-loadscope-reorder
# pytest keeps the test modules it rewrote as bytecode, so that each worker
# process and each stage does not rewrite them again (seconds of CPU each):
# the tests run with PYTHONDONTWRITEBYTECODE unset.
PYTEST_ENV = PYTHONDONTWRITEBYTECODE=
# The AddressSanitizer job's tests wait as much as the others while each
# takes longer: six processes keep two cores busy (a fifth less time than four).
ASAN_TEST_WORKERS ?= 6
# ccache: the precompiled header names the checkout's own headers by absolute
# path, so results are never shared between checkouts (no CCACHE_BASEDIR): a
# header taken from another checkout would be compiled beside this one's.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps quickjs test-python build test demo bench asan-build test-asan tsan-build test-tsan wheel clean

all: build

deps:
	@PYTHON=$(PYTHON) ./scripts/deps.sh

# It is compiled the same way in every build (optimised, uninstrumented):
# this sets up its build, which each build then brings up to date. Under the
# lock those builds take for it: several builds may run at once (.ci/run).
quickjs: deps
	@mkdir -p $(QJS_DIR) && flock $(QJS_DIR)/.build-lock \
	  cmake -S cmake/quickjs -B $(QJS_DIR) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
QJS_PREBUILT = -DZELMARIK_QUICKJS_PREBUILT=$(CURDIR)/$(QJS_DIR)

# The tests' interpreter (scripts/test-python.sh): $(PYTHON) in a virtual
# environment that sees its installed packages by path, without running
# their start-up hooks (.pth files that import code). Every child
# interpreter a test starts is this one, so a test of signals, forks or exit
# runs only the code it gives the child, and on a host whose packages import
# modules at every start no child pays for that.
TEST_ENV_DIR ?= build/test-python
TEST_PYTHON = $(CURDIR)/$(TEST_ENV_DIR)/bin/python
test-python: deps
	@PYTHON=$(PYTHON) ./scripts/test-python.sh $(TEST_ENV_DIR)

build: quickjs
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMARIK_TESTKIT=ON -DZELMARIK_WERROR=ON $(QJS_PREBUILT) \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	+@cmake --build $(BUILD_DIR) $(BUILD_JOBS)

# The PostgreSQL tests run against a private server (scripts/pg.sh) that the
# test targets start, and stop if they started it: several test targets may
# share one server (.ci/run starts it for all of them).
PG_START = unset ZK_PG_STARTED && pg_env="$$(./scripts/pg.sh start)" && eval "$$pg_env" && \
  { [ "$${ZK_PG_STARTED:-}" != 1 ] || trap './scripts/pg.sh stop >/dev/null 2>&1' EXIT; } && \
  unset ZK_PG_STARTED && export ZK_PG_REQUIRED=1

test: build test-python
	@$(PG_START) && \
	  $(PYTEST_ENV) PYTHONPATH=$(CURDIR)/python $(TEST_PYTHON) -m pytest tests -q $(PYTEST_PARALLEL)

demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/demo.py

bench: build
	@for b in bench/bench_*.py; do PYTHONPATH=$(CURDIR)/python $(PYTHON) $$b || exit 1; done

# The thread, lifetime and view tests under AddressSanitizer and UBSan.
asan-build: quickjs
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELMARIK_TESTKIT=ON $(QJS_PREBUILT) \
	  -DZELMARIK_SANITIZE=ON -DZELMARIK_OUTPUT_DIR=$(CURDIR)/$(ASAN_DIR)/stage/zelmarik_engine \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	+@cmake --build $(ASAN_DIR) $(BUILD_JOBS)
	@mkdir -p $(ASAN_DIR)/stage && cp python/zelmarik_engine/*.py $(ASAN_DIR)/stage/zelmarik_engine/ \
	  && rm -rf $(ASAN_DIR)/stage/zelmarik && cp -r python/zelmarik $(ASAN_DIR)/stage/

test-asan: asan-build test-python
	@$(PG_START) && \
	$(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/stage PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(TEST_PYTHON) -m pytest tests -q -m asan -p no:cacheprovider -n $(ASAN_TEST_WORKERS) --dist loadfile --no-loadscope-reorder

# The tests marked tsan (worker pools, awaitable runs, hooks, runtime-context
# attach, programs in parallel, MCP) under ThreadSanitizer. Reports go to
# files; the job fails on any report with a frame in our sources.
# .ci/tsan.supp holds the suppressions (CPython, glibc and libstdc++ internals only).
tsan-build: quickjs
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELMARIK_TESTKIT=ON $(QJS_PREBUILT) \
	  -DZELMARIK_SANITIZE_THREAD=ON -DZELMARIK_OUTPUT_DIR=$(CURDIR)/$(TSAN_DIR)/stage/zelmarik_engine \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	+@cmake --build $(TSAN_DIR) $(BUILD_JOBS)
	@mkdir -p $(TSAN_DIR)/stage && cp python/zelmarik_engine/*.py $(TSAN_DIR)/stage/zelmarik_engine/ \
	  && rm -rf $(TSAN_DIR)/stage/zelmarik && cp -r python/zelmarik $(TSAN_DIR)/stage/

test-tsan: tsan-build test-python
	@rm -rf $(TSAN_DIR)/reports && mkdir -p $(TSAN_DIR)/reports && $(PG_START) && \
	$(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(TSAN_DIR)/stage PYTHONMALLOC=malloc ZK_TSAN=1 \
	  TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0 second_deadlock_stack=1 history_size=4 suppressions=$(CURDIR)/.ci/tsan.supp log_path=$(CURDIR)/$(TSAN_DIR)/reports/tsan" \
	  LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  $(TEST_PYTHON) -m pytest tests -q -m tsan -p no:cacheprovider $(PYTEST_PARALLEL); rc=$$?; \
	  $(PYTHON) scripts/tsan_reports.py $(CURDIR)/$(TSAN_DIR)/reports $(CURDIR)/src && exit $$rc

# Builds and installs the package the way users get it (pip install .).
wheel: deps
	$(PYTHON) -m pip install -q .

clean:
	rm -rf build python/zelmarik_engine/*.so*
