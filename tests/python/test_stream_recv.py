"""quorvel.stream end to end against a real server: frames sent by the library (through ctypes on
libqvstream.so, and by StreamSink) or written raw on the socket, received into NumPy arrays."""
from __future__ import annotations

import ctypes
import gc
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

from quorvel.interrupt import interrupt as qvi
from quorvel.stream import Frame, Puller, RecvStats, Subscriber
from wire import RawNats, pack_fragment, pack_header

BUILD = os.environ.get("QV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")

CODES = {"cf32": 0x4643, "cf64": 0x4443, "ci32": 0x4C43, "ci16": 0x4943, "ci8": 0x4243}
DTYPES = {"cf32": np.complex64, "cf64": np.complex128, "ci32": np.int32, "ci16": np.int16,
          "ci8": np.int8}
SCALES = {"ci8": 127.0, "ci16": 32767.0, "ci32": 2147483647.0}


class Lib:
    """The library's sending half, loaded from libqvstream.so."""

    def __init__(self):
        path = os.path.join(BUILD, "libqvstream.so")
        if not os.path.exists(path):
            pytest.skip(f"{path} not built")
        self.so = so = ctypes.CDLL(path)
        so.qv_pub_create.restype = ctypes.c_void_p
        so.qv_pub_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        so.qv_push_create.restype = ctypes.c_void_p
        so.qv_push_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        so.qv_pub_create_tlm.restype = ctypes.c_void_p
        so.qv_pub_create_tlm.argtypes = [ctypes.c_char_p]
        for name in ("qv_pub_destroy", "qv_push_destroy"):
            getattr(so, name).argtypes = [ctypes.c_void_p]
        for t in CODES:
            for prefix in ("pub", "push"):
                fn = getattr(so, f"qv_{prefix}_send_{t}")
                fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double,
                               ctypes.c_double]
        so.qv_pub_send_tlm16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                         ctypes.c_double, ctypes.c_double]
        so.qv_pub_send_eos.argtypes = [ctypes.c_void_p]
        so.qv_pub_flush.argtypes = [ctypes.c_void_p, ctypes.c_int]


@pytest.fixture(scope="module")
def lib():
    return Lib()


class Sender:
    """A publisher (or, with push=True, a work-queue producer) of one sample type."""

    def __init__(self, lib: Lib, endpoint: str, stype: str = "cf32", push: bool = False):
        self.lib, self.stype, self.prefix = lib, stype, "push" if push else "pub"
        create = lib.so.qv_push_create if push else lib.so.qv_pub_create
        self.ctx = create(endpoint.encode(), CODES[stype])
        assert self.ctx, f"cannot create a sender on {endpoint}"

    def send(self, samples: np.ndarray, fs: float = 1e6, fc: float = 100e6) -> None:
        a = np.ascontiguousarray(samples, DTYPES[self.stype])
        n = a.size // 2 if self.stype.startswith("ci") else a.size
        rc = getattr(self.lib.so, f"qv_{self.prefix}_send_{self.stype}")(
            self.ctx, a.ctypes.data, n, fs, fc)
        assert rc == 0, rc

    def eos(self) -> None:
        assert self.lib.so.qv_pub_send_eos(self.ctx) == 0

    def flush(self) -> None:
        assert self.lib.so.qv_pub_flush(self.ctx, 5000) == 0

    def close(self) -> None:
        (self.lib.so.qv_push_destroy if self.prefix == "push" else self.lib.so.qv_pub_destroy)(self.ctx)


