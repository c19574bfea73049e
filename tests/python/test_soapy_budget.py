"""The quorvel SoapySDR module's writeStream keeps to the caller's timeout when the server stops
reading (SIGSTOP: the socket fills, and a write would wait for the client's write deadline,
10 s), driven through python3-soapysdr as in test_soapy.py: a write the module cannot hand
over answers SOAPY_SDR_TIMEOUT and takes nothing, and once the server reads again exactly the
samples the writes took arrive, in order, in whole frames."""
from __future__ import annotations

import threading

import numpy as np
import pytest
from natsserver import NatsServer
from test_soapy import device_args, finish_client, go, ramp, soapy_env, start_client  # noqa: F401

SOAPY_SDR_TIMEOUT = -1
FRAME = 16384  # the module's default frame


@pytest.mark.parametrize("chunk", [8192, 20000])  # half frames; writes that cross frames
def test_writes_to_a_stalled_server_time_out_and_lose_nothing(soapy_env, unique_name, chunk):
    from quorvel.stream import Subscriber
    with NatsServer() as server:
        frames = []
        sub = Subscriber(server.endpoint(unique_name), timeout_ms=30000)
        reader = threading.Thread(target=lambda: frames.extend(f.samples.copy() for f in sub))
        reader.start()
        p = start_client(soapy_env, "stall", device_args(server, unique_name), 4, chunk)
        server.pause()
        try:
            go(p)
            assert p.stdout.readline().strip() == "stalled"
        finally:
            server.resume()
        go(p)
        info = finish_client(p, timeout=60)
        reader.join(40)
        assert not reader.is_alive(), "no end of stream"
        sub.close()
    for part in ("stalled", "resumed"):
        writes = info[part]
        print(f"[figures] chunk {chunk} {part}: {len(writes)} writes, returns "
              f"{sorted({r for r, _ in writes})}, slowest "
              f"{sorted(round(s, 3) for _, s in writes)[-3:]} s")
    print(f"[figures] deactivate {info['deactivate']} in {info['deactivate_s']:.3f} s")
    stalled = info["stalled"]
    assert {r for r, _ in stalled} <= {SOAPY_SDR_TIMEOUT} | set(range(1, chunk + 1)), stalled
    assert SOAPY_SDR_TIMEOUT in {r for r, _ in stalled}, stalled
    # Within about the 200 ms timeout, never the write deadline.
    assert max(s for _, s in stalled) < 1.5, stalled
    assert info["deactivate"] == 0
    taken = sum(max(r, 0) for r, _ in stalled + info["resumed"])
    assert all(len(f) == FRAME for f in frames[:-1]), [len(f) for f in frames]
    np.testing.assert_array_equal(np.concatenate(frames), ramp(taken))
