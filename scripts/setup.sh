#!/usr/bin/env bash
# Installs what the build and the tests need, only what is missing; safe to run again.
#   Debian packages: compiler, cmake, nats.c, nats-server, GoogleTest, pkg-config (and, with
#   QV_SETUP_EXTRA=bench/fuzz, the benchmark and fuzzing toolchains).
#   SoapySDR (libsoapysdr-dev, its tools, Debian's python3-soapysdr and the python3-numpy the
#   tests' SoapySDR client needs) for the device module and its tests, without the recommended
#   modules of real radios; GNU Radio with QV_SETUP_EXTRA=gnuradio (about 500 MB, for make
#   test-gnuradio only).
#   .venv: the newest CPython >= 3.12 on the machine (3.11 only when nothing newer exists),
#   with numpy>=2, pytest (with pytest-xdist for parallel workers), sigmf (which reads and validates the recordings of qvstream record),
#   mypy (whose stubtest checks the package's stubs against the built modules) and matplotlib
#   (quorvel.scope's pictures); with QV_SETUP_EXTRA=bench also nats-py, the pure-Python client
#   the Publisher benchmark compares with; with QV_SETUP_EXTRA=format the pinned clang-format
#   (PyPI's wheel of it, for make format and make format-check).
set -euo pipefail
cd "$(dirname "$0")/.."
QV_CLANG_FORMAT=23.1.8

# The first of these package names that this release offers (names differ between Debian 12
# and 13, e.g. libvolk2-dev and libvolk-dev).
available() {
  local p
  for p in "$@"; do
    # A name other packages only mention (a virtual package) has no candidate. The output is
    # taken whole: under pipefail, grep -q stopping early would fail the pipeline.
    local policy; policy=$(apt-cache policy "$p" 2>/dev/null || true)
    if [[ $policy == *"Candidate: "* && $policy != *"Candidate: (none)"* ]]; then echo "$p"; return; fi
  done
  echo "$1"
}

# libssl-dev: libcrypto for NKey seeds (libnats-dev does not bring it); openssl: the TLS tests
# make their CA and certificates with it.
pkgs=(g++ make cmake pkg-config libnats-dev libssl-dev openssl nats-server libgtest-dev)
case "${QV_SETUP_EXTRA:-}" in
  *bench*) pkgs+=(libbenchmark-dev "$(available libvolk-dev libvolk2-dev)" libboost-dev) ;;
esac
case "${QV_SETUP_EXTRA:-}" in
  *fuzz*) pkgs+=(clang "$(available libclang-rt-dev libclang-rt-14-dev)") ;;
esac
# Pick the newest usable CPython (headers, venv and ensurepip present): pyenv versions first,
# then python3.14 ... python3.11 and python3 on PATH. Prints nothing when there is none.
pick_python() {
  local cands=()
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    while read -r v; do
      [ -x "$root/versions/$v/bin/python3" ] && cands+=("$root/versions/$v/bin/python3")
    done < <(pyenv versions --bare 2>/dev/null | grep -E '^3\.[0-9]+(\.[0-9]+)?$' || true)
  fi
  for n in python3.14 python3.13 python3.12 python3.11 python3; do
    p=$(command -v "$n" 2>/dev/null) && cands+=("$p")
  done
  local best="" bestv=0 c v inc
  for c in "${cands[@]}"; do
    v=$("$c" -c 'import sys, sysconfig, venv, ensurepip; print(sys.version_info[0]*100+sys.version_info[1])' 2>/dev/null) || continue
    [ "$v" -ge 311 ] || continue
    inc=$("$c" -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null) || continue
    [ -f "$inc/Python.h" ] || continue
    if [ "$v" -gt "$bestv" ]; then best=$c; bestv=$v; fi
  done
  echo "$best"
}

# A .venv that lost its interpreter or pip (an interrupted creation, a Python upgraded under it)
# is made again rather than used.
venv_ok() { [ -x .venv/bin/python ] && .venv/bin/python -c 'import pip' >/dev/null 2>&1; }

