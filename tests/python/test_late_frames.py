"""Frames that come late, behind frames sent after them (what a server that stalled past the
write deadline delivers from the old connection after the new one's): receivers take them back
out of the loss without counting a restart, and a recording keeps its samples in time order."""
from __future__ import annotations

import json
import os
import re
import select
import struct
import subprocess
import time

import pytest
from wire import RawNats, pack_header

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")
TIMEOUT = 60
CI16 = 0x4943


def frame(seq: int, n: int = 10, value: int = 0, kind: int = 0) -> bytes:
    payload = struct.pack("<hh", value, value) * n if kind == 0 else b""
    return pack_header(CI16 if kind == 0 else 0, kind, len(payload), seq, n if kind == 0 else 0,
                       timestamp_ns=1_800_000_000_000_000_000 + seq * 10_000,
                       sample_rate=1e6, center_freq=1e8) + payload


def publish(url: str, name: str, seqs: list[int]) -> None:
    raw = RawNats(url)
    try:
        for s in seqs:
            raw.publish(f"iq.{name}.CI16", frame(s, value=s))
        raw.publish(f"iq.{name}.EOS", frame(max(seqs) + 1, kind=2))
    finally:
        raw.close()


def started(argv: list[str]) -> subprocess.Popen:
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err, deadline = "", time.monotonic() + TIMEOUT
    while "listening" not in err:
        assert proc.poll() is None and time.monotonic() < deadline, err
        if select.select([proc.stderr], [], [], 0.5)[0]:
            err += proc.stderr.readline()
    return proc


# 0-4, then 10-14 (the new connection's), then 5-9 (the old one's backlog), then 15.
ORDER = [0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 5, 6, 7, 8, 9, 15]


@pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")
def test_tap_counts_late_frames_as_received_not_lost(nats_server, unique_name):
    tap = started([QVSTREAM, "tap", nats_server.endpoint(unique_name), "--json"])
    publish(nats_server.url, unique_name, ORDER)
    out, err = tap.communicate(timeout=TIMEOUT)
    summary = json.loads(out.strip().splitlines()[-1])["summary"]
    assert (summary["frames"], summary["gaps"], summary["end"]) == (16, 0, "eos"), err


@pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")
def test_recording_skips_late_frames_and_keeps_time_order(nats_server, unique_name, tmp_path):
    base = tmp_path / "late"
    rec = started([QVSTREAM, "record", nats_server.endpoint(unique_name), str(base)])
    publish(nats_server.url, unique_name, ORDER)
    out, err = rec.communicate(timeout=TIMEOUT)
    assert rec.returncode == 0, err
    line = next(l for l in out.splitlines() if l.startswith("record:"))
    fields = {k: int(v) for k, v in re.findall(r"(\w+) (\d+) ", line)}
    assert (fields["frames"], fields["lost"], fields["restarts"]) == (11, 5, 0), line
    assert "came late" in err
    data = struct.unpack("<220h", (tmp_path / "late.sigmf-data").read_bytes())
    written = [data[20 * k] for k in range(11)]
    assert written == sorted(written) == [0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15]
    with open(f"{base}.sigmf-meta") as f:
        meta = json.load(f)
    comments = [a.get("core:comment", "") for a in meta["annotations"]]
    assert comments == ["5 frames lost"], comments
    times = [c["core:datetime"] for c in meta["captures"]]
    assert times == sorted(times)
