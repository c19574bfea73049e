import itertools
import os
import signal
import sys

import pytest

# The build tree under test: $QV_BUILD_DIR, else build/ at the top of the source tree. Its python/
# directory goes first on the import path (and on PYTHONPATH, for the programs tests start)
# before any test module imports the package, so one test file runs on its own as well as
# through the Makefile.
_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("QV_BUILD_DIR") or os.path.join(_ROOT, "build"))
os.environ["QV_BUILD_DIR"] = BUILD_DIR
_PY_DIR = os.path.join(BUILD_DIR, "python")
if _PY_DIR not in sys.path:
    sys.path.insert(0, _PY_DIR)
_env_path = os.environ.get("PYTHONPATH", "").split(os.pathsep) if os.environ.get("PYTHONPATH") else []
if _PY_DIR not in _env_path:
    os.environ["PYTHONPATH"] = os.pathsep.join([_PY_DIR, *_env_path])

sys.path.insert(0, os.path.join(_ROOT, "tests", "support"))

from natsserver import NatsServer  # noqa: E402

_names = itertools.count()


def pytest_xdist_auto_num_workers(config):
    """Workers for `-n auto` (make test): most tests wait on a server or a child process rather
    than compute, so two per core up to four, and no more than eight on large machines."""
    return min(8, max(4, os.cpu_count() or 1))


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


@pytest.fixture(autouse=True)
def _sigint_raises_keyboard_interrupt():
    """The interrupt tests rely on Python's own SIGINT handler. A shell's background job (and
    some CI runners) start the interpreter with SIGINT ignored, which Python then keeps and hands
    on to every child: set the disposition the tests need instead of inheriting it."""
    old = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old if old is not None else signal.SIG_DFL)
