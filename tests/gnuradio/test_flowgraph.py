"""GNU Radio 3.10's own soapy source and sink blocks exchange a tone with the library through the
quorvel module (run by `make test-gnuradio`: GNU Radio is a large install, kept out of make test).
The flowgraphs run in Debian's python3 (flowgraph.py); the library's side is `qvstream tone` and
quorvel.stream.Subscriber."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import tempfile

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QV_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
MODULE_DIR = os.path.join(BUILD, "soapy")
DEBIAN_PYTHON = "/usr/bin/python3"


def _missing():
    if not os.path.exists(os.path.join(MODULE_DIR, "libquorvelSupport.so")):
        return "the quorvel SoapySDR module was not built (libsoapysdr-dev missing at configure)"
    r = subprocess.run([DEBIAN_PYTHON, "-c", "from gnuradio import soapy"], capture_output=True)
    if r.returncode != 0:
        return "GNU Radio with its soapy blocks is not installed (QV_SETUP_EXTRA=gnuradio)"
    return None


if _missing():
    pytest.skip(_missing(), allow_module_level=True)


@pytest.fixture(scope="module")
def env():
    root = tempfile.mkdtemp(prefix="qvtest-soapyroot-")
    e = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=MODULE_DIR, SOAPY_SDR_ROOT=root)
    e.pop("PYTHONPATH", None)
    yield e
    os.rmdir(root)


def flowgraph(env, how, server, name, n, out):
    p = subprocess.Popen([DEBIAN_PYTHON, os.path.join(HERE, "flowgraph.py"), how, server.url,
                          name, str(n), str(out)], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready", p.stderr.read()
    return p


def finish(p):
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def test_soapy_source_reads_a_library_tone(env, nats_server, unique_name, tmp_path):
    n = 300_000
    tone = subprocess.Popen([os.path.join(BUILD, "tools", "qvstream"), "tone",
                             nats_server.endpoint(unique_name), "--type", "cf32", "--rate", "1e6",
                             "--fc", "915e6", "--tone", "1e5", "--amplitude", "0.5",
                             "--block", "10000", "--seconds", "30"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p = flowgraph(env, "source", nats_server, unique_name, n, tmp_path / "rx.npy")
        info = finish(p)
    finally:
        tone.send_signal(signal.SIGTERM)
        tone.wait(10)
    v = np.load(tmp_path / "rx.npy").astype(np.complex128)
    assert len(v) == n
    np.testing.assert_allclose(np.abs(v), 0.5, atol=1e-4)
    # Phase continuous from sample to sample across every frame boundary: nothing dropped,
    # repeated or reordered by the module.
    step = v[1:] * np.conj(v[:-1]) / 0.25
    np.testing.assert_allclose(step, np.exp(2j * np.pi * 0.1), atol=1e-3)
    assert info["rate"] == 1e6 and info["fc"] == 915e6, info  # what the frames say
    assert info["rx_time_tags"] >= 1, info


def test_soapy_sink_writes_a_stream_the_library_reads(env, nats_server, unique_name, tmp_path):
    from quorvel.stream import Subscriber

    n = 123_456
    p = flowgraph(env, "sink", nats_server, unique_name, n, tmp_path / "tx.npy")
    got, meta = [], set()
    with Subscriber(nats_server.endpoint(unique_name), timeout_ms=20000) as sub:
        p.stdin.write("go\n")
        p.stdin.flush()
        for f in sub:  # ends at the end of stream the module sends when the flowgraph stops
            got.append(f.samples.copy())
            meta.add((f.sample_type, f.sample_rate, f.center_freq))
    info = finish(p)
    sent = np.load(tmp_path / "tx.npy")
    assert info["sent"] == n
    np.testing.assert_array_equal(np.concatenate(got), sent)
    assert meta == {("cf32", 1e6, 433e6)}
