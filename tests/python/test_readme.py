"""The README as a reader uses it: its C example, pasted as one program, runs to the end of the
stream, and every block of README.md and CONTRIBUTING.md is known to make test-readme
(scripts/readme_commands.py), which runs them all in a clean clone."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import readme_commands  # noqa: E402


def test_every_block_is_classified_once_and_every_entry_is_used():
    for entry in readme_commands.TABLE:
        entry.used = 0
    for md in ("README.md", "CONTRIBUTING.md"):
        for block in readme_commands.blocks(os.path.join(ROOT, md)):
            readme_commands.classify(block)  # exits naming the block otherwise
    assert [e.match for e in readme_commands.TABLE if not e.used] == []


def readme_c_program() -> str:
    c = [b for b in readme_commands.blocks(os.path.join(ROOT, "README.md")) if b.lang == "c"]
    assert len(c) == 1
    return c[0].text


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
@pytest.mark.parametrize("server", ["nats_server", "small_server"])
def test_c_example_as_one_program(request, tmp_path, unique_name, server):
    lib = os.path.join(BUILD, "libqvstream.so")
    if not os.path.exists(lib):
        pytest.skip("the library is not built")
    src = tmp_path / "example.c"
    src.write_text(readme_c_program())
    exe = tmp_path / "example"
    # The README's own compile line, with the build tree and the source tree where it names them.
    subprocess.run(["cc", str(src), "-o", str(exe), f"-I{ROOT}/include", f"-L{BUILD}",
                    "-lqvstream", "-lm", f"-Wl,-rpath,{BUILD}", "-Wall", "-Werror"],
                   check=True, capture_output=True, text=True)
    ep = request.getfixturevalue(server).endpoint(unique_name)
    r = subprocess.run([str(exe), ep], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # Every frame, fragmented or not, then the end of stream (not a timeout).
    assert r.stdout.splitlines() == [f"seq {n}: 1024 samples, -6.0 dBFS" for n in range(4)] + [
        "End of stream: the sender has finished"]


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_c_example_says_why_it_cannot_connect(tmp_path):
    lib = os.path.join(BUILD, "libqvstream.so")
    if not os.path.exists(lib):
        pytest.skip("the library is not built")
    src = tmp_path / "example.c"
    src.write_text(readme_c_program())
    exe = tmp_path / "example"
    subprocess.run(["cc", str(src), "-o", str(exe), f"-I{ROOT}/include", f"-L{BUILD}",
                    "-lqvstream", "-lm", f"-Wl,-rpath,{BUILD}"], check=True, capture_output=True)
    from qvstream_cli import unused_port
    r = subprocess.run([str(exe), f"nats://127.0.0.1:{unused_port()}/rx1"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == ""
    assert re.search(r"refused", r.stderr), r.stderr
