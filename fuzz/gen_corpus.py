#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid frames of every kind, as senders build them.

Usage: gen_corpus.py [OUT_DIR]   (default: the corpus/ directory next to this file)

The files are committed; run this again after a change to the frame layout or to the input
encoding of a target (fuzz_reassembly.cpp documents its own).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from wire import FRAGMENT as EXT, pack_header  # noqa: E402

KIND_SAMPLES, KIND_TLM, KIND_EOS = 0, 1, 2
COMPLEX = {"ci8": (0x4243, 2), "ci16": (0x4943, 4), "ci32": (0x4C43, 8),
           "cf32": (0x4643, 8), "cf64": (0x4443, 16)}
SCALAR = {"i8": (0x4253, 1), "i16": (0x4953, 2), "i32": (0x4C53, 4),
          "f32": (0x4653, 4), "f64": (0x4453, 8)}
TS = 1_766_000_000_000_000_000


def header(kind, stype, payload_len, seq, n, flags=0, fs=1.0e6, fc=100.0e6):
    if kind == KIND_EOS:
        fs = fc = 0.0
    return pack_header(stype, kind, payload_len, seq, n, flags=flags, timestamp_ns=TS + seq,
                       sample_rate=fs, center_freq=fc)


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


# ---- fuzz_reassembly input (encoding documented in fuzz/reassembly_model.hpp) ----
# Four slots of 3 bytes (type selector, element count, elements per fragment), then operations.
SLOTS = bytes([3, 24, 7,        # CF32, 24 elements, 8 per fragment: 3 fragments
               1, 50, 6,        # CI16, 50 elements, 7 per fragment: 8 fragments
               7, 5, 1,         # telemetry, 5 records, 2 per fragment: 3 fragments
               0xC0, 200, 63])  # CI8, 800 elements, 64 per fragment: 13 fragments


def frag(slot, index, mutation=0):
    return bytes([1, slot, index, mutation])


def whole_op(slot):
    return bytes([2, slot])


EOS_OP = bytes([3])
DUP_OP = bytes([5])


def claim(count, total, elems=1, index=0, offset=0):
    return bytes([4]) + struct.pack("<IQBBI", count, total, elems, index, offset)


def raw(data):
    return bytes([0]) + struct.pack("<H", len(data)) + data


def reassembly_seeds():
    def seed(*ops):
        return SLOTS + b"".join(ops)
    return {
        "in_order": seed(frag(0, 0), frag(0, 1), frag(0, 2)),
        "reversed": seed(frag(0, 2), frag(0, 1), frag(0, 0)),
        "shuffled_dup": seed(*(frag(1, i) for i in (3, 0, 3, 7, 1, 2, 6, 5, 4))),
        "dup_op": seed(frag(2, 1), DUP_OP, frag(2, 0), frag(2, 2)),
        "thirteen": seed(*(frag(3, i) for i in range(13))),
        "two_frames": seed(frag(0, 0), frag(0, 1), frag(0, 2), frag(2, 0), frag(2, 1), frag(2, 2)),
        "whole_inside": seed(frag(0, 0), whole_op(1), frag(0, 1), frag(0, 2)),
        "other_seq_inside": seed(frag(0, 0), frag(1, 0), frag(0, 1)),
        "eos_inside": seed(frag(0, 0), EOS_OP, frag(0, 1), frag(0, 2)),
        "wrong_count": seed(frag(0, 0), frag(0, 1, 1), frag(0, 2)),
        "wrong_offset": seed(frag(0, 0), frag(0, 1, 2), frag(0, 2)),
        "short_payload": seed(frag(0, 0, 4), frag(0, 1), frag(0, 2)),
        "index_beyond": seed(frag(1, 0), frag(1, 1, 16)),
        "total_changed": seed(frag(1, 0, 32), frag(1, 1)),
        "not_marked": seed(frag(0, 0), frag(0, 1, 64)),
        "claim_5gib": seed(claim(2, 5 << 30), frag(0, 0)),
        "claim_count": seed(claim(0xFFFFFFFF, 16, 2), whole_op(0)),
        "claim_zero": seed(claim(0, 8), claim(3, 12)),
        "raw_then_frames": seed(raw(b"QVSTREAM" + bytes(80)), whole_op(2), EOS_OP),
        # The 152-byte first fragment claiming 4 GiB at offset 2, alone and ten in a row.
        "claim_4gib_offset2": seed(claim(2, (4 << 30) - 8, 8, 0, 2), frag(0, 0), frag(0, 1), frag(0, 2)),
        "claims_4gib_ten": seed(*(claim(2, (4 << 30) - 8, 8, 32 * (i % 8), 2 + 8 * i) for i in range(10)),
                                whole_op(0)),
        "joiner_mid_frame": seed(frag(3, 5), frag(3, 6), *(frag(0, i) for i in range(3)), EOS_OP),
        "interleaved": seed(frag(0, 0), frag(1, 0), frag(1, 1), frag(0, 1), frag(0, 2),
                            *(frag(1, i) for i in range(2, 8))),
    }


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
