"""Subscriber.recv() into NumPy arrays against the nats-py client, same server, same run.

A sender process (StreamSink, cf32 at unity gain) publishes 1 MiB frames; the receiver in this
process turns every frame into a NumPy array of its samples:

  - ours:      quorvel.stream.Subscriber.recv(), then frame.samples (a view, no copy);
               the transport (nats.c) reads in its own thread;
  - reference: nats-py (asyncio) sub.next_msg(), then np.frombuffer(msg.data, complex64,
               offset=64) (also no copy).

Cases: "whole" frames of exactly 1 MiB on the wire (1 MiB - 64 bytes of samples: one message
each at the server's default 1 MiB max_payload), and "fragmented" frames of 1 MiB of samples,
which travel as two fragments; for those the reference puts the payload together itself, as
the library does. Three sender processes (one for fragmented frames) are paced by credits so that neither receiver
is cut off by the server as a slow consumer; both receivers see the same senders and server.

Two figures per case: frames per second of wall time (bounded by the senders and the server as
much as by the receiver), and frames per CPU second of the whole receiving process (every
thread: the Python thread and the client's reading thread), which is the receiver's own cost.

nats-py is installed into this interpreter's environment when missing; without it the reference
is skipped with a message. Server: $QV_BENCH_URL (bench/run.sh starts one), else a private one.
"""
from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import time

# NumPy's BLAS threads would spin in every process and blur the CPU figures; nothing here
# multiplies matrices.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from quorvel.stream import Subscriber  # noqa: E402
from wire import FRAGMENT, HEADER  # noqa: E402

MIB = 1 << 20
SENDERS = 3       # one sender alone is slower than either receiver
BATCH = 8         # frames per credit; two credits per sender in flight: at most 48 MiB queued
FRAMES = 960      # per timed run
RUNS = 3

SENDER = textwrap.dedent("""
    import sys
    import numpy as np
    from quorvel.wfm import StreamSink
    n = int(sys.argv[2])
    x = (np.arange(n, dtype=np.float32) * (1 + 1j)).astype(np.complex64)
    with StreamSink(sys.argv[1], "cf32") as sink:
        print("ready", flush=True)
        for line in sys.stdin:
            k = int(line)
            if k == 0:
                break
            for _ in range(k):
                rc = sink.send(x, 1e6, 0.0)
                assert rc == 0, rc
""")


