"""`cmake --install` gives native users headers, the library, a CMake package, a pkg-config
file and the qvstream command, all of which work from wherever the tree was installed."""
import os
import shutil
import subprocess

import pytest

BUILD = os.environ.get("QV_BUILD_DIR")

PROGRAM = r"""
#include <qv/qvstream.h>
#include <stdio.h>
int main(void) {
    printf("%s|%u\n", qv_strerror(QV_ERR_EOS), (unsigned)qv_sample_size(QV_SAMPLE_CF64));
    return 0;
}
"""


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not BUILD or not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        pytest.skip("no build tree (QV_BUILD_DIR)")
    root = tmp_path_factory.mktemp("install") / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root)], check=True,
                   capture_output=True)
    return root


def run(exe, prefix):
    libdirs = [str(p.parent) for p in prefix.rglob("libqvstream.so*")]
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(libdirs))
    return subprocess.run([str(exe)], check=True, capture_output=True, text=True, env=env).stdout


def test_cmake_package(prefix, tmp_path):
    (tmp_path / "main.c").write_text(PROGRAM)
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(consumer LANGUAGES C)\n"
        "find_package(qvstream REQUIRED)\nadd_executable(consumer main.c)\n"
        "target_link_libraries(consumer qvstream::qvstream)\n")
    subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "b"),
                    f"-DCMAKE_PREFIX_PATH={prefix}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(tmp_path / "b")], check=True, capture_output=True)
    assert run(tmp_path / "b" / "consumer", prefix) == "End of stream: the sender has finished|16\n"


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config not installed")
def test_pkg_config(prefix, tmp_path):
    pcdirs = [str(p.parent) for p in prefix.rglob("qvstream.pc")]
    assert pcdirs, "no qvstream.pc installed"
    env = dict(os.environ, PKG_CONFIG_PATH=":".join(pcdirs))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "qvstream"], check=True,
                           capture_output=True, text=True, env=env).stdout.split()
    # The flags point into the installed tree, not at the prefix the build was configured with.
    assert all(str(prefix) in f for f in flags if f.startswith(("-I", "-L")))
    (tmp_path / "main.c").write_text(PROGRAM)
    subprocess.run(["cc", str(tmp_path / "main.c"), "-o", str(tmp_path / "consumer"), *flags],
                   check=True, capture_output=True)
    assert run(tmp_path / "consumer", prefix) == "End of stream: the sender has finished|16\n"


def test_installed_command_finds_its_library(prefix):
    # Without LD_LIBRARY_PATH: the installed binary finds the installed libqvstream.so through
    # an RPATH relative to itself, whatever the prefix.
    exe = prefix / "bin" / "qvstream"
    if not exe.exists():
        pytest.skip("qvstream not built (QV_BUILD_TOOLS off)")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run([str(exe), "--help"], capture_output=True, text=True, env=env,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("usage: qvstream")
    # The library it loaded is the installed one, not the build tree's.
    ldd = subprocess.run(["ldd", str(exe)], capture_output=True, text=True, env=env,
                         timeout=30).stdout
    line = next(l for l in ldd.splitlines() if "libqvstream.so" in l)
    assert str(prefix) in line, line


def test_every_public_header_installed(prefix):
    # qv/transport.h too, though qv/qvstream.h leaves it out.
    src = os.path.join(os.path.dirname(__file__), "..", "..", "include", "qv")
    wanted = sorted(f for f in os.listdir(src) if f.endswith(".h"))
    assert "transport.h" in wanted
    installed = sorted(p.name for p in prefix.rglob("include/qv/*.h"))
    assert installed == wanted


def test_soapy_module_installed_beside_the_library(prefix):
    # <libdir>/SoapySDR/modules<abi>/: the directory SoapySDR searches under /usr and
    # /usr/local, two levels below the library, which the module finds through its RPATH.
    lib = next(prefix.rglob("libqvstream.so.0"), None)
    assert lib is not None
    modules = list(prefix.rglob("libquorvelSupport.so"))
    if not modules:
        pytest.skip("the SoapySDR module is not built")
    assert [m.parent.relative_to(lib.parent).as_posix() for m in modules] == \
        ["SoapySDR/modules0.8"]
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ldd = subprocess.run(["ldd", str(modules[0])], capture_output=True, text=True, env=env,
                         timeout=30).stdout
    line = next(l for l in ldd.splitlines() if "libqvstream.so" in l)
    assert str(lib.parent) in line, line
