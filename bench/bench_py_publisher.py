"""quorvel.stream.Publisher.send against references measured in this run, same server:

  - 1 Mi ci16 samples as an (n, 2) int16 array (4 MiB, four fragments at the default 1 MiB
    max_payload): Publisher.send versus the C library's qv_pub_send_ci16 of the same bytes,
    called through ctypes on libqvstream.so (one foreign call per block, as cheap as a call from
    C at this block size). The ratio is ours / C in blocks per second; target >= 0.95.
  - complex64 blocks of 64, 1 Ki and 64 Ki samples (one message each): Publisher.send versus
    the pure-Python client nats-py publishing the same frame, a header packed with struct and
    arr.tobytes() (asyncio, one publish per block). Target >= 2x blocks per second. Beside each,
    nats.c's own natsConnection_Publish of the same frame bytes from one buffer (through ctypes)
    against the same nats-py figure: what any client of nats.c can reach at that size, since
    from a few KiB per frame on the publish path of nats.c and the server set the pace.

Every timed run sends its blocks and then flushes, so the figures count blocks that reached the
server; runs of ours and of the reference alternate (in both orders for the ci16 case), and
each figure is the median of RUNS.
nats-py comes with `make bench` (QV_SETUP_EXTRA=bench); without it those rows are skipped with a
message. Server: $QV_BENCH_URL (bench/run.sh starts one), else a private one.
"""
from __future__ import annotations

import asyncio
import ctypes
import os
import statistics
import struct
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from quorvel.stream import Publisher  # noqa: E402

RUNS = 9
HEADER = struct.Struct("<8s4sHHHHIQQddQ")
CF32, CI16 = 0x4643, 0x4943


def time_ours(url: str, name: str, stype: str, block: np.ndarray, count: int) -> float:
    """Seconds per block through Publisher.send, flush included."""
    with Publisher(f"{url}/{name}", stype) as pub:
        for _ in range(3):
            pub.send(block, 1e6, 100e6)
        pub.flush(60_000)
        t0 = time.perf_counter()
        for _ in range(count):
            pub.send(block, 1e6, 100e6)
        pub.flush(60_000)
        return (time.perf_counter() - t0) / count


class NatsC:
    """nats.c's natsConnection_Publish of ready frame bytes, through ctypes."""

    def __init__(self, url: str) -> None:
        self.lib = lib = ctypes.CDLL("libnats.so")
        lib.natsConnection_ConnectTo.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
        lib.natsConnection_Publish.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                               ctypes.c_int]
        lib.natsConnection_FlushTimeout.argtypes = [ctypes.c_void_p, ctypes.c_int64]
        lib.natsConnection_Destroy.argtypes = [ctypes.c_void_p]
        self.nc = ctypes.c_void_p()
        assert lib.natsConnection_ConnectTo(ctypes.byref(self.nc), url.encode()) == 0

    def close(self) -> None:
        self.lib.natsConnection_Destroy(self.nc)

    def time_publish(self, subject: bytes, nbytes: int, count: int) -> float:
        buf = np.zeros(nbytes, np.uint8)
        ptr, pub, nc = buf.ctypes.data, self.lib.natsConnection_Publish, self.nc
        t0 = time.perf_counter()
        for _ in range(count):
            rc = pub(nc, subject, ptr, nbytes)
            assert rc == 0, rc
        assert self.lib.natsConnection_FlushTimeout(nc, 60_000) == 0
        return (time.perf_counter() - t0) / count


class CLibrary:
    """libqvstream.so's publisher, called through ctypes."""

    def __init__(self) -> None:
        build = os.environ.get("QV_BUILD_DIR") or os.path.join(HERE, "..", "build-bench")
        self.so = so = ctypes.CDLL(os.path.join(build, "libqvstream.so"))
        so.qv_pub_create.restype = ctypes.c_void_p
        so.qv_pub_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        so.qv_pub_destroy.argtypes = [ctypes.c_void_p]
        so.qv_pub_flush.argtypes = [ctypes.c_void_p, ctypes.c_int]
        so.qv_pub_send_ci16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.c_double, ctypes.c_double]

    def time_ci16(self, url: str, name: str, block: np.ndarray, count: int) -> float:
        so = self.so
        ctx = so.qv_pub_create(f"{url}/{name}".encode(), CI16)
        assert ctx, "qv_pub_create failed"
        try:
            ptr, n, send = block.ctypes.data, block.shape[0], so.qv_pub_send_ci16
            for _ in range(3):
                assert send(ctx, ptr, n, 1e6, 100e6) == 0
            assert so.qv_pub_flush(ctx, 60_000) == 0
            t0 = time.perf_counter()
            for _ in range(count):
                rc = send(ctx, ptr, n, 1e6, 100e6)
                assert rc == 0, rc
            assert so.qv_pub_flush(ctx, 60_000) == 0
            return (time.perf_counter() - t0) / count
        finally:
            so.qv_pub_destroy(ctx)


