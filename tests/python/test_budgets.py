"""Waits that honour Ctrl-C (the interrupt flag) and the caller's budget: a publisher's flush
and drain waiting for a connection that is away, and a receive whose context must connect
again to a server that accepts the connection but does not answer."""
from __future__ import annotations

import socket
import threading
import time

import numpy as np
import pytest
from natsserver import NatsServer


@pytest.mark.parametrize("call", ["flush", "drain"])
def test_flush_and_drain_during_an_outage_end_on_the_interrupt_flag(unique_name, call):
    from quorvel.interrupt import interrupt
    from quorvel.stream import Publisher, StreamError, StreamInterruptedError, StreamTimeoutError
    block = np.zeros(1024, np.complex64)
    with NatsServer() as server:
        pub = Publisher(server.endpoint(unique_name), "cf32")
        port = server.port
        server.stop()
        # The port stays taken, by a listener that never answers, so that no other test's
        # server started meanwhile on the freed port can stand in for this one.
        hold = socket.socket()
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hold.bind(("127.0.0.1", port))
        hold.listen()
        # Until the publisher has seen the outage: a short flush then waits for the connection
        # and times out (before that, the connection it still takes for up fails the flush).
        deadline = time.monotonic() + 20
        while True:
            try:
                pub.flush(200)
            except StreamTimeoutError:
                break
            except StreamError:
                pass
            assert time.monotonic() < deadline, "the publisher never saw the server go"
            time.sleep(0.05)
        pub.send(block, 1e6, 1e8)  # kept until the connection is back
        timer = threading.Timer(0.3, interrupt.interrupt)
        timer.start()
        t0 = time.monotonic()
        try:
            with pytest.raises(StreamInterruptedError):
                getattr(pub, call)(30000)
            took = time.monotonic() - t0
        finally:
            timer.join()
            interrupt.resume()
            pub.close()
            hold.close()
    assert took < 5, f"{call} took {took:.1f} s of its 30 s budget after the interrupt"


def test_a_receive_that_connects_again_keeps_to_its_timeout(unique_name):
    from quorvel.stream import Subscriber
    auth = 'authorization { token: "%s" }'
    server = NatsServer(config=auth % "first-Tk")
    try:
        sub = Subscriber(server.url.replace("nats://", "nats://first-Tk@") + "/" + unique_name,
                         timeout_ms=200)
        # The server comes back with another token: the client gives the connection up for
        # good, and the library connects again inside the receives that follow ...
        server.stop()
        server.config = auth % "second-Tk"
        server.start()
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            assert sub.recv() is None
        # ... to a server that takes the connection but does not answer: each connect may
        # spend only what is left of the receive's 200 ms.
        server.pause()
        took = []
        for _ in range(12):  # past the backoff between two attempts to connect again
            t0 = time.monotonic()
            assert sub.recv() is None
            took.append(time.monotonic() - t0)
        server.resume()
        sub.close()
    finally:
        server.close()
    assert max(took) < 1.0, took



def test_a_flush_waiting_on_a_server_that_stopped_answering_ends_on_the_interrupt_flag(
        unique_name):
    from quorvel.interrupt import interrupt
    from quorvel.stream import Publisher, StreamInterruptedError
    with NatsServer() as server:
        pub = Publisher(server.endpoint(unique_name), "cf32")
        pub.send(np.zeros(1024, np.complex64), 1e6, 1e8)
        pub.flush(5000)
        server.pause()  # the connection stays up; no answer comes
        timer = threading.Timer(0.3, interrupt.interrupt)
        timer.start()
        t0 = time.monotonic()
        try:
            with pytest.raises(StreamInterruptedError):
                pub.flush(30000)
            took = time.monotonic() - t0
        finally:
            timer.join()
            interrupt.resume()
            server.resume()
            pub.close()
    assert took < 5, f"the flush took {took:.1f} s of its 30 s budget after the interrupt"
