"""Streaming NumPy arrays of complex samples through a waveform sink.

``StreamSink`` converts each block of complex samples to the wire sample type chosen at open
(saturating for the integer types, at a gain of 1.0), keeps peak and clipping statistics and
publishes the block as a stream frame on a NATS endpoint::

    import numpy as np
    from quorvel.wfm import StreamSink

    with StreamSink("nats://127.0.0.1:4222/rx1", "ci16") as sink:
        sink.send(np.zeros(1024, np.complex64), 1e6, 100e6)
        sink.send_eos()
        sink.drain()

The interpreter lock is released while a block is converted and published. One object may be
shared by threads: its sends are serialised, and close, re-initialisation and the other members
wait for a send in progress on that object to finish before they touch the sink.
"""
from .wfm_sink import StreamSink

__all__ = ["StreamSink"]
