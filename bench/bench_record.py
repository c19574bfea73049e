"""qvstream record and replay at full speed, against references measured in this run:

  - record: `qvstream tone --rate-limit off` sends cf32 frames of 64 KiB while `qvstream record`
    writes them to a tmpfs (/dev/shm, else the temporary directory). The rate record writes at,
    between its first and last frame, against the rate tone sends at, and against `qvstream tap`
    receiving the same stream without writing. The case name carries the frames lost (the
    target is 0).
  - replay: `qvstream replay --rate-limit off` of that recording in 64 KiB frames against
    `qvstream tone --rate-limit off` sending as many frames of the same size, nobody subscribed:
    both publisher rates from their own summaries (send, end of stream and drain). Target
    ratio >= 0.9.

Each pair runs RUNS times, alternating; a ratio is the median of the paired ratios.
Server: $QV_BENCH_URL (bench/run.sh starts one), else a private one.
"""
from __future__ import annotations

import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(HERE, "..", "build-bench"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")

BLOCK = 8192  # cf32 samples: 64 KiB frames
FRAMES = 8000  # 524 MB per run
RUNS = 5


def mbps(out: str) -> float:
    return float(re.search(r"throughput ([\d.]+) MB/s", out).group(1))


def start(argv: list[str]) -> subprocess.Popen:
    """A receiver in the background, once it says it is listening."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = ""
    deadline = time.monotonic() + 30
    while "listening" not in err:
        if p.poll() is not None or time.monotonic() > deadline:
            p.kill()
            raise RuntimeError(f"{argv[1]} did not start: {err}{p.stderr.read()}")
        if select.select([p.stderr], [], [], 0.5)[0]:
            err += p.stderr.readline()
    return p


def tone(ep: str) -> float:
    r = subprocess.run([QVSTREAM, "tone", ep, "--type", "cf32", "--block", str(BLOCK), "--count", str(FRAMES),
                        "--rate-limit", "off"], capture_output=True, text=True, timeout=600, check=True)
    return mbps(r.stdout)


def received(p: subprocess.Popen) -> str:
    out, _ = p.communicate(timeout=600)
    if p.returncode != 0:
        raise RuntimeError(f"receiver failed ({p.returncode})")
    return out


def main() -> None:
    if not os.access(QVSTREAM, os.X_OK):
        print(f"skipped: {QVSTREAM} is not built")
        return
    url = os.environ.get("QV_BENCH_URL")
    server = None
    if not url:
        from natsserver import NatsServer
        server = NatsServer()
        url = server.url
    scratch = tempfile.mkdtemp(prefix="qvbench-record-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        rec_rates, tone_rates, tap_rates, lost, ratio_tone, ratio_tap = [], [], [], 0, [], []
        base = os.path.join(scratch, "rec")
        for k in range(RUNS):
            ep = f"{url}/bench_record_{os.getpid()}_{k}"
            for f in (base + ".sigmf-data", base + ".sigmf-meta"):
                if os.path.exists(f):
                    os.unlink(f)
            rec = start([QVSTREAM, "record", ep, base])
            sent = tone(ep)
            out = received(rec)
            line = next(l for l in out.splitlines() if l.startswith("record:"))
            frames = int(re.search(r"frames (\d+)", line).group(1))
            lost += int(re.search(r"lost (\d+)", line).group(1)) + (FRAMES - frames)
            wrote = mbps(line)
            tap = start([QVSTREAM, "tap", ep])
            tone(ep)
            tapped = mbps(received(tap))
            rec_rates.append(wrote)
            tone_rates.append(sent)
            tap_rates.append(tapped)
            ratio_tone.append(wrote / sent)
            ratio_tap.append(wrote / tapped)

        replay_rates, tone_only, ratio_replay = [], [], []
        for k in range(RUNS):
            ep = f"{url}/bench_replay_{os.getpid()}_{k}"
            r = subprocess.run([QVSTREAM, "replay", base, ep, "--block", str(BLOCK), "--rate-limit", "off"],
                               capture_output=True, text=True, timeout=600, check=True)
            rep = mbps(r.stdout)
            ref = tone(ep)
            replay_rates.append(rep)
            tone_only.append(ref)
            ratio_replay.append(rep / ref)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if server:
            server.close()

    med = statistics.median
    size = f"{FRAMES} x 64 KiB cf32"
    print(f"{'case':<76} | {'ours':>12} | {'reference':>12} | ratio")
    print(f"{'record MB/s written vs tone MB/s sent, ' + size + f', lost {lost}':<76} | "
          f"{med(rec_rates):12.1f} | {med(tone_rates):12.1f} | {med(ratio_tone):.2f}")
    print(f"{'record MB/s written vs tap MB/s received, ' + size:<76} | "
          f"{med(rec_rates):12.1f} | {med(tap_rates):12.1f} | {med(ratio_tap):.2f}")
    print(f"{'replay --rate-limit off vs tone --rate-limit off MB/s, ' + size:<76} | "
          f"{med(replay_rates):12.1f} | {med(tone_only):12.1f} | {med(ratio_replay):.2f}")


if __name__ == "__main__":
    main()
