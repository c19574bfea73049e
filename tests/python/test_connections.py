"""Failed opens say why, and never show the secret of the endpoint's user part."""
import socket

import numpy as np
import pytest

from natsserver import NatsServer
from quorvel.stream import Publisher, Puller, Subscriber
from quorvel.wfm import StreamSink

SECRET = "s3cret-Pw"


@pytest.fixture(scope="module")
def auth_server():
    with NatsServer(jetstream=False,
                    config=f'authorization {{ users = [ {{user: alice, password: "{SECRET}"}} ] }}') as s:
        yield s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def at(server_port, userinfo, name):
    return f"nats://{userinfo}127.0.0.1:{server_port}/{name}"


OPENERS = [
    ("StreamSink", ConnectionError, lambda ep: StreamSink(ep)),  # the family's, as the others'
    ("Subscriber", ConnectionError, lambda ep: Subscriber(ep)),
    ("Puller", ConnectionError, lambda ep: Puller(ep)),
    ("Publisher", ConnectionError, lambda ep: Publisher(ep, "cf32")),
]


@pytest.mark.parametrize("what, exc, open_", OPENERS, ids=[o[0] for o in OPENERS])
def test_failed_opens_carry_the_reason_without_the_secret(auth_server, what, exc, open_):
    cases = [
        (at(auth_server.port, "alice:wrong-Pw@", "x"), "authorization violation", "wrong-Pw"),
        (at(free_port(), f"alice:{SECRET}@", "x"), "connection refused", SECRET),
        (at(auth_server.port, f"alice:{SECRET}@", "a b"), "bad name 'a b'", SECRET),
        (at(auth_server.port, f"tok-{SECRET}@", "x\r\nPUB"), "a line break", SECRET),
    ]
    for endpoint, why, secret in cases:
        with pytest.raises(exc) as e:
            open_(endpoint)
        text = str(e.value)
        assert why in text, text
        assert secret not in text, text
        assert "***@127.0.0.1" in text, text
        assert "\r" not in text and "\n" not in text, text


def test_credentials_in_the_url_work(auth_server, unique_name):
    ep = at(auth_server.port, f"alice:{SECRET}@", unique_name)
    with Subscriber(ep, timeout_ms=5000) as sub, StreamSink(ep) as sink:
        sink.send(np.ones(4, np.complex64), 1.0, 0.0)
        assert sub.recv().num_samples == 4
