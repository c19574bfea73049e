// Frames built byte by byte for the native tests, the fuzz model and the benchmarks: valid ones
// as a sender writes them, or deliberately broken ones (a test changes single fields of the
// frame fields or of the header before it is written out). The one place that lays out a header and
// a fragment extension by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qv/stream.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Header fields as a sender writes them; tests change single fields to break a frame.
struct FrameFields {
    char magic[8] = {'Q', 'V', 'S', 'T', 'R', 'E', 'A', 'M'};
    char rep[4] = {'E', 'E', 'E', 'I'};
    uint16_t sample_type = QV_SAMPLE_CF32;
    uint16_t kind = QV_KIND_SAMPLES;
    uint16_t version = QV_FRAME_VERSION;
    uint16_t flags = 0;
    int64_t payload_len = -1;  // -1: the payload's real size
    uint64_t seq = 0;
    uint64_t timestamp_ns = 1;
    double sample_rate = 1.0e6;
    double center_freq = 1.0e8;
    int64_t num_samples = -1;  // -1: payload size / element size
};

// The header of a frame whose payload has payload_size bytes.
inline qv_frame_header make_header(const FrameFields &s, size_t payload_size) {
    qv_frame_header h{};
    std::memcpy(h.magic, s.magic, 8);
    std::memcpy(h.rep, s.rep, 4);
    h.sample_type = s.sample_type;
    h.kind = s.kind;
    h.version = s.version;
    h.flags = s.flags;
    h.payload_len = s.payload_len >= 0 ? static_cast<uint32_t>(s.payload_len)
                                       : static_cast<uint32_t>(payload_size);
    h.seq = s.seq;
    h.timestamp_ns = s.timestamp_ns;
    h.sample_rate = s.sample_rate;
    h.center_freq = s.center_freq;
    const size_t e = qv_element_size(s.kind, s.sample_type);
    h.num_samples =
        s.num_samples >= 0 ? static_cast<uint64_t>(s.num_samples) : (e ? payload_size / e : 0);
    return h;
}

// A message as it travels: the header as given, the extension when given, then the payload.
inline Bytes message_bytes(const qv_frame_header &h, const qv_fragment_ext *ext,
                           const void *payload, size_t n) {
    Bytes out(sizeof h + (ext ? sizeof *ext : 0) + n);
    std::memcpy(out.data(), &h, sizeof h);
    if (ext) std::memcpy(out.data() + sizeof h, ext, sizeof *ext);
    if (n) std::memcpy(out.data() + out.size() - n, payload, n);
    return out;
}

inline Bytes build_header(const FrameFields &s, size_t payload_size) {
    return message_bytes(make_header(s, payload_size), nullptr, nullptr, 0);
}

// A whole frame: header then payload.
inline Bytes build_frame(const FrameFields &s, const Bytes &payload) {
    return message_bytes(make_header(s, payload.size()), nullptr, payload.data(), payload.size());
}

// One fragment: header (flags bit 0 set), extension, then this fragment's payload slice.
inline Bytes build_fragment(FrameFields s, const qv_fragment_ext &ext, const Bytes &part) {
    s.flags |= QV_FLAG_FRAGMENT;
    return message_bytes(make_header(s, part.size()), &ext, part.data(), part.size());
}

inline qv_fragment_ext fragment_ext(uint32_t index, uint32_t count, uint64_t total,
                                    uint64_t offset) {
    qv_fragment_ext e{};
    e.frag_index = index;
    e.frag_count = count;
    e.total_len = total;
    e.frag_offset = offset;
    return e;
}

// Bytes that identify a frame by its number, so a receiver can check content and order.
inline Bytes pattern_payload(size_t n, uint64_t salt) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 131u + salt * 7u + 3u) & 0xFF);
    return p;
}

// ---- the endpoint, statistics and reassembly tests' frames: timestamp 42, 1 MHz at 2 MHz ----

inline FrameFields fields_of(uint16_t kind, uint16_t type, uint64_t seq) {
    FrameFields s;
    s.kind = kind;
    s.sample_type = type;
    s.seq = seq;
    s.timestamp_ns = 42;
    s.sample_rate = 1e6;
    s.center_freq = 2e6;
    return s;
}

inline qv_frame_header frame_header(uint16_t kind, uint16_t type, uint64_t seq, uint64_t n,
                                    uint32_t payload_len) {
    FrameFields s = fields_of(kind, type, seq);
    s.num_samples = static_cast<int64_t>(n);
    return make_header(s, payload_len);
}

// A whole CF32 frame over the given floats (two per sample).
inline Bytes whole_frame(uint64_t seq, const std::vector<float> &iq) {
    const size_t bytes = iq.size() * sizeof(float);
    return message_bytes(make_header(fields_of(QV_KIND_SAMPLES, QV_SAMPLE_CF32, seq), bytes),
                         nullptr, iq.data(), bytes);
}

struct Fragment {
    uint64_t seq = 0;
    uint32_t index = 0;
    uint32_t count = 1;
    uint64_t total_len = 0;
    uint64_t offset = 0;
    uint16_t kind = QV_KIND_SAMPLES;
    uint16_t type = QV_SAMPLE_CF32;
};

// One fragment carrying payload[0, n); element size e sets num_samples.
inline Bytes fragment(const Fragment &f, const void *payload, size_t n, size_t e = 8) {
    FrameFields s = fields_of(f.kind, f.type, f.seq);
    s.flags = QV_FLAG_FRAGMENT;
    s.num_samples = static_cast<int64_t>(e ? n / e : 0);
    const qv_fragment_ext x = fragment_ext(f.index, f.count, f.total_len, f.offset);
    return message_bytes(make_header(s, n), &x, payload, n);
}

// Cuts bytes into count fragments of chunk bytes (the last one shorter) of frame seq.
inline std::vector<Bytes> cut(uint64_t seq, const void *data, size_t len, size_t chunk) {
    std::vector<Bytes> out;
    const uint32_t count = static_cast<uint32_t>((len + chunk - 1) / chunk);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = i * chunk;
        const size_t n = len - off < chunk ? len - off : chunk;
        out.push_back(
            fragment({seq, i, count, len, off}, static_cast<const unsigned char *>(data) + off, n));
    }
    return out;
}

// ---- reading what travelled ----

// The header and extension of a message as it travels, read without regard to alignment.
inline qv_frame_header header_of(const Bytes &b) {
    qv_frame_header h{};
    if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
    return h;
}

inline qv_fragment_ext ext_of(const Bytes &b) {
    qv_fragment_ext x{};
    if (b.size() >= QV_FRAGMENT_HEADER_SIZE) std::memcpy(&x, b.data() + QV_HEADER_SIZE, sizeof x);
    return x;
}

}  // namespace qvtest
