"""The stream directory against peers that try to make it lie, as Python's list_streams and
qvstream ls / info show it: a listing without room for every stream says so, invisible Unicode
characters never reach the terminal raw, and a user who may not subscribe to the announcements
is told so instead of shown an empty directory. Real nats-servers throughout."""
from __future__ import annotations

import json
import os
import subprocess

import pytest
from natsserver import NatsServer
from wire import RawNats
from quorvel.stream import StreamConnectionError, list_streams

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")
needs_cli = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

USERS = ('authorization { users = ['
         ' {user: blind, password: pw1, permissions: {subscribe: {deny: ["qv.announce.>"]}}},'
         ' {user: all, password: pw2}'
         '] }')


def run(*args):
    return subprocess.run([QVSTREAM, *args], capture_output=True, text=True, timeout=60)


def announcement(name: str, id_: str, host: str = "fake", pid: int = 1, extra: str = "") -> bytes:
    return ('{"qv":1,"state":"live","id":"%s","name":"%s","pattern":"pub","type":"cf32",'
            '"fs":1000000,"fc":1e8,"frames":5,"samples":10,"rate":0,"host":"%s","pid":%d,'
            '"version":"0.1.0","start_ns":1,"time_ns":2%s}' % (id_, name, host, pid, extra)).encode()


@pytest.fixture(scope="module")
def flooded():
    """A server whose bucket holds 1100 fake streams of one claimed sender, more than a listing
    keeps of one sender, and one stream whose host is full of invisible characters."""
    with NatsServer() as srv, RawNats(srv.url) as raw:
        list_streams(srv.url, 0)  # makes the bucket
        for i in range(1100):
            raw.publish(f"$KV.QV_ANNOUNCE.f{i:08x}", announcement(f"fake{i}", f"f{i:08x}"))
        # U+202E, U+200B, U+2028, U+FEFF in the host; U+2066 in a metadata value.
        raw.publish("$KV.QV_ANNOUNCE.shown01",
                    announcement("shown", "shown01", "ho\u202est\u200bx\u2028y\ufeff", 2,
                                 ',"meta":{"k":"v\\u2066w"}').decode().encode())
        raw.flush()
        yield srv


def test_list_streams_reports_what_it_had_no_room_for(flooded):
    streams, report = list_streams(flooded.url, 0, report=True)
    # 1024 of the one claimed sender, and the other stream.
    assert len(streams) == 1025
    assert report["truncated"] == 1100 - 1024
    assert report["last_values"] is True and report["bucket_unfit"] is False
    assert report["stale"] == 0
    # The one name asked for is found whatever floods the rest.
    only, one = list_streams(flooded.endpoint("fake1099"), 0, report=True)
    assert [s.name for s in only] == ["fake1099"] and one["truncated"] == 0


def test_list_streams_keeps_the_text_as_announced(flooded):
    [s] = list_streams(flooded.endpoint("shown"), 0)
    assert s.host == "ho\u202est\u200bx\u2028y\ufeff"
    assert s.meta == {"k": "v\u2066w"}


@needs_cli
def test_ls_says_loudly_that_the_listing_is_incomplete(flooded):
    r = run("ls", flooded.url, "--wait", "0")
    assert r.returncode == 0, r.stderr
    assert "LISTING INCOMPLETE: 76 announcement(s) of streams left out" in r.stderr
    j = run("ls", flooded.url, "--wait", "0", "--json")
    assert j.returncode == 0
    doc = json.loads(j.stdout)
    assert (doc["truncated"], doc["stale"], doc["bucket_unfit"]) == (76, 0, False)
    assert "INCOMPLETE" in j.stderr


@needs_cli
@pytest.mark.parametrize("command", ["ls", "info"])
def test_invisible_characters_are_escaped_when_printed(flooded, command):
    url = flooded.url if command == "ls" else flooded.endpoint("shown")
    for extra in ([], ["--json"]):
        r = run(command, url, "--wait", "0", *extra)
        assert r.returncode == 0, r.stderr
        for ch in "\u202e\u200b\u2028\ufeff\u2066":
            assert ch not in r.stdout, (extra, ch)
        assert "\\u202e" in r.stdout and "\\u2028" in r.stdout
        if command == "info" and not extra:
            assert "host         ho\\u202est\\u200bx\\u2028y\\ufeff" in r.stdout
            assert "meta         k = v\\u2066w" in r.stdout


@pytest.fixture(scope="module")
def secured():
    with NatsServer(config=USERS) as srv:
        yield srv


def test_list_streams_reports_a_refused_subscription(secured):
    blind = f"nats://blind:pw1@127.0.0.1:{secured.port}"
    for url in (blind, blind + "/rx1"):
        with pytest.raises(StreamConnectionError) as e:
            list_streams(url, 0)
        assert e.value.status == -3
        assert "qv.announce." in e.value.reason and "permission" in e.value.reason
        assert "pw1" not in str(e.value)
    # With the permission, the same server lists.
    assert list_streams(f"nats://all:pw2@127.0.0.1:{secured.port}", 0) == []


@needs_cli
@pytest.mark.parametrize("command, url_tail", [("ls", ""), ("info", "/rx1")])
def test_ls_and_info_exit_with_the_refusal(secured, command, url_tail):
    r = run(command, f"nats://blind:pw1@127.0.0.1:{secured.port}{url_tail}", "--wait", "0")
    assert r.returncode == 4, (r.stdout, r.stderr)
    assert r.stdout == ""
    assert "permission denied to subscribe to 'qv.announce." in r.stderr
    assert "pw1" not in r.stderr
