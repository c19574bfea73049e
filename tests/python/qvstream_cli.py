"""What the tests of the qvstream command share: where the program is, running it (to the end or
in the background until it says it is ready), reading its summaries, and the frames and
recordings the tests hand it. The tests keep one file per command (test_qvstream_COMMAND.py),
test_qvstream_common.py for what every command shares and test_qvstream_secured.py for secured
servers across commands."""
from __future__ import annotations

import json
import os
import re
import select
import socket
import struct
import subprocess
import time
import warnings

import pytest
from wire import RawNats, pack_header

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QVSTREAM = os.path.join(BUILD, "tools", "qvstream")

# Each test file of the command skips when it is not built: pytestmark = built.
built = pytest.mark.skipif(not os.access(QVSTREAM, os.X_OK), reason="qvstream is not built")

TIMEOUT = 60  # generous: a loaded 2-core machine


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def run(*args, timeout=TIMEOUT):
    return subprocess.run([QVSTREAM, *args], capture_output=True, text=True, timeout=timeout)


class Background:
    """A program in the background whose stderr is read until a ready line appears."""

    def __init__(self, argv, ready: str, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        self.err = ""
        deadline = time.monotonic() + TIMEOUT
        while ready not in self.err:
            if self.proc.poll() is not None:
                rest = self.proc.stderr.read()
                raise AssertionError(f"{argv[0]} exited ({self.proc.returncode}): {self.err}{rest}")
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError(f"{argv[0]} never said '{ready}': {self.err}")
            r, _, _ = select.select([self.proc.stderr], [], [], 0.5)
            if r:
                line = self.proc.stderr.readline()
                self.err += line

    def finish(self, timeout=TIMEOUT):
        out, err = self.proc.communicate(timeout=timeout)
        self.err += err
        return self.proc.returncode, out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def tap(endpoint, *args) -> Background:
    return Background([QVSTREAM, "tap", endpoint, *args], "listening")


def summary(out: str) -> dict:
    line = next(l for l in out.splitlines() if l.startswith("summary:"))
    fields = dict(re.findall(r"(frames|samples|gaps|invalid|bytes) (\d+)", line))
    result = {k: int(v) for k, v in fields.items()}
    result["end"] = re.search(r"end (\w+)", line).group(1)
    result["mbps"] = float(re.search(r"throughput ([\d.]+) MB/s", line).group(1))
    return result


def start(*args):
    return subprocess.Popen([QVSTREAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finish(p, timeout=TIMEOUT):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


# ---- the stream directory (ls, info, the recorder's lookup of the sender) ----

META = ["core:description=roof, north", "core:hw=airspy r2", "antenna:model=discone",
        'core:geolocation={"type":"Point","coordinates":[4.9,52.37]}', "plain=no namespace"]


def ls_json(url: str) -> dict:
    r = run("ls", url, "--json")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])


@pytest.fixture
def bucket(nats_server):
    """The first listing on a server makes its last-value bucket; senders only publish into it."""
    assert run("ls", nats_server.url, "--wait", "0").returncode == 0


def meta_args():
    return [a for m in META for a in ("--meta", m)]


# ---- frames and recordings ----

SAMPLE_SIZE = {"ci8": 2, "ci16": 4, "ci32": 8, "cf32": 8, "cf64": 16}
DATATYPE = {"ci8": "ci8", "ci16": "ci16_le", "ci32": "ci32_le", "cf32": "cf32_le", "cf64": "cf64_le"}
TYPE_CODE = {"ci16": 0x4943, "cf32": 0x4643}


def record(endpoint, base, *args) -> Background:
    return Background([QVSTREAM, "record", endpoint, str(base), *args], "listening")


def finished(rec: Background) -> tuple[int, dict, str]:
    rc, out = rec.finish()
    line = next(l for l in out.splitlines() if l.startswith("record:"))
    fields = {k: int(v) for k, v in re.findall(r"(\w+) (\d+) ", line)}
    fields["end"] = re.search(r"end (\w+)", line).group(1)
    return rc, fields, out


def load(base):
    """The recording through the sigmf package, validated; an undeclared extension is an error."""
    import sigmf  # installed into .venv by scripts/setup.sh; only the recording tests need it

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rec = sigmf.sigmffile.fromfile(str(base))
        rec.validate()
    return rec


def meta(base) -> dict:
    with open(f"{base}.sigmf-meta") as f:
        return json.load(f)


def raw_frame(seq, n=0, *, type_name="ci16", rate=1e6, fc=1e8, ts=0, kind=0, value=0) -> bytes:
    """One whole frame of n samples whose components all equal value (kind 0), a telemetry
    frame of n records (kind 1) or an end-of-stream frame (kind 2)."""
    if kind == 0:
        code = TYPE_CODE[type_name]
        payload = (struct.pack("<hh", value, value) if type_name == "ci16" else struct.pack("<ff", value, value)) * n
    elif kind == 1:
        code, payload = 0, struct.pack("<QfHH", ts, 1.0, 1, 0) * n
    else:
        code, payload = 0, b""
    return pack_header(code, kind, len(payload), seq, n, timestamp_ns=ts, sample_rate=rate, center_freq=fc) + payload


def publish(url, name, frames):
    """Publishes (subject token, frame) pairs in order on one connection."""
    raw = RawNats(url)
    try:
        for token, data in frames:
            raw.publish(f"iq.{name}.{token}", data)
    finally:
        raw.close()


def bad_path_files(tmp_path):
    """The files and directories the tests of bad paths and files refuse."""
    (tmp_path / "file").write_text("")
    (tmp_path / "d.sigmf-data").mkdir()
    good = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0}], "annotations": []}
    for name, doc in [("real", {**good, "global": {**good["global"], "core:datatype": "ri16_le"}}),
                      ("norate", {**good, "global": {"core:datatype": "ci16_le", "core:version": "1.0.0"}}),
                      ("nodata", good)]:
        (tmp_path / f"{name}.sigmf-meta").write_text(json.dumps(doc))
    (tmp_path / "real.sigmf-data").write_bytes(b"\0" * 16)
    (tmp_path / "norate.sigmf-data").write_bytes(b"\0" * 16)
    (tmp_path / "broken.sigmf-meta").write_text('{"global": {"core:datatype": "ci16_le",}')
