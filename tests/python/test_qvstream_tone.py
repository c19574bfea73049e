"""qvstream tone: the samples it sends (phase-continuous across blocks), its options, Ctrl-C and
an outage, against real nats-server processes."""
from __future__ import annotations

import ctypes
import math
import os
import re
import signal
import struct
import time

import pytest
from natsserver import NatsServer

from qvstream_cli import BUILD, QVSTREAM, Background, built, run, summary, tap

pytestmark = built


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


def spur_dbc(samples: list[int], tone_hz: float, rate: float) -> float:
    """The strongest line of the spectrum outside the tone's main lobe, in dB below the tone."""
    import numpy as np
    z = np.asarray(samples[0::2], dtype=float) + 1j * np.asarray(samples[1::2], dtype=float)
    power = np.abs(np.fft.fft(z * np.blackman(len(z)))) ** 2
    k = int(round(tone_hz / rate * len(z)))
    lobe = slice(k - 8, k + 9)
    peak = power[lobe].max()
    power[lobe] = 0
    return 10 * np.log10(power.max() / peak)


def test_default_tone_puts_the_quantisation_error_in_the_noise(nats_server, unique_name):
    """ci8's rounding error of a tone of a whole number of samples per cycle stands as spurs;
    the default tone's spreads into the noise floor. The explicit 100 kHz (10 samples a cycle at
    1 Msps) shows what the measure sees when it does not."""
    results = {}
    for label, extra in [("default", []), ("commensurate", ["--tone", "100k"])]:
        ep = nats_server.endpoint(f"{unique_name}_{label}")
        sub = NativeSub(ep)
        try:
            sent = run("tone", ep, "-t", "ci8", "-s", "1M", "--block", "64k", "--count", "1",
                       "--rate-limit", "off", *extra)
            assert sent.returncode == 0, sent.stderr
            payload = b"".join(sub.frames())
        finally:
            sub.close()
        assert len(payload) == 2 * 64000  # k is 10^3, as the SDR tools count
        results[label] = spur_dbc(list(struct.unpack(f"<{len(payload)}b", payload)),
                                  100e3 if extra else 103.7e3, 1e6)
    assert results["commensurate"] > -50, results
    assert results["default"] < -55, results
