"""A producer's failures say why: the exception of a send the stream refused, or of one whose
stream is gone, carries the library's reason (qv_ctx_last_error) in .reason and in its text,
against a real server."""
from __future__ import annotations

import json

import numpy as np
import pytest

from wire import RawNats
from quorvel.stream import Producer, StreamError


def js_request(url: str, subject: str, body: dict | None = None) -> dict:
    """One JetStream API request over a raw connection, and its JSON answer."""
    inbox = "_INBOX.qvtest_outage"
    with RawNats(url, inbox) as raw:
        data = json.dumps(body).encode() if body is not None else b""
        raw.sock.sendall(f"PUB {subject} {inbox} {len(data)}\r\n".encode() + data + b"\r\n")
        _, answer = raw.message(10.0)
    return json.loads(answer)


@pytest.mark.parametrize("what, then, reason", [
    # The work queue holds one message and refuses the next.
    ("full", None, "maximum messages exceeded"),
    # The stream is deleted under the producer: the send fails at once, saying so, instead of
    # waiting out its budget for a leader that no stream will elect.
    ("deleted", "$JS.API.STREAM.DELETE.{stream}", "is gone from the server"),
])
def test_a_failed_send_raises_with_the_reason(nats_server, unique_name, what, then, reason):
    stream = f"QV_WORK_{unique_name}"
    made = js_request(nats_server.url, f"$JS.API.STREAM.CREATE.{stream}", {
        "name": stream, "subjects": [f"work.{unique_name}.*"], "retention": "workqueue",
        "max_msgs": 1, "discard": "new", "storage": "memory", "num_replicas": 1})
    assert "error" not in made, made
    block = np.ones(8, np.complex64)
    with Producer(nats_server.endpoint(unique_name), "cf32") as prod:
        prod.send(block, 1e6, 0.0)
        if then:
            done = js_request(nats_server.url, then.format(stream=stream))
            assert "error" not in done, done
        with pytest.raises(StreamError) as e:
            prod.send(block, 1e6, 0.0)
    assert type(e.value) is StreamError and e.value.status == -2
    assert e.value.reason and reason in e.value.reason, e.value.reason
    assert str(e.value) == f"Producer.send: Send error (rc=-2): {e.value.reason}"
