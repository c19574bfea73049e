"""StreamSink and threads: the interpreter lock is released during a send, one object used by
several threads at once never frees or shares its sink under a running send, and repeated sends
leak neither references nor memory."""
import os
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

from wire import RawNats
from quorvel.wfm import StreamSink


# AddressSanitizer (preloaded by scripts/sanitize.sh) holds freed memory in quarantine, so the
# resident size grows without a leak there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_interpreter_lock_is_released_during_a_large_send(nats_server, unique_name):
    # With a very long switch interval the interpreter never takes the lock away from this
    # thread by force, so the spinner can only run while send has released it. The spinner
    # gives the lock back after every step (a real sleep), so this thread gets it back at once.
    iq = np.full(1 << 22, 0.5 - 0.25j, np.complex64)
    progress = 0
    stop = threading.Event()

    def spin():
        nonlocal progress
        while not stop.is_set():
            progress += 1
            time.sleep(1e-6)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    spinner = threading.Thread(target=spin)
    spinner.start()
    gained = []
    try:
        with StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
            for _ in range(20):
                before = progress
                assert sink.send(iq, 1e6, 0.0) == 0
                gained.append(progress - before)
                if gained[-1] > 0:
                    break
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(old)
    assert max(gained) > 0, gained


def test_references_and_memory_stay_flat_over_10000_sends(nats_server, unique_name):
    contiguous = np.full(2048, 0.5 + 0.5j, np.complex64)
    strided = np.full(4096, 0.25 - 0.5j, np.complex64)[::2]  # converted on every send
    refused = np.zeros(16, np.complex128)
    descr = np.dtype(np.complex64)
    with StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        sink.track_clipping()

        def burst(count):
            for i in range(count):
                assert sink.send(strided if i % 2 else contiguous, 1.0, 0.0) == 0
                if i % 100 == 0:
                    with pytest.raises(TypeError):
                        sink.send(refused, 1.0, 0.0)
                    sink.peak_dbfs, sink.clipped, sink.clip_fraction

        burst(500)  # warm-up: buffers, caches, the client's own buffers
        objects = (sink, contiguous, strided, refused, descr)
        refs = [sys.getrefcount(o) for o in objects]
        tracemalloc.start()
        try:
            traced = tracemalloc.get_traced_memory()[0]
            rss = rss_bytes()
            burst(10_000)
            traced_growth = tracemalloc.get_traced_memory()[0] - traced
        finally:
            tracemalloc.stop()
        rss_growth = rss_bytes() - rss
        assert [sys.getrefcount(o) for o in objects] == refs
    # One leaked 16 KiB copy per send would be 80 MB; allow slack for allocator noise.
    assert traced_growth < 1 << 20, traced_growth
    assert UNDER_ASAN or rss_growth < 16 << 20, rss_growth


def _levels(frame):
    return set(np.frombuffer(frame.payload, np.int16).tolist())


def test_concurrent_sends_on_one_object_are_serialised(nats_server, unique_name):
    # Two threads send blocks of their own value through one ci16 sink. A send running while
    # another converts into the same buffer would publish mixed or garbled blocks.
    n, per_thread = 1 << 15, 40
    values = {1: 0.25, 2: -0.5}
    expected = {int(v * 32767) for v in values.values()}
    results = []
    with RawNats(nats_server.url, f"iq.{unique_name}.>") as sub, \
            StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        start = threading.Barrier(2)

        def worker(v):
            block = np.full(n, v + 1j * v, np.complex64)
            start.wait()
            for _ in range(per_thread):
                results.append(sink.send(block, 1.0, 0.0))

        threads = [threading.Thread(target=worker, args=(v,)) for v in values.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [0] * (2 * per_thread)
        frames = [sub.frame(timeout=30) for _ in range(2 * per_thread)]
    assert sorted(f.seq for f in frames) == list(range(2 * per_thread))
    for f in frames:
        assert f.num_samples == n
        levels = _levels(f)
        assert len(levels) == 1 and levels <= expected, levels


def test_close_and_reinit_wait_for_a_send_in_flight(nats_server, unique_name):
    # One thread sends large blocks while another closes and re-opens the same object and reads
    # its statistics. Every send either succeeds or finds the object closed; nothing crashes and
    # every frame that arrives is whole.
    ep = nats_server.endpoint(unique_name)
    n = 1 << 15
    sink = StreamSink(ep, "ci16")
    stop = threading.Event()
    outcomes = {"sent": 0, "closed": 0, "reopened": 0}
    errors = []
    first_send = threading.Event()
    frames = []

    def sender():
        block = np.full(n, 0.5 + 0.5j, np.complex64)
        try:
            while not stop.is_set():
                # Stay at most 64 frames (8 MiB) ahead of the Python reader, so the server never
                # drops it as a slow consumer; frames lost on a close make this a bounded wait.
                ahead_until = time.monotonic() + 0.05
                while outcomes["sent"] - len(frames) > 64 and time.monotonic() < ahead_until:
                    time.sleep(0.001)
                try:
                    assert sink.send(block, 1.0, 0.0) == 0
                    outcomes["sent"] += 1
                    first_send.set()
                except RuntimeError as e:
                    assert str(e) == "StreamSink is closed"
                    outcomes["closed"] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    def churner():
        try:
            first_send.wait(30)
            for i in range(60):
                sink.close()
                if i % 3 == 0:
                    time.sleep(0.002)  # leave the sender a closed object now and then
                sink.__init__(ep, "ci16")
                outcomes["reopened"] += 1
                assert sink.peak_dbfs <= 0.0 and sink.clipped is False
                time.sleep(0.001)  # and an open one
        except BaseException as e:  # noqa: BLE001
            errors.append(e)
        finally:
            stop.set()

    with RawNats(nats_server.url, f"iq.{unique_name}.>") as sub:
        # Read while the others send, so the server never drops this subscriber as too slow.

        def reader():
            try:
                while not frames or frames[-1].kind != 2:
                    frames.append(sub.frame(timeout=60))
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=f) for f in (reader, sender, churner)]
        for t in threads:
            t.start()
        for t in threads[1:]:
            t.join()
        assert outcomes["reopened"] == 60 and outcomes["sent"] > 0
        sink.send_eos()
        sink.drain()
        sink.close()
        threads[0].join()
    assert errors == []
    # Frames of sinks closed without a drain may be lost, but none arrives damaged.
    assert frames[-1].kind == 2
    for f in frames[:-1]:
        assert f.num_samples == n and _levels(f) == {16383}
