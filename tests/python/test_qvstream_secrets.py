"""Secrets on the qvstream command line: a password or token in an endpoint is gone from the
process's command line (/proc/PID/cmdline, what ps shows every local user) once the command has
read its arguments, whatever the option that carries it, while the command still connects with
it. The help recommends the environment and credentials files instead."""
from __future__ import annotations

import os

import pytest
from natsserver import NatsServer
from qvstream_cli import QVSTREAM, Background, run, summary

pytestmark = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

PASSWORD = "s3cret-Pw"
TOKEN = "t0ken-Zz"


@pytest.fixture(scope="module")
def password_server():
    with NatsServer(config=f'authorization {{ users = [ {{user: alice, password: "{PASSWORD}"}} ] }}') as s:
        yield s


@pytest.fixture(scope="module")
def token_server():
    with NatsServer(config=f'authorization {{ token: "{TOKEN}" }}') as s:
        yield s


def cmdline(pid: int) -> list[str]:
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode().split("\0")[:-1]


# (server fixture, user part, the secret, how the command line shows the user part afterwards)
CASES = [
    ("password_server", f"alice:{PASSWORD}@", PASSWORD, "alice:" + "*" * len(PASSWORD) + "@"),
    ("token_server", f"{TOKEN}@", TOKEN, "*" * len(TOKEN) + "@"),
]


@pytest.mark.parametrize("server, userinfo, secret, shown", CASES, ids=["password", "token"])
def test_a_running_tap_shows_no_secret_in_its_command_line(request, server, userinfo, secret,
                                                           shown, unique_name):
    srv = request.getfixturevalue(server)
    ep = f"nats://{userinfo}127.0.0.1:{srv.port}/{unique_name}"
    t = Background([QVSTREAM, "tap", ep, "--count", "2"], "listening")
    try:
        argv = cmdline(t.proc.pid)
        assert not any(secret in a for a in argv), argv
        # Same length, all but the secret as given: the user, server and name stay readable.
        assert argv[2] == f"nats://{shown}127.0.0.1:{srv.port}/{unique_name}", argv
        # It connected with the secret it read before overwriting it.
        tone = run("tone", ep, "--count", "2", "--rate-limit", "off")
        rc, out = t.finish()
        assert tone.returncode == 0 and rc == 0, tone.stderr + t.err
        assert summary(out)["frames"] == 2
    finally:
        t.kill()


def test_the_help_recommends_the_environment_and_credentials_files():
    r = run("--help")
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "prefer NATS_USER with NATS_PASSWORD, or a credentials file" in text, text
    assert "?discover=1" in text