def time_nats_py(url: str, name: str, block: np.ndarray, count: int) -> float:
    """Seconds per block: nats-py publishing a hand-packed frame header + block.tobytes()."""
    import nats

    async def run() -> float:
        nc = await nats.connect(url, max_reconnect_attempts=0)
        subject = f"iq.{name}.CF32"
        try:
            def frame(seq: int) -> bytes:
                hdr = HEADER.pack(b"QVSTREAM", b"EEEI", CF32, 0, 2, 0, block.nbytes, seq,
                                  time.time_ns(), 1e6, 100e6, block.size)
                return hdr + block.tobytes()

            for seq in range(3):
                await nc.publish(subject, frame(seq))
            await nc.flush(timeout=60)
            t0 = time.perf_counter()
            for seq in range(count):
                await nc.publish(subject, frame(seq))
            await nc.flush(timeout=60)
            return (time.perf_counter() - t0) / count
        finally:
            await nc.close()

    return asyncio.run(run())


def main() -> int:
    server = None
    url = os.environ.get("QV_BENCH_URL")
    if not url:
        from natsserver import NatsServer

        server = NatsServer()
        url = server.url
    rows = []
    try:
        rng = np.random.default_rng(1)
        ci16 = rng.integers(-32767, 32767, size=(1 << 20, 2), dtype=np.int16, endpoint=True)
        lib = CLibrary()
        ours, ref = [], []
        for i in range(RUNS):  # the order alternates, so neither side always runs warm
            first_ours = i % 2 == 0
            if first_ours:
                ours.append(time_ours(url, f"bench_pub_ci16_{i}", "ci16", ci16, 40))
            ref.append(lib.time_ci16(url, f"bench_c_ci16_{i}", ci16, 40))
            if not first_ours:
                ours.append(time_ours(url, f"bench_pub_ci16_{i}", "ci16", ci16, 40))
        a, b = 1 / statistics.median(ours), 1 / statistics.median(ref)
        rows.append(("Publisher.send 1Mi ci16 (n, 2) vs C qv_pub_send_ci16 (blocks/s)", a, b,
                     a / b))

        try:
            import nats  # noqa: F401
        except ImportError:
            print("nats-py is not installed (make bench installs it): its rows are skipped")
        else:
            raw = NatsC(url)
            try:
                for n, count in ((64, 50000), (1 << 10, 20000), (1 << 16, 400)):
                    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
                    ours, ref, floor = [], [], []
                    for i in range(RUNS):
                        ours.append(time_ours(url, f"bench_pub_cf32_{n}_{i}", "cf32", x, count))
                        ref.append(time_nats_py(url, f"bench_py_cf32_{n}_{i}", x, count))
                        floor.append(raw.time_publish(b"iq.bench_raw.CF32", 64 + x.nbytes, count))
                    a, b, c = (1 / statistics.median(v) for v in (ours, ref, floor))
                    size = f"{n // 1024}Ki" if n >= 1024 else str(n)
                    rows.append((f"Publisher.send {size} cf32 vs nats-py tobytes+header (blocks/s)",
                                 a, b, a / b))
                    rows.append((f"  nats.c publish of the same {64 + x.nbytes} bytes vs nats-py",
                                 c, b, c / b))
            finally:
                raw.close()
    finally:
        if server:
            server.close()
    print(f"{'case':<72} | {'ours':>10} | {'reference':>10} | ratio")
    for case, a, b, r in rows:
        print(f"{case:<72} | {a:10.1f} | {b:10.1f} | {r:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
