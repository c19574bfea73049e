#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid frames of every kind, as senders build them.

Usage: gen_corpus.py [OUT_DIR]   (default: the corpus/ directory next to this file)

The files are committed; run this again after a change to the frame layout or to the input
encoding of a target (fuzz_reassembly.cpp documents its own).
"""
import os
import struct
import sys

HEADER = struct.Struct("<8s4sHHHHIQQddQ")   # 64 bytes
EXT = struct.Struct("<IIQQ")                # 24 bytes
assert HEADER.size == 64 and EXT.size == 24

KIND_SAMPLES, KIND_TLM, KIND_EOS = 0, 1, 2
COMPLEX = {"ci8": (0x4243, 2), "ci16": (0x4943, 4), "ci32": (0x4C43, 8),
           "cf32": (0x4643, 8), "cf64": (0x4443, 16)}
SCALAR = {"i8": (0x4253, 1), "i16": (0x4953, 2), "i32": (0x4C53, 4),
          "f32": (0x4653, 4), "f64": (0x4453, 8)}
TS = 1_766_000_000_000_000_000


def header(kind, stype, payload_len, seq, n, flags=0, fs=1.0e6, fc=100.0e6):
    if kind == KIND_EOS:
        fs = fc = 0.0
    return HEADER.pack(b"QVSTREAM", b"EEEI", stype, kind, 2, flags, payload_len, seq, TS + seq,
                       fs, fc, n)


def whole(kind, stype, esize, payload, seq):
    return header(kind, stype, len(payload), seq, len(payload) // esize) + payload


def fragments(kind, stype, esize, payload, seq, per_frag_elems):
    """The fragments a publisher cuts: element-aligned slices, each a frame of its own."""
    step = per_frag_elems * esize
    slices = [(o, payload[o:o + step]) for o in range(0, len(payload), step)] or [(0, b"")]
    out = []
    for i, (off, part) in enumerate(slices):
        out.append(header(kind, stype, len(part), seq, len(part) // esize, flags=1)
                   + EXT.pack(i, len(slices), len(payload), off) + part)
    return out


def eos(seq):
    return header(KIND_EOS, 0, 0, seq, 0)


def tlm_payload(n):
    return b"".join(struct.pack("<QfHH", TS + i, float(i) * 0.5, i % 3, 0) for i in range(n))


def pattern(nbytes, salt=0):
    return bytes((i * 7 + salt) & 0xFF for i in range(nbytes))


def frame_parse_seeds():
    seeds = {}
    seq = 0
    for name, (code, size) in {**COMPLEX, **SCALAR}.items():
        seeds[f"whole_{name}"] = whole(KIND_SAMPLES, code, size, pattern(4 * size, seq), seq)
        seq += 1
    seeds["whole_cf32_empty"] = whole(KIND_SAMPLES, COMPLEX["cf32"][0], 8, b"", seq)
    seeds["tlm"] = whole(KIND_TLM, 0, 16, tlm_payload(3), seq + 1)
    seeds["eos"] = eos(seq + 2)
    for i, f in enumerate(fragments(KIND_SAMPLES, COMPLEX["ci16"][0], 4, pattern(40), 7, 4)):
        seeds[f"frag_ci16_{i}"] = f
    for i, f in enumerate(fragments(KIND_TLM, 0, 16, tlm_payload(4), 8, 2)):
        seeds[f"frag_tlm_{i}"] = f
    seeds["frag_empty"] = fragments(KIND_SAMPLES, COMPLEX["cf64"][0], 16, b"", 9, 1)[0]
    return seeds


# ---- fuzz_reassembly input: a sequence of messages for one receiving context ----
# Each message: u16 length (little-endian) then that many bytes of message data. The first
# byte of the input selects the patterns' behaviour bits (see fuzz_reassembly.cpp).
def rec(msgs, mode=0):
    return bytes([mode]) + b"".join(struct.pack("<H", len(m)) + m for m in msgs)


def reassembly_seeds():
    cf32 = COMPLEX["cf32"][0]
    ci16 = COMPLEX["ci16"][0]
    a = fragments(KIND_SAMPLES, cf32, 8, pattern(96, 1), 10, 3)       # 4 fragments
    b = fragments(KIND_SAMPLES, ci16, 4, pattern(30 * 4, 2), 11, 7)   # 5 fragments
    t = fragments(KIND_TLM, 0, 16, tlm_payload(5), 12, 2)             # 3 fragments
    w = whole(KIND_SAMPLES, ci16, 4, pattern(16, 3), 13)
    seeds = {
        "in_order": rec(a),
        "reversed": rec(list(reversed(a))),
        "shuffled_dup": rec([b[2], b[0], b[2], b[4], b[1], b[3]]),
        "two_frames": rec(a + b),
        "tlm": rec(t),
        "whole_then_frag": rec([w] + t),
        "whole_inside": rec([a[0], w, a[1], a[2], a[3]]),
        "other_seq_inside": rec([a[0], b[0], a[1]]),
        "eos_inside": rec([a[0], a[1], eos(14)]),
        "single_frag": rec(fragments(KIND_SAMPLES, cf32, 8, pattern(8, 4), 15, 1)),
        "empty_frag": rec(fragments(KIND_SAMPLES, cf32, 8, b"", 16, 1)),
        "whole_eos": rec([w, eos(17)]),
    }
    return seeds


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for target, seeds in (("frame_parse", frame_parse_seeds()), ("reassembly", reassembly_seeds())):
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
