"""examples/peer.py, the stranger's receiver written from docs/wire-format.md, against what the
library publishes: every sample type whole and fragmented, telemetry, end of stream, and a stray
fragment in the middle of a stream."""
from __future__ import annotations

import importlib.util
import os
import socket
import sys

import numpy as np
import pytest

from test_stream_recv import CODES, Lib, Sender, wire_samples

_spec = importlib.util.spec_from_file_location(
    "peer", os.path.join(os.path.dirname(__file__), "..", "..", "examples", "peer.py"))
peer = importlib.util.module_from_spec(_spec)
sys.modules["peer"] = peer  # dataclasses look their module up
_spec.loader.exec_module(peer)


@pytest.fixture(scope="module")
def lib():
    return Lib()


def test_every_type_whole_and_fragmented_then_eos(lib, small_server, unique_name):
    endpoint = small_server.endpoint(unique_name)
    rng = np.random.default_rng(11)
    sub = peer.Subscription(endpoint)
    sent = []
    try:
        for stype in CODES:
            tx = Sender(lib, endpoint, stype)
            for n in (3000, 7):  # 3000 samples need fragments on a 4096-byte server
                s = wire_samples(stype, n, rng)
                tx.send(s, fs=2.5e6, fc=433.92e6)
                sent.append((stype, n, s.tobytes()))
            tx.flush()
            tx.close()
        records = np.zeros(300, peer.TLM_RECORD)  # 4800 bytes: fragmented too
        records["stamp"] = np.arange(300)
        records["value"] = np.linspace(-1, 1, 300)
        tlm = lib.so.qv_pub_create_tlm(endpoint.encode())
        assert lib.so.qv_pub_send_tlm16(tlm, records.ctypes.data, 300, 10.0, 0.0) == 0
        assert lib.so.qv_pub_send_eos(tlm) == 0
        assert lib.so.qv_pub_flush(tlm, 5000) == 0
        lib.so.qv_pub_destroy(tlm)
        got = list(sub.frames())
    finally:
        sub.close()
    assert len(got) == len(sent) + 2
    for f, (stype, n, payload) in zip(got, sent):
        assert (f.type_name, f.num_samples, f.payload) == (stype, n, payload)
        assert (f.sample_rate, f.center_freq) == (2.5e6, 433.92e6)
        samples = f.samples()
        assert samples.shape == ((n,) if stype.startswith("cf") else (n, 2))
    assert [f.seq for f in got[:-2]] == [0, 1] * len(CODES)
    np.testing.assert_array_equal(got[-2].samples(), records)
    assert got[-1].kind == peer.KIND_EOS and got[-1].seq == 1


def test_a_stray_fragment_costs_no_other_frame(lib, small_server, unique_name):
    endpoint = small_server.endpoint(unique_name)
    sub = peer.Subscription(endpoint)
    try:
        tx = Sender(lib, endpoint, "ci16")
        s = wire_samples("ci16", 3000, np.random.default_rng(3))
        tx.send(s)
        # A lone middle fragment of a frame that never completes, from a raw client.
        stray = bytearray(peer.HEADER.pack(b"QVSTREAM", b"EEEI", 0x4943, 0, 2, 1, 8, 99, 0, 1e6,
                                           100e6, 2))
        stray += peer.EXTENSION.pack(1, 3, 24, 8) + bytes(8)
        with socket.create_connection(("127.0.0.1", small_server.port)) as raw:
            raw.recv(4096)
            raw.sendall(b"CONNECT {}\r\nPUB iq.%s.CI16 %d\r\n" % (unique_name.encode(), len(stray))
                        + bytes(stray) + b"\r\nPING\r\n")
            while b"PONG" not in raw.recv(4096):
                pass
        tx.send(s)
        tx.eos()
        tx.flush()
        tx.close()
        got = list(sub.frames())
    finally:
        sub.close()
    assert [f.seq for f in got] == [0, 1, 2]
    assert got[0].payload == got[1].payload == s.tobytes()
