"""What every qvstream command shares, run as programs against real nats-server processes:
the command line (dispatch, usage, options, endpoints), the help, the exit code of an unreachable
server and the local server of --local."""
from __future__ import annotations

import os
import subprocess
import time

import pytest

from qvstream_cli import QVSTREAM, TIMEOUT, built, listening, run, summary, tap, unused_port

pytestmark = built


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["tap", "tcp://127.0.0.1:4222/x"], 2, "bad endpoint"),
        (["tap", "nats://"], 2, "bad endpoint"),
        (["tap", "nats://127.0.0.1:99999/x"], 2, "bad endpoint"),
        (["tap", "nats://127.0.0.1:4x/x"], 2, "bad endpoint"),
        (["tone", "nats://127.0.0.1:4222/a b"], 2, "cannot be used in a NATS subject"),
        (["tap", "nats://127.0.0.1:4222/rx.>"], 2, "cannot be used in a NATS subject"),
        (["tap", "nats://127.0.0.1:4222/rx..1"], 2, "empty subject token"),
        ([], 2, "usage"),
        (["listen"], 2, "unknown command"),
        (["tap"], 2, "missing ENDPOINT"),
        (["tap", "nats://127.0.0.1:4222/x", "--bogus"], 2, "unknown option --bogus"),
        (["tap", "nats://127.0.0.1:4222/x", "--count"], 2, "needs a value"),
        (["tap", "nats://127.0.0.1:4222/x", "--count", "-3"], 2, "positive whole number"),
        (["tap", "nats://127.0.0.1:4222/x", "--frames=yes"], 2, "does not take a value"),
    ],
)
def test_usage_errors(args, code, message):
    r = run(*args)
    assert r.returncode == code
    assert message in r.stderr
    assert "Traceback" not in r.stderr and r.stdout == ""


@pytest.mark.parametrize("command", ["tap", "tone"])
def test_unreachable_server(command):
    port = unused_port()
    r = run(command, f"nats://127.0.0.1:{port}/x", "--count", "1")
    assert r.returncode == 3
    assert f"cannot connect to nats://127.0.0.1:{port}" in r.stderr


def test_help_documents_exit_codes():
    r = run("--help")
    assert r.returncode == 0
    for text in ("qvstream tap", "qvstream tone", "--local", "Exit codes", "2 usage", "3 cannot connect",
                 "4 stream"):
        assert text in r.stdout


def test_help_lists_every_command_the_program_runs():
    """The list at the top of the help, the sections after it and the names the program accepts
    are one list: a command in one of them is in all three."""
    help_text = run("--help").stdout
    listed = []
    for line in help_text.split("IQ streams over NATS:\n", 1)[1].splitlines():
        if not line.startswith("    "):
            break
        listed.append(line.split()[0])
    assert {"tap", "tone", "record", "replay", "ls", "info"} <= set(listed), listed
    for name in listed:
        assert f"\nqvstream {name} " in help_text, name
        r = run(name, "--help")
        assert r.returncode == 0 and f"qvstream {name} " in r.stdout, name
    unknown = run("listen").stderr
    expected = ", ".join(listed[:-1]) + " or " + listed[-1]
    assert f"(expected {expected};" in unknown, unknown


def test_local_starts_and_stops_its_own_server(tmp_path):
    port = unused_port()
    ep = f"nats://127.0.0.1:{port}/local"
    t = tap(ep, "--local", "--seconds", "30")
    try:
        assert f"started local nats-server" in t.err
        assert listening(port)
        # A second command with --local finds the server there and uses it.
        sent = run("tone", ep, "--local", "--block", "256", "--count", "5", "--rate-limit", "off")
        assert sent.returncode == 0, sent.stderr
        assert "started local" not in sent.stderr
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0
    s = summary(out)
    assert (s["frames"], s["samples"], s["gaps"], s["end"]) == (5, 1280, 0, "eos")
    deadline = time.monotonic() + 10
    while listening(port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not listening(port), "the local server outlived the command"


def test_local_server_that_cannot_start(tmp_path):
    env = {**os.environ, "QV_NATS_SERVER": str(tmp_path / "no-such-server")}
    port = unused_port()
    r = subprocess.run([QVSTREAM, "tap", f"nats://127.0.0.1:{port}/x", "--local", "--seconds", "1"],
                       capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert r.returncode == 3
    assert "cannot start a local nats-server" in r.stderr and "QV_NATS_SERVER" in r.stderr
