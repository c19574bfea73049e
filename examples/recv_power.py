#!/usr/bin/env python3
"""Print the mean power of every frame received on a stream endpoint, until end of stream.

    python examples/recv_power.py nats://127.0.0.1:4222/rx1
    python examples/send_tone.py nats://127.0.0.1:4222/rx1 --seconds 5   # in another shell

One line per frame: sequence number, sample type, sample count, centre frequency and the mean
power in dBFS (integer samples scaled so that full scale is 0 dBFS). At the end of stream, or on
Ctrl-C, the receive statistics: frames, samples, frames lost to gaps in the sequence numbers,
sequence restarts, and messages refused as malformed or broken reassemblies.
"""
from __future__ import annotations

import argparse
import math
import sys

from quorvel.stream import Subscriber


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("endpoint", help="nats://host:port/name")
    p.add_argument("--timeout", type=float, default=None,
                   help="give up after this many seconds without a frame (default: wait)")
    args = p.parse_args(argv)
    timeout_ms = None if args.timeout is None else max(0, round(args.timeout * 1000))

    with Subscriber(args.endpoint, timeout_ms=timeout_ms) as sub:
        try:
            for frame in sub:  # ends at the sender's end of stream
                power = frame.mean_power()
                dbfs = 10 * math.log10(power) if power > 0 else -math.inf
                print(f"seq {frame.seq:6d}  {frame.sample_type:5s} {frame.num_samples:7d} samples"
                      f"  fc {frame.center_freq / 1e6:10.4f} MHz  {dbfs:7.2f} dBFS", flush=True)
        except TimeoutError:
            print(f"no frame within {args.timeout:g} s", file=sys.stderr)
        except KeyboardInterrupt:
            pass
        s = sub.stats
    print(f"{s.frames} frames, {s.samples} samples, {s.lost} lost, {s.restarts} restarts,"
          f" {s.refused + s.abandoned} refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