def publish_frame(raw: RawNats, name: str, seq: int, samples: np.ndarray, kind: int = 0) -> None:
    """A whole CF32 frame (or, with kind 2, an end-of-stream frame) with a chosen sequence
    number, written raw: frames the library would never build."""
    payload = b"" if kind == 2 else np.ascontiguousarray(samples, np.complex64).tobytes()
    stype = 0 if kind == 2 else CODES["cf32"]
    hdr = pack_header(stype, kind, len(payload), seq, len(payload) // 8, sample_rate=1e6)
    raw.publish(f"iq.{name}.{'EOS' if kind == 2 else 'CF32'}", hdr + payload)


def wire_samples(stype: str, n: int, rng: np.random.Generator) -> np.ndarray:
    """n samples of a type: complex values, or interleaved integers covering the full range."""
    if stype.startswith("cf"):
        return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(DTYPES[stype])
    info = np.iinfo(DTYPES[stype])
    a = rng.integers(info.min, info.max, size=2 * n, endpoint=True, dtype=DTYPES[stype])
    a[:4] = [info.max, info.min, 0, -1]
    return a


def subscribe_then(server, name, cls=Subscriber, **kw):
    """A receiver created before anything is sent, so nothing published is missed."""
    return cls(server.endpoint(name), **kw)


# ---------------------------------------------------------------------------------------------
# Sample types, metadata, fragmentation


@pytest.mark.parametrize("stype", list(CODES))
@pytest.mark.parametrize("fragmented", [False, True], ids=["whole", "fragmented"])
def test_every_sample_type_arrives_intact(lib, nats_server, small_server, unique_name, stype,
                                          fragmented):
    server = small_server if fragmented else nats_server
    rng = np.random.default_rng(7)
    n = 3000 if fragmented else 1000  # 3000 samples exceed 4096 bytes for every type
    sent = wire_samples(stype, n, rng)
    with subscribe_then(server, unique_name, timeout_ms=10000) as sub:
        tx = Sender(lib, server.endpoint(unique_name), stype)
        tx.send(sent, fs=2.5e6, fc=433.92e6)
        tx.send(sent[: 2 * 10 if stype.startswith("ci") else 10], fs=2.5e6, fc=433.92e6)
        tx.flush()
        f = sub.recv()
        second = sub.recv()
        tx.close()
    assert isinstance(f, Frame)
    assert (f.seq, second.seq) == (0, 1)
    assert f.sample_type == stype and f.kind == 0
    assert f.sample_rate == 2.5e6 and f.center_freq == 433.92e6
    assert abs(f.timestamp_ns - time.time_ns()) < 60e9
    assert f.fragmented is fragmented and second.fragmented is False
    assert f.num_samples == n and second.num_samples == 10
    s = f.samples
    if stype.startswith("cf"):
        assert s.dtype == DTYPES[stype] and s.shape == (n,)
        np.testing.assert_array_equal(s, sent)
        expect = sent.astype(np.complex64)
    else:
        assert s.dtype == DTYPES[stype] and s.shape == (n, 2)
        np.testing.assert_array_equal(s, sent.reshape(n, 2))  # I and Q as columns
        scaled = sent.astype(np.float64) * (1.0 / SCALES[stype])
        expect = (scaled[0::2] + 1j * scaled[1::2]).astype(np.complex64)
    c = f.as_complex()
    assert c.dtype == np.complex64 and c.shape == (n,) and c.flags.aligned
    np.testing.assert_array_equal(c, expect)
    wide = expect.astype(np.complex128) if stype != "cf64" else sent
    assert f.mean_power() == pytest.approx(np.mean(np.abs(wide) ** 2), rel=1e-6)
    size = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}[stype]
    assert sub.stats == RecvStats((2, n + 10, (n + 10) * size, 0, 0, 0, 0, 0, 0, 0))


def test_full_scale_integers_give_unit_components(lib, nats_server, unique_name):
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        tx = Sender(lib, nats_server.endpoint(unique_name), "ci16")
        tx.send(np.array([32767, -32767, 0, 32767], np.int16))
        tx.flush()
        f = sub.recv()
        tx.close()
    np.testing.assert_array_equal(f.as_complex(), np.array([1 - 1j, 1j], np.complex64))
    assert f.mean_power() == pytest.approx(1.5)


