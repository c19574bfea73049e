"""quorvel.stream's senders against a real server: every sample type of the vocabulary from
Publisher (and Producer) to the receivers byte for byte, a received frame sent on unchanged,
every wrong input refused with its exact exception and text, the library's failures as
StreamError with .status, the interpreter lock released around the send."""
from __future__ import annotations

import os
import re
import sys
import threading
import time

import numpy as np
import pytest

from wire import SAMPLE_CODES, TOKENS, RawNats
from natsserver import NatsServer
from quorvel.stream import (Frame, Producer, Publisher, Puller, Replier, Requester,
                            StreamConnectionError, StreamError, StreamTimeoutError, Subscriber,
                            status_text)

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
COMPONENTS = {"int8_t": np.int8, "int16_t": np.int16, "int32_t": np.int32, "float": np.float32,
              "double": np.float64}


def vocabulary() -> dict[str, np.dtype]:
    """The complex types of stream/sample_types.def and the dtype a sender takes for each: what
    the senders must cover, read from the one table rather than restated here."""
    with open(os.path.join(REPO, "stream", "sample_types.def")) as f:
        rows = re.findall(r'^QV_SAMPLE_TYPE\((\w+),\s*\w+,\s*\d+,\s*"\w+",\s*"(\w+)",\s*(\w+),\s*(\d)',
                          f.read(), re.M)
    out = {}
    for _id, name, component, ncomp in rows:
        if ncomp == "2":
            c = np.dtype(COMPONENTS[component])
            out[name] = np.dtype(np.complex64 if c == np.float32 else np.complex128) \
                if c.kind == "f" else c
    return out


TYPES = vocabulary()
assert set(TYPES) == set(SAMPLE_CODES), TYPES


def samples_of(stype: str, n: int, seed: int = 1) -> np.ndarray:
    """n samples as a sender of stype takes them, the integer extremes included."""
    rng = np.random.default_rng(seed)
    dtype = TYPES[stype]
    if dtype.kind == "c":
        return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, size=(n, 2), endpoint=True, dtype=dtype)
    a[0] = [info.max, info.min]
    return a


def raw(server, name: str, prefix: str = "iq") -> RawNats:
    return RawNats(server.url, f"{prefix}.{name}.>")


# ---------------------------------------------------------------------------------------------
# Every type, byte for byte


@pytest.mark.parametrize("stype", list(TYPES))
@pytest.mark.parametrize("fragmented", [False, True], ids=["whole", "fragmented"])
def test_every_type_from_publisher_to_subscriber_byte_for_byte(nats_server, small_server,
                                                                unique_name, stype, fragmented):
    server = small_server if fragmented else nats_server
    n = 3000 if fragmented else 1000  # 3000 samples exceed 4096 bytes for every type
    sent = samples_of(stype, n)
    with Subscriber(server.endpoint(unique_name), timeout_ms=10000) as sub, \
            raw(server, unique_name) as wire, Publisher(server.endpoint(unique_name), stype) as pub:
        assert (pub.sample_type, pub.endpoint, pub.closed) == (stype, server.endpoint(unique_name),
                                                               False)
        pub.send(sent, 2.5e6, 433.92e6, timestamp_ns=1_700_000_000_123_456_789)
        pub.send(sent[:10], 2.5e6, 433.92e6)
        on_wire = wire.frame()
        f, second = sub.recv(), sub.recv()
    assert on_wire.subject == f"iq.{unique_name}.{TOKENS[stype]}"
    assert (on_wire.sample_type, on_wire.num_samples, on_wire.seq) == (SAMPLE_CODES[stype], n, 0)
    assert on_wire.payload == sent.tobytes()
    assert f.samples.dtype == sent.dtype and f.samples.shape == sent.shape
    assert f.samples.tobytes() == sent.tobytes()
    assert (f.sample_type, f.seq, f.fragmented) == (stype, 0, fragmented)
    assert (f.sample_rate, f.center_freq, f.timestamp_ns) == (2.5e6, 433.92e6,
                                                              1_700_000_000_123_456_789)
    assert second.seq == 1 and second.samples.tobytes() == sent[:10].tobytes()
    assert abs(second.timestamp_ns - time.time_ns()) < 60e9  # the stamp was for one frame only


