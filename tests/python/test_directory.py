"""quorvel.stream.list_streams and StreamSink(meta=...) against real nats-servers: what a
Python sender announces, what a listing returns, a killed sender's entry running out."""
import os
import signal
import socket
import subprocess
import sys

import numpy as np
import pytest

from natsserver import NatsServer
from waiting import until
from quorvel.stream import StreamInfo, list_streams
from quorvel.wfm import StreamSink

META = {"core:description": "roof antenna, north", "core:hw": "airspy r2",
        "core:author": "Jos\u00e9", "antenna:gain": "3.5"}


def named(streams, name):
    return [s for s in streams if s.name == name]


@pytest.fixture(autouse=True)
def bucket(nats_server):
    """The first listing on a server makes its last-value bucket; senders only publish into it."""
    list_streams(nats_server.url, 0)


def test_stream_sink_is_listed_with_its_fields_and_metadata(nats_server, unique_name):
    with StreamSink(nats_server.endpoint(unique_name), "ci16", meta=META) as sink:
        sink.send(np.full(512, 0.5 + 0.25j, np.complex64), 1.024e6, 96.5e6)
        found = until(lambda: [s for s in named(list_streams(nats_server.url), unique_name)
                               if s.frames == 1], 2.0)
        assert len(found) == 1
        s = found[0]
        assert isinstance(s, StreamInfo)
        assert (s.pattern, s.sample_type, s.sample_rate, s.center_freq) == ("pub", "ci16", 1.024e6, 96.5e6)
        assert (s.frames, s.samples) == (1, 512)
        assert (s.host, s.pid) == (socket.gethostname(), os.getpid())
        assert s.meta == META
        assert s.age_s >= 0 and s.time_ns >= s.start_ns > 0
        assert s.as_dict()["type"] == "ci16"
        # The name in the URL lists that name only.
        only, report = list_streams(nats_server.endpoint(unique_name), report=True)
        assert [x.id for x in only] == [s.id]
        assert report["last_values"] is True and report["skipped"] == 0
    assert named(list_streams(nats_server.url), unique_name) == []


@pytest.mark.parametrize("meta, error", [
    ({"core:hw": 5}, TypeError),
    ({1: "x"}, TypeError),
    ("core:hw=x", TypeError),
    ({"core:hw": "bell\x07"}, ValueError),
    ({"": "x"}, ValueError),
    ({"k" * 65: "x"}, ValueError),
])
def test_stream_sink_refuses_bad_metadata(nats_server, unique_name, meta, error):
    with pytest.raises(error):
        StreamSink(nats_server.endpoint(unique_name), "cf32", meta=meta)
    # Nothing of the refused sink is left in the directory.
    assert named(list_streams(nats_server.url), unique_name) == []


def test_listing_an_unreachable_server_raises():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(OSError):
        list_streams(f"nats://127.0.0.1:{port}")


SENDER = """
import sys, numpy as np
from quorvel.wfm import StreamSink
sink = StreamSink(sys.argv[1], "cf32", meta={"core:description": "doomed"})
block = np.zeros(1024, np.complex64)
print("ready", flush=True)
while True:
    sink.send(block, 1e6, 1e8)
"""


def test_killed_sender_disappears_after_the_time_to_live(unique_name, monkeypatch):
    with NatsServer() as srv:
        # The first listing on a fresh server makes the bucket, with the short time to live.
        monkeypatch.setenv("QV_ANNOUNCE_TTL_MS", "1500")
        list_streams(srv.url, 0)
        monkeypatch.delenv("QV_ANNOUNCE_TTL_MS")
        child = subprocess.Popen([sys.executable, "-c", SENDER, srv.endpoint(unique_name)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            alive = until(lambda: named(list_streams(srv.url), unique_name), 5.0)
            assert alive and alive[0].meta == {"core:description": "doomed"}
            assert alive[0].pid == child.pid
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(10)
        assert until(lambda: not named(list_streams(srv.url), unique_name), 15.0)


@pytest.mark.parametrize("cls, pattern", [("Publisher", "pub"), ("Producer", "push")])
def test_senders_take_metadata_and_are_listed(nats_server, unique_name, cls, pattern):
    import quorvel.stream as qs
    with getattr(qs, cls)(nats_server.endpoint(unique_name), "cf32", meta={"core:hw": "usrp b210"}):
        found = named(list_streams(nats_server.endpoint(unique_name)), unique_name)
        assert [(s.pattern, s.sample_type, s.meta) for s in found] == [(pattern, "cf32", {"core:hw": "usrp b210"})]
    assert named(list_streams(nats_server.url), unique_name) == []
    with pytest.raises(ValueError):
        getattr(qs, cls)(nats_server.endpoint(unique_name), "cf32", meta={"core:hw": "\x1b[2J"})
    with pytest.raises(TypeError):
        getattr(qs, cls)(nats_server.endpoint(unique_name), "cf32", meta=[("core:hw", "x")])
    assert named(list_streams(nats_server.url), unique_name) == []


CTRL_C = """
import signal, sys, threading, time, os
from quorvel.stream import list_streams
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    list_streams(sys.argv[1], 20000)
    print("listed")  # the whole 20 s wait: the interrupt did not reach the listing
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_ends_a_listing_with_keyboard_interrupt(nats_server):
    r = subprocess.run([sys.executable, "-c", CTRL_C, nats_server.url], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "interrupted"
