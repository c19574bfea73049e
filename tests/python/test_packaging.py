"""The package as users get it: `pip install .` of the tracked sources into a fresh venv, and the
example that streams a tone."""
import os
import re
import shutil
import subprocess
import sys
import venv

import numpy as np
import pytest

from wire import RawNats

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

SMOKE = r"""
import sys, numpy as np, importlib.resources as res
import quorvel.wfm, quorvel.interrupt.interrupt
from quorvel.wfm import StreamSink
assert quorvel.wfm.__file__.startswith(sys.prefix), quorvel.wfm.__file__
files = {p.name for p in res.files("quorvel.wfm").iterdir()}
assert "wfm_sink.pyi" in files and any(n.startswith("wfm_sink.") and n.endswith(".so") for n in files)
assert res.files("quorvel").joinpath("py.typed").is_file()
import quorvel, quorvel.stream, quorvel.scope
assert quorvel.__version__ == sys.argv[2], quorvel.__version__
assert "_stream.pyi" in {p.name for p in res.files("quorvel.stream").iterdir()}
assert callable(quorvel.stream.Publisher) and callable(quorvel.scope.spectrum)
with StreamSink(sys.argv[1], "ci16") as s:
    assert s.send(np.full(64, 0.5, np.complex64), 1e6, 0.0) == 0
    s.send_eos()
    s.drain()
print("ok")
"""


def project_version() -> str:
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(qvstream VERSION ([0-9.]+)", f.read()).group(1)


@pytest.mark.skipif(os.environ.get("QV_SKIP_PIP_INSTALL_TEST") == "1", reason="asked to skip")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer run tests the build tree's extension, not a wheel")
def test_pip_install_into_a_fresh_venv(tmp_path, nats_server, unique_name):
    if not shutil.which("git") or not os.path.isdir(os.path.join(REPO, ".git")) and \
            not os.path.isfile(os.path.join(REPO, ".git")):
        pytest.skip("needs the git checkout")
    # The tracked files only, as a clean clone has them (no build trees, no venv).
    src = tmp_path / "src"
    tracked = subprocess.run(["git", "-C", REPO, "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, tracked):
        if os.path.isfile(os.path.join(REPO, rel)):
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.join(REPO, rel), src / rel)
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    py = str(env_dir / "bin" / "python")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    r = subprocess.run([py, "-m", "pip", "install", "-q", str(src)], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    with RawNats(nats_server.url, f"iq.{unique_name}.>") as sub:
        r = subprocess.run([py, "-c", SMOKE, nats_server.endpoint(unique_name), project_version()],
                           env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 and r.stdout.strip() == "ok", r.stdout + r.stderr
        assert sub.frame().num_samples == 64 and sub.frame().kind == 2
    # The qvstream command comes with the package, on the venv's PATH, and runs from there (its
    # library inside the package) without the source tree, PYTHONPATH or LD_LIBRARY_PATH.
    qv = env_dir / "bin" / "qvstream"
    assert qv.exists(), sorted(p.name for p in (env_dir / "bin").iterdir())
    env.pop("LD_LIBRARY_PATH", None)
    r = subprocess.run([str(qv), "--help"], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("usage: qvstream"), r.stdout + r.stderr
    name = unique_name + "_cli"
    with RawNats(nats_server.url, f"iq.{name}.>") as sub:
        r = subprocess.run([str(qv), "tone", nats_server.endpoint(name), "--type", "ci16",
                            "--count", "3", "--block", "1000", "--rate-limit", "off"], env=env,
                           cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        frames = [sub.frame() for _ in range(4)]
    assert [(f.kind, f.num_samples) for f in frames[:3]] == [(frames[0].kind, 1000)] * 3
    assert frames[3].kind == 2 and [f.seq for f in frames] == [0, 1, 2, 3]


def test_send_tone_example(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    with RawNats(nats_server.url, f"iq.{unique_name}.>") as sub:
        r = subprocess.run([sys.executable, os.path.join(REPO, "examples", "send_tone.py"), ep,
                            "--seconds", "0.2", "--rate", "100000", "--block", "4000",
                            "--sample-type", "ci16"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        frames = []
        while not frames or frames[-1].kind != 2:
            frames.append(sub.frame())
    blocks = frames[:-1]
    assert len(blocks) == 5 and [f.seq for f in frames] == list(range(6))
    for f in blocks:
        assert f.subject.endswith(".CI16") and f.num_samples == 4000 and f.sample_rate == 1e5
        x = f.samples("ci16") / 32767
        np.testing.assert_allclose(np.abs(x), 0.5, atol=1e-3)  # a tone of amplitude 0.5
