"""A producer's failures say why: the exception of a send the stream refused carries the
library's reason (qv_ctx_last_error) in .reason and in its text, against a real server."""
from __future__ import annotations

import json

import numpy as np
import pytest

from wire import RawNats
from quorvel.stream import Producer, StreamError


def js_request(url: str, subject: str, body: dict) -> dict:
    """One JetStream API request over a raw connection, and its JSON answer."""
    inbox = "_INBOX.qvtest_outage"
    with RawNats(url, inbox) as raw:
        data = json.dumps(body).encode()
        raw.sock.sendall(f"PUB {subject} {inbox} {len(data)}\r\n".encode() + data + b"\r\n")
        _, answer = raw.message(10.0)
    return json.loads(answer)


def test_a_send_the_stream_refuses_raises_with_the_reason(nats_server, unique_name):
    # The work queue is made beforehand to hold one message and refuse the next; the producer
    # uses it unchanged.
    stream = f"QV_WORK_{unique_name}"
    made = js_request(nats_server.url, f"$JS.API.STREAM.CREATE.{stream}", {
        "name": stream, "subjects": [f"work.{unique_name}.*"], "retention": "workqueue",
        "max_msgs": 1, "discard": "new", "storage": "memory", "num_replicas": 1})
    assert "error" not in made, made
    block = np.ones(8, np.complex64)
    with Producer(nats_server.endpoint(unique_name), "cf32") as prod:
        prod.send(block, 1e6, 0.0)
        with pytest.raises(StreamError) as e:
            prod.send(block, 1e6, 0.0)
    assert type(e.value) is StreamError and e.value.status == -2
    assert e.value.reason and "maximum messages" in e.value.reason, e.value.reason
    assert str(e.value) == f"Producer.send: Send error (rc=-2): {e.value.reason}"
