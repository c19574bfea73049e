"""StreamSink.send end to end into the local server, against references measured in this run:

  - 1 Mi complex64 samples to ci16: the whole send (gain, saturation, peak, publication, and a
    drain amortised over the run) versus NumPy doing only the conversion,
    np.clip(x * g, -1, 1) * 32767 -> int16 plus np.abs(x).max(). Higher ratio is better.
  - the same send on a drained sink, whose publisher refuses the block after the sink has
    converted and measured it: the conversion through the binding, against the same NumPy work.
  - the end-to-end send against nats.c publishing the ci16 bytes alone: the floor that the transfer
    of 4 MiB to the server sets for any end-to-end send.
  - cf32 at unity gain (zero copy): MB/s through StreamSink versus nats.c publishing the same
    bytes, in the same message sizes, from C (natsConnection_Publish through ctypes).

Server: $QV_BENCH_URL (bench/run.sh starts one), else a private one.
"""
from __future__ import annotations

import ctypes
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from quorvel.wfm import StreamSink  # noqa: E402

N = 1 << 20
BLOCKS = 40  # sends per timed run
RUNS = 7


def numpy_conversion(x: np.ndarray, g: float) -> tuple[np.ndarray, float]:
    v = x.view(np.float32)
    out = (np.clip(v * g, -1, 1) * 32767).astype(np.int16)
    return out, float(np.abs(x).max())


def time_sink(url: str, stype: str, x: np.ndarray, name: str) -> float:
    """Seconds per block: BLOCKS sends, then a drain, so everything reached the server."""
    with StreamSink(f"{url}/{name}", stype) as sink:
        for _ in range(3):
            assert sink.send(x, 1e6, 0.0) == 0
        t0 = time.perf_counter()
        for _ in range(BLOCKS):
            rc = sink.send(x, 1e6, 0.0)
            assert rc == 0, rc
        sink.drain(60_000)
        return (time.perf_counter() - t0) / BLOCKS


def time_conversion(url: str, x: np.ndarray, name: str) -> float:
    """Seconds per block of a ci16 send whose publisher has been drained: the sink still scales,
    converts and measures the whole block, then the publisher refuses it at its first message."""
    with StreamSink(f"{url}/{name}", "ci16") as sink:
        sink.drain()
        best = []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            for _ in range(BLOCKS):
                rc = sink.send(x, 1e6, 0.0)
                assert rc == -9, rc  # QV_ERR_CLOSED
            best.append((time.perf_counter() - t0) / BLOCKS)
        return statistics.median(best)


class NatsC:
    """nats.c's own publish, called from Python through ctypes (a few calls per block)."""

    def __init__(self, url: str):
        self.lib = ctypes.CDLL("libnats.so")
        self.lib.natsConnection_ConnectTo.argtypes = [ctypes.POINTER(ctypes.c_void_p),
                                                      ctypes.c_char_p]
        self.lib.natsConnection_Publish.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                    ctypes.c_void_p, ctypes.c_int]
        self.lib.natsConnection_FlushTimeout.argtypes = [ctypes.c_void_p, ctypes.c_int64]
        self.lib.natsConnection_GetMaxPayload.argtypes = [ctypes.c_void_p]
        self.lib.natsConnection_GetMaxPayload.restype = ctypes.c_int64
        self.lib.natsConnection_Destroy.argtypes = [ctypes.c_void_p]
        self.nc = ctypes.c_void_p()
        rc = self.lib.natsConnection_ConnectTo(ctypes.byref(self.nc), url.encode())
        assert rc == 0, rc
        self.max_payload = self.lib.natsConnection_GetMaxPayload(self.nc)

    def close(self) -> None:
        self.lib.natsConnection_Destroy(self.nc)

    def time_publish(self, subject: bytes, data: np.ndarray, header: int) -> float:
        """Seconds per block: the block's bytes in the messages a publisher would send (a
        64-byte header on a whole frame, 88 bytes on each fragment), then a flush."""
        payload = data.nbytes
        if header + payload <= self.max_payload:
            sizes = [header + payload]
        else:
            chunk = self.max_payload - 88
            chunk -= chunk % data.itemsize
            sizes = [88 + min(chunk, payload - off) for off in range(0, payload, chunk)]
        buf = np.zeros(max(sizes), np.uint8)
        ptr = buf.ctypes.data
        pub = self.lib.natsConnection_Publish
        t0 = time.perf_counter()
        for _ in range(BLOCKS):
            for size in sizes:
                # Straight from memory: the copy into a frame buffer that a publisher makes is
                # part of our side's cost only.
                rc = pub(self.nc, subject, ptr, size)
                assert rc == 0, rc
        rc = self.lib.natsConnection_FlushTimeout(self.nc, 60_000)
        assert rc == 0, rc
        return (time.perf_counter() - t0) / BLOCKS


def main() -> int:
    server = None
    url = os.environ.get("QV_BENCH_URL")
    if not url:
        from natsserver import NatsServer

        server = NatsServer()
        url = server.url
    try:
        rng = np.random.default_rng(1)
        x = ((rng.standard_normal(N) + 1j * rng.standard_normal(N)) * 0.3).astype(np.complex64)
        rows = []

        ours = statistics.median(time_sink(url, "ci16", x, f"bench_ci16_{i}")
                                 for i in range(RUNS))
        ref = []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            for _ in range(BLOCKS):
                numpy_conversion(x, 1.0)
            ref.append((time.perf_counter() - t0) / BLOCKS)
        ref = statistics.median(ref)
        rows.append(("send 1Mi cf32->ci16 end to end vs NumPy conversion only (ms/block)",
                     ours * 1e3, ref * 1e3, ref / ours))
        conv = time_conversion(url, x, "bench_ci16_refused")
        rows.append(("send 1Mi cf32->ci16, publisher refusing, vs NumPy conversion (ms/block)",
                     conv * 1e3, ref * 1e3, ref / conv))
        nc = NatsC(url)
        try:
            wire = np.zeros(2 * N, np.int16).view(np.int32)  # the ci16 block's bytes, 4 per sample
            floor = statistics.median(nc.time_publish(b"iq.bench_ref.CI16", wire, 64)
                                      for _ in range(RUNS))
        finally:
            nc.close()
        rows.append(("send 1Mi cf32->ci16 end to end vs nats.c publishing its 4 MiB (ms/block)",
                     ours * 1e3, floor * 1e3, floor / ours))

        mb = x.nbytes / 1e6
        ours = statistics.median(time_sink(url, "cf32", x, f"bench_cf32_{i}")
                                 for i in range(RUNS))
        nc = NatsC(url)
        try:
            ref = statistics.median(nc.time_publish(b"iq.bench_ref.CF32", x, 64)
                                    for _ in range(RUNS))
        finally:
            nc.close()
        rows.append(("send 1Mi cf32 unity gain vs nats.c publish (MB/s)", mb / ours, mb / ref,
                     ref / ours))

        print(f"{'case':<76} | {'ours':>9} | {'reference':>9} | ratio")
        for case, a, b, r in rows:
            print(f"{case:<76} | {a:9.2f} | {b:9.2f} | {r:5.2f}")
    finally:
        if server:
            server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