@pytest.mark.parametrize("stype", list(TYPES))
@pytest.mark.parametrize("fragmented", [False, True], ids=["whole", "fragmented"])
def test_a_received_frame_goes_on_unchanged(nats_server, small_server, unique_name, stype,
                                            fragmented):
    """pub.send(frame.samples, frame.sample_rate, frame.center_freq): the payload that leaves is
    the payload that came, whether the frame was one message (its samples a possibly unaligned
    view of it) or put together from fragments."""
    server = small_server if fragmented else nats_server
    a, b = unique_name + "_in", unique_name + "_out"
    sent = samples_of(stype, 3000, seed=5)
    with Subscriber(server.endpoint(a), timeout_ms=10000) as sub, raw(server, a) as wire_in, \
            raw(server, b) as wire_out, Publisher(server.endpoint(a), stype) as first, \
            Publisher(server.endpoint(b), stype) as relay:
        first.send(sent, 1e6, 915e6)
        frame = sub.recv()
        relay.send(frame.samples, frame.sample_rate, frame.center_freq)
        relay.send(frame.samples, frame.sample_rate, frame.center_freq, frame.timestamp_ns)
        came, left, stamped = wire_in.frame(), wire_out.frame(), wire_out.frame()
    assert frame.fragmented is fragmented
    assert left.payload == came.payload == sent.tobytes()
    assert (left.sample_type, left.num_samples, left.sample_rate, left.center_freq) == \
        (came.sample_type, came.num_samples, came.sample_rate, came.center_freq)
    assert stamped.payload == came.payload


@pytest.mark.parametrize("stype", list(TYPES))
def test_every_type_from_producer_to_puller(nats_server, unique_name, stype):
    sent = samples_of(stype, 500)
    with Producer(nats_server.endpoint(unique_name), stype) as prod, \
            Puller(nats_server.endpoint(unique_name), timeout_ms=10000) as pull:
        prod.send(sent, 1e6, 0.0, timestamp_ns=42)
        prod.send_eos()
        frames = []
        for f in pull:
            f.ack()
            frames.append(f)
    assert len(frames) == 1 and pull.stats.eos == 1
    assert frames[0].samples.tobytes() == sent.tobytes() and frames[0].timestamp_ns == 42


def test_references_stay_flat_over_many_sends(nats_server, unique_name):
    block = samples_of("ci16", 256)
    bad = np.zeros(4, np.complex64)
    with Publisher(nats_server.endpoint(unique_name), "ci16") as pub:
        for _ in range(100):
            pub.send(block, 1.0, 0.0)
        refs = (sys.getrefcount(block), sys.getrefcount(bad), sys.getrefcount(pub))
        for i in range(5000):
            pub.send(block, 1.0, 0.0, timestamp_ns=i)
            if i % 50 == 0:
                with pytest.raises(TypeError):
                    pub.send(bad, 1.0, 0.0)
        pub.flush()
        assert (sys.getrefcount(block), sys.getrefcount(bad), sys.getrefcount(pub)) == refs


# ---------------------------------------------------------------------------------------------
# Wrong inputs


def publisher_says(stype, *rest):
    what = f"(n, 2) {TYPES[stype]} arrays" if TYPES[stype].kind == "i" else f"1-D {TYPES[stype]} arrays"
    return f"Publisher of '{stype}' sends {what}" + "".join(rest)


CONVERT = "; nothing is converted: convert the array yourself"
EMPTY = "Publisher of '{}' got an empty array: a frame carries at least one sample"
LAYOUT = ("Publisher of '{}' sends C-contiguous arrays (a frame carries its samples back to back), "
          "and this one is not; pass np.ascontiguousarray(samples)")


def use(stype):
    return f"; nothing is converted: a Publisher of '{stype}' sends this array"


def astype(dtype, alt=None):
    """The fix named for an array of the sender's shape but another dtype: the conversion (the
    integer types warned that nothing scales), and the sender of this array's type if any."""
    rng = " (values already in range: nothing scales them)" if np.dtype(dtype).kind == "i" else ""
    other = f", or send it as it is with a Publisher of '{alt}'" if alt else ""
    return f"; nothing is converted: convert it with samples.astype(np.{dtype}){rng}{other}"


