"""quorvel.wfm.StreamSink against a real nats-server: names, lifecycle, arrays on the wire,
errors, statistics, the type's shape and docstrings, the shared interrupt record."""
import ctypes
import math
import sys
import weakref

import numpy as np
import pytest

from wire import SAMPLE_CODES, TOKENS, RawNats
from natsserver import NatsServer
from quorvel.interrupt import interrupt as qvi
from quorvel.stream import StreamConnectionError, StreamError, StreamTimeoutError
from quorvel.wfm import StreamSink
from quorvel.wfm import wfm_sink

WIRE_TYPES = ["cf32", "cf64", "ci32", "ci16", "ci8"]
CLOSED = "StreamSink is closed"
OPEN_FAILED = "^StreamSink cannot open "


def invalid_name(name):
    return f"invalid sample_type '{name}' (choices: cf32, cf64, ci32, ci16, ci8)"


def unused_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def endpoint(nats_server, unique_name):
    return nats_server.endpoint(unique_name)


def subscribe(nats_server, unique_name, token=">"):
    return RawNats(nats_server.url, f"iq.{unique_name}.{token}")


# ---- sample-type names and (re-)initialisation ----

@pytest.mark.parametrize("name", WIRE_TYPES)
def test_valid_names_open_a_sink_of_that_wire_type(nats_server, unique_name, name):
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), name) as sink:
        assert sink.send(np.array([0.25 - 0.5j], np.complex64), 1e6, 2e6) == 0
        f = sub.frame()
    assert f.subject == f"iq.{unique_name}.{TOKENS[name]}"
    assert (f.sample_type, f.kind, f.num_samples) == (SAMPLE_CODES[name], 0, 1)
    assert (f.sample_rate, f.center_freq) == (1e6, 2e6)


def test_default_sample_type_is_cf32_and_keywords_work(nats_server, unique_name):
    with subscribe(nats_server, unique_name) as sub:
        with StreamSink(endpoint=nats_server.endpoint(unique_name)) as a:
            a.send(iq=np.ones(2, np.complex64), fs=1.0, fc=0)
        with StreamSink(nats_server.endpoint(unique_name), sample_type="ci8") as b:
            b.send(np.ones(2, np.complex64), 1, 0)
        assert sub.frame().subject.endswith(".CF32")
        assert sub.frame().subject.endswith(".CI8")


@pytest.mark.parametrize("name, exc, message", [
    # The real types have no wire type of the sink: refused by name, not at open.
    *[(n, ValueError, invalid_name(n)) for n in ("f32", "f64", "i32", "i16", "i8")],
    *[(n, ValueError, invalid_name(n)) for n in ("CF32", "", "ci16 ", "cf")],
])
def test_names_that_cannot_open(endpoint, name, exc, message):
    with pytest.raises(exc) as e:
        StreamSink(endpoint, name)
    assert e.type is exc and str(e.value) == message


@pytest.mark.parametrize("args, exc", [
    ((), TypeError), ((1,), TypeError), (("nats://x/y", 3), TypeError),
    (("nats://x/y", "cf32", "extra"), TypeError),
])
def test_bad_constructor_arguments(args, exc):
    with pytest.raises(exc):
        StreamSink(*args)


