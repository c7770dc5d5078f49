# Two entry points do all set-up on a fresh machine:
#   make demo   installs what is missing, builds, runs an example graph
#   make test   installs what is missing, builds, runs the test suite
PYTHON ?= python3
BUILD_DIR ?= build/dev
ASAN_DIR ?= build/asan
JOBS ?= $(shell nproc)
# Let ccache share results between checkouts and across the precompiled header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build test demo bench asan-build test-asan wheel clean

all: build

deps:
	@PYTHON=$(PYTHON) ./scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMARIK_TESTKIT=ON -DZELMARIK_WERROR=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The PostgreSQL tests run against a private server (scripts/pg.sh) that the
# test targets start and stop.
PG_START = pg_env="$$(./scripts/pg.sh start)" && eval "$$pg_env" && trap './scripts/pg.sh stop >/dev/null 2>&1' EXIT && export ZK_PG_REQUIRED=1

test: build
	@$(PG_START) && \
	  PYTHONPATH=$(CURDIR)/python $(PYTHON) -m pytest tests -q

demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/demo.py

bench: build
	@for b in bench/bench_*.py; do PYTHONPATH=$(CURDIR)/python $(PYTHON) $$b || exit 1; done

# The thread, lifetime and view tests under AddressSanitizer and UBSan.
asan-build: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELMARIK_TESTKIT=ON \
	  -DZELMARIK_SANITIZE=ON -DZELMARIK_OUTPUT_DIR=$(CURDIR)/$(ASAN_DIR)/stage/zelmarik_engine \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@mkdir -p $(ASAN_DIR)/stage && cp python/zelmarik_engine/*.py $(ASAN_DIR)/stage/zelmarik_engine/ \
	  && rm -rf $(ASAN_DIR)/stage/zelmarik && cp -r python/zelmarik $(ASAN_DIR)/stage/

test-asan: asan-build
	@$(PG_START) && \
	PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/stage PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(PYTHON) -m pytest tests -q -m asan -p no:cacheprovider

# Builds and installs the package the way users get it (pip install .).
wheel: deps
	$(PYTHON) -m pip install -q .

clean:
	rm -rf build python/zelmarik_engine/*.so*