@pytest.mark.parametrize("stype, samples, exc, message", [
    # Another dtype: a TypeError, never a cast; the conversion that fits is named, and the
    # sender that would take the array as it is.
    ("ci16", np.zeros(8, np.complex64), TypeError,
     publisher_says("ci16", " as they are, not complex64 of shape (8,)", use("cf32"))),
    ("ci16", np.zeros((8, 2), np.int8), TypeError,
     publisher_says("ci16", " as they are, not int8 of shape (8, 2)", astype("int16", "ci8"))),
    ("cf32", np.zeros((8, 2), np.int16), TypeError,
     publisher_says("cf32", " as they are, not int16 of shape (8, 2)", use("ci16"))),
    ("cf32", np.zeros(8, np.complex128), TypeError,  # NumPy's default complex type
     publisher_says("cf32", " as they are, not complex128 of shape (8,)",
                    astype("complex64", "cf64"))),
    ("cf64", np.zeros(8, np.complex64), TypeError,
     publisher_says("cf64", " as they are, not complex64 of shape (8,)",
                    astype("complex128", "cf32"))),
    ("ci32", np.zeros((8, 2), np.int64), TypeError,
     publisher_says("ci32", " as they are, not int64 of shape (8, 2)", astype("int32"))),
    ("ci16", np.zeros((8, 2), np.uint16), TypeError,
     publisher_says("ci16", " as they are, not uint16 of shape (8, 2)", astype("int16"))),
    ("ci8", np.zeros((8, 2), bool), TypeError,
     publisher_says("ci8", " as they are, not bool of shape (8, 2)", astype("int8"))),
    # Real arrays, I/Q columns included.
    ("cf32", np.zeros(8, np.float32), TypeError,
     publisher_says("cf32", " as they are, not float32 of shape (8,)", astype("complex64"))),
    ("cf32", np.zeros((8, 2), np.float32), TypeError,
     publisher_says("cf32", " as they are, not float32 of shape (8, 2)", CONVERT)),
    ("ci16", np.zeros((8, 2), np.float32), TypeError,
     publisher_says("ci16", " as they are, not float32 of shape (8, 2)", astype("int16"))),
    ("cf64", np.zeros((8, 2), np.float64), TypeError,
     publisher_says("cf64", " as they are, not float64 of shape (8, 2)", CONVERT)),
    # Byte-swapped: the right kind, not the right bytes.
    ("cf32", np.zeros(8, ">c8"), TypeError,
     publisher_says("cf32", " as they are, not >c8 of shape (8,)", astype("complex64"))),
    ("ci16", np.zeros((8, 2), ">i2"), TypeError,
     publisher_says("ci16", " as they are, not >i2 of shape (8, 2)", astype("int16"))),
    # Not an array at all.
    ("ci16", [[1, 2], [3, 4]], TypeError, publisher_says("ci16", " as they are, not list")),
    ("cf32", np.complex64(1j), TypeError,
     publisher_says("cf32", " as they are, not numpy.complex64")),
    ("cf32", b"\0" * 16, TypeError, publisher_says("cf32", " as they are, not bytes")),
    # The dtype, another shape.
    ("ci16", np.zeros(8, np.int16), ValueError, publisher_says("ci16", ", not shape (8,)")),
    ("ci16", np.zeros((8, 3), np.int16), ValueError, publisher_says("ci16", ", not shape (8, 3)")),
    ("ci16", np.zeros((2, 4, 2), np.int16), ValueError,
     publisher_says("ci16", ", not shape (2, 4, 2)")),
    ("cf32", np.zeros((4, 8), np.complex64), ValueError,
     publisher_says("cf32", ", not shape (4, 8); flatten it with samples.ravel()")),
    ("cf32", np.array(0.5j, np.complex64), ValueError, publisher_says("cf32", ", not a 0-d array")),
    ("ci8", np.zeros((), np.int8), ValueError, publisher_says("ci8", ", not a 0-d array")),
    # Empty: the library sends no frame without samples.
    ("ci16", np.zeros((0, 2), np.int16), ValueError, EMPTY.format("ci16")),
    ("cf64", np.zeros(0, np.complex128), ValueError, EMPTY.format("cf64")),
    # Not back to back.
    ("cf32", np.zeros(16, np.complex64)[::2], ValueError, LAYOUT.format("cf32")),
    ("ci16", np.zeros((2, 8), np.int16).T, ValueError, LAYOUT.format("ci16")),
    ("ci32", np.zeros((8, 4), np.int32)[:, :2], ValueError, LAYOUT.format("ci32")),
])
def test_wrong_samples_are_refused(nats_server, unique_name, stype, samples, exc, message):
    with raw(nats_server, unique_name) as wire, \
            Publisher(nats_server.endpoint(unique_name), stype) as pub:
        with pytest.raises(exc) as e:
            pub.send(samples, 1e6, 0.0)
        assert e.type is exc and str(e.value) == message
        good = samples_of(stype, 2)
        pub.send(good, 1e6, 0.0)
        f = wire.frame()
    assert f.seq == 0 and f.payload == good.tobytes()  # nothing went out before


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"sample_rate": float("nan")}, ValueError, "sample_rate must be a finite number of Hz, not nan"),
    ({"sample_rate": float("inf")}, ValueError, "sample_rate must be a finite number of Hz, not inf"),
    ({"center_freq": float("-inf")}, ValueError,
     "center_freq must be a finite number of Hz, not -inf"),
    ({"center_freq": np.float64("nan")}, ValueError,
     "center_freq must be a finite number of Hz, not nan"),
    ({"timestamp_ns": -1}, ValueError,
     "timestamp_ns must be from 0 to 2**64-1 (nanoseconds since the Unix epoch), not -1"),
    ({"timestamp_ns": 2**64}, ValueError,
     "timestamp_ns must be from 0 to 2**64-1 (nanoseconds since the Unix epoch), not "
     "18446744073709551616"),
    ({"timestamp_ns": 1.5e18}, TypeError, "timestamp_ns must be an int or None, not float"),
    ({"timestamp_ns": "now"}, TypeError, "timestamp_ns must be an int or None, not str"),
])
def test_wrong_metadata_is_refused(nats_server, unique_name, kwargs, exc, message):
    args = {"samples": np.ones(4, np.complex64), "sample_rate": 1e6, "center_freq": 1e8, **kwargs}
    with Publisher(nats_server.endpoint(unique_name), "cf32") as pub:
        with pytest.raises(exc) as e:
            pub.send(**args)
        assert e.type is exc and str(e.value) == message
        with pytest.raises(TypeError, match="must be real number, not str"):  # the interpreter's
            pub.send(np.ones(4, np.complex64), "fast", 0.0)


