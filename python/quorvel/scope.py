"""Pictures of a stream: its averaged power spectrum and a waterfall.

From the command line (needs matplotlib: ``pip install "quorvel-stream[plot]"``)::

    python -m quorvel.scope nats://127.0.0.1:4222/rx1 --frames 200 --fft 2048 --out rx1.png

takes frames from the endpoint (N frames, or S seconds of them, or until the end of the
stream) and writes a PNG: on top the power spectrum averaged over every FFT block, in dBFS
over the absolute frequency in Hz (the centre frequency plus the offsets the sample rate
gives), below it a waterfall of the same blocks, newest at the bottom; the title names the
stream, the sample type, the rate and centre frequency, and the frames taken and lost.

In a notebook, ``spectrum(frames)`` gives the numbers behind the top plot and ``plot(frames)``
the matplotlib figure::

    from quorvel.scope import spectrum
    freqs, power_dbfs = spectrum(frames)       # frames received by a Subscriber

Samples are read as ``Frame.as_complex()`` gives them, full scale 1.0 for every type, through a
Hann window normalised so that a complex tone of amplitude A in the middle of a bin reads
20 log10(A) dBFS.
"""
from __future__ import annotations

import argparse
import errno
import os
import re
import sys
import time
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
from numpy.typing import NDArray

from .stream._stream import SEND_TYPES

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["spectrum", "waterfall", "plot", "main"]

COMPLEX_TYPES = SEND_TYPES  # the vocabulary's complex types, as the library names them
FLOOR = 1e-30  # power below -300 dBFS is drawn as -300
RANGE_DB = 120.0  # the spectrum's axis (and the waterfall's colours) span this under the peak
TICK_DB = 10.0

# Exit codes, as qvstream's: 2 usage (a bad option, endpoint or output path), 3 cannot connect,
# 4 stream error (including a picture that could not be written); 1 nothing to draw.
EXIT_USAGE, EXIT_CONNECT, EXIT_STREAM = 2, 3, 4


class _Frame(Protocol):
    @property
    def sample_type(self) -> str: ...
    @property
    def sample_rate(self) -> float: ...
    @property
    def center_freq(self) -> float: ...
    def as_complex(self) -> NDArray[np.complex64]: ...


def _blocks(frames: Iterable[_Frame], fft_size: int) -> tuple[NDArray[np.float64], float, float]:
    """The power of every FFT block of the frames' samples taken back to back (linear, full
    scale 1.0), with the sample rate and centre frequency of the first frame. Frames of another
    rate, centre frequency or of no complex samples are left out."""
    if fft_size < 2:
        raise ValueError(f"fft_size must be at least 2, not {fft_size}")
    chosen: list[_Frame] = []
    for f in frames:
        if f.sample_type not in COMPLEX_TYPES:
            continue
        if chosen and (f.sample_rate, f.center_freq) != (chosen[0].sample_rate,
                                                         chosen[0].center_freq):
            continue
        chosen.append(f)
    if not chosen:
        raise ValueError("no frames of complex samples to look at")
    fs, fc = chosen[0].sample_rate, chosen[0].center_freq
    if not fs > 0:
        raise ValueError(f"the frames' sample_rate is {fs}: no frequency axis")
    x = np.concatenate([f.as_complex() for f in chosen])
    n = x.size // fft_size
    if n == 0:
        raise ValueError(f"{x.size} samples are fewer than one FFT of {fft_size}")
    window = np.hanning(fft_size)
    bins = np.fft.fftshift(np.fft.fft(x[: n * fft_size].reshape(n, fft_size) * window, axis=1),
                           axes=1)
    power = (bins.real ** 2 + bins.imag ** 2) / window.sum() ** 2
    return power, fs, fc


def _freqs(fft_size: int, fs: float, fc: float) -> NDArray[np.float64]:
    return fc + np.fft.fftshift(np.fft.fftfreq(fft_size, d=1.0 / fs))


def _dbfs(power: NDArray[np.float64]) -> NDArray[np.float64]:
    return 10.0 * np.log10(np.maximum(power, FLOOR))


