#!/usr/bin/env bash
# Installs what the build and the tests need, only what is missing; safe to run again.
#   Debian packages: compiler, cmake, nats.c, nats-server, GoogleTest, pkg-config (and, with
#   QV_SETUP_EXTRA=bench/fuzz/format, the benchmark and fuzzing toolchains or clang-format).
#   SoapySDR (libsoapysdr-dev, its tools and Debian's python3-soapysdr) for the device module and
#   its tests, without the recommended modules of real radios; GNU Radio with
#   QV_SETUP_EXTRA=gnuradio (about 500 MB, for make test-gnuradio only).
#   .venv: the newest CPython >= 3.12 on the machine (3.11 only when nothing newer exists),
#   with numpy>=2, pytest and sigmf (which reads and validates the recordings of qvstream record).
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(g++ make cmake pkg-config libnats-dev nats-server libgtest-dev)
case "${QV_SETUP_EXTRA:-}" in
  *bench*) pkgs+=(libbenchmark-dev libvolk2-dev libboost-dev) ;;
esac
case "${QV_SETUP_EXTRA:-}" in
  *fuzz*) pkgs+=(clang libclang-rt-14-dev) ;;
esac
case "${QV_SETUP_EXTRA:-}" in
  *format*) pkgs+=(clang-format) ;;
esac
lean=(libsoapysdr-dev soapysdr-tools python3-soapysdr)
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
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  [ ${#missing_lean[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_lean[@]}" >/dev/null
fi

# Pick the newest usable CPython: pyenv versions first, then python3.13/3.12 on PATH, then python3.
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
  local best="" bestv=0
  for c in "${cands[@]}"; do
    v=$("$c" -c 'import sys, sysconfig, venv; assert sysconfig.get_paths()["include"]; print(sys.version_info[0]*100+sys.version_info[1])' 2>/dev/null) || continue
    [ "$v" -ge 311 ] || continue
    [ -f "$("$c" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ] || continue
    if [ "$v" -gt "$bestv" ]; then best=$c; bestv=$v; fi
  done
  [ -n "$best" ] || { echo "setup: no CPython >= 3.11 with headers found" >&2; exit 1; }
  echo "$best"
}

if [ ! -x .venv/bin/python ]; then
  py=$(pick_python)
  echo "setup: creating .venv with $py ($("$py" --version))"
  "$py" -m venv .venv
fi
need_pip=()
.venv/bin/python -c 'import numpy, sys; sys.exit(0 if int(numpy.__version__.split(".")[0]) >= 2 else 1)' 2>/dev/null || need_pip+=("numpy>=2")
.venv/bin/python -c 'import pytest' 2>/dev/null || need_pip+=("pytest")
.venv/bin/python -c 'import sigmf' 2>/dev/null || need_pip+=("sigmf")
for extra in ${QV_SETUP_PIP_EXTRA:-}; do
  mod=${extra%%[<>=]*}
  .venv/bin/python -c "import ${mod//-/_}" 2>/dev/null || need_pip+=("$extra")
done
if [ ${#need_pip[@]} -gt 0 ]; then
  echo "setup: pip installing ${need_pip[*]}"
  .venv/bin/python -m pip install -q --disable-pip-version-check "${need_pip[@]}"
fi
