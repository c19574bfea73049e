"""Bare stream names in Python and in the SoapySDR module, with the server from NATS_URL or the
selected nats context, as the nats tool finds it; against a real nats-server."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from quorvel.stream import Publisher, StreamConnectionError, Subscriber

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QV_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
MODULE_DIR = os.path.join(BUILD, "soapy")

_SETTINGS = ("NATS_URL", "NATS_CONTEXT", "XDG_CONFIG_HOME", "NATS_USER", "NATS_PASSWORD",
             "NATS_CREDS", "NATS_NKEY", "NATS_CA", "NATS_CERT", "NATS_KEY")


@pytest.fixture
def nats_config(monkeypatch, tmp_path):
    """A clean nats configuration: none of the nats tool's variables, XDG_CONFIG_HOME an empty
    folder. Returns a function writing context NAME.json there."""
    for v in _SETTINGS:
        monkeypatch.delenv(v, raising=False)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    folder = tmp_path / "nats" / "context"
    folder.mkdir(parents=True)

    def context(name, **fields):
        (folder / f"{name}.json").write_text(json.dumps(fields))

    return context


def roundtrip(pub_endpoint, sub_endpoint):
    with Subscriber(sub_endpoint) as sub, Publisher(pub_endpoint, "cf32") as pub:
        sent = (np.arange(8) + 1j * np.arange(8)).astype(np.complex64)
        pub.send(sent, 1e6, 433.92e6)
        frame = sub.recv()
        assert np.array_equal(frame.samples, sent)


def test_bare_names_with_nats_url_and_a_context(nats_server, unique_name, nats_config,
                                                 monkeypatch):
    monkeypatch.setenv("NATS_URL", nats_server.url)
    roundtrip(unique_name, nats_server.endpoint(unique_name))
    monkeypatch.delenv("NATS_URL")
    nats_config("lab", url=nats_server.url, description="the lab server")
    monkeypatch.setenv("NATS_CONTEXT", "lab")
    roundtrip(nats_server.endpoint(unique_name), unique_name)


def test_a_broken_context_says_which_file(nats_config, monkeypatch, tmp_path):
    monkeypatch.setenv("NATS_CONTEXT", "absent")
    with pytest.raises(StreamConnectionError) as e:
        Subscriber("rx1")
    assert f"nats context 'absent': '{tmp_path}/nats/context/absent.json' cannot be read" in str(e.value)
    nats_config("typo", url=4222, password="hunter2-Pw")
    monkeypatch.setenv("NATS_CONTEXT", "typo")
    with pytest.raises(StreamConnectionError) as e:
        Subscriber("rx1")
    assert "field 'url' is not a string" in str(e.value)
    assert "hunter2" not in str(e.value)


def _soapy_missing() -> str | None:
    if not shutil.which("SoapySDRUtil"):
        return "SoapySDR is not installed (soapysdr-tools: SoapySDRUtil)"
    if not os.path.exists(os.path.join(MODULE_DIR, "libquorvelSupport.so")):
        return "the quorvel SoapySDR module was not built"
    return None


def test_soapy_url_may_be_a_bare_name(nats_server, unique_name, nats_config, monkeypatch):
    """url=NAME: the module passes the bare name on; the library finds the server from the nats
    context (here selected by context.txt, as `nats context select` leaves it)."""
    if _soapy_missing():
        pytest.skip(_soapy_missing())
    nats_config("here", url=nats_server.url)
    config = os.environ["XDG_CONFIG_HOME"]
    with open(os.path.join(config, "nats", "context.txt"), "w") as f:
        f.write("here\n")
    root = tempfile.mkdtemp(prefix="qvtest-soapyroot-")
    try:
        env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=MODULE_DIR, SOAPY_SDR_ROOT=root)
        env.pop("PYTHONPATH", None)
        r = subprocess.run(["SoapySDRUtil", f"--probe=driver=quorvel,url={unique_name},peek=50"],
                           env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr
        assert f"server={nats_server.url}" in r.stdout, r.stdout
        # Pointed at nothing through NATS_URL (which beats the context), the device says so.
        env["NATS_URL"] = "nats://127.0.0.1:1"
        r = subprocess.run(["SoapySDRUtil", f"--probe=driver=quorvel,url={unique_name}"],
                           env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode != 0
        assert "(server from NATS_URL)" in r.stdout + r.stderr, r.stdout + r.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)
