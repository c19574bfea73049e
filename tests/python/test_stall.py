"""A server that stops reading for longer than the write deadline, under a sustained stream:
the publisher gives the connection up and sends on a new one, frames sent before the stall may
come late (after later ones) or not at all, and the subscriber's accounting stays exact: lost
is the number of seqs that never came, no restart, no duplicate. QV_SOAK=1 runs more stalls
(make soak)."""
from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest
from natsserver import NatsServer

STALLS = 6 if os.environ.get("QV_SOAK") == "1" else 1
DEADLINE_MS = 300
STALL_S = 2.5  # the socket buffers (some MB) fill in under a second at this rate, then a write
               # waits out the deadline


def test_stalls_past_the_write_deadline_keep_exact_accounting(unique_name, monkeypatch):
    from quorvel.stream import Publisher, Subscriber
    monkeypatch.setenv("QV_WRITE_DEADLINE_MS", str(DEADLINE_MS))
    block = np.exp(2j * np.pi * 0.01 * np.arange(8192)).astype(np.complex64)  # 64 KiB frames
    with NatsServer() as server:
        endpoint = server.endpoint(unique_name)
        seqs: list[int] = []
        sub = Subscriber(endpoint, timeout_ms=60000)

        def read():
            for frame in sub:
                seqs.append(frame.seq)

        reader = threading.Thread(target=read)
        reader.start()
        # Room to keep every frame sent while the connection is away.
        pub = Publisher(endpoint + "?reconnect_buf=128M", "cf32")
        sent = 0

        def send_for(seconds: float):
            nonlocal sent
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                pub.send(block, 1e6, 1e8)
                sent += 1
                time.sleep(0.005)

        send_for(0.5)
        for _ in range(STALLS):
            server.pause()
            # Well past the deadline: the socket fills, a write waits it out, the connection
            # is given up; the publisher keeps what it sends meanwhile.
            threading.Timer(STALL_S, server.resume).start()
            send_for(STALL_S + 0.3)
            send_for(0.7)
        pub.send_eos()
        pub.drain(20000)
        reader.join(90)
        assert not reader.is_alive(), "no end of stream"
        stats = sub.stats
        sub.close()
    received = set(seqs)
    assert len(received) == len(seqs), "a frame came twice"
    assert received <= set(range(sent))
    assert (stats.lost, stats.restarts, stats.duplicates) == (sent - len(received), 0, 0), \
        (sent, len(received), stats)
    backward = sum(1 for a, b in zip(seqs, seqs[1:]) if b < a)
    print(f"[figures] stalls {STALLS} sent {sent} received {len(received)} "
          f"lost {stats.lost} backward steps {backward}")
