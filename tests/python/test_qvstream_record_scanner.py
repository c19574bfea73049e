"""qvstream record on streams whose every frame starts a capture (a scanner: a new centre
frequency each frame): a long one becomes a series of numbered recordings, each within what
replay reads, with the recorder's memory bounded by one of them; and what record writes of an
odd stream (a sample rate nobody could pace by) replays too. Against a real server."""
from __future__ import annotations

import os
import re
import struct
import threading
import time

import pytest
from wire import RawNats, pack_header

from qvstream_cli import QVSTREAM, TIMEOUT, Background, built, finished, load, meta, publish, raw_frame, record, run

pytestmark = built

CAPTURES = 1_000_000
T0 = 1_800_000_000_000_000_000
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# What a recording's metadata holds at most (tools/qvstream/sigmf.hpp, kMaxMetaEntries), and
# the reader's bound on the file that holds it.
MAX_ENTRIES = 50000
MAX_META_BYTES = 16 << 20


def fc_of(k: int) -> float:
    return 100e6 + (k % 1000) * 25e3


def sample_of(k: int) -> bytes:
    return struct.pack("<hh", k & 0x7FFF, -(k & 0x7FFF))


def iso(ns: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10**9)) + f".{ns % 10**9:09d}Z"


def publish_scanner(url: str, name: str, n: int, step: int = 1, batch: int = 10000) -> None:
    """n one-sample ci16 frames, frame k at fc_of(k), T0 + k us with seq k * step (step - 1
    frames lost before each but the first), then the end of stream. Each
    batch is written at once and the server's answer to a PING awaited, with a pause between
    batches so the recorder keeps up rather than queueing a backlog (its memory is measured)."""
    subject = f"iq.{name}.CI16".encode()
    raw = RawNats(url)
    try:
        for start in range(0, n, batch):
            parts = []
            for k in range(start, min(n, start + batch)):
                frame = pack_header(0x4943, 0, 4, k * step, 1, timestamp_ns=T0 + k * 1000, sample_rate=1e6,
                                    center_freq=fc_of(k)) + sample_of(k)
                parts.append(b"PUB %s %d\r\n%s\r\n" % (subject, len(frame), frame))
            raw.sock.sendall(b"".join(parts))
            raw.flush()
            time.sleep(0.03)
        raw.publish(f"iq.{name}.EOS", pack_header(0, 2, 0, (n - 1) * step + 1, 0))
    finally:
        raw.close()


def wait_with_peak_rss(rec: Background) -> tuple[int, str, int]:
    """Exit code, stdout and the recorder's own peak RSS in kB (its rusage, not the test's)."""
    timer = threading.Timer(TIMEOUT, rec.proc.kill)  # a recorder that hangs fails the test
    timer.start()
    try:
        out = rec.proc.stdout.read()
        rec.err += rec.proc.stderr.read()
        _, status, usage = os.wait4(rec.proc.pid, 0)
    finally:
        timer.cancel()
    rec.proc.returncode = os.waitstatus_to_exitcode(status)
    return rec.proc.returncode, out, usage.ru_maxrss


