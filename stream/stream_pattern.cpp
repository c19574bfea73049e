// Pattern layer of the stream endpoints: argument checks, frame headers, sequence numbers and
// the caller's timestamp override, over the transport layer.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "stream/announce.hpp"
#include "stream/fork_guard.hpp"
#include "stream/last_error.hpp"
#include "stream/frame_layout.hpp"
#include "stream/stream_nats.hpp"

namespace {

// Consumes the context's sequence number and pending timestamp: a frame that later fails in
// the transport still uses them up (the receiver sees a gap).
qv_frame_header qv_build_header(qv_ctx *ctx, uint32_t sample_type, uint32_t kind, uint64_t bytes,
                                uint64_t count, double sample_rate, double center_freq) noexcept {
    // Nothing is initialised here: a field without an assignment below would go out with whatever
    // the stack held.
    qv_frame_header h;
    std::memcpy(h.magic, QV_FRAME_MAGIC, sizeof h.magic);
    std::memcpy(h.rep, qv_host_rep(), sizeof h.rep);
    h.sample_type = static_cast<uint16_t>(sample_type);
    h.kind = static_cast<uint16_t>(kind);
    h.version = QV_FRAME_VERSION;
    h.flags = 0;
    // The cast loses nothing: qv_send_frame has refused anything above UINT32_MAX, and an end of
    // stream passes 0.
    h.payload_len = static_cast<uint32_t>(bytes);
    // With seq at 7, this frame carries 7 and the context moves on to 8. The increment is not
    // atomic, so two threads must not build frames on one context at once.
    h.seq = ctx->seq++;
    // The flag decides, not the value, so a caller may set a timestamp of 0.
    h.timestamp_ns = ctx->ts_override_pending ? ctx->ts_override_ns : qv_get_timestamp_ns();
    // An override serves one frame; the next one takes the clock again unless the caller sets
    // another.
    ctx->ts_override_pending = 0;
    h.sample_rate = sample_rate;
    h.center_freq = center_freq;
    h.num_samples = count;
    return h;
}

// Every sample and telemetry send: T is the function's sample type (0 for telemetry).
template <uint32_t T>
int qv_send_frame(qv_ctx *ctx, const void *samples, size_t count, double sample_rate,
                  double center_freq) noexcept {
    // The refusals here and below come before the header is built, so a rejected call uses up
    // neither a sequence number nor the pending timestamp.
    if (!ctx || !samples || count == 0) return QV_ERR_INVALID;
    const size_t e = qv_element_size(static_cast<int>(ctx->kind), T);
    if (e == 0) return QV_ERR_INVALID;
    uint64_t bytes = 0;
    // The product is checked for 64-bit overflow, then against the header's 32-bit payload_len.
    // With 16-byte telemetry records, 268435455 of them make 4294967280 bytes and pass; one more
    // makes 4294967296 and is refused.
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(e), &bytes) ||
        bytes > UINT32_MAX)
        return QV_ERR_TOO_BIG;
    const qv_frame_header h = qv_build_header(ctx, ctx->kind == QV_KIND_SAMPLES ? T : 0, ctx->kind,
                                              bytes, count, sample_rate, center_freq);
    const int rc = nats_send_signal(ctx, &h, samples, static_cast<size_t>(bytes));
    // Runs after the send and is given its result, so the announcer is told of failed sends as
    // well; the caller still gets rc unchanged.
    qv::announce_sent(ctx, h, rc);
    return rc;
}

// Creation without a sample type: 0 is handed on in its place. Since null is the only sign of
// failure, the reason is left in the error text and the status.
qv_ctx *qv_create(int pattern, const char *endpoint, int kind) noexcept {
    if (!endpoint) {
        qv::set_error("(null endpoint): no endpoint given");
        qv::set_status(QV_ERR_INVALID);
        return nullptr;
    }
    return nats_ctx_create(pattern, endpoint, kind, 0);
}

qv_ctx *qv_create_typed(int pattern, const char *endpoint, uint32_t sample_type) noexcept {
    if (!endpoint) {
        qv::set_error("(null endpoint): no endpoint given");
        qv::set_status(QV_ERR_INVALID);
        return nullptr;
    }
    // Checked before the transport is called, so a bad type never opens a connection.
    if (!qv_sample_type_is_valid(sample_type)) {
        qv::set_error("sample type 0x%04x is not one of the library's", sample_type);
        qv::set_status(QV_ERR_INVALID);
        return nullptr;
    }
    return nats_ctx_create(pattern, endpoint, QV_KIND_SAMPLES, sample_type);
}

// nats_ctx_destroy releases what the context holds but not the record itself, which it leaves to
// its caller; hence the free here. The order matters, as the release reads the record.
void qv_destroy(qv_ctx *ctx) noexcept {
    if (!ctx) return;
    nats_ctx_destroy(ctx);
    std::free(ctx);
}

