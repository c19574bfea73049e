"""Requester and Replier against a real server: requests and replies as Frames, the end of a
Replier's iteration, timeouts, and the blocking waits (a request waiting for its reply, a
Replier waiting for a request) under Ctrl-C and the interrupt flag, as the receive classes
behave."""
from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest

from quorvel.interrupt import interrupt as qvi
from quorvel.stream import (Frame, RecvStats, Replier, Requester, StreamError,
                            StreamInterruptedError, StreamTimeoutError)


def serve(rep: Replier, count: int, scale: int = 2) -> threading.Thread:
    """Replies to count requests with each request's samples times scale, as a ci16 frame."""
    def run():
        for _ in range(count):
            req = rep.recv(timeout_ms=20000)
            rep.send((req.samples * scale).astype(np.int16), req.sample_rate, req.center_freq,
                     timestamp_ns=req.timestamp_ns)

    t = threading.Thread(target=run)
    t.start()
    return t


def test_request_and_reply_are_frames(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    with Replier(ep, "ci16", timeout_ms=20000) as rep, \
            Requester(ep, "ci16", timeout_ms=20000) as req:
        t = serve(rep, 2)
        ask = np.arange(20, dtype=np.int16).reshape(10, 2)
        answer = req.request(ask, 1e6, 2.4e9, timestamp_ns=77)
        req.send(ask[:3], 1e6, 2.4e9)  # the two halves by hand
        second = req.recv()
        t.join(30)
    assert isinstance(answer, Frame) and answer.sample_type == "ci16"
    np.testing.assert_array_equal(answer.samples, ask * 2)
    assert (answer.sample_rate, answer.center_freq, answer.timestamp_ns) == (1e6, 2.4e9, 77)
    np.testing.assert_array_equal(second.samples, ask[:3] * 2)
    assert req.stats == RecvStats((2, 13, 52, 0, 0, 0, 0, 0, 0, 0))
    assert rep.stats.frames == 2 and rep.stats.samples == 13


def test_a_request_without_reply_gives_none_and_the_replier_iterates_to_the_end(nats_server,
                                                                               unique_name):
    ep = nats_server.endpoint(unique_name)
    with Replier(ep, "cf32", timeout_ms=10000) as rep, Requester(ep, "cf32") as req:
        assert req.request(np.ones(2, np.complex64), 1, 0, timeout_ms=50) is None
        assert req.recv(timeout_ms=0) is None
        req.send(np.ones(3, np.complex64), 1, 0)
        req.send_eos()
        got = [f.num_samples for f in rep]
        assert got == [2, 3] and rep.stats.eos == 1
        rep.timeout_ms = 30
        with pytest.raises(StreamTimeoutError, match="no frame within 30 ms") as e:
            next(iter(rep))
        assert e.value.status == -5 and isinstance(e.value, TimeoutError)
        assert rep.recv() is None
        rep.send_eos()  # to the last request's inbox
        with pytest.raises(EOFError):
            req.recv(timeout_ms=10000)


def test_a_request_nothing_is_subscribed_to_raises_no_responders(nats_server, unique_name):
    """The server says at once that nothing subscribes to the name: request() raises instead of
    waiting out its budget (a minute here) and returning None; the requester stays usable."""
    ep = nats_server.endpoint(unique_name)
    with Requester(ep, "ci16", timeout_ms=60000) as req:
        for ask in (lambda: req.request(np.ones((2, 2), np.int16), 1, 0),
                    lambda: (req.send(np.ones((2, 2), np.int16), 1, 0), req.recv())):
            with pytest.raises(StreamError) as e:
                ask()
            assert e.type is StreamError and e.value.status == -2
            assert e.value.reason == f"no responders: nothing is subscribed to '{unique_name}'"
            assert str(e.value) == f"Requester.recv: Send error (rc=-2): {e.value.reason}"
        assert req.stats.refused == 0
        with Replier(ep, "ci16", timeout_ms=60000) as rep:
            t = serve(rep, 1)
            reply = req.request(np.ones((2, 2), np.int16), 1, 0)
            t.join(60)
        assert reply is not None and reply.num_samples == 2


def test_receive_timeouts_and_arguments(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    with Requester(ep, "cf32", timeout_ms=40) as req:
        assert req.timeout_ms == 40 and req.recv() is None and req.recv(...) is None
        req.timeout_ms = None
        assert req.timeout_ms is None
        for bad, exc in ((-1, ValueError), (2**31, ValueError), ("1", TypeError)):
            with pytest.raises(exc):
                req.recv(timeout_ms=bad)
            with pytest.raises(exc):
                req.timeout_ms = bad
        with pytest.raises(AttributeError):
            del req.timeout_ms
    assert req.stats == RecvStats((0,) * 10)
    with pytest.raises(RuntimeError, match="Requester is closed"):
        req.recv(timeout_ms=0)
    with pytest.raises(ValueError):
        Replier(ep, "cf32", timeout_ms=-5)


def test_close_from_another_thread_during_a_receive(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    rep = Replier(ep, "cf32")
    errors = []

    def wait():
        try:
            rep.recv(timeout_ms=60000)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=wait)
    t.start()
    deadline = time.monotonic() + 30
    while True:  # until the thread is inside its receive
        try:
            rep.reset_stats()
        except RuntimeError as e:
            assert str(e) == "Replier is busy in another thread"
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    rep.close()
    with Requester(ep, "cf32") as req:
        while t.is_alive() and time.monotonic() < deadline:
            req.send(np.ones(2, np.complex64), 1, 0)  # ends the wait
            t.join(0.2)
    assert errors == ["Replier is closed"]


@pytest.mark.parametrize("who", ["Requester", "Replier"])
def test_close_wakes_a_wait_without_limit(nats_server, unique_name, who):
    """close() while another thread waits with no timeout and nothing ever comes (no reply, no
    request): the wait ends at once (within the polling latency) with the closed error, as a
    Subscriber's does."""
    ep = nats_server.endpoint(unique_name)
    obj = (Requester if who == "Requester" else Replier)(ep, "cf32")
    errors = []

    def run():
        try:
            obj.recv(timeout_ms=None)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=run, daemon=True)  # a fault fails the test, not its exit
    t.start()
    deadline = time.monotonic() + 30
    while True:  # until the thread is inside its wait
        try:
            obj.reset_stats()
        except RuntimeError as e:
            assert str(e) == f"{who} is busy in another thread"
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    obj.close()
    t.join(20)
    assert not t.is_alive(), "close() left the waiting thread blocked"
    assert errors == [f"{who} is closed"]


# ---------------------------------------------------------------------------------------------
# Ctrl-C and the interrupt flag


def _sigint_after(delay: float) -> threading.Thread:
    t = threading.Thread(target=lambda: (time.sleep(delay), os.kill(os.getpid(), signal.SIGINT)))
    t.start()
    return t


WAITS = {
    # what blocks, and what a watchdog does after 30 s so that a missed signal fails, not hangs
    "Requester.request": (lambda req, rep: req.request(np.ones(1, np.complex64), 1, 0),
                          lambda req, rep: (rep.recv(timeout_ms=5000),
                                            rep.send(np.ones(1, np.complex64), 1, 0))),
    "Replier.recv": (lambda req, rep: rep.recv(),
                     lambda req, rep: req.send(np.ones(1, np.complex64), 1, 0)),
}


@pytest.mark.parametrize("wait", list(WAITS))
def test_sigint_during_a_blocking_wait_raises_keyboard_interrupt(nats_server, unique_name, wait):
    block, unblock = WAITS[wait]
    ep = nats_server.endpoint(unique_name)
    with Replier(ep, "cf32") as rep, Requester(ep, "cf32") as req:
        for _ in range(2):  # twice: the first interrupt leaves everything as it was
            done = threading.Event()
            watchdog = threading.Thread(target=lambda: done.wait(30) or unblock(req, rep))
            watchdog.start()
            t = _sigint_after(0.3)
            try:
                with pytest.raises(KeyboardInterrupt):
                    block(req, rep)
            finally:
                done.set()
                watchdog.join()
                t.join()
            assert not qvi.interrupted()
            assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
            while rep.recv(timeout_ms=50) is not None:  # the request left behind, if any
                pass
        # both still work
        threading.Timer(0.2, lambda: req.send(np.full(4, 1j, np.complex64), 1, 0)).start()
        assert rep.recv(timeout_ms=10000).num_samples == 4


@pytest.mark.parametrize("wait", list(WAITS))
def test_sigint_with_a_handler_that_returns_keeps_waiting(nats_server, unique_name, wait):
    block, unblock = WAITS[wait]
    seen = []
    old = signal.signal(signal.SIGINT, lambda *a: seen.append(1))
    ep = nats_server.endpoint(unique_name)
    try:
        with Replier(ep, "cf32") as rep, Requester(ep, "cf32") as req:
            t = _sigint_after(0.2)
            helper = threading.Timer(0.8, lambda: unblock(req, rep))
            helper.start()
            got = block(req, rep)  # the handler runs, the wait goes on and ends normally
            t.join()
            helper.join()
        assert seen == [1] and isinstance(got, Frame) and not qvi.interrupted()
    finally:
        signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("wait", list(WAITS))
def test_explicit_interrupt_raises_stream_interrupted_error(nats_server, unique_name, wait):
    block, _ = WAITS[wait]
    ep = nats_server.endpoint(unique_name)
    with Replier(ep, "cf32") as rep, Requester(ep, "cf32") as req:
        threading.Timer(0.2, qvi.interrupt).start()
        try:
            with pytest.raises(StreamInterruptedError) as e:
                block(req, rep)
            assert isinstance(e.value, InterruptedError) and e.value.status == -8
            assert str(e.value).endswith(": Interrupted by qv_stream_interrupt (rc=-8)")
            assert qvi.interrupted()  # an explicit request stays in force until resumed
            with pytest.raises(StreamInterruptedError):
                block(req, rep)
        finally:
            qvi.resume()
        assert req.recv(timeout_ms=10) is None  # usable again once resumed
