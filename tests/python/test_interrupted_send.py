"""Ctrl-C and SIGTERM in the middle of a busy send: the frame either goes out whole or the send
fails, the NATS protocol stream is never cut mid-message (the server's log shows no parser
error), the end of stream sent after the signal arrives, and the counts agree."""
from __future__ import annotations

import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from natsserver import NatsServer

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")
TIMEOUT = 60

# A 1-in-5 fault escapes 16 runs with a chance of 0.8**16 (under 3 %).
RUNS = 8


def parser_errors(server: NatsServer) -> list[str]:
    return [line for line in server.log().splitlines() if "parser ERROR" in line]


def summary_frames(text: str, prefix: str) -> int:
    m = re.search(prefix + r"\s+frames (\d+)", text)
    assert m, text
    return int(m.group(1))


@pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_tone_stopped_by_a_signal_in_a_busy_send(signo, unique_name):
    rng = random.Random(signo)
    with NatsServer() as server:
        for run in range(RUNS):
            endpoint = server.endpoint(f"{unique_name}{run}")
            tap = subprocess.Popen([QVSTREAM, "tap", endpoint, "--json"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            while "listening" not in tap.stderr.readline():
                assert tap.poll() is None, "tap exited before it listened"
            tone = subprocess.Popen([QVSTREAM, "tone", endpoint, "--rate-limit", "off", "--block",
                                     "16384", "--seconds", "1e6"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(rng.uniform(0.4, 1.0))
            tone.send_signal(signo)
            out, err = tone.communicate(timeout=TIMEOUT)
            try:
                tap_out, tap_err = tap.communicate(timeout=15)
            except subprocess.TimeoutExpired:  # no end of stream: stopped, to say what it got
                tap.send_signal(signal.SIGINT)
                tap_out, tap_err = tap.communicate(timeout=TIMEOUT)
            assert parser_errors(server) == [], f"run {run}: {parser_errors(server)}"
            assert tone.returncode == 0, err
            sent = summary_frames(out + err, "tone:")
            summary = tap_out.strip().splitlines()[-1]
            assert '"end":"eos"' in summary, f"run {run}: {summary} {tap_err}"
            assert f'"frames":{sent},' in summary, f"run {run}: tone sent {sent}: {summary}"
            assert '"gaps":0,' in summary and '"invalid":0,' in summary, summary


CHILD = r"""
import os, signal, sys, threading
import numpy as np
from quorvel.stream import Publisher, StreamError
endpoint, delay = sys.argv[1], float(sys.argv[2])
pub = Publisher(endpoint, "cf32")
block = (np.arange(131072, dtype=np.float32) / 131072).astype(np.complex64)
threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
sent = 0
try:
    while True:
        pub.send(block, 1e6, 1e8)
        sent += 1
except KeyboardInterrupt:
    pass
pub.send_eos()
pub.drain()
print("sent", sent, flush=True)
"""


def test_publisher_loop_stopped_by_ctrl_c_then_eos_and_drain(unique_name):
    from quorvel.stream import Subscriber
    rng = random.Random(7)
    with NatsServer() as server:
        for run in range(RUNS):
            endpoint = server.endpoint(f"{unique_name}{run}")
            got = {"frames": 0, "eos": False}
            sub = Subscriber(endpoint, timeout_ms=15000)

            def read():
                for _ in sub:
                    got["frames"] += 1
                got["eos"] = True

            reader = threading.Thread(target=read)
            reader.start()
            child = subprocess.run([sys.executable, "-c", CHILD, endpoint,
                                    str(rng.uniform(0.3, 0.8))],
                                   capture_output=True, text=True, timeout=TIMEOUT)
            reader.join(TIMEOUT)
            sub.close()
            assert parser_errors(server) == [], f"run {run}: {parser_errors(server)}"
            assert child.returncode == 0, child.stderr
            sent = int(child.stdout.split()[-1])
            assert got["eos"], f"run {run}: no end of stream after {got['frames']} frames"
            # KeyboardInterrupt may be raised just after a send returned, before the loop
            # counted it: that frame went out whole.
            assert got["frames"] in (sent, sent + 1), \
                f"run {run}: sent {sent}, received {got['frames']}"
