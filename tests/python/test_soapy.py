"""The quorvel SoapySDR module driven by clients nobody here wrote: SoapySDRUtil and Debian's
python3-soapysdr (a child process running soapy_client.py), against a real nats-server.

Frames for the receive cases come from a raw NATS publisher, so values, timestamps, sequence
gaps and the end of stream are exactly what the case says; the transmit cases are checked with
the library's own Subscriber."""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QV_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
MODULE_DIR = os.path.join(BUILD, "soapy")
DEBIAN_PYTHON = "/usr/bin/python3"
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")
LIBQVSTREAM = os.path.join(BUILD, "libqvstream.so")


def _missing() -> str | None:
    if not shutil.which("SoapySDRUtil"):
        return "SoapySDR is not installed (soapysdr-tools: SoapySDRUtil)"
    if not os.path.exists(os.path.join(MODULE_DIR, "libquorvelSupport.so")):
        return "the quorvel SoapySDR module was not built (libsoapysdr-dev missing at configure)"
    probe = subprocess.run([DEBIAN_PYTHON, "-c", "import SoapySDR"], capture_output=True)
    if probe.returncode != 0:
        return "python3-soapysdr is not installed for /usr/bin/python3"
    return None


if _missing():
    pytest.skip(_missing(), allow_module_level=True)

from quorvel.stream import Subscriber, list_streams  # noqa: E402

HEADER = struct.Struct("<8s4sHHHHIQQddQ")
CODES = {"ci8": (0x4243, "CI8", np.int8), "ci16": (0x4943, "CI16", np.int16),
         "cf32": (0x4643, "CF32", np.float32), "cf64": (0x4443, "CF64", np.float64)}


@pytest.fixture(scope="module")
def soapy_env():
    """SoapySDR sees this build's module and no other (an empty root keeps installed modules of
    real radios out of discovery)."""
    root = tempfile.mkdtemp(prefix="qvtest-soapyroot-")
    env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=MODULE_DIR, SOAPY_SDR_ROOT=root)
    env.pop("PYTHONPATH", None)
    yield env
    shutil.rmtree(root, ignore_errors=True)


class RawPublisher:
    """Publishes hand-made frames over the NATS text protocol."""

    def __init__(self, url: str):
        host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.recv(4096)  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"protocol":1}\r\n')

    def frame(self, name, stype, seq, ts, rate, fc, iq, kind=0):
        code, token, _ = CODES[stype]
        payload = np.ascontiguousarray(iq).tobytes()
        n = len(iq)  # complex values, or (n, 2) integers
        hdr = HEADER.pack(b"QVSTREAM", b"EEEI", 0 if kind == 2 else code, kind, 2, 0,
                          len(payload), seq, ts, rate, fc, 0 if kind == 2 else n)
        data = hdr + payload
        subject = f"iq.{name}.{'EOS' if kind == 2 else token}"
        self.sock.sendall(f"PUB {subject} {len(data)}\r\n".encode() + data + b"\r\n")

    def eos(self, name, seq):
        self.frame(name, "ci16", seq, 0, 0.0, 0.0, np.zeros((0, 2), np.int16), kind=2)

    def sync(self):
        self.sock.sendall(b"PING\r\n")
        buf = b""
        while b"PONG" not in buf:
            buf += self.sock.recv(4096)

    def close(self):
        self.sock.close()


def device_args(server, name, **extra):
    return {"driver": "quorvel", "url": server.url, "stream": name, **extra}