def test_reinitialisation_rules(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    dead = f"nats://127.0.0.1:{unused_port()}/{unique_name}"
    block = np.full(3, 0.5 + 0.5j, np.complex64)
    with subscribe(nats_server, unique_name) as sub:
        s = StreamSink(ep, "ci16")
        # An unknown name leaves the open sink open and usable.
        with pytest.raises(ValueError):
            s.__init__(ep, "CI16")
        assert s.send(block, 1, 0) == 0
        assert sub.frame().subject.endswith(".CI16")
        # A valid name re-opens: a new sink, of the new type.
        s.__init__(ep, "cf64")
        assert s.send(block, 1, 0) == 0
        f = sub.frame()
        assert f.subject.endswith(".CF64") and f.seq == 0
        # A valid name whose open fails leaves the object closed.
        with pytest.raises(StreamConnectionError, match=OPEN_FAILED):
            s.__init__(dead, "ci16")
        with pytest.raises(RuntimeError, match=CLOSED):
            s.send(block, 1, 0)
        # ... and a valid name on a closed object opens again.
        s.__init__(ep, "ci8")
        assert s.send(block, 1, 0) == 0
        assert sub.frame().subject.endswith(".CI8")
        # A real type is an unknown name: the open sink stays open.
        with pytest.raises(ValueError, match="choices: cf32, cf64, ci32, ci16, ci8"):
            s.__init__(ep, "i16")
        assert s.send(block, 1, 0) == 0
        assert sub.frame().subject.endswith(".CI8")
        s.close()


# ---- with-statement, close, the closed state ----

def test_with_statement_binds_the_object_closes_and_propagates(endpoint):
    s = StreamSink(endpoint)
    with s as bound:
        assert bound is s
    with pytest.raises(RuntimeError, match=CLOSED):
        s.send(np.zeros(1, np.complex64), 1, 0)

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with StreamSink(endpoint) as t:
            raise Boom
    with pytest.raises(RuntimeError, match=CLOSED):
        t.send_eos()


def test_close_and_exit_are_idempotent(endpoint):
    s = StreamSink(endpoint)
    assert s.close() is None
    assert s.close() is None
    assert s.__exit__(None, None, None) is None
    assert s.__exit__() is None
    assert s.__enter__() is s  # no closed check
    with s:
        pass


@pytest.mark.parametrize("call, exc", [
    (lambda s: s.send(np.zeros(4, np.complex64), 1.0, 0.0), RuntimeError),
    (lambda s: s.send(np.zeros(4, np.complex64), 1.0), TypeError),
    (lambda s: s.send(np.zeros(4, np.complex64), "fast", 0.0), TypeError),
    (lambda s: s.send(np.zeros(4, np.complex128), 1.0, 0.0), RuntimeError),  # closed before conversion
    (lambda s: s.send_eos(), RuntimeError),
    (lambda s: s.send_eos(x=1), TypeError),
    (lambda s: s.drain(), RuntimeError),
    (lambda s: s.drain(100), RuntimeError),
    (lambda s: s.drain("100"), TypeError),
    (lambda s: s.drain(timeout=1), TypeError),
    (lambda s: s.track_clipping(), RuntimeError),
    (lambda s: s.track_clipping(on=0), RuntimeError),
    (lambda s: s.track_clipping(on="yes"), TypeError),
    (lambda s: s.clip_fraction, RuntimeError),
    (lambda s: s.peak_dbfs, RuntimeError),
    (lambda s: s.clipped, RuntimeError),
])
def test_closed_errors_and_argument_errors_first(endpoint, call, exc):
    s = StreamSink(endpoint, "ci16")
    s.close()
    with pytest.raises(exc) as e:
        call(s)
    assert e.type is exc
    if exc is RuntimeError:
        assert str(e.value) == CLOSED


# ---- arrays on the wire ----

def _fortran():
    return np.asfortranarray((np.arange(12) * (1 - 0.5j) / 16).astype(np.complex64).reshape(3, 4))


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.complex64(0.25 - 0.75j), id="0-d scalar"),
    pytest.param(lambda: np.array(0.5j, np.complex64), id="0-d array"),
    pytest.param(lambda: (np.arange(32) * (1 + 1j) / 64).astype(np.complex64).reshape(4, 8),
                 id="(4, 8) row-major"),
    pytest.param(lambda: (np.arange(40) / 64 * 1j).astype(np.complex64)[::3], id="strided"),
    pytest.param(_fortran, id="Fortran order"),
    pytest.param(lambda: (np.arange(12) / 16 + 0.25j).astype(np.complex64).reshape(3, 4).T,
                 id="transposed"),
    pytest.param(lambda: (np.arange(9) / 16 - 0.5j).astype(">c8"), id="byte-swapped"),
    pytest.param(lambda: (np.arange(6) / 8).astype(np.float32), id="float32 (safe cast, Q = 0)"),
    pytest.param(lambda: (np.arange(6) / 8).astype(np.float32).reshape(2, 3),
                 id="float32 (2, 3) (safe cast)"),
    pytest.param(lambda: np.float32(0.5), id="float32 scalar"),
    pytest.param(lambda: [0.5 + 0.25j, -0.125j, 1], id="list"),
])
def test_arrays_are_sent_flat_in_row_major_order(nats_server, unique_name, make):
    iq = make()
    before = np.array(iq, copy=True)
    expected = np.asarray(iq).astype(np.complex64).ravel(order="C")
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), "cf32") as sink:
        assert sink.send(iq, 48000.0, 1.5e9) == 0
        f = sub.frame()
    assert f.num_samples == expected.size
    assert f.payload == expected.tobytes()
    np.testing.assert_array_equal(np.asarray(iq), before)  # the input is not modified


