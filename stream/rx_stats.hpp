// Receive statistics: the counting that the frame receive does on its way. A handful of
// increments and compares on the context per message; the rules are documented with
// qv_rx_stats in qv/endpoint.h.
#pragma once

#include <nats/nats.h>

#include "stream/stream_internal.hpp"

namespace qv {

// Whether the server delivered m before (JetStream delivery count above 1). Only asked when a
// pull context sees a seq that does not advance, so the common path never parses metadata.
inline bool rx_redelivered(natsMsg *m) noexcept {
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) != NATS_OK || !meta) return false;
    const bool again = meta->NumDelivered > 1;
    jsMsgMetaData_Destroy(meta);
    return again;
}

// Accounts the seq of a frame taken from the wire (delivered, or end of stream). pull_msg is
// the transport message on a pull context (null elsewhere); pull_fragment is true for a
// fragment delivered alone there.
inline void rx_track_seq(qv_rx_record &r, uint64_t seq, natsMsg *pull_msg,
                         bool pull_fragment) noexcept {
    if (r.have_seq && seq <= r.last_seq) {
        if (seq == r.last_seq) {
            // The further fragments of the frame last seen on a pull context are no repeats.
            if (!(pull_fragment && r.last_was_fragment)) ++r.counters.duplicates;
            return;
        }
        if (pull_msg && rx_redelivered(pull_msg)) {
            ++r.counters.duplicates;
            return;
        }
        ++r.counters.restarts;
    } else if (r.have_seq) {
        r.counters.lost += seq - r.last_seq - 1;
    }
    r.have_seq = 1;
    r.last_seq = seq;
    r.last_was_fragment = pull_fragment ? 1 : 0;
}

inline void rx_delivered(qv_rx_record &r, uint64_t samples, uint64_t bytes) noexcept {
    ++r.counters.frames;
    r.counters.samples += samples;
    r.counters.bytes += bytes;
}

}  // namespace qv
