"""qvstream record: SigMF recordings of what arrives (captures, annotations, numbered recordings,
exact stops, the sender's metadata, no credentials) checked with the sigmf package, and what it
leaves after interruptions and write failures, against real servers."""
from __future__ import annotations

import json
import os
import re
import signal
import socket
import struct
import subprocess
import time

import pytest
import sigmf  # installed into .venv by scripts/setup.sh
from waiting import until
from wire import RawNats

from qvstream_cli import (QVSTREAM, Background, bad_path_files, built, finish, finished, load, meta, meta_args,
                          publish, raw_frame, record, run, start, tap)
from qvstream_cli import bucket  # noqa: F401 (a fixture, used by name)

pytestmark = built


def test_captures_and_annotations_for_frequency_changes_gaps_and_restarts(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    n = 100
    t0 = 1_800_000_000_123_456_789
    dt = 100_000_000  # 100 samples at 1 MHz... stretched: the timestamps are the frames' own

    def f(seq, fc, value, ts=None):
        return "CI16", raw_frame(seq, n, fc=fc, ts=t0 + seq * dt if ts is None else ts, value=value)

    frames = [
        f(0, 100e6, 1), f(1, 100e6, 2),
        f(2, 101e6, 3),                                    # frequency change
        ("TLM16", raw_frame(0, 4, kind=1, ts=5)),          # telemetry: counted, not recorded
        f(5, 101e6, 4),                                    # 2 frames lost, same frequency
        f(6, 101e6, 5),
        f(0, 101e6, 6, ts=t0 + 50 * dt),                   # the sender restarted
        ("EOS", raw_frame(3, kind=2)),                     # 2 more lost before the end
    ]
    rec = record(ep, tmp_path / "g")
    try:
        publish(nats_server.url, unique_name, frames)
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    assert (s["frames"], s["samples"], s["lost"], s["restarts"], s["telemetry"], s["end"]) == (6, 6 * n, 4, 1, 1, "eos")

    loaded = load(tmp_path / "g")
    assert loaded.sample_count == 6 * n
    m = meta(tmp_path / "g")
    iso = sigmf.utils.parse_iso8601_datetime  # the package's own reader takes our timestamps
    assert [(c["core:sample_start"], c["core:frequency"], c["core:datetime"]) for c in m["captures"]] == [
        (0, 100e6, "2027-01-15T08:00:00.123456789Z"),
        (2 * n, 101e6, "2027-01-15T08:00:00.323456789Z"),
        (3 * n, 101e6, "2027-01-15T08:00:00.623456789Z"),
        (5 * n, 101e6, "2027-01-15T08:00:05.123456789Z"),
    ]
    assert iso(m["captures"][1]["core:datetime"]).microsecond == 323456
    anns = m["annotations"]
    assert [(a["core:sample_start"], a["core:sample_count"], a.get("qvstream:frames_lost")) for a in anns] == [
        (3 * n, 0, 2), (5 * n, 0, None), (6 * n, 0, 2)]
    assert anns[0]["core:comment"] == "2 frames lost"
    assert anns[1]["core:comment"] == "sender restarted: sequence number 0 after 6"
    assert anns[2]["core:comment"] == "2 frames lost before end of stream"
    assert {"name": "qvstream", "version": "1.0.0", "optional": True} in m["global"]["core:extensions"]
    # The samples, in order, value k in frame k.
    data = struct.unpack(f"<{12 * n}h", (tmp_path / "g.sigmf-data").read_bytes())
    assert data == tuple(v for k in range(1, 7) for v in [k] * 2 * n)

    # Replay: one frame per capture (blocks never cross a boundary), each with its capture's
    # frequency and its time.
    t = tap(ep, "--frames")
    try:
        replayed = run("replay", str(tmp_path / "g"), ep, "--rate-limit", "off")
        assert replayed.returncode == 0, replayed.stderr
        trc, tout = t.finish()
    finally:
        t.kill()
    assert trc == 0
    lines = [l for l in tout.splitlines() if l.startswith("seq ") and "samples" in l]
    got = [(int(re.search(r"samples (\d+)", l).group(1)), re.search(r"fc (\S+ \S+)", l).group(1),
            re.search(r"ts (\S+)", l).group(1)) for l in lines]
    assert got == [
        (2 * n, "100 MHz", "2027-01-15T08:00:00.123456789Z"),
        (n, "101 MHz", "2027-01-15T08:00:00.323456789Z"),
        (2 * n, "101 MHz", "2027-01-15T08:00:00.623456789Z"),
        (n, "101 MHz", "2027-01-15T08:00:05.123456789Z"),
    ]


@pytest.mark.parametrize("option", [["--samples", "2500"], ["-n", "2.5k"]])
def test_samples_stops_exactly(nats_server, unique_name, tmp_path, option):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "s", *option)
    try:
        assert run("tone", ep, "--type", "ci16", "--block", "1000", "--count", "10",
                   "--rate-limit", "off").returncode == 0
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 0
    assert (s["samples"], s["frames"], s["end"]) == (2500, 3, "samples")
    assert os.path.getsize(tmp_path / "s.sigmf-data") == 2500 * 4
    assert load(tmp_path / "s").sample_count == 2500