def test_metadata_that_is_accepted(nats_server, unique_name):
    with raw(nats_server, unique_name) as wire, \
            Publisher(nats_server.endpoint(unique_name), "cf32") as pub:
        pub.send(np.ones(1, np.complex64), 0, -1e6, timestamp_ns=0)  # ints; a negative offset
        pub.send(np.ones(1, np.complex64), np.float32(48000), 2.4e9, timestamp_ns=np.uint64(2**64 - 1))
        a, b = wire.frame(), wire.frame()
    assert (a.sample_rate, a.center_freq, b.sample_rate, b.center_freq) == (0.0, -1e6, 48000.0,
                                                                            2.4e9)


@pytest.mark.parametrize("cls", [Publisher, Producer, Requester, Replier])
def test_construction_errors(nats_server, unique_name, cls):
    ep = nats_server.endpoint(unique_name)
    for name in ("f32", "i16", "CF32", "tlm", ""):
        with pytest.raises(ValueError) as e:
            cls(ep, name)
        assert str(e.value) == f"invalid sample_type '{name}' (choices: ci8, ci16, ci32, cf32, cf64)"
    with pytest.raises(TypeError):
        cls(ep)
    with pytest.raises(TypeError):
        cls(ep, 3)
    dead = "nats://127.0.0.1:1/x"
    with pytest.raises(StreamConnectionError) as e:
        cls(dead, "cf32")
    # The library's reason follows the endpoint; it is also the exception's reason. The status
    # is the library's for a creation that could not connect (QV_ERR_INIT).
    reason = "no server reachable: connection refused by 127.0.0.1:1"
    assert str(e.value) == f"{cls.__name__} cannot open '{dead}': {reason}"
    assert isinstance(e.value, ConnectionError) and isinstance(e.value, StreamError)
    assert e.value.status == -1 and e.value.reason == reason
    obj = cls(ep, "ci16")
    with pytest.raises(RuntimeError, match=f"{cls.__name__} is initialised already"):
        obj.__init__(ep, "cf32")
    assert obj.sample_type == "ci16"  # the first initialisation stands
    with obj as same:
        assert same is obj
    assert obj.closed
    obj.close()  # twice: nothing
    for call in (lambda: obj.send(samples_of("ci16", 2), 1, 0), obj.send_eos, obj.flush, obj.drain):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{cls.__name__} is closed"
    fresh = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="is closed"):
        fresh.send_eos()
    assert fresh.endpoint is None and fresh.sample_type is None and fresh.closed


