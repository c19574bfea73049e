"""quorvel.scope on a known tone through a real server: the spectrum's peak where the tone is,
at the level it has, and the command line writing a PNG of the size asked."""
from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from quorvel.scope import plot, spectrum, waterfall
from quorvel.stream import Publisher, Subscriber

FS, FC, N = 1e6, 100e6, 4096


def tone(stype: str, offset: float, amplitude: float, start: int, n: int = N) -> np.ndarray:
    x = amplitude * np.exp(2j * np.pi * offset * (np.arange(n) + start) / FS)
    if stype == "cf32":
        return x.astype(np.complex64)
    full = {"ci8": 127, "ci16": 32767, "ci32": 2147483647}[stype]
    dtype = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32}[stype]
    return np.round(np.stack([x.real, x.imag], axis=1) * full).astype(dtype)


def received(server, name, stype, offset, amplitude, count=8):
    with Subscriber(server.endpoint(name), timeout_ms=10000) as sub, \
            Publisher(server.endpoint(name), stype) as pub:
        for i in range(count):
            pub.send(tone(stype, offset, amplitude, i * N), FS, FC)
        return [sub.recv() for _ in range(count)]


@pytest.mark.parametrize("stype, offset, amplitude, fft, level", [
    ("ci16", 16 * FS / 1024, 0.5, 1024, 20 * np.log10(0.5)),   # in the middle of a bin
    ("cf32", -123_456.0, 0.25, 1024, None),                    # between bins, below fc
    ("ci8", 250_000.0, 0.9, 512, 20 * np.log10(0.9)),
    ("ci32", 3 * FS / 2048, 1.0, 2048, 0.0),
])
def test_the_peak_is_at_the_tone(nats_server, unique_name, stype, offset, amplitude, fft, level):
    frames = received(nats_server, unique_name, stype, offset, amplitude)
    freqs, power = spectrum(frames, fft)
    assert freqs.shape == power.shape == (fft,)
    bin_hz = FS / fft
    np.testing.assert_allclose(np.diff(freqs), bin_hz)
    assert freqs[fft // 2] == FC  # the centre bin is the centre frequency
    peak = freqs[np.argmax(power)]
    assert abs(peak - (FC + offset)) <= bin_hz, (peak, FC + offset)
    if level is not None:
        assert power.max() == pytest.approx(level, abs=0.1)  # the integer types' rounding
    assert np.median(power) < power.max() - 40
    _, times, rows = waterfall(frames, fft)
    assert rows.shape == (len(times), fft) and times[0] == 0.0
    assert np.all(np.abs(freqs[np.argmax(rows, axis=1)] - (FC + offset)) <= bin_hz)


@pytest.mark.parametrize("stype, offset, amplitude, level", [
    ("cf32", 16 * FS / 1024, 0.5, 20 * np.log10(0.5)),   # a floor near -300 dBFS off the axis
    ("ci16", -123_456.0, 0.25, None),                    # between bins
])
def test_the_picture_shows_120_db_under_the_peak_and_marks_it(nats_server, unique_name, stype,
                                                              offset, amplitude, level):
    pytest.importorskip("matplotlib")
    frames = received(nats_server, unique_name, stype, offset, amplitude)
    fig = plot(frames, 1024)
    top = fig.axes[0]
    (marker,) = [line for line in top.lines if line.get_gid() == "peak"]
    (x,), (y,) = marker.get_data()
    freqs, power = spectrum(frames, 1024)
    assert abs(x - (FC + offset)) <= FS / 1024 and y == power.max()
    if level is not None:
        assert x == FC + offset and y == pytest.approx(level, abs=0.1)
    low, high = top.get_ylim()
    assert 5 <= high - y <= 15 and 115 <= y - low <= 125, (low, y, high)
    ticks = [t for t in top.get_yticks() if low <= t <= high]
    np.testing.assert_allclose(np.diff(ticks), 10.0)
    assert any(f"{y:.1f} dBFS" in t.get_text() for t in top.texts)  # the marker's label


def test_what_spectrum_refuses(nats_server, unique_name):
    frames = received(nats_server, unique_name, "ci16", 1e3, 0.5, count=1)
    for bad, message in (([], "no frames of complex samples"),
                         (frames, "4096 samples are fewer than one FFT of 8192")):
        with pytest.raises(ValueError, match=message):
            spectrum(bad, 8192)
    with pytest.raises(ValueError, match="fft_size must be at least 2"):
        spectrum(frames, 1)


def png_size(path) -> tuple[int, int]:
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def scope(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "quorvel.scope", *args], capture_output=True,
                          text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("args, size", [
    (["--frames", "20", "--fft", "512", "--size", "640x480"], (640, 480)),
    (["--seconds", "0.3", "--frames", "1000"], (1200, 800)),
])
def test_the_command_line_writes_the_picture(nats_server, unique_name, tmp_path, args, size):
    pytest.importorskip("matplotlib")
    ep = nats_server.endpoint(unique_name)
    out = tmp_path / "scope.png"
    stop = threading.Event()

    def transmit():  # until the scope has what it wants: it subscribes after it starts
        with Publisher(ep, "ci16") as pub:
            i = 0
            while not stop.is_set():
                pub.send(tone("ci16", 100e3, 0.5, i * N), FS, FC)
                i += 1
                time.sleep(0.002)

    t = threading.Thread(target=transmit)
    t.start()
    try:
        r = scope(ep, "--out", str(out), *args)
    finally:
        stop.set()
        t.join()
    assert r.returncode == 0, r.stdout + r.stderr
    assert png_size(out) == size
    assert r.stdout.startswith(f"wrote {out}: {unique_name}  |  ci16, 1 MS/s at 100 MHz  |  ")
    if "--frames" in args and "--seconds" not in args:
        assert "|  20 frames, " in r.stdout


@pytest.mark.parametrize("args, code, message", [
    (["--wait", "0.2"], 1, "no frame from {ep} within 0.2 s"),
    (["--size", "12"], 2, "size must be WIDTHxHEIGHT in pixels, not '12'"),
    (["--frames", "0"], 2, "must be above 0, not 0"),
])
def test_the_command_line_says_what_went_wrong(nats_server, unique_name, tmp_path, args, code,
                                               message):
    pytest.importorskip("matplotlib")
    ep = nats_server.endpoint(unique_name)
    r = scope(ep, "--out", str(tmp_path / "x.png"), *args)
    assert r.returncode == code and message.format(ep=ep) in r.stderr, r.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("where, out, code, message", [
    ("closed port", "x.png", 3, "cannot connect to nats://127.0.0.1:{port}/n: no server "
                                "reachable: connection refused by 127.0.0.1:{port}"),
    ("server", "missing/x.png", 2, "cannot write '{tmp}/missing/x.png': No such file or "
                                   "directory"),
    ("bad name", "x.png", 2, "bad endpoint 'nats://127.0.0.1:{port}/a b': bad name 'a b'"),
], ids=["wrong port", "missing folder", "bad name"])
def test_a_failure_is_one_line_and_an_exit_code(nats_server, tmp_path, where, out, code,
                                                message):
    pytest.importorskip("matplotlib")
    port = nats_server.port
    if where != "server":
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    ep = f"nats://127.0.0.1:{port}/" + ("a b" if where == "bad name" else "n")
    r = scope(ep, "--out", str(tmp_path / out), "--wait", "0.2")
    assert r.returncode == code, r.stderr
    assert len(r.stderr.splitlines()) == 1 and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.startswith("python -m quorvel.scope: "), r.stderr
    assert message.format(port=port, tmp=tmp_path) in r.stderr, r.stderr
    assert not (tmp_path / out).exists()