// Sends the bytes without building a header: no sequence number is used, and a pending timestamp
// stays for the next frame.
int qv_send_bytes(qv_ctx *ctx, const void *data, size_t len) noexcept {
    if (!ctx || !data || len == 0) return QV_ERR_INVALID;
    // The transport takes an int; a longer buffer must not be silently truncated into it.
    if (len > INT_MAX) return QV_ERR_TOO_BIG;
    return nats_send_raw(ctx, data, static_cast<int>(len));
}

// hdr is not checked here, unlike ctx and msg: it goes to the transport as it came.
int qv_recv_frame(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    if (!ctx || !msg) return QV_ERR_INVALID;
    return nats_recv_signal(ctx, msg, hdr);
}

int qv_recv_bytes(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    if (!ctx || !msg || !len) return QV_ERR_INVALID;
    return nats_recv_raw(ctx, msg, len);
}

void qv_set_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    if (ctx) nats_set_recv_timeout(ctx, timeout_ms);
}

}  // namespace

extern "C" {

QV_API qv_ctx *qv_pub_create(const char *endpoint, uint32_t sample_type) noexcept {
    return qv_create_typed(QV_PUB, endpoint, sample_type);
}
// The kind fixed here makes qv_send_frame measure in qv_tlm_record and write sample type 0 in the
// header.
QV_API qv_ctx *qv_pub_create_tlm(const char *endpoint) noexcept {
    return qv_create(QV_PUB, endpoint, QV_KIND_TLM);
}
// A receiver names no sample type in advance, because each frame's header carries its own.
QV_API qv_ctx *qv_sub_create(const char *endpoint) noexcept {
    return qv_create(QV_SUB, endpoint, QV_KIND_SAMPLES);
}
QV_API qv_ctx *qv_push_create(const char *endpoint, uint32_t sample_type) noexcept {
    return qv_create_typed(QV_PUSH, endpoint, sample_type);
}
QV_API qv_ctx *qv_pull_create(const char *endpoint) noexcept {
    return qv_create(QV_PULL, endpoint, QV_KIND_SAMPLES);
}
// No type is fixed for a requester or a replier: each typed send function brings its own.
QV_API qv_ctx *qv_req_create(const char *endpoint) noexcept {
    return qv_create(QV_REQ, endpoint, QV_KIND_SAMPLES);
}
QV_API qv_ctx *qv_rep_create(const char *endpoint) noexcept {
    return qv_create(QV_REP, endpoint, QV_KIND_SAMPLES);
}

// One path serves all six patterns, since the context itself records which one it was made for.
QV_API void qv_pub_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }
QV_API void qv_sub_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }
QV_API void qv_push_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }
QV_API void qv_pull_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }
QV_API void qv_req_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }
QV_API void qv_rep_destroy(qv_ctx *ctx) noexcept { qv_destroy(ctx); }

QV_API int qv_pub_flush(qv_ctx *ctx, int timeout_ms) noexcept {
    return ctx ? nats_flush(ctx, timeout_ms) : QV_ERR_INVALID;
}
QV_API int qv_stream_drain(qv_ctx *ctx, int timeout_ms) noexcept {
    if (!ctx) return QV_ERR_INVALID;
    // A drained context sends nothing more: its directory entry goes with the last frames.
    if (ctx->announce) (void)qv_ctx_set_announce(ctx, 0);
    // Only the drain's status reaches the caller; the result of withdrawing the announcement is
    // dropped. The context still has to be destroyed afterwards.
    return nats_drain(ctx, timeout_ms);
}

// Applies to the next frame built, be it samples, telemetry or end of stream. A second call before
// that frame replaces the first value.
QV_API void qv_ctx_set_timestamp_ns(qv_ctx *ctx, uint64_t ts) noexcept {
    if (!ctx) return;
    ctx->ts_override_ns = ts;
    ctx->ts_override_pending = 1;
}

// Each function ties a pointer type to its sample type constant. The count is multiplied by the
// size of that sample type, not by the size of what the pointer points to.
#define QV_DEFINE_SENDS_(prefix)                                                                   \
    QV_API int qv_##prefix##_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count,            \
                                      double sample_rate, double center_freq) noexcept {           \
        return qv_send_frame<QV_SAMPLE_CI8>(ctx, samples, count, sample_rate, center_freq);        \
    }                                                                                              \
    QV_API int qv_##prefix##_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count,          \
                                       double sample_rate, double center_freq) noexcept {          \
        return qv_send_frame<QV_SAMPLE_CI16>(ctx, samples, count, sample_rate, center_freq);       \
    }                                                                                              \
    QV_API int qv_##prefix##_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count,          \
                                       double sample_rate, double center_freq) noexcept {          \
        return qv_send_frame<QV_SAMPLE_CI32>(ctx, samples, count, sample_rate, center_freq);       \
    }                                                                                              \
    QV_API int qv_##prefix##_send_cf32(qv_ctx *ctx, const float *samples, size_t count,            \
                                       double sample_rate, double center_freq) noexcept {          \
        return qv_send_frame<QV_SAMPLE_CF32>(ctx, samples, count, sample_rate, center_freq);       \
    }                                                                                              \
    QV_API int qv_##prefix##_send_cf64(qv_ctx *ctx, const double *samples, size_t count,           \
                                       double sample_rate, double center_freq) noexcept {          \
        return qv_send_frame<QV_SAMPLE_CF64>(ctx, samples, count, sample_rate, center_freq);       \
    }
