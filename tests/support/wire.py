"""What travels on the wire, for the Python tests, benchmarks and corpus tools: the stream frame
layout (the 64-byte header and the 24-byte fragment extension) and a raw NATS peer speaking the
text protocol over a socket, so frames can be checked byte for byte, and frames the library would
never build can be published, without going through the library itself."""
from __future__ import annotations

import collections
import json
import socket
import struct
import time
from dataclasses import dataclass
from urllib.parse import urlparse

HEADER = struct.Struct("<8s4sHHHHIQQddQ")  # 64 bytes
FRAGMENT = struct.Struct("<IIQQ")  # 24 bytes after the header of a fragment
assert HEADER.size == 64 and FRAGMENT.size == 24

MAGIC = b"QVSTREAM"
REP = b"EEEI"
VERSION = 2
FLAG_FRAGMENT = 1
KIND_SAMPLES, KIND_TLM, KIND_EOS = 0, 1, 2

SAMPLE_CODES = {"cf32": 0x4643, "cf64": 0x4443, "ci32": 0x4C43, "ci16": 0x4943, "ci8": 0x4243}
TOKENS = {"cf32": "CF32", "cf64": "CF64", "ci32": "CI32", "ci16": "CI16", "ci8": "CI8"}
# NumPy type names, so that users without NumPy (the corpus generator) can import this module.
DTYPES = {"cf32": "complex64", "cf64": "complex128", "ci32": "int32", "ci16": "int16", "ci8": "int8"}


def pack_header(sample_type: int, kind: int, payload_len: int, seq: int, num_samples: int, *,
                flags: int = 0, timestamp_ns: int = 0, sample_rate: float = 0.0,
                center_freq: float = 0.0) -> bytes:
    """A frame header as a sender writes it (magic, host representation, version 2)."""
    return HEADER.pack(MAGIC, REP, sample_type, kind, VERSION, flags, payload_len, seq, timestamp_ns,
                       sample_rate, center_freq, num_samples)


def pack_fragment(index: int, count: int, total_len: int, offset: int) -> bytes:
    """The extension that follows the header of a fragment."""
    return FRAGMENT.pack(index, count, total_len, offset)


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

    def samples(self, stype: str):
        """The payload as complex values (integers widened, not scaled)."""
        import numpy as np  # noqa: PLC0415

        raw = np.frombuffer(self.payload, DTYPES[stype])
        if stype.startswith("cf"):
            return raw
        return raw[0::2].astype(np.float64) + 1j * raw[1::2].astype(np.float64)


class RawNats:
    """A NATS connection of its own over a plain socket. With a subject it subscribes, and the
    subscription is in force when the constructor returns; publish writes any bytes on any
    subject; flush returns once the server has processed everything sent before."""

    def __init__(self, url: str, subject: str | None = None, timeout: float = 10.0):
        u = urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=timeout)
        self.timeout = timeout
        self.buf = bytearray()
        self.early: collections.deque[tuple[str, bytes]] = collections.deque()
        self.sids = 0
        info = self._line()
        assert info.startswith(b"INFO "), info
        self.info = json.loads(info[5:])
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"protocol":1}\r\n')
        self.pending: dict[int, dict] = {}
        if subject is not None:
            self.subscribe(subject)
        else:
            self.flush()

    def subscribe(self, subject: str) -> None:
        self.sids += 1
        self.sock.sendall(f"SUB {subject} {self.sids}\r\n".encode())
        self.flush()

    def publish(self, subject: str, data: bytes) -> None:
        self.sock.sendall(f"PUB {subject} {len(data)}\r\n".encode() + data + b"\r\n")

    def flush(self, timeout: float | None = None) -> None:
        """A PING answered by its PONG; messages that arrive meanwhile are kept for message()."""
        self.sock.settimeout(timeout or self.timeout)
        self.sock.sendall(b"PING\r\n")
        while True:
            got = self._next()
            if got is None:
                return
            self.early.append(got)

    def close(self) -> None:
        try:
            self.flush()
        except (OSError, ConnectionError):
            pass
        self.sock.close()

    def __enter__(self) -> "RawNats":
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

    def _next(self) -> tuple[str, bytes] | None:
        """The next message, or None for a PONG."""
        while True:
            line = self._line()
            if line.startswith(b"MSG "):
                parts = line.split()
                data = self._exact(int(parts[-1]) + 2)[:-2]
                return parts[1].decode(), data
            if line == b"PONG":
                return None
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"-ERR"):
                raise ConnectionError(line.decode())

    def message(self, timeout: float = 10.0) -> tuple[str, bytes]:
        if self.early:
            return self.early.popleft()
        self.sock.settimeout(timeout)
        while True:
            got = self._next()
            if got is not None:
                return got

    def frame(self, timeout: float = 10.0) -> Frame:
        """The next whole frame; fragments are put back together."""
        deadline = time.monotonic() + timeout
        while True:
            subject, data = self.message(max(0.1, deadline - time.monotonic()))
            (magic, rep, stype, kind, version, flags, plen, seq, _ts, fs, fc,
             nsamp) = HEADER.unpack_from(data)
            assert (magic, rep, version) == (MAGIC, REP, VERSION), (magic, rep, version)
            if not flags & FLAG_FRAGMENT:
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