def test_samples_are_a_view_over_the_message(lib, nats_server, small_server, unique_name):
    """No copy: the array's base is the frame, which owns the message; every access gives a view
    of the same memory, and the frame stays alive as long as an array does."""
    for server, n in ((nats_server, 4096), (small_server, 3000)):
        with subscribe_then(server, unique_name, timeout_ms=10000) as sub:
            tx = Sender(lib, server.endpoint(unique_name), "cf32")
            sent = wire_samples("cf32", n, np.random.default_rng(1))
            tx.send(sent)
            tx.flush()
            f = sub.recv()
            tx.close()
        a, b = f.samples, f.samples
        assert a.base is f and b.base is f
        assert a.ctypes.data == b.ctypes.data and not a.flags.owndata
        refs = sys.getrefcount(f)
        del f, b
        gc.collect()
        np.testing.assert_array_equal(a, sent)  # still valid: the array holds the frame
        assert refs >= 3
        a[0] = 5  # the memory belongs to the frame alone
        assert a[0] == 5


def test_telemetry_frames_are_structured_records(lib, nats_server, unique_name):
    records = np.zeros(5, dtype=[("stamp", "<u8"), ("value", "<f4"), ("probe_id", "<u2"),
                                 ("reserved", "<u2")])
    records["stamp"] = np.arange(5) + 10**12
    records["value"] = [0.5, 1.5, -2.0, 3.25, 4.0]
    records["probe_id"] = [0, 1, 0, 2, 1]
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        ctx = lib.so.qv_pub_create_tlm(nats_server.endpoint(unique_name).encode())
        assert ctx
        assert lib.so.qv_pub_send_tlm16(ctx, records.ctypes.data, 5, 10.0, 0.0) == 0
        assert lib.so.qv_pub_flush(ctx, 5000) == 0
        f = sub.recv()
        lib.so.qv_pub_destroy(ctx)
    assert f.kind == 1 and f.sample_type == "tlm" and f.num_samples == 5
    np.testing.assert_array_equal(f.samples, records)
    assert f.mean_power() == 0.0
    with pytest.raises(TypeError, match="complex samples"):
        f.as_complex()
    assert (sub.stats.frames, sub.stats.samples, sub.stats.bytes) == (1, 5, 80)


# ---------------------------------------------------------------------------------------------
# End of stream, timeouts, lifecycle


def test_iteration_ends_at_end_of_stream(lib, nats_server, unique_name):
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        tx = Sender(lib, nats_server.endpoint(unique_name), "ci8")
        for i in range(5):
            tx.send(np.full(8, i, np.int8))
        tx.eos()
        tx.send(np.full(8, 9, np.int8))  # a new stream after the end
        tx.flush()
        got = [int(f.samples[0, 0]) for f in sub]
        assert got == [0, 1, 2, 3, 4]
        after = sub.recv()  # the object stays usable after the end
        assert after.samples[0, 0] == 9 and after.seq == 6
        tx.eos()
        tx.flush()
        with pytest.raises(EOFError):
            sub.recv()
        tx.close()
    s = sub.stats
    assert (s.frames, s.eos, s.lost, s.restarts) == (6, 2, 0, 0)


def test_timeout_gives_none(nats_server, unique_name):
    with Subscriber(nats_server.endpoint(unique_name), timeout_ms=50) as sub:
        assert sub.timeout_ms == 50
        assert sub.recv() is None
        assert sub.recv(timeout_ms=0) is None
        sub.timeout_ms = 20
        with pytest.raises(TimeoutError):
            next(iter(sub))
        assert sub.stats == RecvStats((0,) * 10)


def test_arguments_and_lifecycle(nats_server, unique_name):
    with pytest.raises(ConnectionError, match="^Subscriber cannot open 'not-an-endpoint': "):
        Subscriber("not-an-endpoint")
    with pytest.raises(ValueError):
        Subscriber(nats_server.endpoint(unique_name), timeout_ms=-1)
    with pytest.raises(TypeError):
        Subscriber(nats_server.endpoint(unique_name), 10, 20)
    sub = Subscriber(nats_server.endpoint(unique_name))
    assert sub.timeout_ms is None and sub.endpoint == nats_server.endpoint(unique_name)
    with sub as same:
        assert same is sub and not sub.closed
    assert sub.closed
    sub.close()  # twice: nothing
    with pytest.raises(RuntimeError, match="Subscriber is closed"):
        sub.recv()
    with pytest.raises(TypeError):
        Frame()


