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


@pytest.fixture
def unique_name(request):
    safe = "".join(c if c.isalnum() else "_" for c in request.node.name)[:40]
    return f"gr_{os.getpid()}_{next(_names)}_{safe}"
