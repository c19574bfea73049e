"""qvstream info: one stream's announcement, as text and as JSON, and the exit code once the
stream is gone, against a real nats-server."""
from __future__ import annotations

import json
import re

import pytest
from waiting import until

from qvstream_cli import built, finish, ls_json, meta_args, run, start
from qvstream_cli import bucket  # noqa: F401 (a fixture, used by name)

pytestmark = [built, pytest.mark.usefixtures("bucket")]


def test_info_prints_the_announcement_then_no_stream(nats_server, unique_name):
    ep = nats_server.endpoint(unique_name)
    tone = start("tone", ep, "--type", "ci16", "--rate", "2.4e6", "--fc", "433.92e6",
                 "--block", "24000", "--seconds", "30", *meta_args())
    try:
        def listed():
            doc = ls_json(nats_server.url)
            return [s for s in doc["streams"] if s["name"] == unique_name and s["frames"] > 0]
        found = until(listed, 2.0)
        assert found, "not listed within two seconds"
        info = run("info", ep)
        assert info.returncode == 0, info.stderr
        assert "meta         core:hw = airspy r2" in info.stdout
        assert "type         ci16" in info.stdout
        assert "sample rate  2.4 Msps (2400000 Hz)" in info.stdout
        assert "centre freq  433.92 MHz (433920000 Hz)" in info.stdout
        assert re.search(r"announced    \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z \(\d+\.\d{9}\) "
                         r"\(\d+\.\d s ago\)", info.stdout), info.stdout
        one = run("info", ep, "--json")
        assert json.loads(one.stdout)["meta"]["antenna:model"] == "discone"
    finally:
        tone.send_signal(2)  # Ctrl-C: end of stream, drain, destroy
        finish(tone)
    gone = run("info", ep)
    assert gone.returncode == 4 and "no stream" in gone.stderr