def test_close_from_another_thread_during_a_receive(lib, nats_server, unique_name):
    """close() while another thread waits marks the object closed; the wait ends with the
    closed error when it returns (here: a frame arrives), and the context is released then."""
    sub = Subscriber(nats_server.endpoint(unique_name))
    errors = []

    def receive():
        while True:
            try:
                sub.recv(timeout_ms=60000)
            except RuntimeError as e:
                if "another thread" in str(e):  # our own probe below was in flight
                    continue
                errors.append(str(e))
            return

    t = threading.Thread(target=receive)
    t.start()
    deadline = time.monotonic() + 30
    while True:  # until the thread is inside its receive
        try:
            sub.recv(timeout_ms=0)
        except RuntimeError as e:
            assert "receiving in another thread" in str(e)
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    sub.close()
    assert sub.closed
    tx = Sender(lib, nats_server.endpoint(unique_name))
    while t.is_alive() and time.monotonic() < deadline:
        tx.send(np.ones(2, np.complex64))
        tx.flush()
        t.join(0.2)
    tx.close()
    assert errors == ["Subscriber is closed"]


def test_close_wakes_a_receive_waiting_without_limit(nats_server, unique_name):
    """close() while another thread waits with no timeout and no frame ever comes: the wait
    ends at once (within the polling latency) with the closed error."""
    if True:
        rx = Subscriber(nats_server.endpoint(unique_name))
        errors = []

        def receive():
            try:
                rx.recv(timeout_ms=None)
            except RuntimeError as e:
                errors.append(str(e))

        t = threading.Thread(target=receive)
        t.start()
        deadline = time.monotonic() + 30
        while True:  # until the thread is inside its receive
            try:
                rx.recv(timeout_ms=0)
            except RuntimeError as e:
                assert "receiving in another thread" in str(e)
                break
            assert time.monotonic() < deadline
            time.sleep(0.01)
        rx.close()
        t.join(20)
        assert not t.is_alive(), "close() left the receiving thread blocked"
        assert errors == ["Subscriber is closed"]


def test_a_puller_started_before_any_producer_gets_the_work(nats_server, unique_name):
    """Workers start first: the Puller makes the work queue as a Producer would, and what the
    producer started later puts in reaches it."""
    from quorvel.stream import Producer

    ep = nats_server.endpoint(unique_name)
    with Puller(ep, timeout_ms=10000) as pull:
        with Producer(ep, "ci16") as prod:
            prod.send(np.arange(8, dtype=np.int16).reshape(4, 2), 1e3, 2e3)
            prod.send_eos()
        frame = pull.recv()
        assert frame.samples.tolist() == [[0, 1], [2, 3], [4, 5], [6, 7]]
        frame.ack()
        with pytest.raises(EOFError):
            pull.recv()


def test_ack_of_a_frame_from_a_context_replaced_by_reinitialisation(lib, nats_server, unique_name):
    """Puller.__init__ called again replaces its context; a frame of the first one can no
    longer be acknowledged, and saying so is all ack() does."""
    tx = Sender(lib, nats_server.endpoint(unique_name), "cf32", push=True)
    pull = Puller(nats_server.endpoint(unique_name), timeout_ms=10000)
    tx.send(np.ones(4, np.complex64))
    tx.send(np.ones(4, np.complex64))
    first = pull.recv()
    assert first is not None
    pull.__init__(nats_server.endpoint(unique_name), timeout_ms=10000)
    with pytest.raises(RuntimeError, match="Puller is closed"):
        first.ack()
    assert first.samples.shape == (4,)  # the frame itself stays readable
    second = pull.recv()
    assert second is not None
    second.ack()
    pull.close()
    tx.close()


# ---------------------------------------------------------------------------------------------
# Loss accounting