# ---------------------------------------------------------------------------------------------
# The library's failures


def test_library_failures_raise_stream_errors_with_status(nats_server, small_server, unique_name):
    # After a drain the connection is closed for good.
    pub = Publisher(nats_server.endpoint(unique_name), "cf32")
    pub.send_eos()
    pub.drain()
    with pytest.raises(StreamConnectionError) as e:
        pub.send(np.ones(2, np.complex64), 1, 0)
    assert e.value.status == -9 and e.value.reason is None
    assert str(e.value) == "Publisher.send: Context is draining or closed (rc=-9)"
    assert isinstance(e.value, OSError) and e.value.errno is None
    pub.close()
    # A work queue takes no fragments: a frame beyond the server's limit is refused whole.
    with Producer(small_server.endpoint(unique_name), "cf32") as prod:
        with pytest.raises(StreamError) as e:
            prod.send(np.ones(1000, np.complex64), 1, 0)
        assert type(e.value) is StreamError and e.value.status == -7
        assert str(e.value) == "Producer.send: Frame exceeds transport max_payload (rc=-7)"
    # A replier has nowhere to reply before a request came.
    with Replier(nats_server.endpoint(unique_name), "cf32") as rep:
        with pytest.raises(StreamError) as e:
            rep.send(np.ones(2, np.complex64), 1, 0)
        assert e.value.status == -2
        assert e.value.reason == "no request has been received yet, so a reply has nowhere to go"
        assert str(e.value) == ("Replier.send: Send error (rc=-2): no request has been received "
                                "yet, so a reply has nowhere to go")


def test_flush_and_drain_time_out_on_a_stalled_server(unique_name):
    with NatsServer() as server:
        pub = Publisher(server.endpoint(unique_name), "ci16")
        pub.send(samples_of("ci16", 1024), 1, 0)
        server.pause()
        try:
            for call, what in ((pub.flush, "flush"), (pub.drain, "drain")):
                with pytest.raises(StreamTimeoutError) as e:
                    call(300)
                assert isinstance(e.value, TimeoutError) and e.value.status == -5
                assert str(e.value) == f"Publisher.{what}: Timeout (rc=-5)"
        finally:
            server.resume()
        pub.close()
    for bad in (0, -1, 2**31):
        with pytest.raises(ValueError, match=r"timeout_ms must be None or an int from 1 to 2\*\*31-1"):
            pub.flush(bad)


@pytest.mark.parametrize("code, text", [
    (0, "Success"), (-2, "Send error"), (-4, "Invalid argument"), (-5, "Timeout"),
    (-7, "Frame exceeds transport max_payload"), (-9, "Context is draining or closed"),
    (-10, "End of stream: the sender has finished"), (1, "Unknown error"), (-11, "Unknown error"),
    (2**40, "Unknown error"), (-(2**70), "Unknown error"),
])
def test_status_text(code, text):
    assert status_text(code) == text


OPENERS = {
    "Publisher": lambda ep: Publisher(ep, "cf32"), "Producer": lambda ep: Producer(ep, "cf32"),
    "Requester": lambda ep: Requester(ep, "cf32"), "Replier": lambda ep: Replier(ep, "cf32"),
    "Subscriber": Subscriber, "Puller": Puller,
}


@pytest.mark.parametrize("who", list(OPENERS))
def test_open_failures_carry_the_status_and_name_the_class(nats_server, who):
    """An endpoint string the library refuses (its form, its name, an option) gives status -4,
    one that is well formed but cannot be reached -1; the text names the Python class, never a
    C function, and shows the endpoint masked."""
    here = nats_server.url
    cases = [
        ("ftp://127.0.0.1/x", -4, "malformed endpoint"),  # a bare name is an endpoint now
        (f"{here}/a..b", -4, "bad name 'a..b'"),
        (f"{here}/rx 1", -4, "bad name"),
        (f"{here}/rx1?max_frame=lots", -4, "max_frame"),
        ("nats://127.0.0.1:1/x", -1, "no server reachable"),
    ]
    for endpoint, status, text in cases:
        with pytest.raises(StreamConnectionError) as e:
            OPENERS[who](endpoint)
        message = str(e.value)
        assert message.startswith(f"{who} cannot open "), message
        assert text in message and "qv_" not in message, message
        assert e.value.status == status and status_text(status) != "Unknown error"
    with pytest.raises(StreamConnectionError) as e:
        OPENERS[who]("nats://alice:s3cret@127.0.0.1:1/x")
    assert "s3cret" not in str(e.value) and "alice:***@" in str(e.value)


