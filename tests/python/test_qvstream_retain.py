"""qvstream retain: making, showing, updating and ending the retention of a stream, what it holds
of a sender's whole and fragmented frames, and its refusals, against real nats-servers."""
from __future__ import annotations

import json

import pytest
from natsserver import NatsServer
from waiting import until

from qvstream_cli import built, finish, ls_json, run, start

pytestmark = built


def state(ep) -> dict:
    shown = run("retain", ep, "--json")
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout)


def test_retain_keeps_fragments_updates_and_ends(small_server, unique_name):
    ep = small_server.endpoint(unique_name)
    assert state(ep) == {"retained": False, "stream": f"QV_RETAIN_{unique_name}"}
    made = run("retain", ep, "--max-age", "5m", "--max-bytes", "4G", "--storage", "memory")
    assert made.returncode == 0, made.stderr
    assert f"retained     QV_RETAIN_{unique_name}" in made.stdout
    assert "window       5 min" in made.stdout
    assert "max bytes    4 GB" in made.stdout
    # Three frames of 2000 ci16 samples (8000 bytes): each goes as fragments within 4096 bytes,
    # then the end of stream.
    tone = run("tone", ep, "--type", "ci16", "--block", "2000", "--count", "3",
               "--rate-limit", "off")
    assert tone.returncode == 0, tone.stderr
    held = until(lambda: (s := state(ep))["messages"] >= 4 and s, 10.0)
    assert held, state(ep)
    assert held["messages"] > 4, "fragments are kept as they were sent"
    assert held["max_age_s"] == 300 and held["max_bytes"] == 4_000_000_000
    assert held["storage"] == "memory" and held["replicas"] == 1 and not held["foreign"]
    assert held["oldest_ns"] > 0 and held["oldest_frame_ns"] > 0 and held["first_seq"] == 1
    shown = run("retain", ep)
    assert "oldest       " in shown.stdout and f"{held['messages']} messages" in shown.stdout

    updated = run("retain", ep, "--max-age", "1h", "--storage", "memory", "--json")
    assert updated.returncode == 0, updated.stderr
    assert json.loads(updated.stdout)["max_age_s"] == 3600
    assert json.loads(updated.stdout)["max_bytes"] == 0, "an update sets every limit"

    ended = run("retain", ep, "--remove")
    assert ended.returncode == 0 and f"retention of {unique_name} ended" in ended.stdout
    assert state(ep)["retained"] is False
    assert run("retain", ep, "--remove").returncode == 0, "nothing to end is no failure"


@pytest.mark.parametrize("args, complaint", [
    (["--max-age", "3x"], "'3x' is not a duration"),
    (["--max-age", "0s"], "'0s' is not a duration"),
    (["--max-age", "30s", "--remove"], "--remove and --max-age exclude each other"),
    (["--max-bytes", "4G"], "need --max-age"),
    (["--max-age", "30s", "--replicas", "6"], "--replicas must be 1 to 5"),
    (["--max-age", "30s", "--storage", "tape"], "--storage"),
])
def test_retain_usage_errors(nats_server, unique_name, args, complaint):
    out = run("retain", nats_server.endpoint(unique_name), *args)
    assert out.returncode == 2 and complaint in out.stderr, out.stderr
    assert state(nats_server.endpoint(unique_name))["retained"] is False


def test_retain_refusals_name_the_fix(nats_server):
    nameless = run("retain", nats_server.url, "--max-age", "30s")
    assert nameless.returncode == 2 and "must name a stream" in nameless.stderr
    with NatsServer(jetstream=False) as plain:
        out = run("retain", plain.endpoint("nojs"), "--max-age", "30s")
        assert out.returncode == 4 and "start it with -js" in out.stderr, out.stderr


def test_ls_and_info_show_the_retention_of_listed_names():
    # A server of its own: the retention columns appear on a listing of every stream.
    with NatsServer() as srv:
        kept, plain = srv.endpoint("kept"), srv.endpoint("plain")
        assert run("retain", kept, "--max-age", "2m").returncode == 0
        senders = [start("tone", ep, "--type", "ci16", "--block", "1000", "--seconds", "30")
                   for ep in (kept, plain)]
        try:
            def listed():
                names = {s["name"]: s for s in ls_json(srv.url)["streams"] if s["frames"] > 0}
                return len(names) == 2 and names
            streams = until(listed, 5.0)
            assert streams, ls_json(srv.url)
            assert "retention" not in streams["plain"]
            held = until(lambda: (r := ls_json(srv.url)["streams"]) and
                         [s["retention"] for s in r if s["name"] == "kept"
                          and s["retention"]["messages"] > 0], 5.0)
            assert held and held[0]["max_age_s"] == 120 and held[0]["bytes"] > 0, held

            header, *rows = run("ls", srv.url).stdout.splitlines()
            assert header.split()[-3:] == ["KEPT", "HELD", "OLDEST"]
            cells = {r.split()[0]: r for r in rows}
            assert "2 min" in cells["kept"] and cells["kept"].endswith("s ago")
            assert cells["plain"].split()[-3:] == ["-", "-", "-"]

            info = run("info", kept)
            assert info.returncode == 0, info.stderr
            assert "retained     QV_RETAIN_kept" in info.stdout
            assert "window       2 min" in info.stdout
            assert "retained" not in run("info", plain).stdout
            assert json.loads(run("info", kept, "--json").stdout)["retention"]["max_age_s"] == 120
        finally:
            for tone in senders:
                tone.send_signal(2)
                finish(tone)