def test_stats_count_gaps_restarts_and_refused_messages(nats_server, unique_name):
    """The library's receive statistics reach Python field for field; a refused message does
    not end the receive."""
    raw = RawNats(nats_server.url)
    one = np.ones(4, np.complex64)
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        # Gaps of 2 and 3, a repeat, then 2 and 3 late: they fill their gap (taken back out of
        # the loss), no restart.
        for seq in (0, 1, 4, 5, 5, 9, 2, 3):
            publish_frame(raw, unique_name, seq, one)
        raw.publish(f"iq.{unique_name}.CF32", b"not a frame at all")
        publish_frame(raw, unique_name, 4, one)  # delivered before, behind the newest: a restart
        publish_frame(raw, unique_name, 5, one, kind=2)  # end of stream
        publish_frame(raw, unique_name, 0, one)  # a sender that started again: a restart
        raw.flush()
        seqs = [f.seq for f in sub]
        seqs.append(sub.recv().seq)
        assert seqs == [0, 1, 4, 5, 5, 9, 2, 3, 4, 0]
        assert sub.stats == RecvStats((10, 40, 320, 3, 2, 1, 1, 0, 1, 0))
        s = sub.stats
        assert (s.frames, s.samples, s.bytes, s.lost, s.restarts, s.duplicates, s.refused,
                s.abandoned, s.eos, s.dropped) == tuple(s)
        sub.reset_stats()
        assert sub.stats == RecvStats((0,) * 10)
    raw.close()


def test_a_frame_in_progress_costs_no_other_frame(nats_server, unique_name):
    """A whole frame arriving while a fragmented one is in progress is delivered; the frame in
    progress is given up (and counted) at the end of stream."""
    raw = RawNats(nats_server.url)
    half = np.ones(4, np.complex64).tobytes()
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        hdr = pack_header(CODES["cf32"], 0, len(half), 20, 4, flags=1, sample_rate=1e6)
        ext = pack_fragment(0, 2, 2 * len(half), 0)
        raw.publish(f"iq.{unique_name}.CF32", hdr + ext + half)  # fragment 0 of 2, never completed
        publish_frame(raw, unique_name, 21, np.ones(4, np.complex64))
        publish_frame(raw, unique_name, 22, np.full(4, 2, np.complex64))
        publish_frame(raw, unique_name, 23, np.ones(4, np.complex64), kind=2)  # end of stream
        raw.flush()
        assert [f.seq for f in sub] == [21, 22]
        assert sub.stats.frames == 2 and sub.stats.abandoned == 1 and sub.stats.lost == 0
    raw.close()


# ---------------------------------------------------------------------------------------------
# Work queue


def test_puller_frames_are_acknowledged(lib, nats_server, unique_name):
    # The producer makes the work queue; the consumer binds to it.
    tx = Sender(lib, nats_server.endpoint(unique_name), "ci16", push=True)
    with Puller(nats_server.endpoint(unique_name), timeout_ms=10000) as pull:
        for i in range(3):
            tx.send(np.full(6, i, np.int16))
        tx.eos()
        frames = []
        for f in pull:
            assert f.samples.shape == (3, 2)
            f.ack()
            frames.append(int(f.samples[0, 0]))
        tx.close()
        assert frames == [0, 1, 2] and pull.stats.eos == 1
        assert pull.recv(timeout_ms=200) is None  # all acknowledged: nothing comes back
    with pytest.raises(RuntimeError, match="Puller is closed"):
        f.ack()


def test_subscriber_frames_cannot_be_acknowledged(lib, nats_server, unique_name):
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        tx = Sender(lib, nats_server.endpoint(unique_name))
        tx.send(np.ones(4, np.complex64))
        tx.flush()
        f = sub.recv()
        tx.close()
    with pytest.raises(TypeError, match="Puller"):
        f.ack()


# ---------------------------------------------------------------------------------------------
# Interrupts


def _sigint_after(delay: float) -> threading.Thread:
    t = threading.Thread(target=lambda: (time.sleep(delay), os.kill(os.getpid(), signal.SIGINT)))
    t.start()
    return t


