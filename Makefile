# The two commands of the README are `make demo` and `make test`; both set up a fresh machine
# first. Everything else here is a step of those two, or `make bench`.

PY        := .venv/bin/python
JOBS      ?= $(shell nproc)
BUILD     := build
ASAN      := build-asan
CMAKE_GEN := -G Ninja -DWISPEN_PYTHON=$(CURDIR)/$(PY)

.PHONY: setup build build-asan demo test test-cpp test-python test-sanitize bench format clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DWISPEN_SANITIZE=ON \
	    -DWISPEN_BUILD_MODULES=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

demo: build
	@if [ -f examples/demo.py ]; then PYTHONPATH=$(BUILD)/python $(PY) examples/demo.py; \
	 else ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure; fi

test: test-cpp test-python test-sanitize

test-cpp: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python: build
	@PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests/python; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

test-sanitize: build-asan
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure

bench: build
	@scripts/setup requirements-bench.txt
	@PYTHONPATH=$(BUILD)/python $(PY) bench/run.py

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN)
