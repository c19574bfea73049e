"""qvstream replay: recordings sent again byte for byte (paced or not, in other block sizes),
timestamps advanced within a capture, recordings of other writers, and hostile or unusable
files refused with clear errors, against real servers."""
from __future__ import annotations

import json
import os
import re
import time

import pytest
import sigmf  # installed into .venv by scripts/setup.sh

from qvstream_cli import (DATATYPE, QVSTREAM, Background, bad_path_files, built, finished, load, meta, publish,
                          raw_frame, record, run, summary, tap)

pytestmark = built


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
    assert stamps == [("480", "2001-09-09T01:46:40.000000000Z"), ("480", "2001-09-09T01:46:40.010000000Z"),
                      ("40", "2001-09-09T01:46:40.020000000Z")]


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


@pytest.mark.parametrize("args, message", [
    (["replay", "{tmp}/none", "{ep}"], "cannot open {tmp}/none.sigmf-meta"),
    (["replay", "{tmp}/real", "{ep}"], "datatype 'ri16_le' cannot be replayed"),
    (["replay", "{tmp}/norate", "{ep}"], "no usable core:sample_rate"),
    (["replay", "{tmp}/broken", "{ep}"], "is not valid JSON"),
    (["replay", "{tmp}/nodata", "{ep}"], "cannot open '{tmp}/nodata.sigmf-data'"),
    (["replay", "{tmp}/real", "{ep}", "--rate-limit", "sometimes"], "on or off"),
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
    # Captures whose centre frequency replay would otherwise send as 0 or as infinity: a
    # hand-edited frequency in quotes, one beyond a double's range, no capture over the data.
    if case == "frequency as text":
        meta_path.write_text(json.dumps({**good, "captures": [
            {"core:sample_start": 0, "core:frequency": 100e6},
            {"core:sample_start": 8, "core:frequency": "433.92e6"}]}))
        return 'the capture at sample 8 has core:frequency "433.92e6", which is not a number'
    if case.startswith("frequency "):
        text = case.split()[-1]
        meta_path.write_text(json.dumps(good).replace('"core:sample_start": 0', f'"core:sample_start": 0, "core:frequency": {text}'))
        return f"the capture at sample 0 has core:frequency {text}, which is not a finite frequency"
    if case.startswith("first capture at "):
        start = int(case.split()[-1])
        meta_path.write_text(json.dumps({**good, "captures": [{"core:sample_start": start, "core:frequency": 1e8}]}))
        return f"the first capture starts at sample {start}, past the 16 samples of '{data_path}'"
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "metadata is /dev/zero", "metadata is a FIFO", "data is a FIFO", "metadata of 17 MiB",
    "a 10 MB array", "sample rate 1e-300", "sample rate 1e300", "sample rate 0", "sample rate -1e6",
    "control characters in the datatype", "line breaks and a tab in the datatype",
    "frequency as text", "frequency 1e400", "frequency -1e400", "first capture at 16", "first capture at 1000",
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


def test_swapped_arguments_get_the_order_and_the_usage_line(tmp_path):
    r = run("replay", "nats://127.0.0.1:4222/rx1", str(tmp_path / "capture"))
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.splitlines() == [
        "qvstream replay: 'nats://127.0.0.1:4222/rx1' is an endpoint: the recording comes first",
        "usage: qvstream replay BASENAME ENDPOINT [OPTIONS]"]
