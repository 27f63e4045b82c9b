# The two commands of the README are `make demo` and `make test`; both set up a fresh machine
# first. Everything else here is a step of those two, or `make bench`. The build folders are
# the configure presets of CMakePresets.json.

PY        := .venv/bin/python
JOBS      ?= $(shell nproc)
BUILD     := build
ASAN      := build-asan
TSAN      := build-tsan
FUZZ      := build-fuzz

# C++ test binaries run under ThreadSanitizer: the worker pool, plan caches, registries and FFI
# statics that XLA's threads reach. The fork tests stay out: ThreadSanitizer cannot start
# threads in the child of a multi-threaded process (they run in the other two builds).
TSAN_TESTS  := common_test engine_test jax_test
TSAN_FILTER := -Fork.*

# Executions per fuzz target (fixed, so a run's length does not depend on luck).
FUZZ_RUNS ?= 100000

# Every C++ file in the repository: what `make format` rewrites and test-format checks.
CXX_FILES = git ls-files '*.h' '*.cc' '*.c'

# UndefinedBehaviorSanitizer options of both sanitizer runs; known findings inside third-party
# libraries are listed in the suppression file once it exists.
UBSAN_SUPP := tests/sanitize/ubsan.supp
UBSAN_OPTS := halt_on_error=1:print_stacktrace=1$(if $(wildcard $(UBSAN_SUPP)),:suppressions=$(CURDIR)/$(UBSAN_SUPP))

.PHONY: setup build build-asan build-tsan build-fuzz demo test test-cpp test-python \
        test-sanitize test-tsan test-fuzz test-format test-dialect-words bench format clean

setup:
	@scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake --preset asan-ubsan >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

build-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS)

build-fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_targets

demo: build
	@if [ -f examples/demo.py ]; then PYTHONPATH=$(BUILD)/python $(PY) examples/demo.py; \
	 else ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure; fi

# The quick source checks first, so that a formatting slip fails before any build.
test: test-format test-dialect-words test-cpp test-python test-sanitize test-tsan test-fuzz

test-cpp: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The test modules run in $(JOBS) worker processes: most of the time goes to modules that
# compile kernels and run them on the CPU executor, one process each. A module stays on one
# worker, in its own order, so that its random draws are the same in every run.
test-python: build
	@PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q -n $(JOBS) --dist loadfile --durations=15 tests/python

test-sanitize: build-asan
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_OPTS) \
	    ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure

test-tsan: build-tsan
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 GTEST_FILTER='$(TSAN_FILTER)' \
	    ctest --test-dir $(TSAN) -j $(JOBS) --output-on-failure \
	    -R '^($(subst $() ,|,$(strip $(TSAN_TESTS))))(_shard[0-9]+)?$$'

test-fuzz: build-fuzz
	@UBSAN_OPTIONS=$(UBSAN_OPTS) JOBS=$(JOBS) scripts/check-fuzz $(FUZZ) $(FUZZ_RUNS)

test-format: setup
	@$(CXX_FILES) | xargs clang-format --dry-run -Werror

test-dialect-words: setup
	@scripts/check-dialect-words

# The bench requirements go in before the build: the MKL benchmark is built only when MKL's
# headers are in .venv.
bench: setup
	@scripts/setup requirements-bench.txt
	@$(MAKE) --no-print-directory build
	@PYTHONPATH=$(BUILD)/python $(PY) bench/run.py

format:
	@$(CXX_FILES) | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)
