"""qvstream ls, info, --meta, the recorder's SigMF global fields, replay's announcement and
tap --json with peak and clipping, against real nats-servers."""
from __future__ import annotations

import ctypes
import json
import os
import socket
import subprocess
import time

import pytest
from natsserver import NatsServer
from waiting import until
from wire import RawNats

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")

pytestmark = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

TIMEOUT = 60
META = ["core:description=roof, north", "core:hw=airspy r2", "antenna:model=discone",
        'core:geolocation={"type":"Point","coordinates":[4.9,52.37]}', "plain=no namespace"]


def run(*args, timeout=TIMEOUT):
    return subprocess.run([QVSTREAM, *args], capture_output=True, text=True, timeout=timeout)


def start(*args):
    return subprocess.Popen([QVSTREAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finish(p, timeout=TIMEOUT):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def ls_json(url: str) -> dict:
    r = run("ls", url, "--json")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])


@pytest.fixture(autouse=True)
def bucket(nats_server):
    """The first listing on a server makes its last-value bucket; senders only publish into it."""
    assert run("ls", nats_server.url, "--wait", "0").returncode == 0


def meta_args():
    return [a for m in META for a in ("--meta", m)]


def test_tone_is_listed_with_fields_and_metadata_then_goes(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    tone = start("tone", ep, "--type", "ci16", "--rate", "2.4e6", "--fc", "433.92e6",
                 "--block", "24000", "--seconds", "30", *meta_args())
    try:
        def listed():
            doc = ls_json(nats_server.url)
            return [s for s in doc["streams"] if s["name"] == unique_name and s["frames"] > 0]
        found = until(listed, 2.0)
        assert found, "not listed within two seconds"
        s = found[0]
        assert (s["pattern"], s["type"], s["fs"], s["fc"]) == ("pub", "ci16", 2.4e6, 433.92e6)
        assert s["host"] == socket.gethostname() and s["pid"] == tone.pid
        assert s["meta"]["core:description"] == "roof, north"
        assert s["meta"]["plain"] == "no namespace"

        table = run("ls", nats_server.url)
        assert table.returncode == 0
        header, *rows = table.stdout.splitlines()
        assert header.split() == ["NAME", "PATTERN", "TYPE", "RATE", "FC", "MSPS", "FRAMES", "HOST", "AGE"]
        row = next(r.split() for r in rows if r.split()[0] == unique_name)
        assert row[1:5] == ["pub", "ci16", "2.4M", "433.92M"]

        info = run("info", ep)
        assert info.returncode == 0, info.stderr
        assert "meta         core:hw = airspy r2" in info.stdout
        assert "type         ci16" in info.stdout
        one = run("info", ep, "--json")
        assert json.loads(one.stdout)["meta"]["antenna:model"] == "discone"
    finally:
        tone.send_signal(2)  # Ctrl-C: end of stream, drain, destroy
        finish(tone)
    assert not [s for s in ls_json(nats_server.url)["streams"] if s["name"] == unique_name]
    gone = run("info", ep)
    assert gone.returncode == 4 and "no stream" in gone.stderr


def test_ls_counts_and_never_prints_a_hostile_announcement(unique_name):
    hostile = [b'{"qv":1,"state":"live","id":"ee01","name":"a\\u001b[2Jb"}',
               b'{"qv":1,"state":"live","id":"ee02","name":"' + unique_name.encode() + b'\x07"}',
               b"not json at all"]
    # A server of its own: the entries stay in its bucket for the time to live.
    with NatsServer() as srv, RawNats(srv.url) as raw:
        # The first listing makes the bucket; the entries go straight into it.
        assert not ls_json(srv.url)["last_values"]
        tone = start("tone", srv.endpoint(unique_name + "_ok"), "--seconds", "30")
        try:
            assert until(lambda: ls_json(srv.url)["last_values"], 5.0)
            for k, h in enumerate(hostile):
                raw.publish(f"$KV.QV_ANNOUNCE.{unique_name}_{k}", h)
            raw.flush()
            r = run("ls", srv.url)
            assert r.returncode == 0
            assert "\x1b" not in r.stdout and "\x07" not in r.stdout
            assert f"{unique_name}_ok" in r.stdout
            assert "3 announcement(s) skipped" in r.stderr
            assert ls_json(srv.url)["skipped"] == len(hostile)
        finally:
            tone.terminate()
            finish(tone)


def test_ls_watch_lists_again_until_interrupted(nats_server, unique_name):
    p = start("ls", nats_server.url, "--json", "--watch", "--interval", "0.2")
    time.sleep(1.5)
    p.send_signal(2)
    code, out, _ = finish(p)
    assert code == 0
    lines = out.splitlines()
    assert len(lines) >= 2
    for line in lines:
        assert "streams" in json.loads(line)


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


@pytest.mark.parametrize("sample_type, amplitude, clipped", [
    ("ci8", 2.0, True), ("ci16", 2.0, True), ("ci32", 2.0, True), ("ci16", 0.25, False),
    ("cf32", 2.0, None),  # floats: no peak figures
])
def test_tap_json_lines_with_peak_and_clipping(nats_server, unique_name, sample_type, amplitude, clipped):
    ep = nats_server.endpoint(unique_name)
    tap = start("tap", ep, "--json", "--frames", "--count", "4")
    try:
        until(lambda: tap.stderr.readline().find("listening") >= 0, 10.0)
        assert run("tone", ep, "--type", sample_type, "--amplitude", str(amplitude), "--count", "4",
                   "--block", "500", "--rate-limit", "off").returncode == 0
        code, out, _ = finish(tap)
    finally:
        if tap.poll() is None:
            tap.kill()
    assert code == 0
    objs = [json.loads(line) for line in out.splitlines()]
    frames, summary = objs[:-1], objs[-1]["summary"]
    assert len(frames) == 4 and summary["frames"] == 4
    for f in frames:
        assert f["samples"] == 500 and f["type"] == sample_type.upper()
        if clipped is None:
            assert "peak_dbfs" not in f
        elif clipped:
            assert f["clipped"] > 0 and f["peak_dbfs"] >= 0
        else:
            assert f["clipped"] == 0 and f["peak_dbfs"] == pytest.approx(-12.04, abs=0.05)


class WorkQueue:
    """A producer and a pull consumer of the library itself, through ctypes."""

    def __init__(self, endpoint: str):
        lib = self.lib = ctypes.CDLL(os.path.join(BUILD, "libqvstream.so"))
        for f in ("qv_push_create", "qv_pull_create"):
            getattr(lib, f).restype = ctypes.c_void_p
        lib.qv_push_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        lib.qv_pull_create.argtypes = [ctypes.c_char_p]
        lib.qv_push_send_ci16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                          ctypes.c_double, ctypes.c_double]
        lib.qv_pull_set_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.qv_pull_recv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.qv_msg_ack.argtypes = [ctypes.c_void_p]
        lib.qv_msg_free.argtypes = [ctypes.c_void_p]
        for f in ("qv_push_destroy", "qv_pull_destroy"):
            getattr(lib, f).argtypes = [ctypes.c_void_p]
        self.push = lib.qv_push_create(endpoint.encode(), 0x4943)  # ci16
        assert self.push
        self.endpoint = endpoint

    def send(self, n: int):
        iq = (ctypes.c_int16 * (2 * n))(*([32767, -32768] * n))
        assert self.lib.qv_push_send_ci16(self.push, iq, n, 1e6, 1e8) == 0

    def take(self, timeout_ms: int = 5000) -> int:
        """Frames the queue hands a worker until it is empty."""
        pull = self.lib.qv_pull_create(self.endpoint.encode())
        assert pull
        self.lib.qv_pull_set_timeout(pull, timeout_ms)
        got = 0
        try:
            while True:
                m = ctypes.c_void_p()
                if self.lib.qv_pull_recv(pull, ctypes.byref(m), None) != 0:
                    return got
                self.lib.qv_msg_ack(m)
                self.lib.qv_msg_free(m)
                got += 1
                self.lib.qv_pull_set_timeout(pull, 500)
        finally:
            self.lib.qv_pull_destroy(pull)

    def close(self):
        self.lib.qv_push_destroy(self.push)


def test_tap_watches_a_work_queue_without_taking_from_it(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    q = WorkQueue(ep)  # makes the stream
    try:
        tap = start("tap", ep, "--work", "--frames", "--json", "--count", "3")
        try:
            assert until(lambda: "work." in tap.stderr.readline(), 10.0)
            for _ in range(3):
                q.send(100)
            code, out, _ = finish(tap)
        finally:
            if tap.poll() is None:
                tap.kill()
        assert code == 0
        frames = [json.loads(l) for l in out.splitlines()][:-1]
        assert [f["seq"] for f in frames] == [0, 1, 2]
        assert all(f["clipped"] == 200 for f in frames)
        # The workers still get every frame.
        assert q.take() == 3
    finally:
        q.close()
