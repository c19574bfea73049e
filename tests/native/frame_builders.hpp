// Builders of wire frames for the endpoint and reassembly tests.
#pragma once

#include <cstring>
#include <vector>

#include "qv/stream.h"

namespace qvtest {

// Lays out wire frames in memory as byte vectors. frame_header fills the common fields with fixed
// metadata, whole_frame puts the samples right behind it, and fragment puts an extension with the
// position in the message between the two. cut slices a buffer and calls fragment for the slices.
// Structs are copied byte for byte, so their layout in memory is the layout in the frame.
inline qv_frame_header frame_header(uint16_t kind, uint16_t type, uint64_t seq, uint64_t n,
                                    uint32_t payload_len) {
    qv_frame_header h{};
    std::memcpy(h.magic, QV_FRAME_MAGIC, 8);
    std::memcpy(h.rep, "EEEI", 4);
    h.sample_type = type;
    h.kind = kind;
    h.version = QV_FRAME_VERSION;
    h.payload_len = payload_len;
    h.seq = seq;
    h.timestamp_ns = 42;
    h.sample_rate = 1e6;
    h.center_freq = 2e6;
    h.num_samples = n;
    return h;
}

// A whole CF32 frame over the given floats (two per sample).
inline std::vector<unsigned char> whole_frame(uint64_t seq, const std::vector<float> &iq) {
    const uint32_t bytes = static_cast<uint32_t>(iq.size() * sizeof(float));
    // A CF32 sample is two 4-byte floats, hence the division by 8; an odd float stays in the
    // payload but is not counted.
    qv_frame_header h = frame_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, seq, bytes / 8, bytes);
    std::vector<unsigned char> out(QV_HEADER_SIZE + bytes);
    std::memcpy(out.data(), &h, sizeof h);
    if (bytes) std::memcpy(out.data() + QV_HEADER_SIZE, iq.data(), bytes);
    return out;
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
inline std::vector<unsigned char> fragment(const Fragment &f, const void *payload, size_t n,
                                           size_t e = 8) {
    // The payload length covers this fragment, while total_len describes the whole. An e of 0
    // gives no samples instead of dividing by zero.
    qv_frame_header h = frame_header(f.kind, f.type, f.seq, e ? n / e : 0, static_cast<uint32_t>(n));
    h.flags = QV_FLAG_FRAGMENT;
    qv_fragment_ext x{f.index, f.count, f.total_len, f.offset};
    std::vector<unsigned char> out(QV_FRAGMENT_HEADER_SIZE + n);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + QV_HEADER_SIZE, &x, sizeof x);
    if (n) std::memcpy(out.data() + QV_FRAGMENT_HEADER_SIZE, payload, n);
    return out;
}

// Cuts bytes into count fragments of chunk bytes (the last one shorter) of frame seq.
inline std::vector<std::vector<unsigned char>> cut(uint64_t seq, const void *data, size_t len,
                                                   size_t chunk) {
    std::vector<std::vector<unsigned char>> out;
    // Rounds up: 20 bytes in chunks of 8 give 27 / 8 = 3 fragments of 8, 8 and 4 bytes. chunk must
    // not be 0, and an empty buffer gives no fragments.
    const uint32_t count = static_cast<uint32_t>((len + chunk - 1) / chunk);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = i * chunk;
        const size_t n = len - off < chunk ? len - off : chunk;
        out.push_back(fragment({seq, i, count, len, off}, static_cast<const unsigned char *>(data) + off, n));
    }
    return out;
}

}  // namespace qvtest