class Sender:
    """Processes publishing on one endpoint; credits go to them in turn. Fragmented frames
    come from one process only: fragments of several senders on one subject would interleave,
    and a subscriber reassembles the frames of a single sender."""

    def __init__(self, endpoint: str, samples: int):
        count = SENDERS if samples * 8 + 64 <= MIB else 1
        self.procs = [subprocess.Popen([sys.executable, "-c", SENDER, endpoint, str(samples)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                      for _ in range(count)]
        for p in self.procs:
            assert p.stdout.readline().strip() == "ready"
        self.turn = 0

    def credit(self, frames: int) -> None:
        p = self.procs[self.turn % len(self.procs)]
        self.turn += 1
        p.stdin.write(f"{frames}\n")
        p.stdin.flush()

    def close(self) -> None:
        for p in self.procs:
            try:
                p.stdin.write("0\n")
                p.stdin.close()
            except BrokenPipeError:
                pass
        for p in self.procs:
            p.wait(60)


IN_FLIGHT = 2 * SENDERS  # batches granted ahead (48 MiB)


def paced(sender: Sender, frames: int, receive_batch) -> tuple[float, float]:
    """Wall and CPU seconds (all threads of this process) to receive `frames` frames, BATCH at
    a time, IN_FLIGHT batches granted ahead."""
    batches = frames // BATCH
    for _ in range(IN_FLIGHT):
        sender.credit(BATCH)
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(batches):
        receive_batch(BATCH)
        if i + IN_FLIGHT < batches:
            sender.credit(BATCH)
    return time.perf_counter() - t0, time.process_time() - c0


def run_ours(url: str, name: str, samples: int) -> tuple[float, float]:
    with Subscriber(f"{url}/{name}", timeout_ms=20000) as sub:
        sender = Sender(f"{url}/{name}", samples)

        def batch(k: int) -> None:
            for _ in range(k):
                f = sub.recv()
                a = f.samples
                assert a.dtype == np.complex64 and a.shape == (samples,)

        sender.credit(BATCH)
        batch(BATCH)
        runs = [paced(sender, FRAMES, batch) for _ in range(RUNS)]
        sender.close()
    return best_rates(runs)


def best_rates(runs: list[tuple[float, float]]) -> tuple[float, float]:
    """Frames per second (best run) and frames per CPU second of the receiving process."""
    return FRAMES / min(w for w, _ in runs), FRAMES / min(c for _, c in runs)


def run_reference(url: str, name: str, samples: int) -> tuple[float, float]:
    import nats  # noqa: PLC0415

    async def main() -> float:
        nc = await nats.connect(url, max_reconnect_attempts=0)
        sub = await nc.subscribe(f"iq.{name}.>", pending_bytes_limit=512 * MIB,
                                 pending_msgs_limit=100000)
        await nc.flush()
        loop = asyncio.get_running_loop()
        sender = await loop.run_in_executor(None, Sender, f"{url}/{name}", samples)

        async def one() -> np.ndarray:
            msg = await sub.next_msg(timeout=20)
            data = msg.data
            hdr = HEADER.unpack_from(data)
            if not hdr[5] & 1:
                return np.frombuffer(data, np.complex64, offset=64)
            # Fragments: put the payload together, as the library's reassembly does.
            index, count, total, offset = FRAGMENT.unpack_from(data, 64)
            buf = bytearray(total)
            got = 0
            while True:
                payload = memoryview(data)[88:]
                buf[offset:offset + len(payload)] = payload
                got += 1
                if got == count:
                    return np.frombuffer(buf, np.complex64)
                data = (await sub.next_msg(timeout=20)).data
                index, count, total, offset = FRAGMENT.unpack_from(data, 64)

        async def batch(k: int) -> None:
            for _ in range(k):
                a = await one()
                assert a.dtype == np.complex64 and a.shape == (samples,)

        sender.credit(BATCH)
        await batch(BATCH)
        runs = []
        for _ in range(RUNS):
            batches = FRAMES // BATCH
            for _ in range(IN_FLIGHT):
                sender.credit(BATCH)
            t0, c0 = time.perf_counter(), time.process_time()
            for i in range(batches):
                await batch(BATCH)
                if i + IN_FLIGHT < batches:
                    sender.credit(BATCH)
            runs.append((time.perf_counter() - t0, time.process_time() - c0))
        await loop.run_in_executor(None, sender.close)
        await nc.close()
        return best_rates(runs)

    return asyncio.run(main())


def have_nats_py() -> bool:
    try:
        import nats  # noqa: F401, PLC0415
        return True
    except ImportError:
        pass
    print("installing nats-py into", sys.prefix, flush=True)
    rc = subprocess.call([sys.executable, "-m", "pip", "install", "-q",
                          "--disable-pip-version-check", "nats-py"])
    if rc != 0:
        return False
    import importlib  # noqa: PLC0415
    importlib.invalidate_caches()
    try:
        import nats  # noqa: F401, PLC0415
        return True
    except ImportError:
        return False


def main() -> None:
    url = os.environ.get("QV_BENCH_URL")
    server = None
    if not url:
        from natsserver import NatsServer  # noqa: PLC0415
        server = NatsServer()
        url = server.url
    reference = have_nats_py()
    if not reference:
        print("nats-py is not available (pip install nats-py failed): reference skipped")
    cases = [("whole 1 MiB frames", (MIB - 64) // 8),
             ("fragmented, 1 MiB of samples", MIB // 8)]
    print(f"{'case':<62} | {'ours':>16} | {'reference':>16} | ratio")
    try:
        for i, (case, samples) in enumerate(cases):
            name = f"bench_py_recv_{os.getpid()}_{i}"
            ours = run_ours(url, name, samples)
            ref = run_reference(url, name + "_ref", samples) if reference else None
            for j, (what, unit) in enumerate((("frames/s", "fr/s"),
                                              ("frames per receiver CPU second", "fr/cpu-s"))):
                label = f"{case}, {what}"
                if ref:
                    print(f"{label:<62} | {ours[j]:>8.0f} {unit:<7} | {ref[j]:>8.0f} {unit:<7} | "
                          f"{ours[j] / ref[j]:.2f}x", flush=True)
                else:
                    print(f"{label:<62} | {ours[j]:>8.0f} {unit:<7} | {'skipped':>16} | -",
                          flush=True)
    finally:
        if server:
            server.close()


if __name__ == "__main__":
    main()
