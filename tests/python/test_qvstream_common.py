"""What every qvstream command shares, run as programs against real nats-server processes:
the command line (dispatch, usage, options, endpoints), the help, the exit code of an unreachable
server and the local server of --local."""
from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

from qvstream_cli import (QVSTREAM, TIMEOUT, Background, built, listening, run, start, summary, tap,
                          unused_port)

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


@pytest.mark.parametrize("where", ["before", "after", "long"])
def test_server_option_takes_a_bare_name(nats_server, unique_name, where):
    """-s URL before the command (as nats -s URL sub), -s after it where the command has no
    rate, --server anywhere; the name alone after it. The numbers as SDR people type them and
    the type in capitals, as tap prints it."""
    url = nats_server.url
    spelled = {"before": ["-s", url, "tap", unique_name], "after": ["tap", "-s", url, unique_name],
               "long": ["tap", unique_name, f"--server={url}"]}[where]
    t = Background([QVSTREAM, *spelled, "--frames", "--count", "2"], "listening")
    try:
        sent = run("tone", unique_name, "--server", url, "-s", "2.4M", "-f", "433.92M", "-t", "CI16",
                   "--block", "2.4k", "--count", "2", "--rate-limit", "off")
        assert sent.returncode == 0, sent.stderr
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0, t.err
    frames = [l for l in out.splitlines() if l.startswith("seq ")]
    assert len(frames) == 2
    for line in frames:
        assert "CI16  samples 2400 " in line and "fs 2.4 Msps  fc 433.92 MHz" in line, line


@pytest.mark.parametrize(
    "args, message",
    [
        (["tone", "x", "-s", "nats://127.0.0.1:4222"], "-s after this command is the sample rate"),
        (["tap", "nats://127.0.0.1:4222/x", "-s", "nats://127.0.0.1:4222"], "bare stream name"),
        (["-s", "nats://127.0.0.1:4222/x", "tap", "y"], "takes a server"),
        (["-s"], "needs a value"),
        (["tone", "x", "--rate", "2.4 M"], "is not a positive number"),
    ],
)
def test_server_and_number_refusals(args, message):
    r = run(*args)
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_ls_takes_its_server_from_the_option_or_nats_url(nats_server, unique_name):
    tone = start("tone", nats_server.endpoint(unique_name), "--seconds", "30")
    try:
        env = {**os.environ, "NATS_URL": nats_server.url}

        def names(*args, **kw):
            r = subprocess.run([QVSTREAM, *args, "--json"], capture_output=True, text=True,
                               timeout=TIMEOUT, **kw)
            assert r.returncode == 0, r.stderr
            return {s["name"] for s in json.loads(r.stdout.splitlines()[-1])["streams"]}

        from waiting import until
        assert until(lambda: unique_name in names("-s", nats_server.url, "ls"), 5.0)
        assert unique_name in names("ls", "--server", nats_server.url)
        assert unique_name in names("ls", env=env)
    finally:
        tone.terminate()
        tone.communicate(timeout=TIMEOUT)


def test_command_help_is_short_and_help_command_is_the_page():
    short = run("tap", "--help")
    page = run("help", "tap")
    whole = run("--help")
    assert short.returncode == page.returncode == 0
    assert short.stdout.startswith("usage: qvstream tap ENDPOINT [OPTIONS]\n")
    assert "qvstream help tap" in short.stdout and "--seconds S" in short.stdout
    assert len(short.stdout.splitlines()) < 40 < len(page.stdout.splitlines())
    assert len(page.stdout.splitlines()) < len(whole.stdout.splitlines())
    for text in ("qvstream tap ENDPOINT", "Exit codes", "ENDPOINT is", "SI suffixes", "-s, --server"):
        assert text in page.stdout, text
    assert "qvstream tone ENDPOINT" not in page.stdout
    # The short options show where they are taken, and -s is the server where there is no rate.
    assert "-s, --rate HZ" in run("tone", "--help").stdout
    assert "-s, --server URL" in short.stdout and "-s, --server" not in run("tone", "--help").stdout
    unknown = run("help", "listen")
    assert unknown.returncode == 2 and "unknown command 'listen'" in unknown.stderr


def _library_reads_bare_names() -> bool:
    r = subprocess.run([QVSTREAM, "tap", "qv_probe", "--count", "1"], capture_output=True, text=True,
                       timeout=TIMEOUT, env={**os.environ, "NATS_URL": f"nats://127.0.0.1:{unused_port()}"})
    return "bad endpoint" not in r.stderr


def test_context_gives_the_server_of_a_bare_name(nats_server, unique_name, tmp_path):
    """--context NAME selects ~/.config/nats/context/NAME.json for the library (NATS_CONTEXT)."""
    if not _library_reads_bare_names():
        pytest.skip("this library does not resolve a bare stream name")
    ctx_dir = tmp_path / "nats" / "context"
    ctx_dir.mkdir(parents=True)
    (ctx_dir / "lab.json").write_text(json.dumps({"url": nats_server.url}))
    env = {k: v for k, v in os.environ.items() if k not in ("NATS_URL", "NATS_CONTEXT")}
    env.update(XDG_CONFIG_HOME=str(tmp_path), HOME=str(tmp_path))
    t = Background([QVSTREAM, "--context", "lab", "tap", unique_name, "--count", "1"], "listening",
                   env=env)
    try:
        sent = subprocess.run([QVSTREAM, "tone", unique_name, "--context", "lab", "--count", "1",
                               "--block", "100", "--rate-limit", "off"],
                              capture_output=True, text=True, timeout=TIMEOUT, env=env)
        assert sent.returncode == 0, sent.stderr
        rc, out = t.finish()
    finally:
        t.kill()
    assert rc == 0 and summary(out)["frames"] == 1
