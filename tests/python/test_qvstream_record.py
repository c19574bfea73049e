"""qvstream record and replay: SigMF recordings checked with the sigmf package, real servers."""
from __future__ import annotations

import json
import os
import re
import signal
import struct
import subprocess
import time
import warnings

import pytest
import sigmf  # installed into .venv by scripts/setup.sh
from test_qvstream_tool import QVSTREAM, Background, run, summary, tap
from wire import RawNats, pack_header

pytestmark = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

DATATYPE = {"ci8": "ci8", "ci16": "ci16_le", "ci32": "ci32_le", "cf32": "cf32_le", "cf64": "cf64_le"}
TYPE_CODE = {"ci16": 0x4943, "cf32": 0x4643}


def record(endpoint, base, *args) -> Background:
    return Background([QVSTREAM, "record", endpoint, str(base), *args], "listening")


def finished(rec: Background) -> tuple[int, dict, str]:
    rc, out = rec.finish()
    line = next(l for l in out.splitlines() if l.startswith("record:"))
    fields = {k: int(v) for k, v in re.findall(r"(\w+) (\d+) ", line)}
    fields["end"] = re.search(r"end (\w+)", line).group(1)
    return rc, fields, out


def load(base):
    """The recording through the sigmf package, validated; an undeclared extension is an error."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rec = sigmf.sigmffile.fromfile(str(base))
        rec.validate()
    return rec


def meta(base) -> dict:
    with open(f"{base}.sigmf-meta") as f:
        return json.load(f)


def raw_frame(seq, n=0, *, type_name="ci16", rate=1e6, fc=1e8, ts=0, kind=0, value=0) -> bytes:
    """One whole frame of n samples whose components all equal value (kind 0), a telemetry
    frame of n records (kind 1) or an end-of-stream frame (kind 2)."""
    if kind == 0:
        code = TYPE_CODE[type_name]
        payload = (struct.pack("<hh", value, value) if type_name == "ci16" else struct.pack("<ff", value, value)) * n
    elif kind == 1:
        code, payload = 0, struct.pack("<QfHH", ts, 1.0, 1, 0) * n
    else:
        code, payload = 0, b""
    return pack_header(code, kind, len(payload), seq, n, timestamp_ns=ts, sample_rate=rate, center_freq=fc) + payload


def publish(url, name, frames):
    """Publishes (subject token, frame) pairs in order on one connection."""
    raw = RawNats(url)
    try:
        for token, data in frames:
            raw.publish(f"iq.{name}.{token}", data)
    finally:
        raw.close()


@pytest.mark.parametrize("sample_type, block, count, replay_block", [
    ("ci16", 1000, 7, 333),
    ("ci8", 4096, 3, 5000),
    ("ci32", 10, 20, 7),
    ("cf32", 262144, 3, 100000),  # 2 MiB frames: fragments of the default 1 MiB limit
    ("cf64", 1, 5, 65536),
])
def test_round_trip_is_byte_identical(nats_server, unique_name, tmp_path, sample_type, block, count, replay_block):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "a")
    try:
        sent = run("tone", ep, "--type", sample_type, "--block", str(block), "--count", str(count),
                   "--rate-limit", "off", "--fc", "433.92e6", "--rate", "2.4e6")
        assert sent.returncode == 0, sent.stderr
        rc, s, out = finished(rec)
    finally:
        rec.kill()
    assert rc == 0, rec.err
    total = block * count
    assert (s["recordings"], s["frames"], s["samples"], s["lost"], s["end"]) == (1, count, total, 0, "eos")
    assert f"recording {tmp_path / 'a'}: datatype {DATATYPE[sample_type]}" in out

    first = load(tmp_path / "a")
    assert first.get_global_field("core:datatype") == DATATYPE[sample_type]
    assert first.get_global_field("core:sample_rate") == 2.4e6
    assert first.get_global_field("core:recorder") == "qvstream"
    assert first.sample_count == total
    samples = first.read_samples()
    assert abs(samples[0] - 0.5) < 0.01  # the tone starts at phase 0, amplitude 0.5
    m = meta(tmp_path / "a")
    assert m["global"]["core:version"] == "1.0.0"  # as written (the package reports its own)
    assert len(m["captures"]) == 1 and m["annotations"] == []
    assert m["captures"][0]["core:frequency"] == 433.92e6
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", m["captures"][0]["core:datetime"])

    # Replay it in other block sizes into a second recording and a tap at the same time.
    rec2 = record(ep, tmp_path / "b")
    t = tap(ep)
    try:
        replayed = run("replay", str(tmp_path / "a"), ep, "--block", str(replay_block), "--rate-limit", "off")
        assert replayed.returncode == 0, replayed.stderr
        assert f"samples {total} " in replayed.stdout and "end eos" in replayed.stdout
        rc2, s2, _ = finished(rec2)
        trc, tout = t.finish()
    finally:
        rec2.kill()
        t.kill()
    assert rc2 == 0 and trc == 0
    frames = -(-block * count // replay_block)
    assert (s2["frames"], s2["samples"], s2["lost"]) == (frames, total, 0)
    ts = summary(tout)
    assert (ts["frames"], ts["samples"], ts["gaps"], ts["end"]) == (frames, total, 0, "eos")
    assert (tmp_path / "a.sigmf-data").read_bytes() == (tmp_path / "b.sigmf-data").read_bytes()
    # The replay carries the recorded centre frequency and timestamps, so the captures agree.
    assert meta(tmp_path / "b")["captures"] == m["captures"]
    load(tmp_path / "b")


def test_paced_replay_is_byte_identical(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "a")
    try:
        assert run("tone", ep, "--type", "ci16", "--rate", "20000", "--block", "1000", "--count", "20",
                   "--rate-limit", "off").returncode == 0
        assert finished(rec)[0] == 0
    finally:
        rec.kill()
    rec = record(ep, tmp_path / "b")
    try:
        replayed = run("replay", str(tmp_path / "a.sigmf-meta"), ep, "--block", "2000")  # either name of the pair
        assert replayed.returncode == 0, replayed.stderr
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 0 and s["samples"] == 20000
    assert (tmp_path / "a.sigmf-data").read_bytes() == (tmp_path / "b.sigmf-data").read_bytes()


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
    got = [(int(re.search(r"samples (\d+)", l).group(1)), re.search(r"fc (\S+) Hz", l).group(1),
            re.search(r"ts (\S+)", l).group(1)) for l in lines]
    assert got == [
        (2 * n, "100000000", "1800000000.123456789"),
        (n, "101000000", "1800000000.323456789"),
        (2 * n, "101000000", "1800000000.623456789"),
        (n, "101000000", "1800000005.123456789"),
    ]


def test_replay_advances_timestamps_within_a_capture(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "a")
    try:
        publish(nats_server.url, unique_name,
                [("CI16", raw_frame(0, 1000, rate=48000, ts=1_000_000_000_000_000_000)), ("EOS", raw_frame(1, kind=2))])
        assert finished(rec)[0] == 0
    finally:
        rec.kill()
    t = tap(ep, "--frames")
    try:
        assert run("replay", str(tmp_path / "a"), ep, "--block", "480", "--rate-limit", "off").returncode == 0
        _, tout = t.finish()
    finally:
        t.kill()
    stamps = re.findall(r"samples (\d+) .* ts (\S+)", tout)
    # 480 samples at 48 kHz are 10 ms.
    assert stamps == [("480", "1000000000.000000000"), ("480", "1000000000.010000000"),
                      ("40", "1000000000.020000000")]


def test_samples_stops_exactly(nats_server, unique_name, tmp_path):
    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "s", "--samples", "2500")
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
    (["replay", "{tmp}/none", "{ep}"], "cannot open {tmp}/none.sigmf-meta"),
    (["replay", "{tmp}/real", "{ep}"], "datatype 'ri16_le' cannot be replayed"),
    (["replay", "{tmp}/norate", "{ep}"], "no usable core:sample_rate"),
    (["replay", "{tmp}/broken", "{ep}"], "is not valid JSON"),
    (["replay", "{tmp}/nodata", "{ep}"], "cannot open '{tmp}/nodata.sigmf-data'"),
    (["replay", "{tmp}/real", "{ep}", "--rate-limit", "sometimes"], "on or off"),
])
def test_bad_paths_and_files_give_clear_errors(tmp_path, args, message):
    """All refused before any server is contacted: the port here has nothing listening."""
    (tmp_path / "file").write_text("")
    (tmp_path / "d.sigmf-data").mkdir()
    good = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0}], "annotations": []}
    for name, doc in [("real", {**good, "global": {**good["global"], "core:datatype": "ri16_le"}}),
                      ("norate", {**good, "global": {"core:datatype": "ci16_le", "core:version": "1.0.0"}}),
                      ("nodata", good)]:
        (tmp_path / f"{name}.sigmf-meta").write_text(json.dumps(doc))
    (tmp_path / "real.sigmf-data").write_bytes(b"\0" * 16)
    (tmp_path / "norate.sigmf-data").write_bytes(b"\0" * 16)
    (tmp_path / "broken.sigmf-meta").write_text('{"global": {"core:datatype": "ci16_le",}')
    before = sorted(os.listdir(tmp_path))
    fill = lambda s: s.format(ep="nats://127.0.0.1:9/x", tmp=tmp_path)
    r = run(*map(fill, args))
    assert r.returncode == 2, r.stderr
    assert fill(message) in r.stderr
    assert r.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


def _hostile_pair(tmp_path, case):
    """Writes the recording 'h' of one hostile case; returns the message replay must give."""
    meta_path, data_path = tmp_path / "h.sigmf-meta", tmp_path / "h.sigmf-data"
    good = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0}], "annotations": []}

    def with_global(**g):
        return json.dumps({**good, "global": {**good["global"], **g}})

    if case != "data is a FIFO":
        data_path.write_bytes(b"\0" * 64)
    if case == "metadata is /dev/zero":
        meta_path.symlink_to("/dev/zero")
        return f"{meta_path} is not a regular file"
    if case == "metadata is a FIFO":
        os.mkfifo(meta_path)
        return f"{meta_path} is not a regular file"
    if case == "data is a FIFO":
        meta_path.write_text(json.dumps(good))
        os.mkfifo(data_path)
        return f"'{data_path}' is not a regular file"
    if case == "metadata of 17 MiB":
        meta_path.write_text(json.dumps(good) + " " * (17 << 20))
        return "is larger than 16 MiB"
    if case == "a 10 MB array":
        meta_path.write_text(json.dumps({**good, "annotations": [0] * (5 << 20)}))
        return "too many values"
    if case.startswith("sample rate "):
        meta_path.write_text(with_global(**{"core:sample_rate": float(case.split()[-1])}))
        return "is not a sample rate"
    if case == "control characters in the datatype":
        # Refused by the JSON reader itself, as the stream directory refuses them.
        meta_path.write_text(with_global(**{"core:datatype": "ci16\x1b]0;owned\x07\x9b2J"}))
        return "is not valid JSON: control character in a string"
    if case == "line breaks and a tab in the datatype":
        # Text the reader takes (a description may have several lines), escaped when printed.
        meta_path.write_text(with_global(**{"core:datatype": "ci16\r\n\tle"}))
        return "datatype 'ci16\\x0d\\x0a\\x09le' cannot be replayed"
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "metadata is /dev/zero", "metadata is a FIFO", "data is a FIFO", "metadata of 17 MiB",
    "a 10 MB array", "sample rate 1e-300", "sample rate 1e300", "sample rate 0", "sample rate -1e6",
    "control characters in the datatype", "line breaks and a tab in the datatype",
])
def test_hostile_recordings_are_refused_with_clear_errors(tmp_path, case):
    """Files a stranger hands over: refused before anything is read without bound, before any
    server is contacted (nothing listens on the port), and what they contain is printed with
    its control characters escaped."""
    message = _hostile_pair(tmp_path, case)
    r = run("replay", str(tmp_path / "h"), "nats://127.0.0.1:9/x", "--rate-limit", "off")
    assert r.returncode == 2, r.stderr
    assert message in r.stderr
    assert not any(ord(c) < 0x20 and c != "\n" or 0x7F <= ord(c) <= 0x9F for c in r.stderr), r.stderr
    assert r.stdout == ""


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


def test_replays_a_recording_written_by_the_sigmf_package(nats_server, unique_name, tmp_path):
    """Another writer's layout: microsecond times, a capture without a time of its own (it
    continues the one before), an annotation and a checksum."""
    import numpy as np

    values = (np.arange(250) + 1j * np.arange(250, 0, -1)).astype(np.complex64)
    values.tofile(tmp_path / "p.sigmf-data")
    doc = sigmf.SigMFFile(data_file=str(tmp_path / "p.sigmf-data"),
                          global_info={"core:datatype": "cf32_le", "core:sample_rate": 48000,
                                       "core:author": "test"})
    doc.add_capture(0, metadata={"core:frequency": 915e6, "core:datetime": "2025-01-01T00:00:00.500000Z"})
    doc.add_capture(100, metadata={"core:frequency": 916e6})
    doc.add_annotation(10, 20, metadata={"core:comment": "a burst"})
    doc.tofile(str(tmp_path / "p.sigmf-meta"))

    ep = nats_server.endpoint(unique_name)
    rec = record(ep, tmp_path / "q")
    try:
        replayed = run("replay", str(tmp_path / "p"), ep, "--block", "64", "--rate-limit", "off")
        assert replayed.returncode == 0, replayed.stderr
        rc, s, _ = finished(rec)
    finally:
        rec.kill()
    assert rc == 0 and s["frames"] == 5  # 64 + 36 in the first capture, 64 + 64 + 22 in the second
    assert (tmp_path / "q.sigmf-data").read_bytes() == (tmp_path / "p.sigmf-data").read_bytes()
    assert meta(tmp_path / "q")["captures"] == [
        {"core:sample_start": 0, "core:frequency": 915e6, "core:datetime": "2025-01-01T00:00:00.500000000Z"},
        # 100 samples at 48 kHz later: 2.083333 ms
        {"core:sample_start": 100, "core:frequency": 916e6, "core:datetime": "2025-01-01T00:00:00.502083333Z"},
    ]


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


def test_paced_replay_rides_through_an_outage_and_fails_at_the_end(tmp_path):
    """Blocks that fail while the server is away are counted; the replay goes on to its end
    and only then exits 4 (a 4 KiB reconnect buffer makes the sends fail at once)."""
    import numpy as np

    from natsserver import NatsServer

    np.zeros(12000, np.complex64).tofile(tmp_path / "o.sigmf-data")
    doc = sigmf.SigMFFile(data_file=str(tmp_path / "o.sigmf-data"),
                          global_info={"core:datatype": "cf32_le", "core:sample_rate": 4000})
    doc.add_capture(0, metadata={"core:frequency": 1e8})
    doc.tofile(str(tmp_path / "o.sigmf-meta"))
    srv = NatsServer()
    try:
        rep = Background([QVSTREAM, "replay", str(tmp_path / "o"), srv.endpoint("out?reconnect_buf=4k"),
                          "--block", "100"], "publishing")
        try:
            srv.stop()
            time.sleep(1.0)
            srv.start()
            rc, out = rep.finish()
        finally:
            rep.kill()
    finally:
        srv.close()
    assert rc == 4, rep.err
    assert "going on" in rep.err and "end error" in out
    failed = int(re.search(r"failed (\d+)", out).group(1))
    frames = int(re.search(r"frames (\d+)", out).group(1))
    assert failed > 0 and frames > 0 and frames + failed == 120