def test_ci16_conversion_on_the_wire(nats_server, unique_name):
    iq = np.array([1.0 - 1.0j, 1.5 - 1.5j, 0.5 - 0.5j], np.complex64)
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        assert sink.send(iq, 1, 0) == 0
        f = sub.frame()
    assert np.frombuffer(f.payload, np.int16).tolist() == [32767, -32767, 32767, -32767,
                                                            16383, -16383]


def test_large_blocks_arrive_whole_through_fragments(small_server, unique_name):
    iq = (np.exp(2j * np.pi * np.arange(5000) / 50) * 0.75).astype(np.complex64)
    with RawNats(small_server.url, f"iq.{unique_name}.>") as sub, \
            StreamSink(small_server.endpoint(unique_name), "cf64") as sink:
        assert sink.send(iq, 1, 0) == 0
        f = sub.frame()
    assert f.num_samples == 5000
    assert f.payload == iq.astype(np.complex128).tobytes()


@pytest.mark.parametrize("iq, outcome", [
    (np.zeros(0, np.complex64), -4),
    (np.zeros((3, 0), np.complex64), -4),
    (np.zeros(4, np.complex128), TypeError),
    (np.zeros(4, np.float64), TypeError),
    (np.zeros(4, np.clongdouble), TypeError),
    (np.array(["a"]), TypeError),
    (object(), TypeError),
])
def test_send_results_and_refusals(endpoint, iq, outcome):
    with StreamSink(endpoint, "ci16") as sink:
        if isinstance(outcome, int):
            rc = sink.send(iq, 1.0, 0.0)
            assert type(rc) is int and rc == outcome
        else:
            with pytest.raises(outcome):
                sink.send(iq, 1.0, 0.0)
        assert sink.send(np.zeros(1, np.complex64), 1, 0) == 0  # still usable


PUBLISHER_INT = ("StreamSink.send() takes complex samples at full scale 1.0, not {dtype} of shape "
                 "{shape}; send integer I/Q as it is with quorvel.stream.Publisher(endpoint, "
                 "'{wire}')")
INTEGER = ("StreamSink.send() takes complex samples at full scale 1.0, not {dtype} of shape "
           "{shape}; integer I/Q goes out as it is through quorvel.stream.Publisher as an (n, 2) "
           "int8, int16 or int32 array")
COLUMNS = ("StreamSink.send() takes complex samples, not {dtype} of shape {shape}: real I/Q "
           "columns would go out as real samples with Q = 0; make them complex "
           "(x[..., 0] + 1j * x[..., 1]) or send complex64 with "
           "quorvel.stream.Publisher(endpoint, 'cf32')")


@pytest.mark.parametrize("iq, message", [
    # Integer I/Q as Frame.samples gives it: once sent as 2n samples of I = value, Q = 0.
    (np.zeros((1024, 2), np.int16), PUBLISHER_INT.format(dtype="int16", shape="(1024, 2)", wire="ci16")),
    (np.zeros((8, 2), np.int8), PUBLISHER_INT.format(dtype="int8", shape="(8, 2)", wire="ci8")),
    (np.zeros((8, 2), np.int32), PUBLISHER_INT.format(dtype="int32", shape="(8, 2)", wire="ci32")),
    (np.zeros(6, np.int16), INTEGER.format(dtype="int16", shape="(6,)")),
    (np.zeros((8, 2), ">i2"), INTEGER.format(dtype=">i2", shape="(8, 2)")),
    (np.zeros((8, 2), np.int64), INTEGER.format(dtype="int64", shape="(8, 2)")),
    (np.zeros((2, 3), np.uint8), INTEGER.format(dtype="uint8", shape="(2, 3)")),
    (np.zeros(4, bool), INTEGER.format(dtype="bool", shape="(4,)")),
    (np.int16(7), INTEGER.format(dtype="int16", shape="()")),
    (np.array(3, np.int32), INTEGER.format(dtype="int32", shape="()")),
    (np.zeros(0, np.int16), INTEGER.format(dtype="int16", shape="(0,)")),
    # Real I/Q columns.
    (np.zeros((1024, 2), np.float32), COLUMNS.format(dtype="float32", shape="(1024, 2)")),
    (np.zeros((3, 4, 2), np.float32), COLUMNS.format(dtype="float32", shape="(3, 4, 2)")),
    (np.zeros(2, np.float32), COLUMNS.format(dtype="float32", shape="(2,)")),
    (np.zeros((5, 2), np.float64), COLUMNS.format(dtype="float64", shape="(5, 2)")),
    (np.zeros((5, 2), np.float16), COLUMNS.format(dtype="float16", shape="(5, 2)")),
])
def test_send_refuses_integer_and_real_iq_arrays(nats_server, unique_name, iq, message):
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        with pytest.raises(TypeError) as e:
            sink.send(iq, 1.0, 0.0)
        assert e.type is TypeError and str(e.value) == message
        assert sink.send(np.full(1, 0.5j, np.complex64), 1, 0) == 0
        assert sub.frame().seq == 0  # nothing went out for the refused array


