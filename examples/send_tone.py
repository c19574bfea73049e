#!/usr/bin/env python3
"""Stream a complex tone through quorvel.wfm.StreamSink, paced at the sample rate.

    python examples/send_tone.py nats://127.0.0.1:4222/rx1 --seconds 5 --sample-type ci16

Blocks of --block samples of exp(2j*pi*f*t) at amplitude 0.5 are sent every block/rate seconds;
then an end-of-stream frame, and a drain so the tail reaches the server before the sink closes.
Watch it arrive with: qvstream tap nats://127.0.0.1:4222/rx1
"""
from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from quorvel.wfm import StreamSink


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("endpoint", help="nats://host:port/name")
    p.add_argument("--seconds", type=float, default=5.0, help="how long to stream (default 5)")
    p.add_argument("--sample-type", default="ci16",
                   choices=["cf32", "cf64", "ci32", "ci16", "ci8"], help="wire sample type")
    p.add_argument("--rate", type=float, default=1e6, help="sample rate in Hz (default 1e6)")
    p.add_argument("--block", type=int, default=8192, help="samples per block (default 8192)")
    p.add_argument("--tone", type=float, default=None,
                   help="tone frequency in Hz (default rate/16)")
    p.add_argument("--fc", type=float, default=100e6, help="centre frequency in Hz for the header")
    args = p.parse_args(argv)
    if args.rate <= 0 or args.block <= 0:
        p.error("--rate and --block must be positive")

    tone = args.tone if args.tone is not None else args.rate / 16
    step = np.exp(2j * np.pi * tone / args.rate)
    phase = 1.0 + 0j
    ramp = step ** np.arange(args.block)
    blocks = max(1, round(args.seconds * args.rate / args.block))
    period = args.block / args.rate
    failures = 0

    with StreamSink(args.endpoint, args.sample_type) as sink:
        start = time.monotonic()
        for i in range(blocks):
            iq = (0.5 * phase * ramp).astype(np.complex64)
            phase *= step ** args.block
            phase /= abs(phase)  # keep the amplitude from drifting over long runs
            rc = sink.send(iq, args.rate, args.fc)
            if rc != 0:
                failures += 1
                print(f"send {i}: status {rc}", file=sys.stderr)
            delay = start + (i + 1) * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        sink.send_eos()
        sink.drain()
        peak = sink.peak_dbfs
    print(f"sent {blocks} blocks of {args.block} {args.sample_type} samples at {args.rate:g} Hz"
          f" (peak {peak:.1f} dBFS, {failures} failed)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
