# quorvel-stream: the commands people run. Every target sets up what is missing first.
# `make help` lists them.
BUILD       ?= build
BENCH_BUILD ?= build-bench
JOBS        ?= $(shell nproc)
PY          := $(CURDIR)/.venv/bin/python
CMAKE_ARGS  ?=
# Every folder a target or a script builds in (scripts/sanitize.sh: build-asan, build-tsan;
# scripts/fuzz.sh: build-fuzz), for clean.
BUILD_DIRS  := $(BUILD) $(BENCH_BUILD) build-asan build-tsan build-fuzz build-debian
# The nats-server the tests, the demo and the benchmarks start: Debian installs it in /usr/sbin,
# which a normal user's PATH lacks.
QV_NATS_SERVER ?= $(firstword $(shell command -v nats-server 2>/dev/null) $(wildcard /usr/sbin/nats-server /usr/local/sbin/nats-server) nats-server)
export QV_NATS_SERVER

# The Python tests run in parallel workers (tests/python/conftest.py says how many) where
# pytest-xdist is installed, as set-up does.
PYTEST_WORKERS = $(shell $(PY) -c 'import xdist' 2>/dev/null && echo --numprocesses=auto)

MAKEFLAGS += --no-print-directory

.PHONY: all help setup build install test test-native test-python test-readme bench demo fuzz \
        sanitize soak ci-extra format format-check clean test-debian13

all: build

help: ## list the targets
	@awk 'BEGIN {FS = ":.*## "} /^[a-z0-9-]+:.*## / {printf "  make %-12s %s\n", $$1, $$2}' $(MAKEFILE_LIST)

setup: ## install what is missing for the build and tests (Debian packages, .venv)
	@bash scripts/setup.sh

build: setup ## configure and build in build/ (BUILD=dir, JOBS=n)
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# make install [PREFIX=/usr/local] [DESTDIR=staging]: the prefix is a configure-time choice in
# CMake (on Debian /usr puts the library under lib/<multiarch>, where SoapySDR looks for its
# modules too), so the build tree is configured for it before the install. As root into the
# live system (no DESTDIR), ldconfig then makes the new library known to the loader.
PREFIX ?= /usr/local
install: setup ## build and install library, headers, CMake and pkg-config files, qvstream, the SoapySDR module (PREFIX=/usr/local, DESTDIR=)
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE=$(PY) -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX)) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@DESTDIR=$(if $(DESTDIR),$(abspath $(DESTDIR))) cmake --install $(BUILD)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

test: build ## build, then run the native and the Python tests
	@$(MAKE) test-native test-python

test-native: ## run the native tests of an existing build (CTest)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: ## run the Python tests against an existing build (pytest)
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python QV_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) -m pytest -q $(PYTEST_WORKERS) tests/python

test-readme: setup ## run every command of README.md and CONTRIBUTING.md's routine, as written, in a clean clone
	@$(PY) scripts/readme_commands.py

test-gnuradio: build ## GNU Radio flowgraphs with its soapy blocks on the quorvel module (installs GNU Radio, ~500 MB; not in make test)
	@QV_SETUP_EXTRA=gnuradio bash scripts/setup.sh
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python QV_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) -m pytest -q tests/gnuradio

bench: ## build in build-bench/ (Release), print the benchmarks beside their references
	@QV_SETUP_EXTRA=bench bash scripts/setup.sh
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash bench/run.sh $(BENCH_BUILD)

# make demo [URL=nats://host:port]: without URL, a local server for the duration of the demo.
demo: build ## stream IQ frames end to end (URL=nats://host:port, else a local server)
	@bash scripts/demo.sh $(BUILD) $(URL)

fuzz: ## run every libFuzzer target (FUZZ_SECONDS each, default 60) in build-fuzz/
	@QV_SETUP_EXTRA=fuzz bash scripts/setup.sh
	@bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

sanitize: setup ## the native tests under ASan + UBSan in build-asan/
	@bash scripts/sanitize.sh address,undefined

soak: setup ## the long reliability runs (not part of CI)
	@bash scripts/soak.sh

# The bounded reliability steps CI runs after the tests: fuzzing, sanitizer builds.
ci-extra: setup ## what CI runs after the tests: fuzzing and the sanitizer builds
	@bash scripts/ci-extra.sh

format: ## apply .clang-format to every C and C++ source (the pinned clang-format, set up in .venv)
	@QV_SETUP_EXTRA=format bash scripts/setup.sh
	@bash scripts/format.sh apply

format-check: ## fail on a C or C++ source that make format would change (BASE=ref: only files changed since ref)
	@QV_SETUP_EXTRA=format bash scripts/setup.sh
	@bash scripts/format.sh check $(BASE)

clean: ## remove every build folder (build, build-bench, build-asan, build-tsan, build-fuzz)
	rm -rf $(BUILD_DIRS)

test-debian13: ## make test and make demo in a fresh minimal Debian 13 root as a normal user (SUITE=bookworm for 12)
	@bash scripts/test-debian.sh $(or $(SUITE),trixie) build-debian $(or $(DEB_USER),dev)