WIDE = ("StreamSink.send() takes complex64 samples, not {dtype} of shape {shape} (nothing is "
        "narrowed silently): convert with iq.astype(np.complex64), or send complex128 as it is "
        "with quorvel.stream.Publisher(endpoint, 'cf64')")


@pytest.mark.parametrize("iq, dtype, shape", [
    (np.zeros(4, np.complex128), "complex128", "(4,)"),  # NumPy's default complex type
    (np.zeros((2, 3), np.complex128), "complex128", "(2, 3)"),
    (np.zeros(4, np.float64), "float64", "(4,)"),
    (np.zeros(4, np.clongdouble), "complex256", "(4,)"),
    (np.complex128(1j), "complex128", "()"),
])
def test_send_names_the_conversion_for_wider_types(endpoint, iq, dtype, shape):
    with StreamSink(endpoint, "cf32") as sink:
        with pytest.raises(TypeError) as e:
            sink.send(iq, 1.0, 0.0)
        assert e.type is TypeError and str(e.value) == WIDE.format(dtype=dtype, shape=shape)
        assert sink.send(iq.astype(np.complex64), 1.0, 0.0) == 0  # the fix named works


# Run in a process of its own: StreamSink's errors are the family of quorvel.stream even when
# nothing has imported quorvel.stream yet.
FAMILY_PROBE = """
import sys
from quorvel.wfm import StreamSink
assert "quorvel.stream._stream" not in sys.modules
try:
    StreamSink(sys.argv[1])
except OSError as e:
    from quorvel.stream import StreamConnectionError
    print(type(e) is StreamConnectionError, e.status, e)
"""