@pytest.mark.parametrize("who", list(OPENERS))
def test_the_endpoint_property_is_masked(nats_server, unique_name, who):
    # A server without authorisation takes a connection with credentials as one without.
    port = nats_server.url.rsplit(":", 1)[1]
    for given, shown in ((f"nats://alice:s3cret@127.0.0.1:{port}/{unique_name}",
                          f"nats://alice:***@127.0.0.1:{port}/{unique_name}"),
                         (f"nats://t0ken@127.0.0.1:{port}/{unique_name}",
                          f"nats://***@127.0.0.1:{port}/{unique_name}"),
                         (f"nats://127.0.0.1:{port}/{unique_name}",
                          f"nats://127.0.0.1:{port}/{unique_name}")):
        obj = OPENERS[who](given)
        try:
            assert obj.endpoint == shown
        finally:
            obj.close()
        assert obj.endpoint == shown  # kept after close()


def test_status_text_refuses_non_ints():
    for bad in ("-4", 1.0, None):
        with pytest.raises(TypeError):
            status_text(bad)


def test_receivers_raise_the_package_exceptions(nats_server, unique_name):
    dead = "nats://127.0.0.1:1/x"
    for cls in (Subscriber, Puller):
        with pytest.raises(StreamConnectionError, match=f"^{cls.__name__} cannot open '{dead}'") as e:
            cls(dead)
        assert e.value.status == -1
    with Subscriber(nats_server.endpoint(unique_name), timeout_ms=20) as sub:
        with pytest.raises(StreamTimeoutError, match="no frame within 20 ms") as e:
            next(sub)
        assert e.value.status == -5
        assert sub.recv(...) is None and sub.recv(timeout_ms=...) is None


# ---------------------------------------------------------------------------------------------
# The interpreter lock


def test_interpreter_lock_is_released_during_a_send(nats_server, unique_name):
    # With a very long switch interval this thread keeps the lock unless a call releases it;
    # the spinner can only count while a send runs without it.
    block = samples_of("cf32", 1 << 21)
    progress = 0
    stop = threading.Event()

    def spin():
        nonlocal progress
        while not stop.is_set():
            progress += 1
            time.sleep(1e-6)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    spinner = threading.Thread(target=spin)
    spinner.start()
    gained = []
    try:
        with Publisher(nats_server.endpoint(unique_name), "cf32") as pub:
            for _ in range(20):
                before = progress
                pub.send(block, 1e6, 0.0)
                gained.append(progress - before)
                if gained[-1] > 0:
                    break
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(old)
    assert max(gained) > 0, gained


def test_one_call_at_a_time(unique_name):
    """A Producer's send waits for the stream's acknowledgement; while a stopped server keeps it
    waiting, another thread's call on the object is refused, not run alongside, and a close()
    takes effect when the send returns."""
    with NatsServer() as server:
        prod = Producer(server.endpoint(unique_name), "cf32")
        server.pause()
        outcome = []

        def send():
            while True:
                try:
                    prod.send(np.ones(4, np.complex64), 1, 0)
                    outcome.append("sent")
                except RuntimeError as e:  # the probe below was in flight: again
                    if "busy" in str(e):
                        continue
                    outcome.append(e)
                except StreamError as e:
                    outcome.append(e.status)
                return

        t = threading.Thread(target=send)
        try:
            t.start()
            deadline = time.monotonic() + 30
            while True:  # until the thread's send is in flight
                try:
                    prod.flush(1)
                except RuntimeError as e:
                    assert str(e) == "Producer is busy in another thread"
                    break
                except StreamTimeoutError:
                    pass
                assert time.monotonic() < deadline
                time.sleep(0.01)
            prod.close()
            assert prod.closed
        finally:
            server.resume()
            t.join(60)
        assert not t.is_alive() and outcome and not isinstance(outcome[0], RuntimeError), outcome
        with pytest.raises(RuntimeError, match="Producer is closed"):
            prod.send_eos()