def test_sigint_during_a_blocking_receive_raises_keyboard_interrupt(lib, nats_server,
                                                                    unique_name):
    """The receive waits without limit; only the signal can end it (a watchdog frame after
    30 s turns a missed signal into a failure instead of a hang)."""
    endpoint = nats_server.endpoint(unique_name)
    sub = Subscriber(endpoint)
    tx = Sender(lib, endpoint)
    for _ in range(2):  # twice: the first interrupt leaves everything as it was
        done = threading.Event()
        watchdog = threading.Thread(
            target=lambda: done.wait(30) or (tx.send(np.ones(1, np.complex64)), tx.flush()))
        watchdog.start()
        t = _sigint_after(0.3)
        try:
            with pytest.raises(KeyboardInterrupt):
                sub.recv()
        finally:
            done.set()
            watchdog.join()
            t.join()
        assert not qvi.interrupted()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # the object still works
    tx.send(np.ones(4, np.complex64))
    tx.flush()
    assert sub.recv(timeout_ms=10000).num_samples == 4
    tx.close()
    sub.close()


def test_sigint_with_a_handler_that_returns_keeps_waiting(lib, nats_server, unique_name):
    seen = []
    old = signal.signal(signal.SIGINT, lambda *a: seen.append(1))
    try:
        with Subscriber(nats_server.endpoint(unique_name)) as sub:
            t = _sigint_after(0.2)
            tx = Sender(lib, nats_server.endpoint(unique_name))
            timer = threading.Timer(0.8, lambda: (tx.send(np.ones(3, np.complex64)), tx.flush()))
            timer.start()
            f = sub.recv()  # the handler runs, the receive goes on and gets the frame
            t.join()
            timer.join()
            tx.close()
        assert seen == [1] and f.num_samples == 3 and not qvi.interrupted()
    finally:
        signal.signal(signal.SIGINT, old)


def test_explicit_interrupt_raises_interrupted_error(nats_server, unique_name):
    with Subscriber(nats_server.endpoint(unique_name)) as sub:
        threading.Timer(0.2, qvi.interrupt).start()
        try:
            with pytest.raises(InterruptedError, match="Interrupted"):
                sub.recv()
            assert qvi.interrupted()  # an explicit request stays in force until resumed
            with pytest.raises(InterruptedError):
                sub.recv()
        finally:
            qvi.resume()
        assert sub.recv(timeout_ms=10) is None


def test_sigint_in_the_main_thread_does_not_break_other_threads(lib, nats_server, unique_name):
    worker_sub = Subscriber(nats_server.endpoint(unique_name + "_w"))
    result = []

    def worker():
        try:
            result.append(worker_sub.recv(timeout_ms=20000))
        except BaseException as e:  # noqa: BLE001
            result.append(e)

    w = threading.Thread(target=worker)
    w.start()
    with Subscriber(nats_server.endpoint(unique_name)) as sub:
        t = _sigint_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            sub.recv(timeout_ms=30000)  # a missed signal fails the test instead of hanging it
        t.join()
    time.sleep(0.5)  # several latency periods: the worker would have seen a stale flag by now
    tx = Sender(lib, nats_server.endpoint(unique_name + "_w"))
    tx.send(np.ones(2, np.complex64))
    tx.flush()
    w.join(20)
    tx.close()
    worker_sub.close()
    assert len(result) == 1 and isinstance(result[0], Frame), result


def test_receive_releases_the_interpreter_lock(nats_server, unique_name):
    with Subscriber(nats_server.endpoint(unique_name)) as sub:
        ticks = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)

        t = threading.Thread(target=count)
        t.start()
        while not ticks:
            time.sleep(0.001)
        before = len(ticks)
        assert sub.recv(timeout_ms=500) is None
        during = len(ticks) - before
        stop.set()
        t.join()
    assert during >= 3  # a receive that held the lock would let the counter run not at all


