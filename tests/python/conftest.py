import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from natsserver import NatsServer  # noqa: E402

_names = itertools.count()


@pytest.fixture(scope="session")
def nats_server():
    with NatsServer() as server:
        yield server


@pytest.fixture(scope="session")
def small_server():
    """A server with a 4096-byte max_payload, so frames fragment."""
    with NatsServer(max_payload=4096) as server:
        yield server


@pytest.fixture
def unique_name(request):
    """An endpoint name no other test uses."""
    safe = "".join(c if c.isalnum() else "_" for c in request.node.name)[:40]
    return f"py_{os.getpid()}_{next(_names)}_{safe}"