def spectrum(frames: Iterable[_Frame], fft_size: int = 1024
             ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(freqs, power_dbfs): the absolute frequency of each of fft_size bins in Hz, ascending,
    and the power in each, averaged over every FFT block of the frames' samples, in dBFS.
    Raises ValueError when the frames hold fewer than fft_size complex samples."""
    power, fs, fc = _blocks(frames, fft_size)
    return _freqs(fft_size, fs, fc), _dbfs(power.mean(axis=0))


def waterfall(frames: Iterable[_Frame], fft_size: int = 1024, max_rows: int = 400
              ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """(freqs, times, rows_dbfs): one row of bin powers (dBFS) per FFT block, consecutive blocks
    averaged so that at most max_rows remain; times are the seconds from the first sample to
    the start of each row."""
    power, fs, fc = _blocks(frames, fft_size)
    group = -(-power.shape[0] // max(1, max_rows))
    rows = power.shape[0] // group
    if rows == 0:
        rows, group = 1, power.shape[0]
    averaged = power[: rows * group].reshape(rows, group, fft_size).mean(axis=1)
    times = np.arange(rows) * group * fft_size / fs
    return _freqs(fft_size, fs, fc), times, _dbfs(averaged)


def plot(frames: Sequence[_Frame], fft_size: int = 1024, title: str | None = None,
         size: tuple[int, int] = (1200, 800)) -> Figure:
    """The figure the command line writes: the averaged spectrum above the waterfall. size is
    in pixels at 100 dpi."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter, MaxNLocator, MultipleLocator

    freqs, power = spectrum(frames, fft_size)
    _, times, rows = waterfall(frames, fft_size)
    fig = Figure(figsize=(size[0] / 100, size[1] / 100), dpi=100, layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[1, 1.4])
    hz = EngFormatter(unit="Hz")
    top.plot(freqs, power, linewidth=0.8, color="tab:blue")
    top.set_title("averaged power spectrum", fontsize="medium", loc="left")
    top.set_ylabel("power (dBFS)")
    top.grid(True, alpha=0.3)
    top.set_xlim(freqs[0], freqs[-1])
    # The axis: from RANGE_DB under the peak to a little above it, on whole ticks, so that a
    # deep floor (an ideal tone's) does not squeeze what is near the peak into a few pixels.
    peak_i = int(np.argmax(power))
    peak_f, peak_db = float(freqs[peak_i]), float(power[peak_i])
    high = TICK_DB * np.ceil((peak_db + 5) / TICK_DB)
    low = high - TICK_DB * np.ceil((RANGE_DB + 5) / TICK_DB)
    top.set_ylim(low, high)
    top.yaxis.set_major_locator(MultipleLocator(TICK_DB))
    peak_text = f"{EngFormatter(unit='Hz', places=3)(peak_f)}  {peak_db:.1f} dBFS"
    top.plot([peak_f], [peak_db], linestyle="none", marker="v", markersize=8, color="tab:red",
             gid="peak", label=f"peak {peak_text}")
    top.annotate(peak_text, (peak_f, peak_db),
                 xytext=(0, 8), textcoords="offset points", ha="center", va="bottom",
                 fontsize="small", color="tab:red")
    step = (freqs[1] - freqs[0]) / 2
    row_s = float(times[1] - times[0]) if times.size > 1 else 1.0 / float(freqs[1] - freqs[0])
    extent = (freqs[0] - step, freqs[-1] + step, float(times[-1]) + row_s, 0.0)
    image = bottom.imshow(rows, aspect="auto", extent=extent, cmap="viridis",
                          vmin=low, vmax=high,
                          interpolation="nearest")
    bottom.set_title("waterfall", fontsize="medium", loc="left")
    bottom.set_ylabel("time (s)")
    bottom.set_xlabel("frequency")
    bottom.xaxis.set_major_formatter(hz)
    bottom.xaxis.set_major_locator(MaxNLocator(nbins=max(3, size[0] // 160)))  # labels fit
    fig.colorbar(image, ax=bottom, label="dBFS", pad=0.01)
    if title:
        fig.suptitle(title)
    return fig


class _OpenError(Exception):
    """The Subscriber could not be made (the endpoint or the connection), with why."""

    def __init__(self, cause: Exception) -> None:
        super().__init__(str(cause))
        self.cause = cause


def _take(endpoint: str, frames: int | None, seconds: float | None, wait_s: float
          ) -> tuple[list[Any], int]:
    """Frames from the endpoint until frames were taken, seconds passed since the first, or the
    stream ended; with the number lost meanwhile. Raises _OpenError when no Subscriber could
    be made."""
    from quorvel.stream import StreamError, Subscriber

    taken: list[Any] = []
    start = None
    try:
        opened = Subscriber(endpoint)
    except (StreamError, ValueError) as e:
        raise _OpenError(e) from e
    with opened as sub:
        deadline_first = time.monotonic() + wait_s
        while frames is None or len(taken) < frames:
            now = time.monotonic()
            if start is not None and seconds is not None and now - start >= seconds:
                break
            limit = deadline_first if start is None else (
                start + seconds if seconds is not None else now + wait_s)
            left = limit - now
            if left <= 0:
                break
            try:
                f = sub.recv(timeout_ms=max(1, int(left * 1000)))
            except EOFError:
                break
            if f is None:
                if start is None or seconds is None:
                    break
                continue
            if start is None:
                start = time.monotonic()
            taken.append(f)
        return taken, sub.stats.lost


def _size(text: str) -> tuple[int, int]:
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT in pixels, not {text!r}")
    if not (100 <= w <= 10000 and 100 <= h <= 10000):
        raise argparse.ArgumentTypeError(f"size must be from 100x100 to 10000x10000, not {text}")
    return w, h


def _positive(kind: type) -> Any:
    def parse(text: str) -> Any:
        v = kind(text)
        if not v > 0:
            raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
        return v
    return parse


PROG = "python -m quorvel.scope"


def _shown(endpoint: str) -> str:
    """The endpoint with the secret of its user part masked, as the library shows it."""
    return re.sub(r"^((?:nats|tls)://)(?:([^:@/?]*):)?[^@/?]*@",
                  lambda m: f"{m[1]}{m[2] + ':' if m[2] is not None else ''}***@", endpoint)


def _fail(code: int, text: str) -> int:
    print(f"{PROG}: {text}", file=sys.stderr)
    return code


def _writable(path: str) -> str | None:
    """Why the picture cannot be written at path, or None when its folder takes it."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"cannot write '{path}': {os.strerror(errno.ENOENT)} (no folder {folder})"
    if os.path.isdir(path):
        return f"cannot write '{path}': {os.strerror(errno.EISDIR)}"
    if not os.access(folder, os.W_OK):
        return f"cannot write '{path}': {os.strerror(errno.EACCES)}"
    return None


def _open_failure(endpoint: str, e: Exception) -> int:
    """One line for a Subscriber that could not be made: 2 for an endpoint the library cannot
    read, 3 for one it could not connect to."""
    reason = getattr(e, "reason", None) or str(e)
    if isinstance(e, ValueError) or reason.startswith(("malformed endpoint", "bad name")):
        return _fail(EXIT_USAGE, f"bad endpoint '{_shown(endpoint)}': {reason}")
    return _fail(EXIT_CONNECT, f"cannot connect to {_shown(endpoint)}: {reason}")


def main(argv: Sequence[str] | None = None) -> int:
    """python -m quorvel.scope ENDPOINT [--out FILE] [--frames N] [--seconds S] [--fft N]
    [--size WxH] [--wait S]; 0 once the PNG is written, else the exit codes above after one
    line on stderr."""
    p = argparse.ArgumentParser(prog=PROG,
                                description="Write a PNG of a stream's power spectrum and waterfall.")
    p.add_argument("endpoint", help="nats://host:port/name")
    p.add_argument("--out", default="scope.png", help="the PNG to write (default scope.png)")
    p.add_argument("--frames", type=_positive(int), default=None,
                   help="frames to take (default 100, or no limit with --seconds)")
    p.add_argument("--seconds", type=_positive(float), default=None,
                   help="take frames for S seconds from the first one")
    p.add_argument("--fft", type=_positive(int), default=1024, help="FFT size (default 1024)")
    p.add_argument("--size", type=_size, default=(1200, 800),
                   help="picture size in pixels, WIDTHxHEIGHT (default 1200x800)")
    p.add_argument("--wait", type=_positive(float), default=10.0,
                   help="seconds to wait for the first frame (default 10)")
    args = p.parse_args(argv)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("quorvel.scope needs matplotlib: pip install \"quorvel-stream[plot]\"",
              file=sys.stderr)
        return 1
    if why := _writable(args.out):  # before waiting for frames that could not be kept
        return _fail(EXIT_USAGE, why)
    count = args.frames if args.frames or args.seconds else 100
    from quorvel.stream import StreamError
    try:
        frames, lost = _take(args.endpoint, count, args.seconds, args.wait)
    except _OpenError as e:
        return _open_failure(args.endpoint, e.cause)
    except StreamError as e:
        return _fail(EXIT_STREAM, f"receive from {_shown(args.endpoint)} failed: "
                                  f"{getattr(e, 'reason', None) or e}")
    if not frames:
        print(f"no frame from {args.endpoint} within {args.wait:g} s", file=sys.stderr)
        return 1
    first = frames[0]
    # The stream's name: after the server part, or the whole of a bare name (rx1, whose server
    # comes from NATS_URL or a nats context); options are not part of it.
    ep = args.endpoint.partition("?")[0]
    name = ep.split("://", 1)[1].partition("/")[2] if "://" in ep else ep
    name = name or "default"
    title = (f"{name}  |  {first.sample_type}, {first.sample_rate / 1e6:.6g} MS/s at "
             f"{first.center_freq / 1e6:.6g} MHz  |  {len(frames)} frames, {lost} lost")
    try:
        fig = plot(frames, args.fft, title, args.size)
    except ValueError as e:
        print(f"cannot draw {args.endpoint}: {e}", file=sys.stderr)
        return 1
    try:
        fig.savefig(args.out, dpi=100)
    except OSError as e:
        return _fail(EXIT_STREAM, f"cannot write '{args.out}': {e.strerror or e}")
    print(f"wrote {args.out}: {title}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