# ---------------------------------------------------------------------------------------------
# Resources


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_references_and_memory_stay_flat_over_10000_frames(lib, nats_server, unique_name):
    block = np.ones(512, np.complex64)
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        tx = Sender(lib, nats_server.endpoint(unique_name))

        def run(count):
            for start in range(0, count, 500):
                for _ in range(500):
                    tx.send(block)
                tx.flush()
                for _ in range(500):
                    f = sub.recv()
                    s = f.samples
                    c = f.as_complex()
                    p = f.mean_power()
                    assert s.shape == (512,) and c[0] == 1 and p == 1.0
                    del f, s, c

        run(1000)  # warm up allocator pools
        gc.collect()
        refs = (sys.getrefcount(sub), sys.getrefcount(Frame), sys.getrefcount(None))
        rss = _rss_bytes()
        run(10000)
        gc.collect()
        grown = _rss_bytes() - rss
        after = (sys.getrefcount(sub), sys.getrefcount(Frame), sys.getrefcount(None))
        tx.close()
    assert after[:2] == refs[:2]
    assert abs(after[2] - refs[2]) < 50
    assert grown < 8 * 2**20, f"RSS grew by {grown} bytes over 10000 frames of 4 KiB"
    assert sub.stats.frames == 11000 and sub.stats.lost == 0


def test_stream_sink_to_subscriber(nats_server, unique_name):
    wfm = pytest.importorskip("quorvel.wfm")
    iq = (np.exp(1j * np.linspace(0, 20, 2048)) * 0.5).astype(np.complex64)
    with subscribe_then(nats_server, unique_name, timeout_ms=10000) as sub:
        with wfm.StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
            for _ in range(3):
                assert sink.send(iq, 1e6, 2.4e9) == 0
            sink.send_eos()
            sink.drain()
        frames = list(sub)
    assert [f.seq for f in frames] == [0, 1, 2]
    np.testing.assert_allclose(frames[0].as_complex(), iq, atol=1.5 / 32767)
    assert frames[0].mean_power() == pytest.approx(0.25, rel=1e-3)
    assert frames[0].center_freq == 2.4e9


def test_puller_delivers_fragments_one_by_one(lib, nats_server, unique_name):
    """A work queue is never reassembled: each fragment arrives as a frame of its own. (The
    producer refuses frames above the server's limit, so the fragments here are written raw.)"""
    endpoint = nats_server.endpoint(unique_name)
    tx = Sender(lib, endpoint, "cf32", push=True)  # makes the work queue
    sent = wire_samples("cf32", 300, np.random.default_rng(3))
    raw = RawNats(nats_server.url)
    with Puller(endpoint, timeout_ms=10000) as pull:
        for index, (lo, hi) in enumerate(((0, 100), (100, 250), (250, 300))):
            part = sent[lo:hi].tobytes()
            hdr = pack_header(CODES["cf32"], 0, len(part), 7, hi - lo, flags=1, sample_rate=1e6)
            ext = pack_fragment(index, 3, sent.nbytes, lo * 8)
            raw.publish(f"work.{unique_name}.CF32", hdr + ext + part)
        raw.flush()
        parts = []
        for _ in range(3):
            f = pull.recv()
            assert f.fragmented and f.seq == 7
            parts.append(f.samples.copy())
            f.ack()
        tx.close()
        np.testing.assert_array_equal(np.concatenate(parts), sent)
        s = pull.stats
        assert (s.frames, s.samples, s.lost, s.restarts, s.duplicates) == (3, 300, 0, 0, 0)
    raw.close()


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_recv_power_example_prints_power_per_frame_and_stops_on_ctrl_c(lib, nats_server,
                                                                       unique_name):
    import subprocess  # noqa: PLC0415

    endpoint = nats_server.endpoint(unique_name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "recv_power.py"), endpoint],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        tx = Sender(lib, endpoint, "ci16")
        half = np.full(2048, 16384, np.int16)  # I = Q = half scale: about -3.01 dBFS
        line = ""
        deadline = time.monotonic() + 60
        # The receiver may not be subscribed yet: send until a line comes back.
        import selectors  # noqa: PLC0415
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        while not line and time.monotonic() < deadline:
            tx.send(half)
            tx.flush()
            if sel.select(timeout=0.2):
                line = proc.stdout.readline()
        tx.close()
        expect = 10 * np.log10(2 * (16384 / 32767) ** 2)
        assert "ci16" in line and "1024 samples" in line and f"{expect:.2f} dBFS" in line, line
        proc.send_signal(signal.SIGINT)  # blocked in recv() without a timeout
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert out.strip().splitlines()[-1].endswith("0 refused")
