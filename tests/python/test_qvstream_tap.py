"""qvstream tap: what it prints of a stream (frames, gaps, invalid frames, power, peaks and
clipping, JSON lines), when it stops, a work queue watched and a lost connection, against real
nats-server processes."""
from __future__ import annotations

import ctypes
import json
import math
import os
import re
import signal
import struct
import time

import pytest
from natsserver import NatsServer
from waiting import until
from wire import RawNats, pack_header

from qvstream_cli import BUILD, SAMPLE_SIZE, built, finish, run, start, summary, tap

pytestmark = built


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
        assert "fs 1 Msps" in line and "fc 100 MHz" in line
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


@pytest.mark.parametrize("sample_type, amplitude, clipped", [
    ("ci8", 2.0, True), ("ci16", 2.0, True), ("ci32", 2.0, True), ("ci16", 0.25, False),
    ("cf32", 2.0, None),  # floats: no peak figures
])
def test_tap_json_lines_with_peak_and_clipping(nats_server, unique_name, sample_type, amplitude, clipped):
    ep = nats_server.endpoint(unique_name)
    tap = start("tap", ep, "--json", "--frames", "--count", "4")
    try:
        until(lambda: tap.stderr.readline().find("listening") >= 0, 10.0)
        assert run("tone", ep, "--type", sample_type, "--amplitude", str(amplitude), "--count", "4",
                   "--block", "500", "--rate-limit", "off").returncode == 0
        code, out, _ = finish(tap)
    finally:
        if tap.poll() is None:
            tap.kill()
    assert code == 0
    objs = [json.loads(line) for line in out.splitlines()]
    frames, summary = objs[:-1], objs[-1]["summary"]
    assert len(frames) == 4 and summary["frames"] == 4
    for f in frames:
        assert f["samples"] == 500 and f["type"] == sample_type.upper()
        if clipped is None:
            assert "peak_dbfs" not in f
        elif clipped:
            assert f["clipped"] > 0 and f["peak_dbfs"] >= 0
        else:
            assert f["clipped"] == 0 and f["peak_dbfs"] == pytest.approx(-12.04, abs=0.05)


class WorkQueue:
    """A producer and a pull consumer of the library itself, through ctypes."""

    def __init__(self, endpoint: str):
        lib = self.lib = ctypes.CDLL(os.path.join(BUILD, "libqvstream.so"))
        for f in ("qv_push_create", "qv_pull_create"):
            getattr(lib, f).restype = ctypes.c_void_p
        lib.qv_push_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        lib.qv_pull_create.argtypes = [ctypes.c_char_p]
        lib.qv_push_send_ci16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                          ctypes.c_double, ctypes.c_double]
        lib.qv_pull_set_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.qv_pull_recv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.qv_msg_ack.argtypes = [ctypes.c_void_p]
        lib.qv_msg_free.argtypes = [ctypes.c_void_p]
        for f in ("qv_push_destroy", "qv_pull_destroy"):
            getattr(lib, f).argtypes = [ctypes.c_void_p]
        self.push = lib.qv_push_create(endpoint.encode(), 0x4943)  # ci16
        assert self.push
        self.endpoint = endpoint

    def send(self, n: int):
        iq = (ctypes.c_int16 * (2 * n))(*([32767, -32768] * n))
        assert self.lib.qv_push_send_ci16(self.push, iq, n, 1e6, 1e8) == 0

    def take(self, timeout_ms: int = 5000) -> int:
        """Frames the queue hands a worker until it is empty."""
        pull = self.lib.qv_pull_create(self.endpoint.encode())
        assert pull
        self.lib.qv_pull_set_timeout(pull, timeout_ms)
        got = 0
        try:
            while True:
                m = ctypes.c_void_p()
                if self.lib.qv_pull_recv(pull, ctypes.byref(m), None) != 0:
                    return got
                self.lib.qv_msg_ack(m)
                self.lib.qv_msg_free(m)
                got += 1
                self.lib.qv_pull_set_timeout(pull, 500)
        finally:
            self.lib.qv_pull_destroy(pull)

    def close(self):
        self.lib.qv_push_destroy(self.push)


def test_tap_watches_a_work_queue_without_taking_from_it(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    q = WorkQueue(ep)  # makes the stream
    try:
        tap = start("tap", ep, "--work", "--frames", "--json", "--count", "3")
        try:
            assert until(lambda: "work." in tap.stderr.readline(), 10.0)
            for _ in range(3):
                q.send(100)
            code, out, _ = finish(tap)
        finally:
            if tap.poll() is None:
                tap.kill()
        assert code == 0
        frames = [json.loads(l) for l in out.splitlines()][:-1]
        assert [f["seq"] for f in frames] == [0, 1, 2]
        assert all(f["clipped"] == 200 for f in frames)
        # The workers still get every frame.
        assert q.take() == 3
    finally:
        q.close()


def _interval_json(line: str):
    doc = json.loads(line)
    return None if "summary" in doc else (doc["frames"], doc["gaps_interval"], doc["gaps"])


def _interval_text(line: str):
    m = re.match(r"\s+\d+\.\d s  frames (\d+) .* gaps (\d+) \(total (\d+)\)", line)
    return tuple(int(g) for g in m.groups()) if m else None


@pytest.mark.parametrize("args, interval", [(["--json"], _interval_json), ([], _interval_text)])
def test_per_second_lines_count_their_own_gaps(nats_server, unique_name, args, interval):
    """A second's line counts the frames lost in that second, beside the total so far (JSON: gaps
    stays the total, gaps_interval is the second's); the summary names the span of its
    throughput and keeps mbps beside its honest name."""
    ep = nats_server.endpoint(unique_name)
    t = tap(ep, *args)
    subject = f"iq.{unique_name}.CI16"
    seen = []
    try:
        with RawNats(nats_server.url) as raw:
            for batch in ((0, 1, 4), (5, 9)):  # 2 lost, then 3 more
                for seq in batch:
                    raw.publish(subject, frame(seq, 10))
                raw.flush()
                while True:  # the next line that counts frames is this batch's second
                    got = interval(t.proc.stdout.readline())
                    if got and got[0]:
                        seen.append(got)
                        break
            raw.publish(f"iq.{unique_name}.EOS", frame(10, kind=2))
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0, t.err
    assert seen == [(3, 2, 2), (2, 3, 5)]
    if args:
        s = json.loads(out.splitlines()[-1])["summary"]
        assert s["gaps"] == 5 and s["mbytes_per_s"] == s["mbps"]
        assert 0 < s["span_seconds"] < s["seconds"]
    else:
        line = out.splitlines()[-1]
        span = float(re.search(r"Msamples/s over ([\d.]+) s \(first to last frame\)", line).group(1))
        assert 0 < span < float(re.search(r"seconds ([\d.]+)", line).group(1))
