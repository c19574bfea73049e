// The sending side of the stream directory (qv/directory.h): each publisher and producer owns
// one announcer, made when the context is created and released when it is destroyed. The
// announcement rides on the application's sends; the per-send part is inline and touches only
// this record and the coarse monotonic clock.
#pragma once

#include <time.h>

#include <cstdint>

#include "qv/directory.h"
#include "stream/stream_internal.hpp"

namespace qv {

constexpr const char *kAnnounceSubjectPrefix = "qv.announce.";
constexpr const char *kAnnounceBucket = "QV_ANNOUNCE";
constexpr int kAnnounceDefaultPeriodMs = 1000;
constexpr int kAnnounceDefaultTtlMs = 10000;

struct MetaEntry {
    char *key;
    char *value;
};

}  // namespace qv

struct qv_announcer {
    // Hot: read and written by every send.
    int64_t due_ns;  // coarse monotonic time of the next announcement
    uint64_t frames;
    uint64_t samples;
    double sample_rate;  // of the last frame sent
    double center_freq;
    uint32_t sample_type;  // of the last frame sent (or of the create)
    uint32_t on;           // 1 while announcing
    // Cold.
    int64_t period_ns;
    int64_t rate_mono_ns;   // when measured_rate was last measured
    uint64_t rate_samples;  // samples at that time
    double measured_rate;
    uint64_t start_ns;  // realtime clock at creation
    uint32_t meta_count;
    qv::MetaEntry meta[QV_META_MAX_ENTRIES];
    char id[17];
    char *subject;        // qv.announce.{name}
    char kv_subject[64];  // $KV.QV_ANNOUNCE.{id}
};

namespace qv {

inline int64_t announce_clock_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Gives a publisher or producer its announcer and sends the first announcement. Nothing for
// other patterns; a failure leaves the context without announcements (never a failed create).
void announce_start(qv_ctx *ctx, uint32_t sample_type) noexcept;
// The "gone" announcement, the key's deletion, and the release of the announcer.
void announce_stop(qv_ctx *ctx) noexcept;
// Builds and publishes the announcement now. QV_OK or a send status.
int announce_now(qv_ctx *ctx) noexcept;
// True when text, a server's refusal (-ERR), names one of the directory's subjects: the
// connection's error handling does not count it against the context's frames.
bool directory_refusal(const char *text) noexcept;

// After each frame the pattern layer sent: counts it when it went out, and announces the first
// one and then whenever the period has passed.
inline void announce_sent(qv_ctx *ctx, const qv_frame_header &h, int rc) noexcept {
    qv_announcer *a = ctx->announce;
    if (!a || rc != QV_OK || h.kind == QV_KIND_EOS) return;
    ++a->frames;
    a->samples += h.num_samples;
    a->sample_rate = h.sample_rate;
    a->center_freq = h.center_freq;
    a->sample_type = h.sample_type;
    // The first frame is announced at once, so the directory shows its rates without waiting a
    // period; later changes are picked up by the period.
    if (a->on && (a->frames == 1 || announce_clock_ns() >= a->due_ns)) (void)announce_now(ctx);
}

}  // namespace qv
