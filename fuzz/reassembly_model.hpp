// The fuzz input of fuzz_reassembly, decoded into a sequence of transport messages, and a
// reference model of one receive over such a sequence (frame check, then reassembly of
// fragments), against which the library's reassembly unit is compared.
//
// Input encoding: 12 bytes describe four reference frames ("slots"), 3 bytes each: sample type
// selector, element count (low byte; the count is selector-scaled), elements per fragment.
// Then operations until the input ends, each one opcode byte followed by its arguments:
//   0 raw      u16 length, bytes            arbitrary message bytes
//   1 frag     slot, index, mutation bits   a fragment of a slot's frame, possibly damaged:
//              bit0 count+1, bit1 offset+element, bit2 payload one element short,
//              bit3 seq+1, bit4 index+count, bit5 total_len+element, bit6 not marked fragment
//   2 whole    slot                         the slot's frame sent whole
//   3 eos                                   an end-of-stream frame
//   4 claim    u32 frag_count, u64 total_len, u8 elements, u8 index   a fragment with
//              arbitrary claims (CF32, offset 0)
//   5 dup      -                            the previous message again
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qv/stream.h"
#include "tests/support/frames.hpp"

namespace qvfuzz {

using Bytes = std::vector<uint8_t>;

// Largest plausible total_len the decoder produces (see op 4).
constexpr uint64_t kModelMaxTotal = 1ull << 16;

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
};

struct Kind {
    uint16_t kind;
    uint16_t sample_type;
};
constexpr Kind kKinds[] = {
    {QV_KIND_SAMPLES, QV_SAMPLE_CI8},  {QV_KIND_SAMPLES, QV_SAMPLE_CI16},
    {QV_KIND_SAMPLES, QV_SAMPLE_CI32}, {QV_KIND_SAMPLES, QV_SAMPLE_CF32},
    {QV_KIND_SAMPLES, QV_SAMPLE_CF64}, {QV_KIND_SAMPLES, QV_SAMPLE_I8},
    {QV_KIND_SAMPLES, QV_SAMPLE_F64},  {QV_KIND_TLM, 0},
};

struct Slot {
    Kind k;
    size_t e;        // element size
    uint64_t seq;
    uint64_t elems;  // elements of the whole frame
    uint64_t per;    // elements per fragment (the last may hold fewer)
    uint32_t count;  // fragments of the whole frame
    Bytes payload;   // the whole payload
};

inline qv_frame_header make_header(uint16_t kind, uint16_t type, uint64_t seq, uint32_t payload_len,
                                   uint64_t num, bool fragment) {
    qvtest::FrameSpec s;
    std::memcpy(s.rep, qv_host_rep(), 4);
    s.kind = kind;
    s.sample_type = type;
    s.flags = fragment ? QV_FLAG_FRAGMENT : 0;
    s.payload_len = payload_len;
    s.seq = seq;
    s.timestamp_ns = 1000 + seq;
    s.sample_rate = kind == QV_KIND_EOS ? 0.0 : 1e6;
    s.center_freq = kind == QV_KIND_EOS ? 0.0 : 1e8;
    s.num_samples = static_cast<int64_t>(num);
    return qvtest::make_header(s, payload_len);
}

inline Bytes fragment_bytes(qv_frame_header h, const qv_fragment_ext &x, const uint8_t *part,
                            size_t part_len) {
    return qvtest::message_bytes(h, &x, part, part_len);
}

// Decodes the input into messages. Sizes stay small so that one input runs fast.
inline std::vector<Bytes> decode(const uint8_t *data, size_t size) {
    Reader r{data, size};
    Slot slots[4];
    for (int i = 0; i < 4; ++i) {
        Slot &s = slots[i];
        const uint8_t sel = r.u8();
        s.k = kKinds[sel % (sizeof kKinds / sizeof kKinds[0])];
        s.e = qv_element_size(s.k.kind, s.k.sample_type);
        s.seq = 100 + static_cast<uint64_t>(i);
        s.elems = r.u8() * static_cast<uint64_t>(1 + (sel >> 6));  // up to 1020 elements
        s.per = 1 + r.u8() % 64;
        s.count = s.elems ? static_cast<uint32_t>((s.elems + s.per - 1) / s.per) : 1;
        s.payload.resize(s.elems * s.e);
        for (size_t b = 0; b < s.payload.size(); ++b)
            s.payload[b] = static_cast<uint8_t>(b * 31u + static_cast<size_t>(i) * 17u + 1u);
    }
    std::vector<Bytes> msgs;
    while (!r.empty() && msgs.size() < 512) {
        const uint8_t op = r.u8() % 6;
        switch (op) {
        case 0: {
            const size_t len = r.u16() % 2048;
            const size_t take = len < r.n ? len : r.n;
            msgs.emplace_back(r.p, r.p + take);
            r.p += take;
            r.n -= take;
            break;
        }
        case 1: {
            const Slot &s = slots[r.u8() % 4];
            const uint32_t idx = r.u8() % s.count;
            const uint8_t mut = r.u8();
            uint64_t off = idx * s.per * s.e;
            uint64_t len = s.payload.size() > off ? s.payload.size() - off : 0;
            if (len > s.per * s.e) len = s.per * s.e;
            qv_fragment_ext x{idx, s.count, s.payload.size(), off};
            if (mut & 1) x.frag_count += 1;
            if (mut & 2) x.frag_offset += s.e;
            if ((mut & 4) && len >= s.e) len -= s.e;
            if (mut & 16) x.frag_index += s.count;
            if (mut & 32) x.total_len += s.e;
            const uint64_t seq = s.seq + ((mut & 8) ? 1 : 0);
            qv_frame_header h = make_header(s.k.kind, s.k.sample_type, seq,
                                            static_cast<uint32_t>(len), len / s.e, !(mut & 64));
            // A header not marked as fragment still carries the extension bytes: a broken frame.
            msgs.push_back(fragment_bytes(h, x, s.payload.data() + (off < s.payload.size() ? off : 0),
                                          off < s.payload.size() ? len : 0));
            break;
        }
        case 2: {
            const Slot &s = slots[r.u8() % 4];
            qv_frame_header h = make_header(s.k.kind, s.k.sample_type, s.seq,
                                            static_cast<uint32_t>(s.payload.size()), s.elems, false);
            msgs.push_back(qvtest::message_bytes(h, nullptr, s.payload.data(), s.payload.size()));
            break;
        }
        case 3: {
            msgs.push_back(qvtest::message_bytes(make_header(QV_KIND_EOS, 0, 999, 0, 0, false), nullptr,
                                                 nullptr, 0));
            break;
        }
        case 4: {
            qv_fragment_ext x{};
            x.frag_count = r.u32();
            x.total_len = r.u64();
            // Claims a receiver must refuse (4 GiB and more) stay as they are; plausible ones are
            // kept to 64 KiB, since a receiver rightly reserves what a plausible first
            // fragment announces (frames up to 4 GiB are legal) and one input must stay cheap.
            if (x.total_len <= UINT32_MAX) x.total_len %= kModelMaxTotal + 1;
            const uint8_t n = r.u8() % 16;
            const uint8_t ib = r.u8();
            x.frag_index = x.frag_count ? ib % x.frag_count : 0;
            x.frag_offset = 0;
            uint8_t part[16 * 8] = {};
            for (size_t b = 0; b < sizeof part; ++b) part[b] = static_cast<uint8_t>(b ^ 0x5A);
            qv_frame_header h = make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, 77, n * 8u, n, true);
            msgs.push_back(fragment_bytes(h, x, part, n * 8u));
            break;
        }
        case 5:
            if (!msgs.empty()) msgs.push_back(msgs.back());
            break;
        }
    }
    return msgs;
}

