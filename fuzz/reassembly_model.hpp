// The fuzz input of fuzz_reassembly, decoded into a sequence of transport messages, and a
// reference model of what a receiver makes of each message in turn (frame check, then the two
// frames in progress of the reassembler), against which the library's reassembler is compared.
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
//   4 claim    u32 frag_count, u64 total_len, u8 elements, u8 index, u32 offset   a fragment
//              with arbitrary claims (CF32, seq 77 + index, any byte offset), up to and beyond
//              4 GiB: a receiver must take such claims without reserving what they announce
//   5 dup      -                            the previous message again
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "qv/stream.h"
#include "tests/support/frames.hpp"

namespace qvfuzz {

using Bytes = std::vector<uint8_t>;

// The largest frame the receiver under test accepts: every claim up to 4 GiB is in play.
constexpr uint64_t kModelMaxTotal = 4ull << 30;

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
    size_t e;  // element size
    uint64_t seq;
    uint64_t elems;  // elements of the whole frame
    uint64_t per;    // elements per fragment (the last may hold fewer)
    uint32_t count;  // fragments of the whole frame
    Bytes payload;   // the whole payload
};

inline qv_frame_header make_header(uint16_t kind, uint16_t type, uint64_t seq, uint32_t payload_len,
                                   uint64_t num, bool fragment) {
    qvtest::FrameFields s;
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
            msgs.push_back(fragment_bytes(h, x,
                                          s.payload.data() + (off < s.payload.size() ? off : 0),
                                          off < s.payload.size() ? len : 0));
            break;
        }
        case 2: {
            const Slot &s = slots[r.u8() % 4];
            qv_frame_header h =
                make_header(s.k.kind, s.k.sample_type, s.seq,
                            static_cast<uint32_t>(s.payload.size()), s.elems, false);
            msgs.push_back(qvtest::message_bytes(h, nullptr, s.payload.data(), s.payload.size()));
            break;
        }
        case 3: {
            msgs.push_back(qvtest::message_bytes(make_header(QV_KIND_EOS, 0, 999, 0, 0, false),
                                                 nullptr, nullptr, 0));
            break;
        }
        case 4: {
            qv_fragment_ext x{};
            x.frag_count = r.u32();
            x.total_len = r.u64();
            const uint8_t n = r.u8() % 16;
            const uint8_t ib = r.u8();
            x.frag_index = x.frag_count ? ib % x.frag_count : 0;
            const uint32_t off = r.u32();
            x.frag_offset = off <= x.total_len ? off : off % (x.total_len + 1);  // total < off
            uint8_t part[16 * 8] = {};
            for (size_t b = 0; b < sizeof part; ++b) part[b] = static_cast<uint8_t>(b ^ 0x5A);
            qv_frame_header h =
                make_header(QV_KIND_SAMPLES, QV_SAMPLE_CF32, 77 + (ib >> 5), n * 8u, n, true);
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

// ---- reference model: what a receiver makes of each message ----

// The receiver's rules, written plainly: pieces kept as they came and laid out only when a
// frame completes, no buffer growth, no holding apart.
constexpr uint64_t kGrowthSlack = 64u << 10;  // a frame must be covered but for this + 2 x bytes
constexpr uint32_t kPassedToAbandon = 16;

enum class Outcome { Nothing, Refused, Delivered, Eos };

struct Event {
    Outcome kind = Outcome::Nothing;
    std::vector<uint64_t> abandoned;  // seqs given up, ascending
    qv_frame_header hdr{};            // Delivered, Eos
    Bytes payload;                    // Delivered
};

class Model {
public:
    Event step(const Bytes &m) {
        Event ev;
        ++clock_;
        qv_frame_header h;
        qv_fragment_ext x;
        int frag = 0;
        const void *payload = nullptr;
        size_t plen = 0;
        if (qv_frame_parse(m.data(), m.size(), &h, &x, &frag, &payload, &plen) != QV_OK) {
            ev.kind = Outcome::Refused;
            return ev;
        }
        if (h.kind == QV_KIND_EOS) {
            for (Frame &f : slot_)
                if (f.used) give_up(f, ev);
            std::sort(ev.abandoned.begin(), ev.abandoned.end());
            ev.kind = Outcome::Eos;
            ev.hdr = h;
            return ev;
        }
        const auto *p = static_cast<const uint8_t *>(payload);
        if (!frag) {
            ev.kind = Outcome::Delivered;
            ev.hdr = h;
            ev.payload.assign(p, p + plen);
            return ev;
        }
        const Key k{h.seq, h.timestamp_ns, x.total_len, x.frag_count, h.kind, h.sample_type};
        int s = -1;
        for (int i = 0; i < 2; ++i)
            if (slot_[i].used && slot_[i].key == k) s = i;
        if (s < 0) {
            if (have_done_ && done_ == k) return ev;
            if (!claims_ok(h, x, plen)) {
                ev.kind = Outcome::Refused;
                return ev;
            }
            s = !slot_[0].used ? 0 : (!slot_[1].used ? 1 : -1);
            if (s < 0) {
                s = slot_[0].fed <= slot_[1].fed ? 0 : 1;
                give_up(slot_[s], ev);
            }
            Frame &f = slot_[s];
            f = Frame{};
            f.used = true;
            f.key = k;
            f.first = h;
            f.e = qv_element_size(h.kind, h.sample_type);
            f.began = clock_;
        } else {
            const Frame &f = slot_[s];
            if (x.frag_index >= f.key.frag_count || x.frag_offset > f.key.total_len ||
                plen > f.key.total_len - x.frag_offset) {
                give_up(slot_[s], ev);
                ev.kind = Outcome::Refused;
                return ev;
            }
        }
        Frame &f = slot_[s];
        f.fed = clock_;
        f.passed = 0;
        if (f.seen.insert(x.frag_index).second) {
            f.bytes += plen;
            f.pieces.push_back({x.frag_offset, Bytes(p, p + plen)});
        }
        if (f.seen.size() < f.key.frag_count) return ev;
        // Complete: covered well enough, or refused.
        const uint64_t total = f.key.total_len;
        if (total > kGrowthSlack + 2 * f.bytes) {
            give_up(f, ev);
            ev.kind = Outcome::Refused;
            return ev;
        }
        ev.kind = Outcome::Delivered;
        ev.hdr = f.first;
        ev.hdr.flags &= static_cast<uint16_t>(~QV_FLAG_FRAGMENT);
        ev.hdr.payload_len = static_cast<uint32_t>(total);
        ev.hdr.num_samples = total / f.e;
        ev.payload.assign(total, 0);
        for (const Piece &pc : f.pieces)
            if (!pc.bytes.empty())
                std::memcpy(ev.payload.data() + pc.offset, pc.bytes.data(), pc.bytes.size());
        done_ = f.key;
        have_done_ = true;
        const uint64_t began = f.began;
        f = Frame{};
        Frame &o = slot_[1 - s];
        if (o.used && o.fed < began && ++o.passed >= kPassedToAbandon && o.key.seq + 1 < done_.seq)
            give_up(o, ev);
        std::sort(ev.abandoned.begin(), ev.abandoned.end());
        return ev;
    }

private:
    struct Key {
        uint64_t seq, ts, total_len;
        uint32_t frag_count;
        uint16_t kind, type;
        bool operator==(const Key &) const = default;
    };
    struct Piece {
        uint64_t offset;
        Bytes bytes;
    };
    struct Frame {
        bool used = false;
        Key key{};
        qv_frame_header first{};
        size_t e = 0;
        std::set<uint32_t> seen;
        std::vector<Piece> pieces;
        uint64_t bytes = 0, fed = 0, began = 0;
        uint32_t passed = 0;
    };

    static bool claims_ok(const qv_frame_header &h, const qv_fragment_ext &x, size_t n) {
        const size_t e = qv_element_size(h.kind, h.sample_type);
        if (e == 0 || x.frag_count == 0 || x.total_len % e != 0) return false;
        if (x.total_len > UINT32_MAX || x.total_len > kModelMaxTotal) return false;
        const uint64_t max_count = x.total_len / e > 0 ? x.total_len / e : 1;
        if (x.frag_count > max_count) return false;
        if (x.frag_count == 1 && x.total_len > kGrowthSlack + 2 * static_cast<uint64_t>(n))
            return false;
        return x.frag_index < x.frag_count && x.frag_offset <= x.total_len &&
               n <= x.total_len - x.frag_offset;
    }
    void give_up(Frame &f, Event &ev) {
        ev.abandoned.push_back(f.key.seq);
        f = Frame{};
    }
    Frame slot_[2];
    uint64_t clock_ = 0;
    Key done_{};
    bool have_done_ = false;
};

}  // namespace qvfuzz