# Python's headers and venv come from Debian where the machine has no usable CPython.
if ! venv_ok && [ -z "$(pick_python)" ]; then pkgs+=(python3-dev python3-venv); fi

# SoapySDR and GNU Radio without their recommendations (the modules of every real radio).
lean=(libsoapysdr-dev soapysdr-tools python3-soapysdr python3-numpy)
case "${QV_SETUP_EXTRA:-}" in
  *gnuradio*) lean+=(gnuradio) ;;
esac
missing=() missing_lean=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${lean[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_lean+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]} ${missing_lean[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Through sudo the variable is an argument, as sudo resets the environment.
  [ ${#missing[@]} -eq 0 ] || $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
  [ ${#missing_lean[@]} -eq 0 ] || $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing_lean[@]}" >/dev/null
fi

if ! venv_ok; then
  py=$(pick_python)
  [ -n "$py" ] || { echo "setup: no CPython >= 3.11 with headers and venv found" >&2; exit 1; }
  [ -e .venv ] && { echo "setup: .venv is broken (no interpreter or no pip): making it again"; rm -rf .venv; }
  echo "setup: creating .venv with $py ($("$py" --version))"
  "$py" -m venv .venv || { rm -rf .venv; echo "setup: venv creation failed" >&2; exit 1; }
fi
need_pip=()
.venv/bin/python -c 'import numpy, sys; sys.exit(0 if int(numpy.__version__.split(".")[0]) >= 2 else 1)' 2>/dev/null || need_pip+=("numpy>=2")
.venv/bin/python -c 'import pytest' 2>/dev/null || need_pip+=("pytest")
.venv/bin/python -c 'import xdist' 2>/dev/null || need_pip+=("pytest-xdist")
.venv/bin/python -c 'import sigmf' 2>/dev/null || need_pip+=("sigmf")
.venv/bin/python -c 'import mypy.stubtest' 2>/dev/null || need_pip+=("mypy")
.venv/bin/python -c 'import matplotlib' 2>/dev/null || need_pip+=("matplotlib")
case "${QV_SETUP_EXTRA:-}" in
  *bench*) .venv/bin/python -c 'import nats' 2>/dev/null || need_pip+=("nats-py") ;;
esac
# The formatter is pinned: another release formats some constructs differently, and the check
# in CI must agree with the developer's make format.
case "${QV_SETUP_EXTRA:-}" in
  *format*) [ "$(.venv/bin/clang-format --version 2>/dev/null | awk '{print $NF}')" = "$QV_CLANG_FORMAT" ] ||
              need_pip+=("clang-format==$QV_CLANG_FORMAT") ;;
esac
for extra in ${QV_SETUP_PIP_EXTRA:-}; do
  mod=${extra%%[<>=]*}
  .venv/bin/python -c "import ${mod//-/_}" 2>/dev/null || need_pip+=("$extra")
done
if [ ${#need_pip[@]} -gt 0 ]; then
  echo "setup: pip installing ${need_pip[*]}"
  .venv/bin/python -m pip install -q --disable-pip-version-check "${need_pip[@]}"
fi

# The package in .venv, editable: a .pth file puts build/python (the package tree `make build`
# writes, modules and .py files) on the venv's path, so `.venv/bin/python -m quorvel.scope` and
# `import quorvel` work without PYTHONPATH and follow every rebuild; `pip install -e .` would
# build the whole library a second time in a tree of its own. A package pip installed into the
# venv comes first on the path. A .venv that is a link to a venv elsewhere is shared with other
# checkouts: which of them it imports from is left to its owner.
if [ ! -L .venv ]; then
  site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  want="$PWD/build/python"
  if [ "$(cat "$site/quorvel-stream-build.pth" 2>/dev/null)" != "$want" ]; then
    echo "setup: .venv imports quorvel from $want"
    echo "$want" >"$site/quorvel-stream-build.pth"
  fi
fi
