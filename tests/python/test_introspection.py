"""What tools see of the package: a signature for every type and method of the native modules
(inspect.signature, help()), stubs that describe the runtime exactly (mypy's stubtest), and the
version."""
from __future__ import annotations

import inspect
import os
import pydoc
import re
import subprocess
import sys

import pytest

import quorvel
import quorvel.interrupt.interrupt as interrupt_module
import quorvel.stream as stream
import quorvel.wfm as wfm

REPO = os.path.join(os.path.dirname(__file__), "..", "..")


def native_callables():
    """Every public type, function and method of the extension modules, by name."""
    out = {}
    for module, names in ((stream, stream.__all__), (wfm, wfm.__all__),
                          (interrupt_module, [n for n in dir(interrupt_module) if not n.startswith("_")])):
        for name in names:
            obj = getattr(module, name)
            if isinstance(obj, int) or (isinstance(obj, type) and issubclass(obj, BaseException)):
                continue  # constants; exception classes take OSError's arguments
            if isinstance(obj, type) and issubclass(obj, tuple):
                continue  # RecvStats: a struct sequence, made by the receivers
            label = f"{module.__name__}.{name}"
            if name != "Frame":  # made by receives only: nothing to call
                out[label] = obj
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if callable(member) and (not attr.startswith("_") or attr in (
                            "__enter__", "__exit__")):
                        out[f"{label}.{attr}"] = getattr(obj, attr)
    return out


CALLABLES = native_callables()


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_every_native_callable_has_a_signature(name):
    sig = inspect.signature(CALLABLES[name])
    assert sig is not None
    assert name.split(".")[-1] in pydoc.render_doc(CALLABLES[name], renderer=pydoc.plaintext)


@pytest.mark.parametrize("name, text", [
    ("quorvel.stream.Publisher", "(endpoint, sample_type, *, meta=None)"),
    ("quorvel.stream.Requester", "(endpoint, sample_type, timeout_ms=None)"),
    ("quorvel.stream.Publisher.send",
     "(self, /, samples, sample_rate, center_freq, timestamp_ns=None)"),
    ("quorvel.stream.Subscriber.recv", "(self, /, timeout_ms=Ellipsis)"),
    ("quorvel.stream.status_text", "(code, /)"),
    ("quorvel.wfm.StreamSink", "(endpoint, sample_type='cf32', *, meta=None)"),
    ("quorvel.wfm.StreamSink.send", "(self, /, iq, fs, fc)"),
    ("quorvel.interrupt.interrupt.set_latency_ms", "(ms, /)"),
])
def test_signatures_say_what_the_calls_take(name, text):
    assert str(inspect.signature(CALLABLES[name])) == text


def test_help_of_the_package_renders():
    text = pydoc.render_doc(stream, renderer=pydoc.plaintext)
    for word in ("Publisher", "send(self, /, samples", "StreamError", "status_text(code, /)"):
        assert word in text


def test_version_is_the_projects():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        version = re.search(r"project\(qvstream VERSION ([0-9.]+)", f.read()).group(1)
    assert quorvel.__version__ == version
    with open(os.path.join(REPO, "pyproject.toml")) as f:
        assert 'dynamic = ["version"]' in f.read()


def test_stubs_describe_the_runtime(tmp_path):
    pytest.importorskip("mypy.stubtest")
    package = os.path.dirname(os.path.dirname(quorvel.__file__))
    env = dict(os.environ, PYTHONPATH=package, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvel"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    assert "Success: no issues found" in r.stdout
