// Sending on the NATS transport: the subjects of each pattern, publishing a frame whole or in
// fragments cut to the server's current limit, raw sends, flush and drain.
#include "stream/nats_transport.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/transport.h"
#include "stream/last_error.hpp"

using namespace qv::transport;

namespace {

// Closed is final only for a context the application drained; a connection the server closed
// is made again by the next call (qv_ensure_open), so its sends fail like any other.
int qv_send_status(qv_ctx *ctx, natsStatus s) noexcept {
    if (s == NATS_OK) return QV_OK;
    if (ctx->app_closed && (s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING))
        return QV_ERR_CLOSED;
    // The reconnected event that announces a new limit may not have arrived yet: the next
    // frame is cut by the limit the client holds now.
    if (s == NATS_MAX_PAYLOAD && ctx->conn) ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    char st[400];
    qv_status_text(s, st, sizeof st);
    qv::set_ctx_error(ctx, "send failed: %s", st);
    return QV_ERR_SEND;
}

const char *qv_token(const qv_frame_header &h) noexcept {
    if (h.kind == QV_KIND_TLM) return "TLM16";
    if (h.kind == QV_KIND_EOS) return "EOS";
    return qv_sample_type_str(h.sample_type);
}

// What every send checks first: a refusal the server reported for an earlier send, and a
// connection to send on. The fragment size follows the server's current limit, which a
// reconnect to a restarted or another server may have changed: it is read again after every
// reconnect (and by qv_open after connecting anew).
int qv_before_send(qv_ctx *ctx) noexcept {
    if (ctx->app_closed) return ctx->conn ? QV_OK : QV_ERR_CLOSED;
    if (qv_take_async_error(ctx, "an earlier send")) return QV_ERR_SEND;
    if (!qv_ensure_open(ctx)) return QV_ERR_SEND;
    const uint64_t epoch = ctx->cs->reconnects.load(std::memory_order_acquire);
    if (epoch != ctx->payload_epoch) {
        ctx->payload_epoch = epoch;
        ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    }
    return QV_OK;
}

}  // namespace

int nats_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept {
    char subject[qv::kPublishSubjectCap];
    natsStatus s;
    if (!ctx->conn) return QV_ERR_SEND;
    switch (ctx->pattern) {
    case QV_PUB:
        // A raw send on a publisher or producer goes to the token "RAW" of its subject space.
        std::snprintf(subject, sizeof subject, "iq.%s.%s", ctx->name, token ? token : "RAW");
        return qv_send_status(ctx, natsConnection_Publish(ctx->conn, subject, data, len));
    case QV_PUSH:
        std::snprintf(subject, sizeof subject, "work.%s.%s", ctx->name, token ? token : "RAW");
        return qv_send_status(ctx, js_Publish(nullptr, ctx->js, subject, data, len, nullptr, nullptr));
    case QV_REQ:
        s = natsConnection_PublishRequest(ctx->conn, ctx->name, ctx->inbox, data, len);
        if (s == NATS_OK) s = natsConnection_Flush(ctx->conn);
        return qv_send_status(ctx, s);
    case QV_REP:
        if (!ctx->reply_subject) return QV_ERR_SEND;
        s = natsConnection_Publish(ctx->conn, ctx->reply_subject, data, len);
        if (s == NATS_OK) s = natsConnection_Flush(ctx->conn);
        return qv_send_status(ctx, s);
    default:
        return QV_ERR_INVALID;
    }
}

extern "C" {

QV_API int nats_flush(qv_ctx *ctx, int timeout_ms) noexcept {
    if (!ctx->conn && (ctx->app_closed || !ctx->cfg)) return QV_ERR_INVALID;
    if (!ctx->app_closed) {
        if (qv_take_async_error(ctx, "an earlier send")) return QV_ERR_SEND;
        if (!qv_ensure_open(ctx)) return QV_ERR_SEND;
    }
    const natsStatus s =
        natsConnection_FlushTimeout(ctx->conn, timeout_ms > 0 ? timeout_ms : kDefaultFlushMs);
    if (s == NATS_OK) return qv_refused(ctx, "publish") ? QV_ERR_SEND : QV_OK;
    char st[400];
    qv_status_text(s, st, sizeof st);
    qv::set_ctx_error(ctx, "flush failed: %s", st);
    return s == NATS_TIMEOUT ? QV_ERR_TIMEOUT : QV_ERR_SEND;
}

QV_API int nats_drain(qv_ctx *ctx, int timeout_ms) noexcept {
    if (!ctx->conn) {
        if (ctx->app_closed || !ctx->cfg) return QV_ERR_INVALID;
        ctx->app_closed = 1;  // during an outage: nothing left to drain, and closed for good
        return QV_ERR_SEND;
    }
    const bool refused = !ctx->app_closed && qv_take_async_error(ctx, "an earlier send");
    ctx->app_closed = 1;
    // The client's drain waits for every subscription's queue to be read; nobody reads a
    // synchronous subscription once its context drains, so that would only end at the
    // client's own 30 s limit. A drained context receives nothing: its subscription stops
    // first (unread messages are abandoned; a pull context's unacknowledged ones come again).
    // The unsubscribe's status is not needed: a connection that cannot send it is closing, and
    // the drain that follows reports that.
    if (ctx->sub) (void)natsSubscription_Unsubscribe(ctx->sub);
    if (natsConnection_Drain(ctx->conn) != NATS_OK) return QV_ERR_SEND;
    const int64_t budget_ns =
        static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : kDefaultDrainMs) * kNanosPerMilli;
    const int64_t start = qv_mono_ns();
    bool closed = false;
    while (!(closed = natsConnection_IsClosed(ctx->conn)) && qv_mono_ns() - start < budget_ns)
        nats_Sleep(kDrainPollMs);
    // Refusals of what the drain flushed arrive before the connection's closed event.
    if (refused || qv_take_async_error(ctx, "publish")) return QV_ERR_SEND;
    return closed ? QV_OK : QV_ERR_TIMEOUT;
}

