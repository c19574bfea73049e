"""The C examples (examples/qv_example_pub and qv_example_sub), run as programs against real
nats-server processes."""
from __future__ import annotations

import os
import subprocess

import pytest
from qvstream_cli import BUILD, TIMEOUT, Background

EXAMPLE_PUB = os.path.join(BUILD, "examples", "qv_example_pub")
EXAMPLE_SUB = os.path.join(BUILD, "examples", "qv_example_sub")


@pytest.mark.skipif(not (os.access(EXAMPLE_PUB, os.X_OK) and os.access(EXAMPLE_SUB, os.X_OK)),
                    reason="the C examples are not built")
@pytest.mark.parametrize("server, block", [("nats_server", 4096), ("small_server", 3000)])
def test_c_examples(request, unique_name, server, block):
    srv = request.getfixturevalue(server)
    ep = srv.endpoint(unique_name)
    sub = Background([EXAMPLE_SUB, ep], "subscribed")
    try:
        pub = subprocess.run([EXAMPLE_PUB, ep, "12", str(block)], capture_output=True, text=True,
                             timeout=TIMEOUT)
        assert pub.returncode == 0, pub.stderr
        rc, out = sub.finish()
    finally:
        sub.kill()
    assert rc == 0, sub.err
    lines = out.splitlines()
    assert lines[0].startswith(f"seq 0: {block} samples of CI16, fs 2400000 Hz, fc 100100000 Hz, -6.0 dBFS")
    assert sum(1 for l in lines if l.startswith("seq ")) == 12
    assert lines[-1].startswith(f"received 12 frames, {12 * block} samples (")
