"""make demo against a server that is not there: it stops at the first stage's "cannot connect"
instead of running every stage against nothing."""
from __future__ import annotations

import os
import subprocess

from qvstream_cli import BUILD, built, unused_port

pytestmark = built

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_the_demo_stops_at_the_first_cannot_connect():
    url = f"nats://127.0.0.1:{unused_port()}"
    build = os.path.relpath(os.path.abspath(BUILD), ROOT)  # the script takes it from the top
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo.sh"), build, url],
                       capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 3, out
    assert "== stage 1:" in out and "== stage 2" not in out, out
    assert f"cannot connect to {url}/" in out and "connection refused" in out, out
    assert f"demo: stopped at stage 1: cannot use the server at {url}" in out, out