// ---- reference model: what one receive makes of the messages from `pos` on ----

struct Outcome {
    int status = QV_ERR_TIMEOUT;  // QV_ERR_TIMEOUT: the messages ran out
    qv_frame_header hdr{};        // for QV_OK and QV_ERR_EOS
    Bytes payload;                // for QV_OK
};


struct ModelResult {
    Outcome out;
    std::vector<uint8_t> covered;  // reassembled frames: 1 for every byte a fragment supplied
};

inline ModelResult model_receive(const std::vector<Bytes> &msgs, size_t &pos) {
    ModelResult res;
    if (pos >= msgs.size()) return res;
    const Bytes &first = msgs[pos++];
    qv_frame_header h;
    qv_fragment_ext x;
    int frag = 0;
    const void *payload = nullptr;
    size_t plen = 0;
    if (qv_frame_parse(first.data(), first.size(), &h, &x, &frag, &payload, &plen) != QV_OK) {
        res.out.status = QV_ERR_INVALID;
        return res;
    }
    if (h.kind == QV_KIND_EOS) {
        res.out.status = QV_ERR_EOS;
        res.out.hdr = h;
        return res;
    }
    if (!frag) {
        res.out.status = QV_OK;
        res.out.hdr = h;
        const auto *p = static_cast<const uint8_t *>(payload);
        res.out.payload.assign(p, p + plen);
        return res;
    }
    const size_t e = qv_element_size(h.kind, h.sample_type);
    const uint32_t count = x.frag_count;
    const uint64_t total = x.total_len;
    if (e == 0 || count == 0 || total % e != 0) {
        res.out.status = QV_ERR_INVALID;
        return res;
    }
    // No sender makes a frame whose size a 32-bit payload_len cannot state, nor more fragments
    // than elements (only the empty frame travels as one empty fragment): refused before
    // anything is reserved.
    const uint64_t max_count = total / e > 0 ? total / e : 1;
    if (total > UINT32_MAX || count > max_count) {
        res.out.status = QV_ERR_INVALID;
        return res;
    }
    Bytes buf(total);
    res.covered.assign(total, 0);
    std::vector<uint8_t> seen(count, 0);
    uint32_t got = 0;
    const qv_frame_header ref = h;
    const Bytes *cur = &first;
    for (;;) {
        qv_frame_header ch;
        qv_fragment_ext cx;
        int cf = 0;
        const void *cp = nullptr;
        size_t cl = 0;
        if (qv_frame_parse(cur->data(), cur->size(), &ch, &cx, &cf, &cp, &cl) != QV_OK || !cf ||
            ch.seq != ref.seq || cx.frag_count != count || cx.frag_index >= count ||
            cx.frag_offset > total || cl > total - cx.frag_offset) {
            res.out.status = QV_ERR_INVALID;
            return res;
        }
        if (!seen[cx.frag_index]) {
            if (cl) {
                std::memcpy(buf.data() + cx.frag_offset, cp, cl);
                std::memset(res.covered.data() + cx.frag_offset, 1, cl);
            }
            seen[cx.frag_index] = 1;
            ++got;
        }
        if (got == count) break;
        if (pos >= msgs.size()) {
            res.out.status = QV_ERR_TIMEOUT;
            return res;
        }
        cur = &msgs[pos++];
    }
    res.out.status = QV_OK;
    res.out.hdr = ref;
    res.out.hdr.flags &= static_cast<uint16_t>(~QV_FLAG_FRAGMENT);
    res.out.hdr.payload_len = static_cast<uint32_t>(total);
    res.out.hdr.num_samples = total / e;
    res.out.payload = std::move(buf);
    return res;
}

}  // namespace qvfuzz
