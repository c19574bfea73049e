"""Receiving stream frames into NumPy arrays.

``Subscriber`` takes the frames published on an endpoint (fragmented frames come back whole),
``Puller`` takes them from the endpoint's work queue. Each ``recv()`` returns a ``Frame`` whose
``samples`` array lies over the received bytes::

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
iteration stops there instead. The interpreter lock is released while waiting. Ctrl-C raises
``KeyboardInterrupt`` within one interrupt latency period (``quorvel.interrupt.interrupt``,
100 ms by default) and leaves the receiver usable; an explicit
``quorvel.interrupt.interrupt.interrupt()`` makes waiting receives raise ``InterruptedError``
until ``resume()``. ``stats`` gives the library's receive statistics (frames, samples, bytes,
frames lost to gaps in the sequence numbers, restarts, duplicates, refused messages, abandoned
reassemblies, ends of stream), kept after ``close()``.

``list_streams(url)`` lists the streams that senders announce on a server (the stream
directory): name, pattern, sample type, rates, counts, sender and metadata, as ``StreamInfo``.
"""
from ._directory import StreamInfo, list_streams
from ._stream import KIND_SAMPLES, KIND_TLM, Frame, Puller, RecvStats, Subscriber

__all__ = ["Subscriber", "Puller", "Frame", "RecvStats", "KIND_SAMPLES", "KIND_TLM",
           "StreamInfo", "list_streams"]
