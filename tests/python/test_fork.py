"""Endpoint objects in a child of fork() (os.fork, and multiprocessing's "fork" start method, its
default on Linux): every call there raises StreamError saying which process made the object,
close() frees it without touching the parent's connection, and the parent's stream goes on with
every frame delivered in order."""
from __future__ import annotations

import multiprocessing
import os
import warnings

import numpy as np
import pytest

from quorvel.stream import Publisher, StreamError, Subscriber
from quorvel.wfm import StreamSink

N = 64
QV_ERR_INVALID = -4


def block(i: int) -> np.ndarray:
    return np.full(N, i, dtype=np.complex64)


def child_body(pub, sub, sink, parent: int) -> int:
    """What the child does with its copies; returns the exit code (0: all as expected)."""
    for call in (lambda: pub.send(block(99), 1e6, 1e8), lambda: pub.flush(1000),
                 pub.send_eos, lambda: sub.recv(100), lambda: pub.drain(1000)):
        try:
            call()
        except StreamError as e:
            if e.status != QV_ERR_INVALID or f"created in process {parent} " not in str(e) \
                    or f"process {os.getpid()}" not in (e.reason or ""):
                return 2
        else:
            return 1
    # The sink's send reports the library's status; its close frees memory only.
    if sink.send(block(99), 1e6, 1e8) != QV_ERR_INVALID:
        return 3
    pub.close()
    sub.close()
    sink.close()
    return 0


def fork_child(pub, sub, sink) -> int:
    parent = os.getpid()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with the client's threads
        pid = os.fork()
    if pid == 0:
        code = 9
        try:
            code = child_body(pub, sub, sink, parent)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def multiprocessing_child(pub, sub, sink) -> int:
    def target(parent):
        os._exit(child_body(pub, sub, sink, parent))

    ctx = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        p = ctx.Process(target=target, args=(os.getpid(),))
        p.start()
    p.join(60)
    return p.exitcode


@pytest.mark.parametrize("run_child", [fork_child, multiprocessing_child],
                         ids=["os.fork", "multiprocessing"])
def test_a_child_cannot_use_its_parents_objects_and_the_parent_goes_on(nats_server, unique_name,
                                                                        run_child):
    ep = nats_server.endpoint(unique_name)
    with Subscriber(ep, timeout_ms=10000) as sub, Publisher(ep, "cf32") as pub, \
            StreamSink(nats_server.endpoint(unique_name + "_sink")) as sink:
        pub.send(block(0), 1e6, 1e8)
        pub.flush(5000)
        # A negative exit code is the signal that killed the child (a crash in close()).
        assert run_child(pub, sub, sink) == 0
        for i in range(1, 41):
            pub.send(block(i), 1e6, 1e8)
        pub.flush(5000)
        got = [sub.recv() for _ in range(41)]
        assert [f.seq for f in got] == list(range(41))
        assert [int(f.samples[0].real) for f in got] == list(range(41))
        assert sub.stats.lost == 0
        assert sink.send(block(1), 1e6, 1e8) == 0
        sink.drain(5000)