@pytest.mark.parametrize("endpoint, status, text", [
    ("nats://127.0.0.1:1/x", -1, "no server reachable: connection refused by 127.0.0.1:1"),
    ("nats://127.0.0.1:1/a..b", -4, "bad name 'a..b': empty subject token"),
    ("tcp://127.0.0.1:1/x", -4, "malformed endpoint: scheme 'tcp'"),
])
def test_open_failures_raise_the_stream_family_with_a_status(endpoint, status, text):
    import subprocess

    r = subprocess.run([sys.executable, "-c", FAMILY_PROBE, endpoint], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    same, got, message = r.stdout.strip().split(" ", 2)
    assert (same, int(got)) == ("True", status)
    assert message.startswith(f"StreamSink cannot open '{endpoint}': ") and text in message
    assert "wfm_" not in message and "qv_" not in message


def test_send_eos_ignores_positional_arguments(nats_server, unique_name):
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        assert sink.send_eos(1, 2) is None
        with pytest.raises(TypeError):
            sink.send_eos(x=1)
        f = sub.frame()
    assert f.subject == f"iq.{unique_name}.EOS"
    assert (f.kind, f.sample_type, f.num_samples, f.payload) == (2, 0, 0, b"")


def test_drain_delivers_then_refuses(nats_server, unique_name):
    with subscribe(nats_server, unique_name) as sub, \
            StreamSink(nats_server.endpoint(unique_name), "ci16") as sink:
        for _ in range(50):
            assert sink.send(np.full(4096, 0.25, np.complex64), 1, 0) == 0
        sink.send_eos()
        assert sink.drain() is None
        frames = [sub.frame() for _ in range(51)]
        assert [f.seq for f in frames] == list(range(51)) and frames[-1].kind == 2
        assert sink.send(np.ones(1, np.complex64), 1, 0) == -9  # QV_ERR_CLOSED
        with pytest.raises(OSError) as e:  # what older callers catch still catches it
            sink.send_eos()
    assert e.type is StreamConnectionError and isinstance(e.value, StreamError)  # as Publisher's
    assert e.value.args == ("StreamSink.send_eos: Context is draining or closed (rc=-9)",)
    assert e.value.status == -9 and e.value.errno is None


def test_drain_timeout_on_a_stalled_server(unique_name):
    # A server of its own, stopped with SIGSTOP: the drain cannot complete within its budget.
    with NatsServer() as server:
        sink = StreamSink(server.endpoint(unique_name), "ci16")
        assert sink.send(np.zeros(1024, np.complex64), 1, 0) == 0
        server.pause()
        try:
            with pytest.raises(OSError) as e:
                sink.drain(300)
        finally:
            server.resume()
        assert e.type is StreamTimeoutError and isinstance(e.value, TimeoutError)
        assert e.value.args == ("StreamSink.drain: Timeout (rc=-5)",)
        assert e.value.status == -5 and e.value.errno is None
        sink.close()


# ---- statistics ----

LOUD = np.array([3.0 + 0j, -0.5j], np.complex64)


@pytest.mark.parametrize("stype, blocks, track, peak_dbfs, clipped, clip_fraction", [
    ("cf32", [LOUD], True, -math.inf, False, 0.0),
    ("cf64", [LOUD], True, -math.inf, False, 0.0),
    ("ci16", [], True, -math.inf, False, 0.0),
    ("ci16", [np.array([0.5, -0.25j], np.complex64)], True, 20 * math.log10(0.5), False, 0.0),
    ("ci16", [np.array([1.0, -1.0j], np.complex64)], True, 0.0, False, 0.0),
    ("ci16", [np.array([1 - 1j, 1.5 - 1.5j, 0.5 - 0.5j], np.complex64)], True,
     20 * math.log10(1.5), True, 2 / 6),
    ("ci16", [LOUD], False, 20 * math.log10(3.0), True, 0.0),  # clipped without tracking
    ("ci8", [LOUD], True, 20 * math.log10(3.0), True, 1 / 4),
    ("ci32", [np.array([0.5j], np.complex64), LOUD], True, 20 * math.log10(3.0), True, 1 / 6),
])
def test_getters_by_sample_type(endpoint, stype, blocks, track, peak_dbfs, clipped,
                                clip_fraction):
    with StreamSink(endpoint, stype) as sink:
        if track:
            assert sink.track_clipping() is None
        for b in blocks:
            assert sink.send(b, 1, 0) == 0
        assert sink.peak_dbfs == pytest.approx(peak_dbfs, abs=1e-6)
        assert sink.clipped is clipped
        assert sink.clip_fraction == pytest.approx(clip_fraction)
        assert type(sink.peak_dbfs) is float and type(sink.clip_fraction) is float


def test_track_clipping_off_again_keeps_counts(endpoint):
    with StreamSink(endpoint, "ci16") as sink:
        sink.track_clipping(on=1)
        sink.send(np.array([2.0 + 0j], np.complex64), 1, 0)
        sink.track_clipping(0)
        sink.send(np.array([2.0 + 2.0j], np.complex64), 1, 0)
        assert sink.clip_fraction == pytest.approx(1 / 4)


# ---- the object without a sink, the type's shape ----

def test_fresh_object_passes_the_null_handle_on(endpoint):
    s = StreamSink.__new__(StreamSink)
    assert s.send(np.zeros(4, np.complex64), 1, 0) == -1
    assert s.send_eos() is None
    assert s.drain() is None
    assert s.track_clipping() is None
    assert s.clip_fraction == 0.0
    assert s.peak_dbfs == -math.inf
    assert s.clipped is False
    assert s.close() is None
    assert s.send(np.zeros(4, np.complex64), 1, 0) == -1  # still fresh, not closed
    # A failed first initialisation also leaves it fresh.
    t = StreamSink.__new__(StreamSink)
    with pytest.raises(StreamConnectionError, match=OPEN_FAILED):
        t.__init__(f"nats://127.0.0.1:{unused_port()}/x", "ci16")
    assert t.send(np.zeros(1, np.complex64), 1, 0) == -1
    with t:
        pass
    assert t.peak_dbfs == -math.inf


def test_type_shape(endpoint):
    assert StreamSink.__module__ == "quorvel.wfm" and StreamSink.__name__ == "StreamSink"
    assert StreamSink.__qualname__ == "StreamSink"
    assert wfm_sink.StreamSink is StreamSink and wfm_sink.__name__.rsplit(".", 1)[-1] == "wfm_sink"
    assert [n for n in dir(wfm_sink) if not n.startswith("__")] == ["StreamSink"]
    with pytest.raises(TypeError):
        class Sub(StreamSink):  # noqa: F841
            pass
    with StreamSink(endpoint) as s:
        with pytest.raises(TypeError):
            weakref.ref(s)
        with pytest.raises(AttributeError):
            s.anything = 1
        for getter in ("clip_fraction", "peak_dbfs", "clipped"):
            with pytest.raises(AttributeError):
                setattr(s, getter, 0.0)
    assert not hasattr(s, "__dict__")
    assert StreamSink.__flags__ & (1 << 10) == 0  # Py_TPFLAGS_BASETYPE
    assert StreamSink.__flags__ & (1 << 14) == 0  # Py_TPFLAGS_HAVE_GC


SEND_DOC = """Convert a cf32 block to the wire type and publish it.

Parameters
----------
iq : NDArray[Any]
    The complex-float samples.
fs : float
    The sample rate in Hz.
fc : float
    The centre frequency in Hz, carried in the wire header.

Returns
-------
int
    0 on success, non-zero on a send/allocation error.
"""

SEND_EOS_DOC = """Tell subscribers this stream has ended.

Publishes an end-of-stream frame, so a consumer learns the sender
finished rather than inferring it from silence. Send it BEFORE
draining: a drain cannot be reversed and refuses sends once it reaches
its publish-flushing phase.

Raises
------
quorvel.stream.StreamError
    (an OSError) with the library's status in ``status``, e.g. -9 after a
    drain.
"""

DRAIN_DOC = """Let everything already sent reach the server, then stop.

A send hands a block to the NATS client and returns; the client writes
it in the background. So "send returned" is not "the server has it",
and closing without asking relies on the client's own best-effort flush
-- capped at 500 ms, with no way to report failure, so a backlog that
cannot clear in half a second is dropped silently.

Call this before closing the sink on any run whose tail matters. After
it returns the sink is finished: close it next, which is then just the
free.

Parameters
----------
timeout_ms : int
    Budget; <= 0 uses the stream layer's 5 s default.

Raises
------
quorvel.stream.StreamError
    (an OSError) with the library's status in ``status``; a budget that
    runs out raises StreamTimeoutError (a TimeoutError).
"""

TRACK_DOC = """Enable the per-component clip counter (off by default; peak always
on).

Parameters
----------
on : int
    Input.
"""


def test_docstrings_exact():
    assert StreamSink.__doc__ == "StreamSink \u2014 handle over `wfm_stream_sink`."
    assert StreamSink.close.__doc__ == "Release the handle and free resources."
    assert StreamSink.send.__doc__ == SEND_DOC
    assert StreamSink.send_eos.__doc__ == SEND_EOS_DOC
    assert StreamSink.drain.__doc__ == DRAIN_DOC
    assert StreamSink.track_clipping.__doc__ == TRACK_DOC
    for name in ("__enter__", "__exit__", "clip_fraction", "peak_dbfs", "clipped"):
        assert getattr(StreamSink, name).__doc__ is None, name
    assert wfm_sink.__doc__ is None
    names = [n for n in vars(StreamSink) if not n.startswith("__") or n in ("__enter__",
                                                                           "__exit__")]
    assert names == ["send", "send_eos", "drain", "track_clipping", "close", "__enter__",
                     "__exit__", "clip_fraction", "peak_dbfs", "clipped"]


# ---- the interrupt record shared with the sibling module ----

def test_interrupt_record_is_the_sibling_modules():
    lib = ctypes.CDLL(wfm_sink.__file__)
    lib.qv_interrupt_guard_state_ptr.restype = ctypes.c_void_p
    lib.qv_interrupted.restype = ctypes.c_int
    lib.qv_interrupt_latency_ms.restype = ctypes.c_uint32
    lib.qv_set_interrupt_latency_ms.argtypes = [ctypes.c_uint32]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    capsule = get(qvi._wz_pg_qv_interrupt_guard, b"quorvel.qv_interrupt_guard._wz_procglobal")
    assert lib.qv_interrupt_guard_state_ptr() == capsule
    try:
        qvi.interrupt()
        assert lib.qv_interrupted() == 1
        lib.qv_resume()
        assert qvi.interrupted() is False
        lib.qv_set_interrupt_latency_ms(37)
        assert qvi.latency_ms() == 37 and lib.qv_interrupt_latency_ms() == 37
    finally:
        qvi.resume()
        qvi.set_latency_ms(100)
