// The frame check every received message passes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "qv/stream.h"
#include "support/frames.hpp"

namespace {

// Derives payload_len from n and elem, so the header always agrees with itself and a test can
// break one field at a time. For example, n = 3 and elem = 8 give 24 bytes. The remaining fields
// get non-zero values, which lets a bytewise comparison of headers notice a field that was not
// carried over.
qv_frame_header make_header(uint16_t kind, uint16_t type, uint64_t n, size_t elem) {
    qvtest::FrameFields s;
    s.sample_type = type;
    s.kind = kind;
    s.payload_len = static_cast<int64_t>(n * elem);
    s.seq = 7;
    s.timestamp_ns = 123456789;
    s.sample_rate = 1e6;
    s.center_freq = 100e6;
    s.num_samples = static_cast<int64_t>(n);
    return qvtest::make_header(s, 0);
}

// A frame as it travels: header, optional extension, payload bytes.
std::vector<unsigned char> frame(const qv_frame_header &h, size_t payload_bytes,
                                 const qv_fragment_ext *ext = nullptr) {
    qvtest::Bytes payload(payload_bytes);
    // The step of 7 is odd, so the byte values (1, 8, 15, ...) run through all 256 before
    // repeating.
    for (size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<unsigned char>(i * 7 + 1);
    return qvtest::message_bytes(h, ext, payload.data(), payload.size());
}

// Everything qv_frame_parse hands back. On success payload points into the buffer given to parse()
// and is not a copy, so that vector must outlive any use of the pointer.
struct Parsed {
    int rc;
    qv_frame_header hdr;
    qv_fragment_ext ext;
    int fragmented;
    const void *payload;
    size_t payload_len;
};

// Fills every output with a recognisable value before the call, so a test can tell "left alone"
// from "written": 0xAB in hdr, 0xCD in ext, and -1 in fragmented, which is neither of the two real
// answers. len is separate from buf.size() so that a test can announce fewer bytes than the vector
// really holds.
Parsed parse(const std::vector<unsigned char> &buf, size_t len) {
    Parsed p{};
    std::memset(&p.hdr, 0xAB, sizeof p.hdr);
    std::memset(&p.ext, 0xCD, sizeof p.ext);
    p.fragmented = -1;
    p.payload = nullptr;
    p.payload_len = 12345;
    p.rc =
        qv_frame_parse(buf.data(), len, &p.hdr, &p.ext, &p.fragmented, &p.payload, &p.payload_len);
    return p;
}
Parsed parse(const std::vector<unsigned char> &buf) { return parse(buf, buf.size()); }

}  // namespace

TEST(FrameParse, ValidFramesOfEveryKind) {
    struct Case {
        const char *what;
        qv_frame_header hdr;
        size_t payload;
    };
    // The payload column must equal count times element size, e.g. 3 cf32 samples of 8 bytes are
    // 24. Frames with no payload at all are valid too.
    const Case cases[] = {
        {"cf32 x3", make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, 3, 8), 24},
        {"ci8 x5", make_header(QV_KIND_SAMPLES, QV_SAMPLE_CI8, 5, 2), 10},
        {"cf64 x2", make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF64, 2, 16), 32},
        {"scalar f32 x4", make_header(QV_KIND_SAMPLES, QV_SAMPLE_F32, 4, 4), 16},
        {"zero samples", make_header(QV_KIND_SAMPLES, QV_SAMPLE_CI16, 0, 4), 0},
        {"telemetry x2", make_header(QV_KIND_TLM, 0, 2, 16), 32},
        // telemetry is sized by its 16-byte records whatever sample_type holds
        {"telemetry, odd type", make_header(QV_KIND_TLM, 0x1234, 1, 16), 16},
        {"end of stream", make_header(QV_KIND_EOS, 0, 0, 0), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto buf = frame(c.hdr, c.payload);
        Parsed p = parse(buf);
        ASSERT_EQ(p.rc, QV_OK);
        EXPECT_EQ(p.fragmented, 0);
        // Compares the whole struct, so fields the parser has no reason to check must also arrive
        // unchanged.
        EXPECT_EQ(std::memcmp(&p.hdr, &c.hdr, sizeof c.hdr), 0);
        // The payload starts right after the 64-byte header, inside the caller's buffer. For the
        // empty frames this is the end of the buffer, not null.
        EXPECT_EQ(p.payload, buf.data() + 64);
        EXPECT_EQ(p.payload_len, c.payload);
        unsigned char untouched[sizeof(qv_fragment_ext)];
        // Must be the same fill byte that parse() puts in ext.
        std::memset(untouched, 0xCD, sizeof untouched);
        EXPECT_EQ(std::memcmp(&p.ext, untouched, sizeof untouched), 0)
            << "ext written for a whole frame";
    }
}

