"""Requester and Replier sends keep to the object's timeout when the server stops reading
(SIGSTOP): the round trip that confirms a send waits within timeout_ms, whatever an earlier
receive waited; a write into a socket the server no longer empties waits at most the client's
write deadline (QV_WRITE_DEADLINE_MS), after which the connection is given up."""
from __future__ import annotations

import time

import numpy as np
import pytest
from natsserver import NatsServer

TIMEOUT_MS = 200
DEADLINE_MS = 500
BIG = np.ones(65536, np.complex64)  # 512 KiB: a few fill the socket buffers


def timed_send(end, samples):
    from quorvel.stream import StreamError
    t0 = time.monotonic()
    with pytest.raises(StreamError):  # no round trip with a stopped server
        end.send(samples, 1e6, 0)
    return time.monotonic() - t0


@pytest.mark.parametrize("who", ["requester", "replier"])
def test_sends_to_a_stopped_server_keep_to_the_timeout(unique_name, monkeypatch, who):
    from quorvel.stream import Replier, Requester
    monkeypatch.setenv("QV_WRITE_DEADLINE_MS", str(DEADLINE_MS))
    with NatsServer() as server:
        ep = server.endpoint(unique_name)
        with Replier(ep, "cf32", timeout_ms=TIMEOUT_MS) as rep, \
                Requester(ep, "cf32", timeout_ms=TIMEOUT_MS) as req:
            req.send(np.ones(4, np.complex64), 1e6, 0)
            assert rep.recv(timeout_ms=5000) is not None  # a long receive before the sends
            end = req if who == "requester" else rep
            server.pause()
            try:
                small = timed_send(end, np.ones(64, np.complex64))
                # Until a write meets the deadline: the socket filled.
                big = []
                while len(big) < 40 and (not big or big[-1] < DEADLINE_MS / 1000 - 0.05):
                    big.append(timed_send(end, BIG))
            finally:
                server.resume()
    print(f"[figures] {who}: small send {small:.3f} s; 512 KiB sends "
          f"{[round(t, 3) for t in big]} s")
    assert small < 1.0, small
    assert big[-1] >= DEADLINE_MS / 1000 - 0.05, ("the socket never filled", big)
    assert max(big) < (DEADLINE_MS + TIMEOUT_MS) / 1000 + 0.5, big
