"""What reaches the server: a minimal NATS subscriber speaking the text protocol over a socket,
and the stream frame layout, so tests can check published frames byte for byte without going
through the library's own receive path."""
from __future__ import annotations

import json
import socket
import struct
import time
from dataclasses import dataclass
from urllib.parse import urlparse

import numpy as np

HEADER = struct.Struct("<8s4sHHHHIQQddQ")  # 64 bytes
FRAGMENT = struct.Struct("<IIQQ")  # 24 bytes after the header of a fragment
assert HEADER.size == 64 and FRAGMENT.size == 24

SAMPLE_CODES = {"cf32": 0x4643, "cf64": 0x4443, "ci32": 0x4C43, "ci16": 0x4943, "ci8": 0x4243}
TOKENS = {"cf32": "CF32", "cf64": "CF64", "ci32": "CI32", "ci16": "CI16", "ci8": "CI8"}
DTYPES = {"cf32": np.complex64, "cf64": np.complex128, "ci32": np.int32, "ci16": np.int16,
          "ci8": np.int8}


@dataclass
class Frame:
    subject: str
    sample_type: int
    kind: int
    seq: int
    sample_rate: float
    center_freq: float
    num_samples: int
    payload: bytes

    def samples(self, stype: str) -> np.ndarray:
        """The payload as complex values (integers widened, not scaled)."""
        raw = np.frombuffer(self.payload, DTYPES[stype])
        if stype.startswith("cf"):
            return raw
        return raw[0::2].astype(np.float64) + 1j * raw[1::2].astype(np.float64)


class RawSubscriber:
    """Subscribes to one subject; the subscription is in force when the constructor returns."""

    def __init__(self, url: str, subject: str, timeout: float = 10.0):
        u = urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=timeout)
        self.buf = bytearray()
        info = self._line()
        assert info.startswith(b"INFO "), info
        self.info = json.loads(info[5:])
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"protocol":1}\r\n'
                          + f"SUB {subject} 1\r\n".encode() + b"PING\r\n")
        while self._line() != b"PONG":
            pass
        self.pending: dict[int, dict] = {}

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawSubscriber":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _fill(self) -> None:
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("server closed the connection")
        self.buf += chunk

    def _line(self) -> bytes:
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            self._fill()

    def _exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def message(self, timeout: float = 10.0) -> tuple[str, bytes]:
        self.sock.settimeout(timeout)
        while True:
            line = self._line()
            if line.startswith(b"MSG "):
                parts = line.split()
                data = self._exact(int(parts[-1]) + 2)[:-2]
                return parts[1].decode(), data
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"-ERR"):
                raise ConnectionError(line.decode())

    def frame(self, timeout: float = 10.0) -> Frame:
        """The next whole frame; fragments are put back together."""
        deadline = time.monotonic() + timeout
        while True:
            subject, data = self.message(max(0.1, deadline - time.monotonic()))
            (magic, rep, stype, kind, version, flags, plen, seq, _ts, fs, fc,
             nsamp) = HEADER.unpack_from(data)
            assert (magic, rep, version) == (b"QVSTREAM", b"EEEI", 2), (magic, rep, version)
            if not flags & 1:
                assert plen == len(data) - 64
                return Frame(subject, stype, kind, seq, fs, fc, nsamp, data[64:])
            index, count, total, offset = FRAGMENT.unpack_from(data, 64)
            assert plen == len(data) - 88
            p = self.pending.setdefault(seq, {"buf": bytearray(total), "left": count, "n": 0})
            p["buf"][offset:offset + plen] = data[88:]
            p["left"] -= 1
            p["n"] += nsamp
            if p["left"] == 0:
                del self.pending[seq]
                return Frame(subject, stype, kind, seq, fs, fc, p["n"], bytes(p["buf"]))