TEST(FrameParse, FragmentsCarryTheirExtension) {
    qv_frame_header h = make_header(QV_KIND_SAMPLES, QV_SAMPLE_CI16, 4, 4);
    h.flags = QV_FLAG_FRAGMENT;
    // Index 2 of 5 fragments, 80 bytes in total, offset 32: with 16 bytes per fragment, 2 * 16 =
    // 32 and 5 * 16 = 80. The header's count and payload_len describe this fragment alone (4 * 4 =
    // 16), not the whole frame.
    qv_fragment_ext ext{2, 5, 80, 32};
    auto buf = frame(h, 16, &ext);
    Parsed p = parse(buf);
    ASSERT_EQ(p.rc, QV_OK);
    EXPECT_EQ(p.fragmented, 1);
    EXPECT_EQ(std::memcmp(&p.ext, &ext, sizeof ext), 0);
    // 64 bytes of header plus 24 of extension.
    EXPECT_EQ(p.payload, buf.data() + 88);
    EXPECT_EQ(p.payload_len, 16u);

    // An empty fragment of exactly 88 bytes passes; 87 bytes cannot hold the extension.
    qv_frame_header e = make_header(QV_KIND_SAMPLES, QV_SAMPLE_CI16, 0, 4);
    e.flags = QV_FLAG_FRAGMENT;
    auto empty = frame(e, 0, &ext);
    ASSERT_EQ(empty.size(), 88u);
    Parsed pe = parse(empty);
    EXPECT_EQ(pe.rc, QV_OK);
    EXPECT_EQ(pe.fragmented, 1);
    EXPECT_EQ(pe.payload_len, 0u);
    // The vector still holds 88 bytes; only the announced length drops, so the refusal has to come
    // from len.
    EXPECT_EQ(parse(empty, 87).rc, QV_ERR_INVALID);
}

TEST(FrameParse, RefusesBrokenFramesButKeepsTheHeaderReceived) {
    using Mutate = std::function<void(qv_frame_header &)>;
    struct Case {
        const char *what;
        Mutate mutate;
        long payload_delta;  // bytes present minus bytes claimed
    };
    // Each entry spoils a valid header of 3 cf32 samples. In the last one the count is 2^61 + 3,
    // and times 8 that wraps to exactly 24, matching both payload_len and the bytes present, so
    // only an overflow-aware check can refuse it.
    const Case cases[] = {
        {"magic", [](qv_frame_header &h) { h.magic[7] = 'N'; }, 0},
        {"rep", [](qv_frame_header &h) { std::memcpy(h.rep, "IEEE", 4); }, 0},
        {"version 1", [](qv_frame_header &h) { h.version = 1; }, 0},
        {"version 3", [](qv_frame_header &h) { h.version = 3; }, 0},
        {"flags 2", [](qv_frame_header &h) { h.flags = 2; }, 0},
        {"flags 3", [](qv_frame_header &h) { h.flags = 3; }, 0},
        {"payload_len one more", [](qv_frame_header &h) { h.payload_len += 1; }, 0},
        {"payload_len one less", [](qv_frame_header &h) { h.payload_len -= 1; }, 0},
        {"23 bytes for 3 cf32", [](qv_frame_header &h) { h.payload_len = 23; }, -1},
        {"25 bytes for 3 cf32", [](qv_frame_header &h) { h.payload_len = 25; }, 1},
        {"invalid type", [](qv_frame_header &h) { h.sample_type = 0x1234; }, 0},
        {"type 0", [](qv_frame_header &h) { h.sample_type = 0; }, 0},
        {"kind 3", [](qv_frame_header &h) { h.kind = 3; }, 0},
        // 2^61 * 8 wraps to 0 in 64 bits: a wrapped product must not pass as "no payload"
        {"count wraps",
         [](qv_frame_header &h) {
             h.num_samples = 1ull << 61;
             h.payload_len = 0;
         },
         -24},
        {"count wraps to payload", [](qv_frame_header &h) { h.num_samples = (1ull << 61) + 3; }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so one mutation cannot leak into the next.
        qv_frame_header h = make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, 3, 8);
        c.mutate(h);
        // 24 is the valid payload size and the delta shifts what is really sent. With payload_len
        // 23 and delta -1 the lengths agree, leaving the sample count as the only mismatch.
        auto buf = frame(h, static_cast<size_t>(24 + c.payload_delta));
        Parsed p = parse(buf);
        EXPECT_EQ(p.rc, QV_ERR_INVALID);
        // h is the mutated header: even a refused frame has its header copied out, provided 64
        // bytes arrived.
        EXPECT_EQ(std::memcmp(&p.hdr, &h, sizeof h), 0) << "hdr must hold the bytes received";
        EXPECT_EQ(p.payload, nullptr);
    }
}

