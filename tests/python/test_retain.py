"""quorvel.stream.retain and retention against real nats-servers: the window kept of a
Publisher's whole and fragmented frames, updates, the end, and the refusals."""
from __future__ import annotations

import datetime

import numpy as np
import pytest
from natsserver import NatsServer
from waiting import until

from quorvel.stream import (Publisher, StreamConnectionError, StreamError, retain,
                            retention)


def test_retain_keeps_the_window_and_ends(small_server, unique_name):
    ep = small_server.endpoint(unique_name)
    assert retention(ep) == {"retained": False, "stream": f"QV_RETAIN_{unique_name}"}
    retain(ep, max_age=datetime.timedelta(minutes=2), max_bytes=10_000_000)
    with Publisher(ep, "ci16") as pub:
        pub.send(np.zeros((100, 2), np.int16), 1e6, 1e8, timestamp_ns=111)   # whole
        pub.send(np.zeros((2500, 2), np.int16), 1e6, 1e8, timestamp_ns=222)  # 3 fragments
        pub.flush()
    kept = until(lambda: (r := retention(ep))["messages"] == 4 and r, 10.0)
    assert kept, retention(ep)
    assert kept["max_age_s"] == 120 and kept["max_bytes"] == 10_000_000
    assert kept["storage"] == "file" and kept["replicas"] == 1 and kept["foreign"] is False
    assert kept["oldest_frame_ns"] == 111 and kept["first_seq"] == 1 and kept["bytes"] > 10_000

    retain(ep, max_age=60)
    assert retention(ep)["max_age_s"] == 60 and retention(ep)["max_bytes"] == 0
    retain(ep, remove=True)
    assert retention(ep)["retained"] is False
    retain(ep, remove=True)  # nothing to end is no failure


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "give max_age"),
    ({"max_age": 30, "remove": True}, ValueError, "remove=True takes no"),
    ({"max_age": 30, "storage": "tape"}, ValueError, "storage must be"),
    ({"max_age": 30, "max_bytes": -1}, ValueError, "max_bytes"),
    ({"max_age": 0}, StreamError, "max_age_s must be above 0"),
    ({"max_age": 30, "replicas": 9}, StreamError, "replicas must be 1 to 5"),
])
def test_retain_refuses_bad_arguments(nats_server, unique_name, kwargs, error, text):
    ep = nats_server.endpoint(unique_name)
    with pytest.raises(error, match=text):
        retain(ep, **kwargs)
    assert retention(ep)["retained"] is False


def test_retain_without_jetstream_or_server():
    with NatsServer(jetstream=False) as plain:
        with pytest.raises(StreamError, match="start it with -js") as e:
            retain(plain.endpoint("nojs"), max_age=30)
        assert e.value.status == -1
        with pytest.raises(StreamError, match="start it with -js"):
            retention(plain.endpoint("nojs"))
    with pytest.raises(StreamConnectionError):
        retention("nats://127.0.0.1:1/x")