def start_client(env, case, args, *rest):
    p = subprocess.Popen([DEBIAN_PYTHON, os.path.join(HERE, "soapy_client.py"), case,
                          json.dumps(args), *map(str, rest)], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if line.strip() != "ready":
        p.kill()
        out, err = p.communicate(timeout=10)
        pytest.fail(f"client did not start: {line!r} {out!r} {err!r}")
    return p


def go(p):
    p.stdin.write("go\n")
    p.stdin.flush()


def finish_client(p, timeout=40):
    out, err = p.communicate(timeout=timeout)
    assert p.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def soapy_util(env, *args, timeout=30, **kw):
    return subprocess.run(["SoapySDRUtil", *args], env=env, capture_output=True, text=True,
                          timeout=timeout, **kw)


def ramp(n, start=0):
    """ci16 samples that name their own position: I = k, Q = -k (wrapping inside int16)."""
    k = (np.arange(start, start + n) % 30000).astype(np.int16)
    return np.stack([k, -k], axis=1)


# ---- SoapySDRUtil ----

def test_info_lists_the_factory(soapy_env):
    r = soapy_util(soapy_env, "--info")
    assert r.returncode == 0, r.stderr
    assert re.search(r"Available factories\.\.\..*\bquorvel\b", r.stdout), r.stdout


def test_find_names_the_given_stream_without_credentials(soapy_env, nats_server, unique_name):
    url = nats_server.url.replace("nats://", "nats://someone:hunter2@")
    r = soapy_util(soapy_env, f"--find=driver=quorvel,url={url},stream={unique_name}")
    assert r.returncode == 0, r.stderr
    found = r.stdout.split("Found device", 1)[1]
    assert f"stream = {unique_name}" in found
    assert "driver = quorvel" in found
    assert "hunter2" not in found and "someone" not in found
    # Without a server argument nothing is looked for.
    r = soapy_util(soapy_env, "--find=driver=quorvel")
    assert "No devices found" in r.stdout + r.stderr


def test_probe_never_shows_credentials(soapy_env, nats_server, unique_name):
    # The server has no authorisation configured, so it accepts the connection as it is.
    url = nats_server.url.replace("nats://", "nats://someone:hunter2@")
    r = soapy_util(soapy_env, f"--probe=driver=quorvel,url={url},stream={unique_name},peek=50")
    assert r.returncode == 0, r.stderr
    # SoapySDRUtil echoes its own argument string on its "Probe device" line; nothing else may.
    own = [l for l in (r.stdout + r.stderr).splitlines() if not l.startswith("Probe device")]
    assert not [l for l in own if "hunter2" in l or "someone" in l], own
    assert any("server=nats://***@127.0.0.1" in l for l in own), own


@pytest.fixture
def tone(nats_server, unique_name):
    """A live `qvstream tone` stream: ci16 at 1 MHz, 16384-sample frames, for 30 s at most."""
    p = subprocess.Popen([QVSTREAM, "tone", nats_server.endpoint(unique_name), "--type", "ci16",
                          "--rate", "1e6", "--fc", "915e6", "--block", "16384", "--seconds", "30"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield unique_name
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def test_probe_shows_the_live_stream(soapy_env, nats_server, tone):
    r = soapy_util(soapy_env, f"--probe=driver=quorvel,url={nats_server.url},stream={tone}")
    assert r.returncode == 0, r.stderr
    rx = r.stdout.split("RX Channel 0", 1)[1].split("TX Channel 0", 1)[0]
    assert "sample_rate=1000000" in rx and "center_freq=915000000" in rx and "type=ci16" in rx
    assert "Stream formats: CS16, CF32, CS8, CF64" in rx
    assert "Native format: CS16 [full-scale=32767]" in rx
    assert "Timestamps: YES" in r.stdout


def test_find_without_a_stream_lists_the_servers_streams(soapy_env, nats_server, tone):
    # The tone announces itself in the stream directory (its rate once its first frame is out);
    # find lists it with its type and rate.
    label = f"label = quorvel {tone} on {nats_server.url} (ci16, 1000000 Hz)"
    deadline = time.monotonic() + 10
    while True:
        r = soapy_util(soapy_env, f"--find=driver=quorvel,url={nats_server.url}")
        if label in r.stdout or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert label in r.stdout and f"stream = {tone}" in r.stdout, r.stdout


# SoapySDRUtil --rate reports every 5 s: "R Msps\tB MBps", then "\tOverflows N" when it saw any.
RATE_REPORT_S = 6.5


def rate_test(env, args, seconds):
    """SoapySDRUtil --rate for a few seconds, stopped as a user stops it (SIGINT)."""
    p = subprocess.Popen(["SoapySDRUtil", f"--args={args}", "--rate=1e6", "--direction=RX"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    try:
        out, _ = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return out.replace("\b", "\n")


def test_rate_of_a_live_tone(soapy_env, nats_server, tone):
    out = rate_test(soapy_env, f"driver=quorvel,url={nats_server.url},stream={tone}", RATE_REPORT_S)
    rates = [float(m) for m in re.findall(r"([0-9.]+) Msps", out)]
    assert rates, out
    # The tone paces itself at 1 MHz: the median report is near it (coarse on purpose).
    assert 0.9 < sorted(rates)[len(rates) // 2] < 1.1, out
    assert "Overflows" not in out, out


def test_rate_reports_overflows_when_frames_are_lost(soapy_env, nats_server, unique_name):
    pub = RawPublisher(nats_server.url)
    p = subprocess.Popen(["SoapySDRUtil", f"--args=driver=quorvel,url={nats_server.url},"
                          f"stream={unique_name}", "--rate=1e6", "--direction=RX"],
                         env=soapy_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(1.0)  # the subscription is made at activation
        seq, end = 0, time.monotonic() + RATE_REPORT_S - 1.0
        while time.monotonic() < end:
            pub.frame(unique_name, "ci16", seq, 0, 1e6, 0.0, ramp(1000))
            seq += 3  # two frames missing each time
            time.sleep(0.02)
        pub.sync()
        time.sleep(1.0)
    finally:
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=15)
        pub.close()
    counts = [int(n) for n in re.findall(r"Overflows (\d+)", out)]
    assert counts and counts[0] > 0, out


# ---- python3-soapysdr: receive ----

def expected(wire, fmt, iq):
    """The module's conversion rules written with NumPy."""
    full = {"ci8": 127.0, "ci16": 32767.0}
    if wire.startswith("ci"):
        comps = iq.astype(np.float64)
        if fmt in ("CF32", "CF64"):
            v = comps * (1.0 / full[wire])
            c = v[:, 0] + 1j * v[:, 1]
            return c.astype(np.complex64 if fmt == "CF32" else np.complex128)
        shift = {"CS8": 8, "CS16": 16, "CS32": 32}[fmt] - {"ci8": 8, "ci16": 16}[wire]
        ints = iq.astype(np.int64)
        out = ints << shift if shift >= 0 else ints >> -shift
        return out.astype({"CS8": np.int8, "CS16": np.int16, "CS32": np.int32}[fmt])
    c = iq.astype(np.complex128)
    if fmt in ("CF32", "CF64"):
        return c.astype(np.complex64 if fmt == "CF32" else np.complex128)
    comps = np.stack([c.real, c.imag], axis=1).astype(np.float32)
    f = {"CS8": 127.0, "CS16": 32767.0, "CS32": 2147483647.0}[fmt]
    sat = np.where(comps > 1, f, np.trunc(np.maximum(comps, -1).astype(np.float64) * f))
    return sat.astype({"CS8": np.int8, "CS16": np.int16, "CS32": np.int32}[fmt])


def wire_samples(wire, n, start):
    if wire == "ci16":
        return ramp(n, start)
    if wire == "ci8":
        k = ((np.arange(start, start + n) % 255) - 127).astype(np.int8)
        return np.stack([k, -k], axis=1)
    t = np.arange(start, start + n)
    c = 1.2 * np.exp(2j * np.pi * t / 97.0)  # beyond full scale on part of the circle
    return c.astype(np.complex64 if wire == "cf32" else np.complex128)


@pytest.mark.parametrize("wire,fmt", [
    ("ci16", "CS16"), ("ci16", "CF32"), ("ci16", "CS8"), ("ci16", "CF64"),
    ("ci8", "CS16"), ("cf32", "CS16"), ("cf64", "CF32"), ("cf32", "CS8"),
])
def test_read_values_and_times_across_frames(soapy_env, nats_server, unique_name, wire, fmt, tmp_path):
    frame, frames, rate, t0 = 1000, 5, 48000.0, 1_700_000_000_000_000_000
    out = tmp_path / "rx.npy"
    p = start_client(soapy_env, "read", device_args(nats_server, unique_name), fmt,
                     frame * frames, 768, out)
    pub = RawPublisher(nats_server.url)
    sent = []
    for i in range(frames):
        iq = wire_samples(wire, frame, i * frame)
        sent.append(iq)
        pub.frame(unique_name, wire, i, t0 + i * frame * 10**9 // 48000, rate, 7.5e6, iq)
    pub.eos(unique_name, frames)
    pub.sync()
    time.sleep(0.2)  # on its way to the client: its reads then find frames waiting
    go(p)
    info = finish_client(p)
    pub.close()
    got = np.load(out)
    want = expected(wire, fmt, np.concatenate(sent))
    np.testing.assert_array_equal(got, want)
    # Each read with data carries the time of its first sample: frame time + offset / rate.
    pos = 0
    for ret, flags, time_ns in info["results"]:
        if ret > 0:
            assert flags & 4, info  # SOAPY_SDR_HAS_TIME
            assert abs(time_ns - (t0 + pos * 10**9 // 48000)) <= 2, (pos, time_ns)
            pos += ret
    assert pos == frame * frames
    # Reads of 768 fill across frame boundaries: the end of one frame and the start of the next.
    pos, crossed = 0, 0
    for ret, _, _ in info["results"]:
        if ret > 0:
            crossed += pos // frame != (pos + ret - 1) // frame
            pos += ret
    assert crossed > 0, info
    assert info["results"][-1][1] & 2, info  # END_BURST at the end of stream
    assert info["rate"] == rate and info["fc"] == 7.5e6


def test_read_reports_one_overflow_after_a_gap(soapy_env, nats_server, unique_name, tmp_path):
    out = tmp_path / "rx.npy"
    p = start_client(soapy_env, "read", device_args(nats_server, unique_name), "CS16", 4000,
                     4000, out)
    pub = RawPublisher(nats_server.url)
    for seq, start in ((0, 0), (1, 1000), (4, 4000), (5, 5000)):  # seq 2 and 3 never come
        pub.frame(unique_name, "ci16", seq, 10**9 + start * 1000, 1e6, 0.0, ramp(1000, start))
    pub.eos(unique_name, 6)
    pub.sync()
    time.sleep(0.2)
    go(p)
    info = finish_client(p)
    pub.close()
    rets = [r for r, _, _ in info["results"]]
    assert rets.count(-4) == 1, info  # SOAPY_SDR_OVERFLOW, once
    before = sum(r for r in rets[:rets.index(-4)] if r > 0)
    assert before == 2000  # the read before the gap stops at it
    after = [r for r in info["results"][rets.index(-4) + 1:] if r[0] > 0]
    assert after[0][2] == 10**9 + 4000 * 1000  # time restarts at the frame after the gap
    np.testing.assert_array_equal(np.load(out),
                                  np.concatenate([ramp(2000), ramp(2000, 4000)]))


def test_a_time_jump_without_loss_starts_a_new_read(soapy_env, nats_server, unique_name, tmp_path):
    out = tmp_path / "rx.npy"
    p = start_client(soapy_env, "read", device_args(nats_server, unique_name), "CS16", 3000,
                     3000, out)
    pub = RawPublisher(nats_server.url)
    # 1 MHz, 1000-sample frames: 1 ms each; the third comes 1 s late (the sender paused).
    for seq, ts in ((0, 10**9), (1, 10**9 + 10**6), (2, 2 * 10**9 + 2 * 10**6)):
        pub.frame(unique_name, "ci16", seq, ts, 1e6, 0.0, ramp(1000, seq * 1000))
    pub.eos(unique_name, 3)
    pub.sync()
    time.sleep(0.2)
    go(p)
    info = finish_client(p)
    pub.close()
    reads = [(r, t) for r, _, t in info["results"] if r > 0]
    assert reads == [(2000, 10**9), (1000, 2 * 10**9 + 2 * 10**6)], info
    assert -4 not in [r for r, _, _ in info["results"]]  # no frame was lost: no overflow


def test_a_queue_limit_turns_a_slow_reader_into_one_overflow(soapy_env, nats_server, unique_name,
                                                            tmp_path):
    out = tmp_path / "rx.npy"
    args = device_args(nats_server, unique_name, queue_msgs="3")
    p = start_client(soapy_env, "read", args, "CS16", 6000, 1000, out)
    pub = RawPublisher(nats_server.url)
    for seq in range(40):  # while the client does not read: three wait, the rest are dropped
        pub.frame(unique_name, "ci16", seq, 0, 1e6, 0.0, ramp(1000, seq * 1000))
    pub.sync()
    time.sleep(0.3)
    go(p)
    while p.stdout.readline().strip() != "got 3000":  # the three that waited
        assert p.poll() is None
    for seq in range(40, 43):
        pub.frame(unique_name, "ci16", seq, 0, 1e6, 0.0, ramp(1000, seq * 1000))
    pub.eos(unique_name, 43)
    pub.sync()
    info = finish_client(p)
    pub.close()
    assert [r for r, _, _ in info["results"]].count(-4) == 1, info
    np.testing.assert_array_equal(np.load(out), np.concatenate([ramp(3000), ramp(3000, 40000)]))


def test_a_limit_the_library_refuses_fails_the_device(soapy_env, nats_server, unique_name):
    r = soapy_util(soapy_env, f"--make=driver=quorvel,url={nats_server.url},stream={unique_name},"
                   "max_frame=lots")
    assert "max_frame" in r.stdout + r.stderr and "Error making device" in r.stdout + r.stderr


@pytest.mark.parametrize("how", ["deactivate", "interrupt"])
def test_a_blocked_read_wakes(soapy_env, nats_server, unique_name, how):
    p = start_client(soapy_env, "wake", device_args(nats_server, unique_name), how,
                     os.path.realpath(LIBQVSTREAM))
    info = finish_client(p)
    assert info["returned"], info
    assert info["ret"] == -1, info  # SOAPY_SDR_TIMEOUT: nothing was read
    # Well before the read's own 10 s timeout (loose: the wake is within a slice).
    assert info["after_wake_s"] < 5, info


def test_reads_of_an_inactive_stream_wait_their_timeout(soapy_env, nats_server, unique_name):
    """Before activation and after deactivation a read waits for its timeout and answers
    SOAPY_SDR_TIMEOUT, as SoapySDR asks of every driver (a reading loop would spin on an
    immediate error); an activation from another thread does not wait for such a read."""
    p = start_client(soapy_env, "idle", device_args(nats_server, unique_name))
    info = finish_client(p)
    for ret, seconds in info["reads"]:
        assert ret == -1, info  # SOAPY_SDR_TIMEOUT
        assert seconds >= 0.25, info  # the 0.3 s timeout was waited for
    assert info["activate"] == 0, info
    assert info["activate_s"] < 5, info  # loose: well before the read's 10 s
    assert info["long"][0] == -1, info


def test_activation_options_the_module_lacks_are_refused(soapy_env, nats_server, unique_name):
    """A timed activation or deactivation and a finite burst (SoapySDR's optional controls)
    answer SOAPY_SDR_NOT_SUPPORTED instead of a success that ignores them; the plain calls
    still work after the refusals."""
    has_time, end_burst, not_supported = 4, 2, -5
    calls = [["activate", has_time, 10**18, 0], ["activate", end_burst, 0, 100],
             ["activate", 0, 0, 100], ["activate", 0, 0, 0], ["deactivate", has_time, 10**18, 0],
             ["deactivate", 0, 0, 0]]
    p = start_client(soapy_env, "activate", device_args(nats_server, unique_name),
                     json.dumps(calls))
    info = finish_client(p)
    want = [not_supported, not_supported, not_supported, 0, not_supported, 0]
    assert info == {"rx": want, "tx": want}, info


# ---- python3-soapysdr: transmit ----

@pytest.mark.parametrize("fmt,end,jump", [("CS16", "burst", 0), ("CF32", "deactivate", 0),
                                          ("CS8", "close", 1800)])
def test_write_is_received_sample_for_sample(soapy_env, nats_server, unique_name, fmt, end, jump,
                                             tmp_path):
    n, t0 = 3500, 5_000_000_000
    if fmt == "CS16":
        data = ramp(n)
    elif fmt == "CS8":
        data = wire_samples("ci8", n, 0)
    else:
        data = wire_samples("cf32", n, 0)
    src = tmp_path / "tx.npy"
    np.save(src, data)
    p = start_client(soapy_env, "write", device_args(nats_server, unique_name), fmt, src, 600,
                     t0, end, jump)
    frames = []
    with Subscriber(nats_server.endpoint(unique_name), timeout_ms=10000) as sub:
        go(p)
        for f in sub:  # ends at the end of stream the module sends
            frames.append((f.timestamp_ns, f.sample_rate, f.center_freq, f.samples.copy()))
    info = finish_client(p)
    assert all(r > 0 for r in info["rets"]), info
    got = np.concatenate([s for _, _, _, s in frames])
    # The wire is ci16: CS16 as it is, CS8 widened (<< 8), CF32 saturated to full scale.
    want = {"CS16": lambda: data, "CS8": lambda: expected("ci8", "CS16", data),
            "CF32": lambda: expected("cf32", "CS16", data)}[fmt]()
    np.testing.assert_array_equal(got, want)
    # Frames of 1000 samples (the last one shorter), stamped with the time of their first sample;
    # a write whose time does not continue the samples before starts a frame of its own.
    starts = [0, 1000, 2000, 3000] if not jump else [0, 1000, jump, jump + 1000]
    ends = starts[1:] + [n]
    assert [len(s) for _, _, _, s in frames] == [b - a for a, b in zip(starts, ends)]
    assert [ts for ts, _, _, _ in frames] == [t0 + a * 4000 + (10**9 if jump and a >= jump else 0)
                                              for a in starts]
    assert {(r, fc) for _, r, fc, _ in frames} == {(250000.0, 433.92e6)}
    if end == "burst":
        assert info["status"] and info["status"][0][1] & 2, info  # END_BURST acknowledged


# ---- settings ----

def test_settings_read_back_the_device_and_change_the_transmit_defaults(soapy_env, nats_server,
                                                                        unique_name):
    """The device's arguments read back as settings (the server masked, the url never); frame
    and type are writable and are what a transmit stream set up afterwards without arguments
    gets; the other settings and unknown keys refuse a write and change nothing."""
    url = nats_server.url.replace("nats://", "nats://someone:hunter2@")
    args = {"driver": "quorvel", "url": url, "stream": unique_name, "queue_msgs": "8",
            "peek": "50"}
    writes = [["frame", "700"], ["type", "CF32"], ["frame", "0"], ["stream", "other"],
              ["bogus", "1"]]
    p = start_client(soapy_env, "settings", args, json.dumps(writes), 1500)
    frames = []
    with Subscriber(nats_server.endpoint(unique_name), timeout_ms=10000) as sub:
        go(p)
        for f in sub:
            frames.append((f.sample_type, len(f.samples)))
    info = finish_client(p)
    before, after = info["before"]["read"], info["after"]["read"]
    assert "url" not in before
    assert "hunter2" not in json.dumps(info) and "someone" not in json.dumps(info)
    assert before["server"] == nats_server.url.replace("nats://", "nats://***@")
    assert (before["stream"], before["mode"], before["peek"]) == (unique_name, "sub", "50")
    assert (before["queue_msgs"], before["queue"], before["max_frame"]) == ("8", "", "")
    assert (before["frame"], before["type"]) == ("16384", "ci16")
    assert info["before"]["info"]["type"][1] == ["ci16", "ci8", "ci32", "cf32", "cf64"]
    errors = info["errors"]
    assert errors[:2] == [None, None], errors
    assert "frame must be an integer from 1 to 16777216" in errors[2]
    assert "stream is fixed" in errors[3] and "unknown setting bogus" in errors[4]
    assert after == {**before, "frame": "700", "type": "cf32"}
    assert info["stream_args"] == {"frame": "700", "type": "cf32"}
    assert info["ret"] == 1500
    assert frames == [("cf32", 700), ("cf32", 700), ("cf32", 100)], frames


# ---- the stream directory ----

class RawSubscriber:
    """Subscribes over the NATS text protocol and collects what arrives on the subjects."""

    def __init__(self, url: str, *subjects: str):
        host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.recv(4096)  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"protocol":1}\r\n')
        for sid, subject in enumerate(subjects, 1):
            self.sock.sendall(f"SUB {subject} {sid}\r\n".encode())
        self.buf = b""
        self.sync()

    def sync(self):
        """Everything the server had for this connection before a PONG has arrived."""
        self.sock.sendall(b"PING\r\n")
        while b"PONG" not in self.buf:
            self.buf += self.sock.recv(65536)
        self.buf = self.buf.replace(b"PONG\r\n", b"", 1)

    def subjects(self) -> list[str]:
        return [m.decode() for m in re.findall(rb"MSG (\S+) ", self.buf)]

    def close(self):
        self.sock.close()


def test_a_receive_only_device_announces_nothing(soapy_env, nats_server, unique_name, tmp_path):
    """Opening the device and receiving from it makes no sender: nothing is announced for the
    stream, and the directory lists none."""
    watch = RawSubscriber(nats_server.url, f"qv.announce.{unique_name}", "$KV.QV_ANNOUNCE.>")
    p = start_client(soapy_env, "read", device_args(nats_server, unique_name), "CS16", 10, 10,
                     tmp_path / "rx.npy")
    try:
        # The device is made and its receive stream active: its connection check, and a
        # publisher if it made one, have been and gone.
        watch.sync()
        assert watch.subjects() == []
        assert list_streams(nats_server.endpoint(unique_name)) == []
    finally:
        pub = RawPublisher(nats_server.url)
        pub.frame(unique_name, "ci16", 0, 0, 1e6, 0.0, ramp(10))
        pub.eos(unique_name, 1)
        pub.sync()
        go(p)
        info = finish_client(p)
        pub.close()
        watch.close()
    assert info["results"][0][0] == 10, info


# ---- installation ----

def test_cmake_install_puts_the_module_where_soapysdr_looks(soapy_env, tmp_path):
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        pytest.skip("no build tree (QV_BUILD_DIR)")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    found = list(prefix.rglob("libquorvelSupport.so"))
    assert len(found) == 1 and found[0].parent.name == "modules0.8", found
    assert found[0].parent.parent.name == "SoapySDR"
    # It loads from there with the installed library beside it (no LD_LIBRARY_PATH).
    env = dict(soapy_env, SOAPY_SDR_PLUGIN_PATH=str(found[0].parent))
    env.pop("LD_LIBRARY_PATH", None)
    r = soapy_util(env, "--info")
    assert re.search(r"Available factories\.\.\..*\bquorvel\b", r.stdout), r.stdout + r.stderr
    assert "failed" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr


def test_work_queue_mode_through_the_module_both_ways(soapy_env, nats_server, unique_name, tmp_path):
    src, out = tmp_path / "tx.npy", tmp_path / "rx.npy"
    data = ramp(2500)
    np.save(src, data)
    args = device_args(nats_server, unique_name, mode="pull")
    writer = start_client(soapy_env, "write", args, "CS16", src, 700, 10**9, "burst", 0)
    reader = start_client(soapy_env, "read", args, "CS16", 10**6, 512, out)  # the queue exists
    go(writer)
    finish_client(writer)
    go(reader)
    info = finish_client(reader)
    np.testing.assert_array_equal(np.load(out), data)
    assert info["results"][-1][1] & 2, info  # END_BURST


# ---- the radio bridges of the qvstream command, with the quorvel module as the radio ----

def start_bridge(env, *args):
    """qvstream rx / tx; returns once its stderr says it is reading or listening."""
    p = subprocess.Popen([QVSTREAM, *args], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    if "reading" not in line and "listening" not in line:
        p.kill()
        out, err = p.communicate(timeout=10)
        pytest.fail(f"bridge did not start: {line!r} {out!r} {err!r}")
    p.first_line = line
    return p


def finish_bridge(p):
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, out + err
    assert "hunter2" not in p.first_line + out + err
    summary = [l for l in out.splitlines() if l.startswith("summary:")]
    assert summary, out
    return summary[-1]


def collect(sub):
    frames = []
    for f in sub:  # ends at end of stream
        frames.append(f)
    return frames


@pytest.mark.parametrize("wire", ["ci16", "cf32"])
def test_rx_bridge_republishes_a_stream_sample_exactly(soapy_env, nats_server, unique_name, wire):
    src, dst = unique_name + "_src", unique_name + "_dst"
    pub = RawPublisher(nats_server.url)
    with Subscriber(nats_server.endpoint(dst), timeout_ms=15000) as sub:
        bridge = start_bridge(soapy_env, "rx", "--device",
                              f"driver=quorvel,url={nats_server.url},stream={src}",
                              nats_server.endpoint(dst), "--type", wire)
        sent = [wire_samples(wire, 1500, k * 1500) for k in range(6)]
        for k, iq in enumerate(sent):
            pub.frame(src, wire, k, 10**12 + k * 1500 * 10**9 // 96000, 96000.0, 145.8e6, iq)
        pub.eos(src, len(sent))
        pub.sync()
        frames = collect(sub)
    summary = finish_bridge(bridge)
    pub.close()
    got = np.concatenate([f.samples for f in frames])
    np.testing.assert_array_equal(got, np.concatenate(sent))
    assert {(f.sample_type, f.sample_rate, f.center_freq) for f in frames} == {(wire, 96000.0, 145.8e6)}
    # The device's time stamps carry over: every frame starts at its first sample's time.
    pos = 0
    for f in frames:
        assert abs(f.timestamp_ns - (10**12 + pos * 10**9 // 96000)) <= 2
        pos += f.num_samples
    assert "samples 9000" in summary and "overflows 0" in summary and summary.endswith("end of burst")


def test_rx_bridge_counts_device_overflows(soapy_env, nats_server, unique_name):
    src, dst = unique_name + "_src", unique_name + "_dst"
    pub = RawPublisher(nats_server.url)
    with Subscriber(nats_server.endpoint(dst), timeout_ms=15000) as sub:
        bridge = start_bridge(soapy_env, "rx", "--device",
                              f"driver=quorvel,url={nats_server.url},stream={src}",
                              nats_server.endpoint(dst), "--type", "ci16")
        for seq in (0, 1, 5, 6):
            pub.frame(src, "ci16", seq, 0, 1e6, 0.0, ramp(100))
        pub.eos(src, 7)
        pub.sync()
        collect(sub)
    summary = finish_bridge(bridge)
    pub.close()
    assert "samples 400" in summary and "overflows 1" in summary, summary


def test_tx_bridge_plays_a_stream_into_the_device_sample_exactly(soapy_env, nats_server, unique_name):
    src, dst = unique_name + "_src", unique_name + "_dst"
    pub = RawPublisher(nats_server.url)
    with Subscriber(nats_server.endpoint(dst), timeout_ms=15000) as sub:
        # Credentials in both (the server accepts any): neither is shown.
        secret = nats_server.url.replace("nats://", "nats://someone:hunter2@")
        bridge = start_bridge(soapy_env, "tx", "--device",
                              f"driver=quorvel,url={secret},stream={dst},type=ci16",
                              f"{secret}/{src}")
        assert "nats://***@127.0.0.1" in bridge.first_line
        sent = [ramp(1200, k * 1200) for k in range(5)]
        for k, iq in enumerate(sent):
            pub.frame(src, "ci16", k, 0, 2.4e6, 100.1e6, iq)
        pub.eos(src, len(sent))
        pub.sync()
        frames = collect(sub)  # the device's end of burst ends the stream it writes
    summary = finish_bridge(bridge)
    pub.close()
    np.testing.assert_array_equal(np.concatenate([f.samples for f in frames]), np.concatenate(sent))
    assert {(f.sample_rate, f.center_freq) for f in frames} == {(2.4e6, 100.1e6)}
    assert "samples 6000" in summary and summary.endswith("end eos"), summary


def test_rx_bridge_stops_on_ctrl_c_and_ends_the_stream(soapy_env, nats_server, unique_name):
    src, dst = unique_name + "_src", unique_name + "_dst"
    with Subscriber(nats_server.endpoint(dst), timeout_ms=15000) as sub:
        bridge = start_bridge(soapy_env, "rx", "--device",
                              f"driver=quorvel,url={nats_server.url},stream={src}",
                              nats_server.endpoint(dst), "--type", "cf32")
        bridge.send_signal(signal.SIGINT)  # the source is silent: the read waits when it comes
        assert collect(sub) == []  # the end of stream ends the iteration
    summary = finish_bridge(bridge)
    assert summary.endswith("end interrupted"), summary