// An end-of-stream frame must have type 0, count 0 and no payload; each case violates just one of
// these.
TEST(FrameParse, EndOfStreamHasNothingAfterIt) {
    struct Case {
        const char *what;
        uint16_t type;
        uint64_t n;
        size_t payload;
    };
    const Case cases[] = {
        {"one sample", 0, 1, 0},
        {"cf32 type", static_cast<uint16_t>(QV_SAMPLE_CF32), 0, 0},
        {"a payload", 0, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_frame_header h = make_header(QV_KIND_EOS, c.type, 0, 0);
        h.num_samples = c.n;
        // Claimed and actual length agree, so the 8-byte case is refused for having a payload, not
        // for a length mismatch.
        h.payload_len = static_cast<uint32_t>(c.payload);
        EXPECT_EQ(parse(frame(h, c.payload)).rc, QV_ERR_INVALID);
    }
}

TEST(FrameParse, ShortInputAndNullArguments) {
    auto eos = frame(make_header(QV_KIND_EOS, 0, 0, 0), 0);
    ASSERT_EQ(eos.size(), 64u);
    // One byte short of a header. Unlike a malformed but complete header, this must leave hdr
    // untouched.
    Parsed p = parse(eos, 63);
    EXPECT_EQ(p.rc, QV_ERR_INVALID);
    unsigned char untouched[sizeof(qv_frame_header)];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(std::memcmp(&p.hdr, untouched, sizeof untouched), 0)
        << "nothing written when too short";
    Parsed ok = parse(eos);
    EXPECT_EQ(ok.rc, QV_OK);
    EXPECT_EQ(ok.payload, eos.data() + 64);
    EXPECT_EQ(ok.payload_len, 0u);

    qv_frame_header hdr;
    qv_fragment_ext ext;
    int frag;
    const void *payload;
    size_t plen;
    const void *buf = eos.data();
    // The same buffer parsed successfully above and each call nulls one argument, so that argument
    // alone explains the refusal. ext is required even though this frame is not a fragment.
    EXPECT_EQ(qv_frame_parse(nullptr, 64, &hdr, &ext, &frag, &payload, &plen), QV_ERR_INVALID);
    EXPECT_EQ(qv_frame_parse(buf, 64, nullptr, &ext, &frag, &payload, &plen), QV_ERR_INVALID);
    EXPECT_EQ(qv_frame_parse(buf, 64, &hdr, nullptr, &frag, &payload, &plen), QV_ERR_INVALID);
    EXPECT_EQ(qv_frame_parse(buf, 64, &hdr, &ext, nullptr, &payload, &plen), QV_ERR_INVALID);
    EXPECT_EQ(qv_frame_parse(buf, 64, &hdr, &ext, &frag, nullptr, &plen), QV_ERR_INVALID);
    EXPECT_EQ(qv_frame_parse(buf, 64, &hdr, &ext, &frag, &payload, nullptr), QV_ERR_INVALID);
}

TEST(FrameParse, TheFragmentFlagIsReportedBeforeLaterChecksFail) {
    // A fragment whose payload does not match its count fails after the flag was stored.
    qv_frame_header h = make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, 2, 8);
    h.flags = QV_FLAG_FRAGMENT;
    qv_fragment_ext ext{0, 2, 32, 0};
    // The header claims 2 * 8 = 16 bytes but 15 follow. Since parse() presets fragmented to -1,
    // the 1 expected below can only have been stored by the parser before it failed.
    auto buf = frame(h, 15, &ext);
    Parsed p = parse(buf);
    EXPECT_EQ(p.rc, QV_ERR_INVALID);
    EXPECT_EQ(p.fragmented, 1);
}