def test_rate_or_type_change_starts_a_numbered_recording(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    frames = [
        ("CI16", raw_frame(0, 10, rate=1e6, ts=10**18)),
        ("CI16", raw_frame(1, 10, rate=1e6, ts=10**18 + 10_000)),
        ("CI16", raw_frame(2, 20, rate=2e6, ts=10**18 + 20_000, fc=2e8)),  # rate change
        ("CF32", raw_frame(0, 5, type_name="cf32", rate=2e6, ts=10**18 + 30_000)),  # type change
        ("EOS", raw_frame(1, kind=2)),
    ]
    rec = record(ep, tmp_path / "r")
    try:
        publish(nats_server.url, unique_name, frames)
        rc, s, out = finished(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    assert (s["recordings"], s["samples"], s["lost"], s["restarts"]) == (3, 45, 0, 0)
    want = [("r", "ci16_le", 1e6, 20, 1e8), ("r-1", "ci16_le", 2e6, 20, 2e8), ("r-2", "cf32_le", 2e6, 5, 1e8)]
    for base, datatype, rate, count, fc in want:
        loaded = load(tmp_path / base)
        assert (loaded.get_global_field("core:datatype"), loaded.get_global_field("core:sample_rate"),
                loaded.sample_count) == (datatype, rate, count)
        assert [c["core:frequency"] for c in meta(tmp_path / base)["captures"]] == [fc]
        assert f"recording {tmp_path / base}: datatype {datatype}" in out
    assert sorted(os.listdir(tmp_path)) == sorted(f"{b}.sigmf-{x}" for b, *_ in want for x in ("data", "meta"))


def test_interrupt_leaves_a_valid_pair(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "i")
    tone = Background([QVSTREAM, "tone", ep, "--type", "ci16", "--rate", "100000", "--block", "1000",
                       "--seconds", "600"], "publishing")
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "i.sigmf-meta").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        rec.proc.send_signal(signal.SIGINT)
        rc, s, _ = finished(rec)
    finally:
        tone.proc.send_signal(signal.SIGINT)
        tone.finish()
        rec.kill()
        tone.kill()
    assert rc == 0 and s["end"] == "interrupted" and s["samples"] > 0
    assert load(tmp_path / "i").sample_count == s["samples"]
    assert sorted(os.listdir(tmp_path)) == ["i.sigmf-data", "i.sigmf-meta"]  # no temporary file left


def test_nothing_received_leaves_nothing(nats_server, unique_name, tmp_path):
    r = run("record", nats_server.endpoint(unique_name), str(tmp_path / "n"), "--seconds", "0.5")
    assert r.returncode == 0
    assert "end seconds" in r.stdout and "nothing recorded" in r.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("existing", ["x.sigmf-data", "x.sigmf-meta"])
def test_existing_files_are_kept_unless_force(nats_server, unique_name, tmp_path, existing):
    (tmp_path / existing).write_bytes(b"precious")
    ep = nats_server.endpoint(unique_name)
    r = run("record", ep, str(tmp_path / "x"), "--seconds", "0.1")
    assert r.returncode == 2
    assert f"'{tmp_path / existing}' already exists (--force overwrites it)" in r.stderr
    assert (tmp_path / existing).read_bytes() == b"precious"
    assert os.listdir(tmp_path) == [existing]

    rec = record(ep, tmp_path / "x", "--force")
    try:
        assert run("tone", ep, "--block", "64", "--count", "2", "--rate-limit", "off").returncode == 0
        assert finished(rec)[0] == 0
    finally:
        rec.kill()
    assert load(tmp_path / "x").sample_count == 128


@pytest.mark.parametrize("args, message", [
    (["record", "{ep}", "{tmp}/no/such/dir/x"], "directory '{tmp}/no/such/dir' does not exist"),
    (["record", "{ep}", "{tmp}/file/x"], "'{tmp}/file' is not a directory"),
    (["record", "{ep}", "{tmp}/"], "names a directory"),
    (["record", "{ep}", "{tmp}/d"], "'{tmp}/d.sigmf-data' is a directory"),
    (["record", "{ep}"], "missing BASENAME"),
    (["record", "{ep}", "{tmp}/x", "--samples", "0"], "positive whole number"),
])
def test_bad_paths_and_files_give_clear_errors(tmp_path, args, message):
    """All refused before any server is contacted: the port here has nothing listening."""
    bad_path_files(tmp_path)
    before = sorted(os.listdir(tmp_path))
    fill = lambda s: s.format(ep="nats://127.0.0.1:9/x", tmp=tmp_path)
    r = run(*map(fill, args))
    assert r.returncode == 2, r.stderr
    assert fill(message) in r.stderr
    assert r.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


def test_write_failure_keeps_whole_samples_and_valid_metadata(nats_server, unique_name, tmp_path):
    """A file size limit stops the data file part-way through a sample: exit 4, and the pair left
    behind holds whole samples only, described by valid metadata."""
    import resource

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of the signal
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_001, 100_001))

    ep = nats_server.endpoint(unique_name)
    rec = subprocess.Popen([QVSTREAM, "record", ep, str(tmp_path / "w")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    try:
        deadline = time.monotonic() + 30
        # The data file is made once the server has confirmed the subscription.
        while not (tmp_path / "w.sigmf-data").exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert run("tone", ep, "--type", "ci16", "--block", "1000", "--count", "50",
                   "--rate-limit", "off").returncode == 0
        out, err = rec.communicate(timeout=60)
    finally:
        if rec.poll() is None:
            rec.kill()
            rec.wait()
    assert rec.returncode == 4
    assert f"cannot write '{tmp_path / 'w.sigmf-data'}': File too large" in err
    assert os.path.getsize(tmp_path / "w.sigmf-data") == 100_000
    assert load(tmp_path / "w").sample_count == 25_000
    assert "end error" in out


def test_numbered_recording_that_exists_stops_the_recording(nats_server, unique_name, tmp_path):
    (tmp_path / "r-1.sigmf-meta").write_bytes(b"precious")
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "r")
    try:
        publish(nats_server.url, unique_name, [("CI16", raw_frame(0, 10, rate=1e6)),
                                                ("CI16", raw_frame(1, 10, rate=2e6))])
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 2
    assert f"'{tmp_path / 'r-1.sigmf-meta'}' already exists (--force overwrites it)" in rec.err
    assert s["end"] == "error" and load(tmp_path / "r").sample_count == 10
    assert (tmp_path / "r-1.sigmf-meta").read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["r-1.sigmf-meta", "r.sigmf-data", "r.sigmf-meta"]


def test_strangers_end_of_stream_and_seq_jump_do_not_end_or_skew_a_recording(nats_server, unique_name, tmp_path):
    """A 64-byte end of stream that does not follow the recorded frames (anyone can publish
    one) is ignored with a word; a seq of 2^64 - 1 is a restart, not billions of frames lost;
    the sender's own end of stream ends the recording."""
    ep = nats_server.endpoint(unique_name)
    frames = [("CI16", raw_frame(s, 10)) for s in range(10)]
    frames.append(("EOS", raw_frame(0, kind=2)))  # a stranger's
    frames += [("CI16", raw_frame(s, 10)) for s in range(10, 20)]
    frames.append(("CI16", raw_frame(2**64 - 1, 10)))
    frames += [("CI16", raw_frame(s, 10)) for s in range(0, 5)]
    frames.append(("EOS", raw_frame(5, kind=2)))
    rec = record(ep, tmp_path / "s")
    try:
        publish(nats_server.url, unique_name, frames)
        rc, s, out = finished(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    assert "ignoring an end of stream with seq 0" in rec.err
    assert s["end"] == "eos"
    assert (s["frames"], s["samples"], s["lost"], s["restarts"]) == (26, 260, 0, 2)
    assert load(tmp_path / "s").sample_count == 260


def test_recordings_one_run_may_create_are_bounded(nats_server, unique_name, tmp_path):
    """Frames alternating two rates would start a recording each; --max-recordings stops the
    run clearly instead of filling the directory."""
    ep = nats_server.endpoint(unique_name)
    frames = [("CI16", raw_frame(s, 4, rate=1e6 if s % 2 else 2e6)) for s in range(300)]
    frames.append(("EOS", raw_frame(300, kind=2)))
    rec = record(ep, tmp_path / "m", "--max-recordings", "5")
    try:
        publish(nats_server.url, unique_name, frames)
        rc, s, out = finished(rec)
    finally:
        rec.kill()
    assert rc == 4, rec.err
    assert "beyond --max-recordings 5" in rec.err
    assert (s["recordings"], s["end"]) == (5, "max")
    assert len(os.listdir(tmp_path)) == 10
    for base in ["m", "m-1", "m-2", "m-3", "m-4"]:
        assert load(tmp_path / base).sample_count == 4


def test_killed_recorder_leaves_every_sample_under_its_true_frequency(nats_server, unique_name, tmp_path):
    """SIGKILL in the middle of a hopping stream (a new centre frequency every frame): whatever
    reached the data file is described by the metadata on disk, each sample under the capture
    of the frequency it was sent with."""
    import threading

    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "k")
    stop = threading.Event()

    def hop():
        raw = RawNats(nats_server.url)
        try:
            seq = 0
            while not stop.is_set():
                v = seq % 30000
                raw.publish(f"iq.{unique_name}.CI16", raw_frame(seq, 500, fc=1e8 + v * 10.0, value=v))
                seq += 1
                if seq % 50 == 0:
                    time.sleep(0.005)
        finally:
            raw.close()

    t = threading.Thread(target=hop)
    t.start()
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:  # until well past the first rewrites
            time.sleep(0.1)
            path = tmp_path / "k.sigmf-data"
            if path.exists() and path.stat().st_size > 12_000_000:
                break
        time.sleep(0.6)
        rec.proc.send_signal(signal.SIGKILL)
        rec.proc.wait()
    finally:
        stop.set()
        t.join(30)
        rec.kill()
    import numpy as np

    data = (tmp_path / "k.sigmf-data").read_bytes()
    n = len(data) // 4
    assert n > 1_000_000
    values = np.frombuffer(data[: 4 * n], dtype="<i2")[::2].astype(np.float64)
    caps = meta(tmp_path / "k")["captures"]
    starts = [c["core:sample_start"] for c in caps] + [n]
    wrong = 0
    for k, c in enumerate(caps):
        part = values[min(starts[k], n):min(starts[k + 1], n)]
        wrong += int(np.count_nonzero(part * 10.0 + 1e8 != c["core:frequency"]))
    print(f"[figures] killed hopping recorder: {wrong} of {n} samples under a wrong core:frequency, {len(caps)} captures")
    assert wrong == 0, f"{wrong} of {n} samples under the wrong core:frequency"
    # Captures whose samples were still held at the kill may lie beyond the end of the data;
    # the pair is valid all the same.
    assert load(tmp_path / "k").sample_count == n


def test_metadata_that_cannot_be_written_leaves_nothing_and_says_so(nats_server, unique_name, tmp_path):
    """The storage refuses the first metadata (a file size limit below its size stands in for a
    full disk; the first samples fit): exit 4 with the reason, and no data file without its
    metadata is left behind."""
    import resource

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of the signal
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))

    ep = nats_server.endpoint(unique_name)
    proc = subprocess.Popen([QVSTREAM, "record", ep, str(tmp_path / "f")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "f.sigmf-data").exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        publish(nats_server.url, unique_name, [("CI16", raw_frame(s, 10)) for s in range(5)])
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 4, err
    assert "File too large" in err and "its data file is removed" in err
    assert os.listdir(tmp_path) == []
    assert "end error" in out


@pytest.mark.usefixtures("bucket")
def test_recorder_writes_the_senders_metadata_into_the_global_object(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    base = str(tmp_path / "rec")
    rec = start("record", ep, base, "--seconds", "30")
    try:
        until(lambda: rec.stderr.readline().find("listening") >= 0, 10.0)
        # Paced over a second: the recorder looks the sender up at the first frame.
        r = run("tone", ep, "--type", "ci16", "--rate", "3000", "--count", "3", "--block", "1000",
                *meta_args())
        assert r.returncode == 0, r.stderr
        code, _, err = finish(rec)
        assert code == 0, err
    finally:
        if rec.poll() is None:
            rec.kill()
    with open(base + ".sigmf-meta") as f:
        g = json.load(f)["global"]
    assert g["core:description"] == "roof, north"
    assert g["core:hw"] == "airspy r2"
    assert g["antenna:model"] == "discone"
    assert g["core:geolocation"] == {"type": "Point", "coordinates": [4.9, 52.37]}
    assert g["qvstream:sender_host"] == socket.gethostname()
    assert g["qvstream:sender_version"] == "0.1.0"
    assert "plain" not in g  # SigMF keys need a namespace
    assert {e["name"] for e in g["core:extensions"]} == {"qvstream", "antenna"}
    assert g["core:datatype"] == "ci16_le"

    # Replay announces what the recording holds.
    again = nats_server.endpoint(unique_name + "_again")
    rp = start("replay", base, again, "--meta", "core:author=me")
    try:
        # The stream is announced once its publisher exists and again at every metadata change:
        # a lookup between the two sees it without metadata, so wait for the last key set.
        def announced_meta():
            r = run("info", again, "--json")
            m = json.loads(r.stdout.splitlines()[0])["meta"] if r.returncode == 0 else {}
            return m if "core:author" in m else None

        m = until(announced_meta, 5.0)
        assert m
        assert m["core:description"] == "roof, north"
        assert m["core:hw"] == "airspy r2"
        assert m["qvstream:recording"] == "rec"
        assert m["core:author"] == "me"
    finally:
        finish(rp)


@pytest.mark.usefixtures("bucket")
def test_recording_description_keeps_no_credentials(nats_server, unique_name, tmp_path):
    # No sender metadata: the description names the endpoint, without its user part.
    ep = nats_server.endpoint(unique_name)
    secret_ep = ep.replace("nats://", "nats://alice:s3cret@")
    base = str(tmp_path / "plain")
    rec = start("record", secret_ep, base, "--seconds", "30")
    try:
        until(lambda: rec.stderr.readline().find("listening") >= 0, 10.0)
        assert run("tone", ep, "--count", "2", "--block", "100").returncode == 0
        finish(rec)
    finally:
        if rec.poll() is None:
            rec.kill()
    text = open(base + ".sigmf-meta").read()
    assert "s3cret" not in text
    assert json.loads(text)["global"]["core:description"].endswith("/" + unique_name)
