"""The qvstream command and the C examples, run as programs against real nats-server processes."""
from __future__ import annotations

import ctypes
import math
import os
import re
import select
import signal
import socket
import struct
import subprocess
import time

import pytest
from natsserver import NatsServer
from wire import RawNats, pack_header

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")
EXAMPLE_PUB = os.path.join(BUILD, "examples", "qv_example_pub")
EXAMPLE_SUB = os.path.join(BUILD, "examples", "qv_example_sub")

pytestmark = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

TIMEOUT = 60  # generous: a loaded 2-core machine


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def run(*args, timeout=TIMEOUT):
    return subprocess.run([QVSTREAM, *args], capture_output=True, text=True, timeout=timeout)


class Background:
    """A program in the background whose stderr is read until a ready line appears."""

    def __init__(self, argv, ready: str):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = ""
        deadline = time.monotonic() + TIMEOUT
        while ready not in self.err:
            if self.proc.poll() is not None:
                rest = self.proc.stderr.read()
                raise AssertionError(f"{argv[0]} exited ({self.proc.returncode}): {self.err}{rest}")
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError(f"{argv[0]} never said '{ready}': {self.err}")
            r, _, _ = select.select([self.proc.stderr], [], [], 0.5)
            if r:
                line = self.proc.stderr.readline()
                self.err += line

    def finish(self, timeout=TIMEOUT):
        out, err = self.proc.communicate(timeout=timeout)
        self.err += err
        return self.proc.returncode, out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def tap(endpoint, *args) -> Background:
    return Background([QVSTREAM, "tap", endpoint, *args], "listening")


def summary(out: str) -> dict:
    line = next(l for l in out.splitlines() if l.startswith("summary:"))
    fields = dict(re.findall(r"(frames|samples|gaps|invalid|bytes) (\d+)", line))
    result = {k: int(v) for k, v in fields.items()}
    result["end"] = re.search(r"end (\w+)", line).group(1)
    result["mbps"] = float(re.search(r"throughput ([\d.]+) MB/s", line).group(1))
    return result


SAMPLE_SIZE = {"ci8": 2, "ci16": 4, "ci32": 8, "cf32": 8, "cf64": 16}


@pytest.mark.parametrize(
    "server, sample_type, block, count",
    [
        ("nats_server", "ci16", 1000, 20),
        ("nats_server", "ci8", 1, 5),
        ("nats_server", "cf64", 333, 7),
        ("nats_server", "cf32", 262144, 4),  # 2 MiB frames: fragments of the default 1 MiB limit
        ("small_server", "ci16", 5000, 6),  # 20000-byte frames over a 4096-byte limit
        ("small_server", "ci32", 511, 3),  # one element short of two fragments' worth
    ],
)
def test_tone_to_tap_delivers_every_frame(request, unique_name, server, sample_type, block, count):
    srv = request.getfixturevalue(server)
    ep = srv.endpoint(unique_name)
    t = tap(ep, "--frames")
    try:
        sent = run("tone", ep, "--type", sample_type, "--block", str(block), "--count", str(count),
                   "--rate-limit", "off", "--amplitude", "0.5")
        assert sent.returncode == 0, sent.stderr
        assert f"frames {count} " in sent.stdout
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0, t.err
    s = summary(out)
    assert s == {**s, "frames": count, "samples": count * block, "gaps": 0, "invalid": 0,
                 "bytes": count * block * SAMPLE_SIZE[sample_type], "end": "eos"}
    frames = [l for l in out.splitlines() if l.startswith("seq ")]
    # One line per frame with consecutive sequence numbers, then end of stream.
    assert [int(l.split()[1]) for l in frames] == list(range(count + 1))
    assert "end of stream" in frames[-1]
    for line in frames[:-1]:
        assert f"samples {block} " in line
        assert "fs 1000000 Hz" in line and "fc 100000000 Hz" in line
        power = float(re.search(r"power (-?[\d.]+) dBFS", line).group(1))
        assert power == pytest.approx(-6.02, abs=0.1 if sample_type != "ci8" else 0.3)


def frame(seq: int, n: int = 0, kind: int = 0) -> bytes:
    """A whole ci16 frame of n samples (1000, -1000), or an end-of-stream frame."""
    sample_type = 0x4943 if kind == 0 else 0
    payload = struct.pack("<hh", 1000, -1000) * n
    return pack_header(sample_type, kind, len(payload), seq, n, sample_rate=1e6, center_freq=1e8) + payload


