"""`cmake --install` gives native users headers, the library, a CMake package and a pkg-config
file that work from wherever the tree was installed."""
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