QV_API int nats_send_signal(qv_ctx *ctx, const qv_frame_header *hdr, const void *payload,
                            size_t len) noexcept {
    if (len && !payload) return QV_ERR_INVALID;
    if (len > UINT32_MAX) return QV_ERR_TOO_BIG;
    if (const int rc = qv_before_send(ctx); rc != QV_OK) return rc;
    int64_t limit = ctx->max_payload > 0 ? ctx->max_payload : kDefaultLimit;
    const char *token = qv_token(*hdr);
    const uint64_t whole = QV_HEADER_SIZE + static_cast<uint64_t>(len);

    if (ctx->pattern != QV_PUB || whole <= static_cast<uint64_t>(limit)) {
        if (whole > static_cast<uint64_t>(limit) || whole > INT_MAX) return QV_ERR_TOO_BIG;
        auto *buf = static_cast<unsigned char *>(std::malloc(whole));
        if (!buf) return QV_ERR_NOMEM;
        std::memcpy(buf, hdr, QV_HEADER_SIZE);
        if (len) std::memcpy(buf + QV_HEADER_SIZE, payload, len);
        const int rc = nats_publish(ctx, token, buf, static_cast<int>(whole));
        std::free(buf);
        // The client refuses a whole frame for the limit of a server it is reconnecting to
        // before the reconnected event reaches the context; the refusal re-read that limit
        // (qv_send_status), and a publisher's frame goes out once more, cut by it.
        if (rc != QV_ERR_SEND || ctx->pattern != QV_PUB || ctx->max_payload <= 0 ||
            whole <= static_cast<uint64_t>(ctx->max_payload))
            return rc;
        limit = ctx->max_payload;
    }

    const size_t e = qv_element_size(hdr->kind, hdr->sample_type);
    if (limit <= QV_FRAGMENT_HEADER_SIZE || e == 0) return QV_ERR_INVALID;
    const uint64_t room = static_cast<uint64_t>(limit) - QV_FRAGMENT_HEADER_SIZE;
    const uint64_t chunk = room - room % e;
    if (chunk == 0) return QV_ERR_INVALID;
    if (QV_FRAGMENT_HEADER_SIZE + chunk > INT_MAX) return QV_ERR_TOO_BIG;
    const uint64_t n_frag = (len + chunk - 1) / chunk;
    // One buffer serves every fragment: each is written whole before it is handed over, and
    // the client has copied it by the time the publish returns.
    auto *buf = static_cast<unsigned char *>(std::malloc(QV_FRAGMENT_HEADER_SIZE + chunk));
    if (!buf) return QV_ERR_NOMEM;
    qv_frame_header fh = *hdr;
    fh.flags = static_cast<uint16_t>(fh.flags | QV_FLAG_FRAGMENT);
    qv_fragment_ext ext{};
    ext.frag_count = static_cast<uint32_t>(n_frag);
    ext.total_len = len;
    int rc = QV_OK;
    for (uint64_t i = 0; i < n_frag && rc == QV_OK; ++i) {
        const uint64_t off = i * chunk;
        const uint64_t n = len - off < chunk ? len - off : chunk;
        fh.payload_len = static_cast<uint32_t>(n);
        fh.num_samples = n / e;
        ext.frag_index = static_cast<uint32_t>(i);
        ext.frag_offset = off;
        std::memcpy(buf, &fh, QV_HEADER_SIZE);
        std::memcpy(buf + QV_HEADER_SIZE, &ext, sizeof ext);
        std::memcpy(buf + QV_FRAGMENT_HEADER_SIZE, static_cast<const unsigned char *>(payload) + off, n);
        rc = nats_publish(ctx, token, buf, static_cast<int>(QV_FRAGMENT_HEADER_SIZE + n));
    }
    std::free(buf);
    return rc;
}

QV_API int nats_send_raw(qv_ctx *ctx, const void *data, int len) noexcept {
    if (len < 0) return QV_ERR_INVALID;
    if (const int rc = qv_before_send(ctx); rc != QV_OK) return rc;
    return nats_publish(ctx, nullptr, data, len);
}

}  // extern "C"
