"""qvstream against secured servers: tls:// and server lists accepted, the library's reason in
every failure, and the secret of the endpoint's user part in no output and no recording."""
from __future__ import annotations

import glob
import socket

import pytest
from natsserver import NatsServer
from qvstream_cli import QVSTREAM, Background, built, run, summary, tap, unused_port

pytestmark = built

SECRET = "s3cret-Pw"


@pytest.fixture(scope="module")
def auth_server():
    with NatsServer(config=f'authorization {{ users = [ {{user: alice, password: "{SECRET}"}} ] }}') as s:
        yield s


def at(port, userinfo, name, scheme="nats://"):
    return f"{scheme}{userinfo}127.0.0.1:{port}/{name}"


def test_no_output_and_no_recording_shows_the_password(auth_server, unique_name, tmp_path):
    ep = at(auth_server.port, f"alice:{SECRET}@", unique_name)
    base = tmp_path / "rec"
    rec = Background([QVSTREAM, "record", ep, str(base), "--samples", "48"], "listening")
    t = tap(ep, "--count", "3")
    tone = run("tone", ep, "--count", "3", "--block", "16", "--rate-limit", "off")
    rc_t, out_t = t.finish()
    rc_r, out_r = rec.finish()
    assert tone.returncode == 0 and rc_t == 0 and rc_r == 0, tone.stderr + t.err + rec.err
    assert summary(out_t)["frames"] == 3
    outputs = [tone.stdout, tone.stderr, out_t, t.err, out_r, rec.err]
    files = [open(f).read() for f in glob.glob(f"{base}*.sigmf-meta")]
    assert files, "no metadata written"
    for text in outputs + files:
        assert SECRET not in text, text
    assert "alice:***@" in t.err and "alice:***@" in files[0]


@pytest.mark.parametrize("command", ["tap", "tone"])
def test_failures_carry_the_library_reason(auth_server, command):
    cases = [
        (at(auth_server.port, "alice:wrong-Pw@", "x"), 3, "authorization violation"),
        (at(auth_server.port, "", "x"), 3, "authorization violation"),
        (f"nats://alice:wrong-Pw@127.0.0.1:{unused_port()},127.0.0.1:{unused_port()}/x", 3,
         "connection refused"),
        (at(auth_server.port, "alice:wrong-Pw@", "x?colour=red"), 2, "unknown option 'colour'"),
        (at(auth_server.port, "alice:wrong-Pw@", "x", "tls://"), 3, "TLS"),
    ]
    for endpoint, code, why in cases:
        r = run(command, endpoint, "--count", "1")
        assert r.returncode == code, r.stderr
        assert why in r.stderr, r.stderr
        assert "accepts connections but" not in r.stderr
        assert "wrong-Pw" not in r.stderr + r.stdout


def test_a_server_list_reaches_the_live_node(auth_server, unique_name):
    ep = (f"nats://alice:{SECRET}@127.0.0.1:{unused_port()},127.0.0.1:{auth_server.port}/"
          f"{unique_name}")
    t = tap(ep, "--count", "2")
    tone = run("tone", ep, "--count", "2", "--rate-limit", "off")
    rc, out = t.finish()
    assert tone.returncode == 0 and rc == 0, tone.stderr + t.err
    assert summary(out)["frames"] == 2
    assert SECRET not in tone.stderr + t.err + out


def test_an_ipv6_literal_in_brackets(unique_name):
    try:
        socket.create_connection(("::1", 9), timeout=0.2).close()
    except ConnectionRefusedError:
        pass  # ::1 is there (nothing listens on port 9)
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    with NatsServer(jetstream=False, host="::1") as srv:
        ep = srv.endpoint(unique_name)
        assert ep.startswith("nats://[::1]:")
        t = tap(ep, "--count", "1")
        tone = run("tone", ep, "--count", "1", "--rate-limit", "off")
        rc, out = t.finish()
        assert tone.returncode == 0 and rc == 0, tone.stderr + t.err
        assert summary(out)["frames"] == 1


@pytest.mark.parametrize("env, endpoint, why", [
    ({}, "", "needs credentials and none were given: it takes a user and password "
             "(nats://USER:PASSWORD@HOST, or NATS_USER and NATS_PASSWORD) or a token"),
    ({}, "?ca=/nonexistent/ca.pem",
     "CA file '/nonexistent/ca.pem' (from ?ca=) cannot be read: No such file or directory"),
    ({"NATS_CA": "/nonexistent/ca.pem"}, "",
     "CA file '/nonexistent/ca.pem' (from NATS_CA) cannot be read: No such file or directory"),
], ids=["no credentials", "CA file in the endpoint", "CA file from NATS_CA"])
def test_a_refused_connect_says_what_to_give(auth_server, monkeypatch, env, endpoint, why):
    for k, v in env.items():
        monkeypatch.setenv(k, v)  # the child inherits it
    r = run("tap", at(auth_server.port, "", "x" + endpoint), "--count", "1")
    assert r.returncode == 3, r.stderr
    assert why in r.stderr, r.stderr
    assert "(null)" not in r.stderr and "\\'" not in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr
