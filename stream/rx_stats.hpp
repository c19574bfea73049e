// Receive statistics: the counting that the frame receive does on its way. A handful of
// increments and compares on the context per message; the rules are documented with
// qv_rx_stats in qv/endpoint.h. Pure: it knows no transport (what only the transport can tell,
// whether the server delivered a message before, is asked through a callable), so the CLI's
// recorder counts seqs by the same rule.
#pragma once

#include <cstdint>

#include "qv/endpoint.h"

// Seqs below the newest one whose loss is remembered, so that the frame coming late (behind
// frames sent after it) is taken back out of the loss instead of being taken for a restart. A
// server that stalled past the write deadline delivers what sat in the old connection's socket
// buffers after the frames the new connection sent: hundreds of frames for large frames,
// thousands for small ones.
constexpr uint64_t kRxLostWindow = 4096;

// Receive statistics of a context and the seq reference they are counted against.
struct qv_rx_record {
    qv_rx_stats counters;  // counters.size unused; dropped is read from the client
    uint64_t last_seq;
    uint64_t first_seq;  // lowest seq accounted since the reference was set
    // Bit (seq mod kRxLostWindow): seq was counted lost. Meaningful for seqs in
    // [first_seq, last_seq] within the window below last_seq, every one of which was written
    // as the reference moved over it.
    uint64_t lost_bits[kRxLostWindow / 64];
    int64_t dropped_base;  // the client's dropped count at the last reset
    uint64_t ahead[2];     // seqs above last_seq already counted abandoned
    uint8_t n_ahead;
    uint8_t have_seq;            // 0 until the first frame after creation or reset
    uint8_t last_was_fragment;   // pull: the reference came from a fragment delivered alone
    uint8_t last_was_abandoned;  // the reference came from a frame given up (rx_abandoned)
};

namespace qv {

// A forward seq step above this is no loss but a restart: 2^32 frames is more than a day of a
// stream at 40,000 frames/s, far beyond any outage a receiver lives through, while a counter
// that jumps further (a sender that lost its state, a stranger's 2^64 - 1) would otherwise
// report billions of frames lost that never existed.
constexpr uint64_t kMaxPlausibleSeqStep = 1ull << 32;
// Frames below the newest one that can still be taken back when they are given up as
// abandoned instead (which happens up to Reassembler::kPassedToAbandon frames later), or whose
// range may still grow downwards by a joiner's first partial frame.
constexpr uint64_t kSeqWindow = 64;
// How far behind the newest frame a delivered frame may come and still be a late one rather
// than a restart: two frames whose fragments interleave complete in either order, and no
// more than two are ever in progress.
constexpr uint64_t kLateDelivery = 2;

inline bool rx_lost_bit(const qv_rx_record &r, uint64_t seq) noexcept {
    const uint64_t b = seq % kRxLostWindow;
    return (r.lost_bits[b / 64] >> (b % 64)) & 1;
}

inline void rx_mark(qv_rx_record &r, uint64_t seq, bool lost) noexcept {
    const uint64_t b = seq % kRxLostWindow;
    const uint64_t bit = 1ull << (b % 64);
    r.lost_bits[b / 64] = lost ? r.lost_bits[b / 64] | bit : r.lost_bits[b / 64] & ~bit;
}

// Marks seqs from..to (inclusive, at most the window's worth: the earlier ones share their bits
// with later ones) lost.
inline void rx_mark_lost(qv_rx_record &r, uint64_t from, uint64_t to) noexcept {
    if (to - from + 1 >= kRxLostWindow) {
        for (uint64_t &w : r.lost_bits) w = ~0ull;
        return;
    }
    for (uint64_t s = from; s <= to; ++s) rx_mark(r, s, true);
}

inline void rx_set_reference(qv_rx_record &r, uint64_t seq) noexcept {
    r.have_seq = 1;
    r.first_seq = r.last_seq = seq;
    rx_mark(r, seq, false);
    r.n_ahead = 0;
}

// Moves the reference forward to seq (> last_seq, a plausible step): the frames between are
// lost, and remembered as such within the window, except those already given up as abandoned
// ahead of the reference.
inline void rx_advance(qv_rx_record &r, uint64_t seq) noexcept {
    const uint64_t d = seq - r.last_seq;
    r.counters.lost += d - 1;
    if (d > 1) rx_mark_lost(r, r.last_seq + 1, seq - 1);
    rx_mark(r, seq, false);
    uint8_t kept = 0;
    for (uint8_t i = 0; i < r.n_ahead; ++i) {
        const uint64_t a = r.ahead[i];
        if (a > seq) {
            r.ahead[kept++] = a;
        } else if (a > r.last_seq && a < seq) {
            --r.counters.lost;
            if (seq - a < kRxLostWindow) rx_mark(r, a, false);
        }
        // a == seq: that frame did come after all (or a stranger shared its seq).
    }
    r.n_ahead = kept;
    r.last_seq = seq;
}

// Whether seq (below last_seq, at most window behind it) was counted lost; if so that is taken
// back.
inline bool rx_take_back(qv_rx_record &r, uint64_t seq, uint64_t window) noexcept {
    if (seq >= r.last_seq || r.last_seq - seq > window || seq < r.first_seq || !rx_lost_bit(r, seq))
        return false;
    rx_mark(r, seq, false);
    --r.counters.lost;
    return true;
}

// Accounts the seq of a frame taken from the wire (delivered, or end of stream). pull_fragment
// is true for a fragment delivered alone (a pull context). redelivered() tells whether the
// server delivered this message before (a JetStream delivery count above 1; false where there
// is no such count); it is only asked when a seq does not advance, so the common path never
// parses message metadata.
template <typename Redelivered>
inline void rx_track_seq(qv_rx_record &r, uint64_t seq, bool pull_fragment,
                         Redelivered &&redelivered) noexcept {
    const bool after_abandoned = r.last_was_abandoned;
    r.last_was_abandoned = 0;
    if (!r.have_seq) {
        rx_set_reference(r, seq);
    } else if (seq > r.last_seq) {
        if (seq - r.last_seq > kMaxPlausibleSeqStep) {
            ++r.counters.restarts;
            rx_set_reference(r, seq);
        } else {
            rx_advance(r, seq);
        }
    } else if (seq == r.last_seq && after_abandoned) {
        // The frame given up under this seq came after all (what was given up was a stray
        // sharing its seq): delivered, no longer abandoned.
        --r.counters.abandoned;
        return;
    } else if (seq == r.last_seq) {
        // The further fragments of the frame last seen on a pull context are no repeats.
        if (!(pull_fragment && r.last_was_fragment)) ++r.counters.duplicates;
        return;
    } else if (rx_take_back(r, seq, kRxLostWindow - 1)) {
        // A frame that came late, behind frames sent after it (interleaved fragments, or the
        // old connection's backlog delivered after a stall): no longer lost, and no restart.
        return;
    } else if (redelivered()) {
        ++r.counters.duplicates;
        return;
    } else if (seq + 1 == r.first_seq && r.last_seq - seq <= kLateDelivery) {
        // The frame just before the first one accounted, completed after it (two frames
        // interleaved as the receiver joined): the range grows by one, nothing is lost.
        rx_mark(r, seq, false);
        r.first_seq = seq;
        return;
    } else {
        ++r.counters.restarts;
        rx_set_reference(r, seq);
    }
    r.last_was_fragment = pull_fragment ? 1 : 0;
}

// Accounts a frame given up without delivery. Within the stream's seq range it takes the
// frame's place there (counted abandoned, not lost). Ahead of the reference it is remembered
// (two at most), so that the reference passing it later does not count it lost as well; its
// seq alone never moves the reference, since a stray fragment's seq is anyone's, except by one
// step to the very next seq (taken back as abandoned if that frame is delivered). Just below
// the first frame accounted (a joiner's first partial frame, given up after the frames behind
// it) it extends the range. Anywhere else (a stranger's seq, a frame of a restarted sender) it
// is counted abandoned and nothing more.
inline void rx_abandoned(qv_rx_record &r, uint64_t seq) noexcept {
    ++r.counters.abandoned;
    if (!r.have_seq) {
        return;
    } else if (seq == r.last_seq + 1) {
        // The next frame of the sequence: it moves the reference by one as its delivery would
        // (nothing lost between), so that a run of frames given up one after the other (a
        // reader whose queue limit kept only their last fragments) is not counted lost too
        // when the next whole frame comes; the two remembered below would not hold the run.
        rx_advance(r, seq);
        r.last_was_abandoned = 1;
    } else if (seq > r.last_seq) {
        if (seq - r.last_seq > kSeqWindow) return;
        if (r.n_ahead == 2) {
            r.ahead[0] = r.ahead[1];
            r.n_ahead = 1;
        }
        r.ahead[r.n_ahead++] = seq;
    } else if (seq < r.first_seq && r.first_seq - seq <= kSeqWindow &&
               r.last_seq - seq < kSeqWindow) {
        // The frames between it and the first one accounted are lost as well.
        const uint64_t between = r.first_seq - seq - 1;
        r.counters.lost += between;
        if (between) rx_mark_lost(r, seq + 1, r.first_seq - 1);
        rx_mark(r, seq, false);
        r.first_seq = seq;
    } else if (seq != r.last_seq && rx_take_back(r, seq, kSeqWindow)) {
        // counted lost so far; now abandoned instead
    } else if (seq >= r.first_seq && r.last_seq - seq < kSeqWindow) {
        --r.counters.abandoned;  // a repeat of a frame already accounted: nothing new
    }
}

// A seq taken from a transport that has no delivery count.
inline void rx_track_seq(qv_rx_record &r, uint64_t seq) noexcept {
    rx_track_seq(r, seq, false, [] { return false; });
}

inline void rx_delivered(qv_rx_record &r, uint64_t samples, uint64_t bytes) noexcept {
    ++r.counters.frames;
    r.counters.samples += samples;
    r.counters.bytes += bytes;
}

}  // namespace qv