// Only these four prefixes get senders; sub and pull contexts have receive functions alone.
QV_DEFINE_SENDS_(pub)
QV_DEFINE_SENDS_(push)
QV_DEFINE_SENDS_(req)
QV_DEFINE_SENDS_(rep)
#undef QV_DEFINE_SENDS_

QV_API int qv_pub_send_tlm16(qv_ctx *ctx, const qv_tlm_record *records, size_t count,
                             double sample_rate, double center_freq) noexcept {
    // Type 0 does no harm on a telemetry context, where the element size does not depend on it: 10
    // records give a payload of 160 bytes.
    return qv_send_frame<0>(ctx, records, count, sample_rate, center_freq);
}

QV_API int qv_pub_send_eos(qv_ctx *ctx) noexcept {
    if (!ctx) return QV_ERR_INVALID;
    // The zero type, zero count and empty body are what qv_frame_parse demands of this kind.
    // qv_send_frame would refuse a count of 0, so the header is built directly; it still takes the
    // next sequence number and any pending timestamp.
    const qv_frame_header h = qv_build_header(ctx, 0, QV_KIND_EOS, 0, 0, 0.0, 0.0);
    return nats_send_signal(ctx, &h, nullptr, 0);
}

QV_API int qv_req_send(qv_ctx *ctx, const void *data, size_t len) noexcept {
    return qv_send_bytes(ctx, data, len);
}
QV_API int qv_rep_send(qv_ctx *ctx, const void *data, size_t len) noexcept {
    return qv_send_bytes(ctx, data, len);
}

QV_API int qv_sub_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    return qv_recv_frame(ctx, msg, hdr);
}
QV_API int qv_pull_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    return qv_recv_frame(ctx, msg, hdr);
}
// Hands back the message with its frame header, while qv_req_recv gives the message and its
// length; the replier has the same pair.
QV_API int qv_req_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    return qv_recv_frame(ctx, msg, hdr);
}
QV_API int qv_rep_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    return qv_recv_frame(ctx, msg, hdr);
}
QV_API int qv_req_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    return qv_recv_bytes(ctx, msg, len);
}
QV_API int qv_rep_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    return qv_recv_bytes(ctx, msg, len);
}

QV_API int qv_ctx_rx_stats(const qv_ctx *ctx, qv_rx_stats *out) noexcept {
    // The size is an input as well: the caller sets it before the call to say how much room its
    // structure has.
    if (!ctx || !out || out->size < QV_RX_STATS_MIN_SIZE) return QV_ERR_INVALID;
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(nullptr, ctx->owner_pid, "receive statistics");
    // Whole fields only: everything after the size is a run of 8-byte counters.
    size_t n = out->size < sizeof(qv_rx_stats) ? out->size : sizeof(qv_rx_stats);
    // If n is 60 it becomes 56, so no counter is written in part.
    n -= n % sizeof(uint64_t);
    qv_rx_stats s = ctx->rx.counters;
    int64_t dropped = 0;
    // The client's count keeps running, so the base noted at the last reset is subtracted: 12
    // dropped with a base of 5 reports 7. The comparison keeps a count below the base from turning
    // into a huge unsigned number.
    if (ctx->sub && natsSubscription_GetDropped(ctx->sub, &dropped) == NATS_OK &&
        dropped > ctx->rx.dropped_base)
        s.dropped = static_cast<uint64_t>(dropped - ctx->rx.dropped_base);
    // Tells the caller how many bytes were really filled, which may be fewer than it offered.
    s.size = n;
    std::memcpy(out, &s, n);
    return QV_OK;
}

QV_API void qv_ctx_rx_stats_reset(qv_ctx *ctx) noexcept {
    if (!ctx) return;
    // This clears dropped_base too, so the new base has to be stored afterwards. If the query
    // below fails, the base stays 0.
    ctx->rx = qv_rx_record{};
    int64_t dropped = 0;
    if (ctx->sub && !qv::foreign_process(ctx->owner_pid) &&
        natsSubscription_GetDropped(ctx->sub, &dropped) == NATS_OK)
        ctx->rx.dropped_base = dropped;
}

// The value is stored in the context, so it holds for later receives until it is set again; a null
// context is ignored.
QV_API void qv_sub_set_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    qv_set_timeout(ctx, timeout_ms);
}
QV_API void qv_pull_set_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    qv_set_timeout(ctx, timeout_ms);
}
QV_API void qv_req_set_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    qv_set_timeout(ctx, timeout_ms);
}
QV_API void qv_rep_set_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    qv_set_timeout(ctx, timeout_ms);
}

}  // extern "C"
