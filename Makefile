# quorvel-stream: the commands people run. Every target sets up what is missing first.
BUILD      ?= build
BENCH_BUILD ?= build-bench
JOBS       ?= $(shell nproc)
PY         := $(CURDIR)/.venv/bin/python
CMAKE_ARGS ?=

.PHONY: all setup build test test-native test-python bench demo clean

all: build

setup:
	@bash tools/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-native test-python

test-native:
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python QV_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) -m pytest -q tests/python

# GNU Radio flowgraphs with its soapy blocks on the quorvel module: GNU Radio is a large install
# (about 500 MB), so these run here rather than in make test.
test-gnuradio: build
	@QV_SETUP_EXTRA=gnuradio bash tools/setup.sh
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python QV_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) -m pytest -q tests/gnuradio
.PHONY: test-gnuradio

bench:
	@QV_SETUP_EXTRA=bench bash tools/setup.sh
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash bench/run.sh $(BENCH_BUILD)

# make demo [URL=nats://host:port]: without URL, a local server for the duration of the demo.
demo: build
	@bash tools/demo.sh $(BUILD) $(URL)

fuzz:
	@QV_SETUP_EXTRA=fuzz bash tools/setup.sh
	@bash tools/fuzz.sh $(or $(FUZZ_SECONDS),60)

sanitize: setup
	@bash tools/sanitize.sh address,undefined

soak: setup
	@bash tools/soak.sh

.PHONY: fuzz sanitize soak

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)

# The bounded reliability steps CI runs after the tests: fuzzing, sanitizer builds.
ci-extra: setup
	@bash tools/ci-extra.sh
.PHONY: ci-extra