def test_a_million_captures_become_recordings_that_all_replay(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    # One recording for a new type or rate would be the limit; full recordings do not count.
    rec = record(ep, tmp_path / "s", "--max-recordings", "1")
    try:
        publish_scanner(nats_server.url, unique_name, CAPTURES)
        rc, out, peak_kb = wait_with_peak_rss(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    line = next(l for l in out.splitlines() if l.startswith("record:"))
    assert f"frames {CAPTURES}  samples {CAPTURES} " in line and " lost 0 " in line and "end eos" in line
    count = int(re.search(r"recordings (\d+)", line).group(1))
    bases = ["s"] + [f"s-{k}" for k in range(1, count)]
    assert sorted(os.listdir(tmp_path)) == sorted(b + x for b in bases for x in (".sigmf-data", ".sigmf-meta"))
    assert rec.err.count("going on in") == count - 1

    # Together they are the stream: every frame its own capture at its own frequency and time,
    # the samples in order; each recording within the reader's bounds.
    k = 0
    data = bytearray()
    sizes = []
    for base in bases:
        assert os.path.getsize(tmp_path / f"{base}.sigmf-meta") < MAX_META_BYTES // 2
        caps = meta(tmp_path / base)["captures"]
        sizes.append(len(caps))
        assert [c["core:sample_start"] for c in caps] == list(range(len(caps)))
        assert [c["core:frequency"] for c in caps] == [fc_of(j) for j in range(k, k + len(caps))]
        assert [caps[0]["core:datetime"], caps[-1]["core:datetime"]] == [iso(T0 + k * 1000), iso(T0 + (k + len(caps) - 1) * 1000)]
        k += len(caps)
        data += (tmp_path / f"{base}.sigmf-data").read_bytes()
    assert k == CAPTURES and max(sizes) <= MAX_ENTRIES and len(set(sizes[:-1])) == 1
    assert bytes(data) == b"".join(sample_of(j) for j in range(CAPTURES))
    load(tmp_path / bases[-1])  # the sigmf package takes the format as written

    # Each replays whole, one frame per capture; one of them sent into a second recorder comes
    # back identical, frequencies and times included.
    for base, n in zip(bases, sizes):
        r = run("replay", str(tmp_path / base), nats_server.endpoint(unique_name + "_out"), "--rate-limit", "off")
        assert r.returncode == 0, r.stderr
        assert f"frames {n}  samples {n} " in r.stdout and f"captures {n} " in r.stdout and "end eos" in r.stdout
    again = record(ep, tmp_path / "again")
    try:
        assert run("replay", str(tmp_path / bases[1]), ep, "--rate-limit", "off").returncode == 0
        assert finished(again)[0] == 0, again.err
    finally:
        again.kill()
    assert meta(tmp_path / "again")["captures"] == meta(tmp_path / bases[1])["captures"]
    assert (tmp_path / "again.sigmf-data").read_bytes() == (tmp_path / f"{bases[1]}.sigmf-data").read_bytes()

    # Memory bounded by one recording's metadata (some tens of MB), not growing with every
    # capture (a recorder keeping all of them took about 500 MB here).
    if not UNDER_ASAN:
        assert peak_kb < 256 * 1024, f"recorder peak RSS {peak_kb} kB"


def test_gaps_count_toward_a_full_recording(nats_server, unique_name, tmp_path):
    """A frame lost before every frame: a capture and a gap annotation each, both counted
    toward a full recording, each gap noted in the recording whose samples follow it."""
    n = 60000
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "g")
    try:
        publish_scanner(nats_server.url, unique_name, n, step=2)
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    assert (s["frames"], s["lost"], s["recordings"]) == (n, n - 1, 3)
    lost, k = 0, 0
    for base in ["g", "g-1", "g-2"]:
        m = meta(tmp_path / base)
        caps, anns = m["captures"], m["annotations"]
        assert len(caps) + len(anns) <= MAX_ENTRIES
        assert [c["core:frequency"] for c in caps] == [fc_of(j) for j in range(k, k + len(caps))]
        # Every capture after the stream's first follows one lost frame, noted where it starts.
        assert [a["core:sample_start"] for a in anns] == list(range(0 if k else 1, len(caps)))
        lost += sum(a["qvstream:frames_lost"] for a in anns)
        k += len(caps)
        r = run("replay", str(tmp_path / base), nats_server.endpoint(unique_name + "_out"), "--rate-limit", "off")
        assert r.returncode == 0 and f"captures {len(caps)} " in r.stdout, r.stderr
    assert (k, lost) == (n, n - 1)


@pytest.mark.parametrize("rate", [1e15, 1e-6])
def test_a_sample_rate_replay_cannot_pace_by_is_left_out(nats_server, unique_name, tmp_path, rate):
    """The frames' rate is outside what replay paces at: the recording leaves it out (so replay
    without pacing sends it, instead of refusing the file), and the frames go back as they came."""
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "r")
    try:
        publish(nats_server.url, unique_name, [("CI16", raw_frame(0, 10, rate=rate, value=3)),
                                               ("EOS", raw_frame(1, kind=2))])
        rc, s, out = finished(rec)
    finally:
        rec.kill()
    assert rc == 0 and s["samples"] == 10, rec.err
    assert "core:sample_rate" not in meta(tmp_path / "r")["global"]
    paced = run("replay", str(tmp_path / "r"), ep)
    assert paced.returncode == 2 and "no usable core:sample_rate to pace by" in paced.stderr
    again = record(ep, tmp_path / "again")
    try:
        replayed = run("replay", str(tmp_path / "r"), ep, "--rate-limit", "off")
        assert replayed.returncode == 0, replayed.stderr
        assert finished(again)[0] == 0
    finally:
        again.kill()
    assert (tmp_path / "again.sigmf-data").read_bytes() == (tmp_path / "r.sigmf-data").read_bytes()
