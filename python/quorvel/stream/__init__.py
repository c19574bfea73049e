"""Stream frames to and from NumPy arrays.

Receiving: ``Subscriber`` takes the frames published on an endpoint (fragmented frames come back
whole), ``Puller`` takes them from the endpoint's work queue. Each ``recv()`` returns a ``Frame``
whose ``samples`` array lies over the received bytes::

    from quorvel.stream import Subscriber

    with Subscriber("nats://127.0.0.1:4222/rx1", timeout_ms=5000) as sub:
        for frame in sub:                      # ends at the sender's end of stream
            print(frame.seq, frame.sample_type, frame.mean_power())

``samples`` by sample type: complex64 (cf32), complex128 (cf64), an (n, 2) array of int8, int16
or int32 with I and Q as columns (ci8, ci16, ci32); telemetry frames give a structured array of
records ``stamp`` (uint64), ``value`` (float32), ``probe_id`` (uint16), ``reserved`` (uint16).
``as_complex()`` gives complex64 scaled to full scale 1.0, as the mean power is measured.
The payload follows the transport's subject in memory, so ``samples`` may be unaligned
(``samples.flags.aligned``); NumPy computes on it correctly, and ``as_complex()`` is always
aligned.

``recv()`` returns ``None`` when its budget passes (the budget applies to each message, so each
fragment of a fragmented frame gets it anew) and raises ``EOFError`` at an end-of-stream frame;
iteration stops there instead, and raises ``StreamTimeoutError`` (a ``TimeoutError``) when the
budget passes: a loop cannot be handed "nothing yet", while for the polling call a quiet budget
is an ordinary answer. The interpreter lock is released while waiting. Ctrl-C raises
``KeyboardInterrupt`` within one interrupt latency period (``quorvel.interrupt.interrupt``,
100 ms by default) and leaves the receiver usable; an explicit
``quorvel.interrupt.interrupt.interrupt()`` makes waiting receives raise
``StreamInterruptedError`` (an ``InterruptedError``) until ``resume()``. ``stats`` gives the
library's receive statistics (frames, samples, bytes, frames lost to gaps in the sequence
numbers, restarts, duplicates, refused messages, abandoned reassemblies, ends of stream), kept
after ``close()``.

Sending: ``Publisher(endpoint, sample_type)`` publishes for Subscribers, ``Producer`` fills the
work queue for Pullers, ``Requester`` and ``Replier`` exchange requests and replies (their
receives give the same ``Frame`` objects). ``send(samples, sample_rate, center_freq,
timestamp_ns=None)`` takes exactly what ``Frame.samples`` gives for the sender's type, sent as
it is, so a received frame goes on unchanged::

    import numpy as np
    from quorvel.stream import Publisher

    with Publisher("nats://127.0.0.1:4222/rx1", "ci16") as pub:
        iq = np.zeros((4096, 2), np.int16)     # I and Q as columns
        pub.send(iq, 1e6, 100e6)
        pub.send(frame.samples, frame.sample_rate, frame.center_freq)   # a ci16 frame
        pub.send_eos()
        pub.drain()

Nothing is converted: an array of another dtype raises ``TypeError``; the right dtype in another
shape, 0-d, empty (a frame carries at least one sample) or not C-contiguous raises
``ValueError``, as do a non-finite ``sample_rate`` or ``center_freq``. What the library refuses
raises ``StreamError`` (an ``OSError``) with the library's ``status`` and, where it said why, a
``reason``; ``status_text(code)`` gives the text of a status, as ``StreamSink.send`` returns
them. An endpoint that cannot be opened raises ``StreamConnectionError`` (a
``ConnectionError``) with ``status`` -4 when the endpoint string is at fault, -1 when the server
or what connecting needs failed; a request nothing subscribes to raises ``StreamError`` with
status -2 and the reason "no responders" at once. ``endpoint`` properties are masked. Publisher, Producer and ``StreamSink`` take ``meta={...}``: the stream's
metadata in the stream directory, under SigMF global names where one exists.

``list_streams(url)`` lists the streams that senders announce on a server (the stream
directory): name, pattern, sample type, rates, counts, sender and metadata, as ``StreamInfo``.

``retain(endpoint, max_age=30)`` has the server keep the last 30 s of a stream (a JetStream
stream; ``max_bytes``, ``replicas``, ``storage`` bound and place it), ``retain(endpoint,
remove=True)`` ends that, and ``retention(endpoint)`` says what is kept (window, bytes held,
oldest timestamp). Publishers change nothing.
"""
from ._directory import StreamInfo, list_streams
from ._retain import retain, retention
from ._stream import (KIND_SAMPLES, KIND_TLM, Frame, Producer, Publisher, Puller, RecvStats, Replier,
                      Requester, StreamConnectionError, StreamError, StreamInterruptedError,
                      StreamTimeoutError, Subscriber, status_text)

__all__ = ["Subscriber", "Puller", "Frame", "RecvStats", "KIND_SAMPLES", "KIND_TLM",
           "Publisher", "Producer", "Requester", "Replier", "StreamError",
           "StreamConnectionError", "StreamTimeoutError", "StreamInterruptedError",
           "status_text", "StreamInfo", "list_streams", "retain", "retention"]
