"""qvstream ls: the streams a server's directory lists, as a table and as JSON, hostile
announcements skipped and counted, and --watch, against real nats-servers."""
from __future__ import annotations

import json
import os
import socket
import subprocess
import time

import pytest
from natsserver import NatsServer
from waiting import until
from wire import RawNats

from qvstream_cli import QVSTREAM, built, finish, ls_json, meta_args, run, start
from qvstream_cli import bucket  # noqa: F401 (a fixture, used by name)

pytestmark = [built, pytest.mark.usefixtures("bucket")]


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

    finally:
        tone.send_signal(2)  # Ctrl-C: end of stream, drain, destroy
        finish(tone)
    assert not [s for s in ls_json(nats_server.url)["streams"] if s["name"] == unique_name]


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


def test_ls_marks_a_sender_that_went_silent(nats_server, unique_name):
    """A sender killed without a goodbye stays listed until its entry times out; meanwhile its
    AGE says it has gone silent, so its rates are not read as current."""
    env = {**os.environ, "QV_ANNOUNCE_PERIOD_MS": "2000"}  # listed for 10 s after the last one
    tone = subprocess.Popen([QVSTREAM, "tone", nats_server.endpoint(unique_name), "--seconds", "60"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        def age():
            rows = [r.split() for r in run("ls", nats_server.url).stdout.splitlines()[1:]]
            return next((r[8:] for r in rows if r[0] == unique_name and int(r[6]) > 0), None)
        assert until(lambda: age() and age()[1:] == [], 5.0), "never listed as live"
    finally:
        tone.kill()
        tone.wait()
    assert until(lambda: (age() or [None])[1:] == ["silent"], 8.0), age()