def test_tap_reports_gaps_and_invalid_frames(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    t = tap(ep, "--frames")
    try:
        raw = RawNats(nats_server.url)
        subject = f"iq.{unique_name}.CI16"
        for seq in (0, 1, 4):
            raw.publish(subject, frame(seq, 10))
        raw.publish(subject, b"not a frame")
        raw.publish(subject, frame(5, 10)[:-4])  # payload shorter than its header says
        raw.publish(subject, frame(6, 10))
        raw.publish(f"iq.{unique_name}.EOS", frame(9, kind=2))
        raw.close()
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0, t.err
    s = summary(out)
    assert (s["frames"], s["samples"], s["gaps"], s["invalid"], s["end"]) == (4, 40, 5, 2, "eos")
    lines = out.splitlines()
    assert any(l.startswith("seq 4 ") and l.endswith("gap 2") for l in lines)
    assert any(l.startswith("seq 6 ") and l.endswith("gap 1") for l in lines)
    assert any(l.startswith("seq 9  end of stream  gap 2") for l in lines)
    assert sum(1 for l in lines if l.startswith("invalid frame")) == 2
    # (1000/32767)^2 * 2 per sample
    power = float(re.search(r"seq 0 .*power (-?[\d.]+) dBFS", out).group(1))
    assert power == pytest.approx(10 * math.log10(2 * (1000 / 32767) ** 2), abs=0.01)


class NativeSub:
    """A subscriber of the library itself, through ctypes, that returns the samples."""

    def __init__(self, endpoint: str):
        lib = self.lib = ctypes.CDLL(os.path.join(BUILD, "libqvstream.so"))
        lib.qv_sub_create.restype = ctypes.c_void_p
        lib.qv_sub_create.argtypes = [ctypes.c_char_p]
        lib.qv_pub_flush.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.qv_sub_set_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.qv_sub_recv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.qv_msg_data.restype = ctypes.c_void_p
        lib.qv_msg_data.argtypes = [ctypes.c_void_p]
        lib.qv_msg_size.restype = ctypes.c_size_t
        lib.qv_msg_size.argtypes = [ctypes.c_void_p]
        lib.qv_msg_free.argtypes = [ctypes.c_void_p]
        lib.qv_sub_destroy.argtypes = [ctypes.c_void_p]
        self.ctx = lib.qv_sub_create(endpoint.encode())
        assert self.ctx
        assert lib.qv_pub_flush(self.ctx, 5000) == 0
        lib.qv_sub_set_timeout(self.ctx, 30000)

    def frames(self) -> list[bytes]:
        """Payloads up to end of stream."""
        out = []
        while True:
            msg = ctypes.c_void_p()
            rc = self.lib.qv_sub_recv(self.ctx, ctypes.byref(msg), None)
            if rc == -10:  # QV_ERR_EOS
                return out
            assert rc == 0, rc
            out.append(ctypes.string_at(self.lib.qv_msg_data(msg), self.lib.qv_msg_size(msg)))
            self.lib.qv_msg_free(msg)

    def close(self):
        self.lib.qv_sub_destroy(self.ctx)


@pytest.mark.parametrize("sample_type, fmt, scale, tol", [("cf64", "d", 1.0, 1e-9),
                                                          ("cf32", "f", 1.0, 1e-6),
                                                          ("ci16", "h", 32767.0, 0.51)])
def test_tone_is_phase_continuous_across_blocks(nats_server, unique_name, sample_type, fmt, scale, tol):
    ep = nats_server.endpoint(unique_name)
    sub = NativeSub(ep)
    try:
        sent = run("tone", ep, "--type", sample_type, "--rate", "48000", "--tone", "1234.5",
                   "--block", "1001", "--count", "5", "--amplitude", "0.75", "--rate-limit", "off")
        assert sent.returncode == 0, sent.stderr
        payloads = sub.frames()
    finally:
        sub.close()
    assert len(payloads) == 5
    values = struct.unpack(f"<{len(b''.join(payloads)) // struct.calcsize(fmt)}{fmt}", b"".join(payloads))
    assert len(values) == 2 * 5 * 1001
    for n in range(0, 5 * 1001):
        want = 0.75 * scale * complex(math.cos(2 * math.pi * 1234.5 * n / 48000),
                                      math.sin(2 * math.pi * 1234.5 * n / 48000))
        assert abs(values[2 * n] - want.real) <= tol and abs(values[2 * n + 1] - want.imag) <= tol, n


def test_tap_stops_after_count(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    t = tap(ep, "--count", "3")
    try:
        sent = run("tone", ep, "--block", "100", "--count", "10", "--rate-limit", "off")
        assert sent.returncode == 0, sent.stderr
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0
    s = summary(out)
    assert (s["frames"], s["samples"], s["gaps"], s["end"]) == (3, 300, 0, "count")


def test_tap_seconds_prints_interval_lines(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    t = tap(ep, "--seconds", "2.5")
    rc, out = t.finish()
    assert rc == 0
    lines = out.splitlines()
    assert sum(1 for l in lines if re.match(r"\s+\d+\.\d s  frames 0", l)) >= 1
    s = summary(out)
    assert (s["frames"], s["end"]) == (0, "seconds")


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_tap_with_summary(nats_server, unique_name, signo):
    t = tap(nats_server.endpoint(unique_name))
    try:
        time.sleep(0.3)
        t.proc.send_signal(signo)
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0
    s = summary(out)
    assert (s["frames"], s["end"]) == (0, "interrupted")


def test_sigint_stops_tone_with_end_of_stream(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    t = tap(ep)
    try:
        tone = Background([QVSTREAM, "tone", ep, "--rate", "1000", "--block", "100", "--seconds",
                           "600"], "publishing")
        time.sleep(1.0)
        tone.proc.send_signal(signal.SIGINT)
        trc, tout = tone.finish()
        rc, out = t.finish()
    finally:
        t.kill()
    assert trc == 0, tone.err
    assert "end interrupted" in tout
    sent = int(re.search(r"frames (\d+)", tout).group(1))
    s = summary(out)
    assert (s["frames"], s["gaps"], s["end"]) == (sent, 0, "eos")


def test_tone_rides_through_an_outage_and_fails_at_the_end():
    """Sends that fail while the server is away are counted and reported; the tone goes on to
    its end, sends again once the server is back, and only then exits 4."""
    srv = NatsServer()
    try:
        # A reconnect buffer of 4 KiB fills at once, so sends fail while the server is away.
        tone = Background([QVSTREAM, "tone", srv.endpoint("gone?reconnect_buf=4k"), "--seconds", "3"],
                          "publishing")
        try:
            srv.stop()
            time.sleep(1.0)
            srv.start()
            rc, out = tone.finish()
        finally:
            tone.kill()
    finally:
        srv.close()
    assert rc == 4, tone.err
    assert "going on" in tone.err and "end error" in out
    assert int(re.search(r"failed (\d+)", out).group(1)) > 0
    assert int(re.search(r"frames (\d+)", out).group(1)) > 0


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["tap", "tcp://127.0.0.1:4222/x"], 2, "bad endpoint"),
        (["tap", "nats://"], 2, "bad endpoint"),
        (["tap", "nats://127.0.0.1:99999/x"], 2, "bad endpoint"),
        (["tap", "nats://127.0.0.1:4x/x"], 2, "bad endpoint"),
        (["tone", "nats://127.0.0.1:4222/a b"], 2, "cannot be used in a NATS subject"),
        (["tap", "nats://127.0.0.1:4222/rx.>"], 2, "cannot be used in a NATS subject"),
        (["tap", "nats://127.0.0.1:4222/rx..1"], 2, "empty subject token"),
        ([], 2, "usage"),
        (["listen"], 2, "unknown command"),
        (["tap"], 2, "missing ENDPOINT"),
        (["tap", "nats://127.0.0.1:4222/x", "--bogus"], 2, "unknown option --bogus"),
        (["tap", "nats://127.0.0.1:4222/x", "--count"], 2, "needs a value"),
        (["tap", "nats://127.0.0.1:4222/x", "--count", "-3"], 2, "positive whole number"),
        (["tap", "nats://127.0.0.1:4222/x", "--frames=yes"], 2, "does not take a value"),
        (["tone", "nats://127.0.0.1:4222/x", "--type", "cf16"], 2, "not one of"),
        (["tone", "nats://127.0.0.1:4222/x", "--rate", "0"], 2, "positive number"),
        (["tone", "nats://127.0.0.1:4222/x", "--rate=abc"], 2, "positive number"),
        (["tone", "nats://127.0.0.1:4222/x", "--rate-limit", "maybe"], 2, "on or off"),
        (["tone", "nats://127.0.0.1:4222/x", "--type", "cf64", "--block", "268435456"], 2,
         "at most 268435455"),
    ],
)
def test_usage_errors(args, code, message):
    r = run(*args)
    assert r.returncode == code
    assert message in r.stderr
    assert "Traceback" not in r.stderr and r.stdout == ""


@pytest.mark.parametrize("command", ["tap", "tone"])
def test_unreachable_server(command):
    port = unused_port()
    r = run(command, f"nats://127.0.0.1:{port}/x", "--count", "1")
    assert r.returncode == 3
    assert f"cannot connect to nats://127.0.0.1:{port}" in r.stderr


def test_help_documents_exit_codes():
    r = run("--help")
    assert r.returncode == 0
    for text in ("qvstream tap", "qvstream tone", "--local", "Exit codes", "2 usage", "3 cannot connect",
                 "4 stream"):
        assert text in r.stdout


def test_local_starts_and_stops_its_own_server(tmp_path):
    port = unused_port()
    ep = f"nats://127.0.0.1:{port}/local"
    t = tap(ep, "--local", "--seconds", "30")
    try:
        assert f"started local nats-server" in t.err
        assert listening(port)
        # A second command with --local finds the server there and uses it.
        sent = run("tone", ep, "--local", "--block", "256", "--count", "5", "--rate-limit", "off")
        assert sent.returncode == 0, sent.stderr
        assert "started local" not in sent.stderr
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0
    s = summary(out)
    assert (s["frames"], s["samples"], s["gaps"], s["end"]) == (5, 1280, 0, "eos")
    deadline = time.monotonic() + 10
    while listening(port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not listening(port), "the local server outlived the command"


def test_local_server_that_cannot_start(tmp_path):
    env = {**os.environ, "QV_NATS_SERVER": str(tmp_path / "no-such-server")}
    port = unused_port()
    r = subprocess.run([QVSTREAM, "tap", f"nats://127.0.0.1:{port}/x", "--local", "--seconds", "1"],
                       capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert r.returncode == 3
    assert "cannot start a local nats-server" in r.stderr and "QV_NATS_SERVER" in r.stderr


@pytest.mark.skipif(not (os.access(EXAMPLE_PUB, os.X_OK) and os.access(EXAMPLE_SUB, os.X_OK)),
                    reason="the C examples are not built")
@pytest.mark.parametrize("server, block", [("nats_server", 4096), ("small_server", 3000)])
def test_c_examples(request, unique_name, server, block):
    srv = request.getfixturevalue(server)
    ep = srv.endpoint(unique_name)
    sub = Background([EXAMPLE_SUB, ep], "subscribed")
    try:
        pub = subprocess.run([EXAMPLE_PUB, ep, "12", str(block)], capture_output=True, text=True,
                             timeout=TIMEOUT)
        assert pub.returncode == 0, pub.stderr
        rc, out = sub.finish()
    finally:
        sub.kill()
    assert rc == 0, sub.err
    lines = out.splitlines()
    assert lines[0].startswith(f"seq 0: {block} samples of CI16, fs 2400000 Hz, fc 100100000 Hz, -6.0 dBFS")
    assert sum(1 for l in lines if l.startswith("seq ")) == 12
    assert lines[-1].startswith(f"received 12 frames, {12 * block} samples (")


@pytest.mark.parametrize("comes_back", [False, True])
def test_tap_reports_a_lost_connection_and_fails_if_it_never_comes_back(unique_name, comes_back):
    """A server that goes away is reported (not shown as a quiet stream); tap exits 4 when the
    connection is still gone at its end, 0 when the client reconnected meanwhile."""
    srv = NatsServer(jetstream=False)
    srv.start()
    try:
        t = tap(srv.endpoint(unique_name), "--seconds", "6")
        srv.stop()
        if comes_back:
            time.sleep(1.5)
            srv.start()  # the same port: the client finds it again
        code, out = t.finish()
        assert "connection to 127.0.0.1:" in t.err and "lost, reconnecting" in t.err, t.err
        if comes_back:
            assert "reconnected to 127.0.0.1:" in t.err, t.err
            assert code == 0, t.err
            assert summary(out)["end"] == "seconds"
        else:
            assert code == 4, t.err
            assert "never came back" in t.err
            assert summary(out)["end"] == "disconnected"
    finally:
        srv.close()
