"""A quorvel-stream receiver in plain Python (standard library and NumPy), written from
docs/wire-format.md: a minimal NATS client, the frame check, and reassembly of fragments.

    python examples/peer.py nats://127.0.0.1:4222/rx1

prints one line per frame until the sender's end of stream.
"""
from __future__ import annotations

import socket
import struct
import sys
from dataclasses import dataclass
from urllib.parse import urlsplit

import numpy as np

HEADER = struct.Struct("<8s4sHHHHIQQddQ")  # 64 bytes
EXTENSION = struct.Struct("<IIQQ")         # 24 bytes
KIND_SAMPLES, KIND_TLM, KIND_EOS = 0, 1, 2
# code: (name, NumPy component dtype, components per element)
TYPES = {
    0x4243: ("ci8", np.int8, 2), 0x4943: ("ci16", np.int16, 2), 0x4C43: ("ci32", np.int32, 2),
    0x4643: ("cf32", np.float32, 2), 0x4443: ("cf64", np.float64, 2),
    0x4253: ("i8", np.int8, 1), 0x4953: ("i16", np.int16, 1), 0x4C53: ("i32", np.int32, 1),
    0x4653: ("f32", np.float32, 1), 0x4453: ("f64", np.float64, 1),
}
TLM_RECORD = np.dtype([("stamp", "<u8"), ("value", "<f4"), ("probe_id", "<u2"), ("reserved", "<u2")])
MAX_FRAME_BYTES = 256 << 20  # a claim above this is refused before anything is reserved


@dataclass
class Frame:
    kind: int
    sample_type: int
    seq: int
    timestamp_ns: int
    sample_rate: float
    center_freq: float
    num_samples: int
    payload: bytes

    @property
    def type_name(self) -> str:
        return TYPES[self.sample_type][0] if self.kind == KIND_SAMPLES else ("tlm", "", "eos")[self.kind]

    def samples(self) -> np.ndarray:
        """complex64/complex128 for float types, (n, 2) integer columns for integer ones."""
        if self.kind == KIND_TLM:
            return np.frombuffer(self.payload, TLM_RECORD)
        _, dtype, ncomp = TYPES[self.sample_type]
        a = np.frombuffer(self.payload, np.dtype(dtype).newbyteorder("<"))
        if ncomp == 2 and a.dtype.kind == "f":
            return a.view(np.complex64 if a.itemsize == 4 else np.complex128)
        return a.reshape(-1, 2) if ncomp == 2 else a


def element_size(kind: int, sample_type: int) -> int:
    if kind == KIND_TLM:
        return 16
    if kind == KIND_SAMPLES and sample_type in TYPES:
        _, dtype, ncomp = TYPES[sample_type]
        return np.dtype(dtype).itemsize * ncomp
    return 0


def parse(msg: bytes):
    """(header fields, extension or None, payload), or None for a message that fails the check."""
    if len(msg) < 64:
        return None
    h = HEADER.unpack_from(msg)
    magic, rep, stype, kind, version, flags, plen, _, _, _, _, nsamp = h
    if magic != b"QVSTREAM" or rep != b"EEEI" or version != 2 or flags > 1:
        return None
    start = 88 if flags else 64
    if len(msg) < start or plen != len(msg) - start:
        return None
    if kind == KIND_EOS:
        if plen or nsamp or stype:
            return None
    elif not element_size(kind, stype) or element_size(kind, stype) * nsamp != plen:
        return None
    ext = EXTENSION.unpack_from(msg, 64) if flags else None
    return h, ext, memoryview(msg)[start:]


class Reassembler:
    """Turns messages into frames. Keeps at most two frames in progress: a message of another
    frame never ends one early, so a receiver that joins mid-frame loses only that frame."""

    def __init__(self, slots: int = 2):
        # frame identity (what every fragment of a frame carries alike) -> frame in progress;
        # kept in the order the frames were last fed
        self.slots: dict[tuple, dict] = {}
        self.max_slots = slots
        self.refused = self.abandoned = 0

    def feed(self, msg: bytes) -> Frame | None:
        parsed = parse(msg)
        if parsed is None:
            self.refused += 1
            return None
        h, ext, payload = parsed
        if ext is None:
            return Frame(h[3], h[2], h[7], h[8], h[9], h[10], h[11], bytes(payload))
        index, count, total, offset = ext
        e = element_size(h[3], h[2])
        if (not count or index >= count or total % e or total > MAX_FRAME_BYTES
                or offset > total or len(payload) > total - offset):
            self.refused += 1
            return None
        key = (h[7], h[8], h[3], h[2], count, total)  # seq, timestamp, kind, type, count, total
        slot = self.slots.pop(key, None)
        if slot is None:
            if len(self.slots) == self.max_slots:  # give up the frame fed least recently
                del self.slots[next(iter(self.slots))]
                self.abandoned += 1
            slot = {"header": h, "buf": bytearray(), "have": set()}
        self.slots[key] = slot  # now the most recently fed
        if index in slot["have"]:
            return None
        buf = slot["buf"]
        if len(buf) < offset + len(payload):  # grows with the bytes that came, not the claim
            buf.extend(bytes(offset + len(payload) - len(buf)))
        buf[offset:offset + len(payload)] = payload
        slot["have"].add(index)
        if len(slot["have"]) < count:
            return None
        del self.slots[key]
        first = slot["header"]
        return Frame(first[3], first[2], first[7], first[8], first[9], first[10], total // e,
                     bytes(buf.ljust(total, b"\0")))


class Subscription:
    """A core NATS subscription on iq.NAME.* over a plain socket (no TLS, no authentication)."""

    def __init__(self, endpoint: str, timeout: float = 10.0):
        u = urlsplit(endpoint)
        self.sock = socket.create_connection((u.hostname, u.port or 4222), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.file.readline()  # INFO {...}
        name = u.path.lstrip("/") or "default"
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n'
                          b"SUB iq." + name.encode() + b".* 1\r\nPING\r\n")
        while self.file.readline().strip() != b"PONG":
            pass

    def next_message(self) -> bytes:
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("connection closed")
            if line.startswith(b"PING"):
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                size = int(line.split()[-1])
                data = self.file.read(size + 2)
                return data[:size]

    def frames(self):
        """Yields every frame up to and including the end of stream."""
        r = Reassembler()
        while True:
            f = r.feed(self.next_message())
            if f is not None:
                yield f
                if f.kind == KIND_EOS:
                    return

    def close(self) -> None:
        self.file.close()
        self.sock.close()


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    sub = Subscription(argv[1])
    try:
        for f in sub.frames():
            if f.kind == KIND_EOS:
                print(f"seq {f.seq}: end of stream")
            else:
                print(f"seq {f.seq}: {f.num_samples} {f.type_name} at {f.sample_rate:g} Hz, "
                      f"fc {f.center_freq:g} Hz")
    finally:
        sub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
