// Sending on the NATS transport: the subjects of each pattern (its row's prefix and send way,
// stream/patterns.hpp), publishing a frame whole or in fragments cut to the server's current
// limit, a publisher's frames kept through an outage, raw sends, flush and drain.
#include "stream/nats_transport.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qv/interrupt.h"
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "qv/transport.h"
#include "stream/fork_guard.hpp"
#include "stream/last_error.hpp"

using namespace qv::transport;

namespace {

constexpr int kAway = 1;              // internal status: the connection is away, keep the frame
constexpr int kAwayPollMs = 5;        // how often a flush or drain looks for the connection
constexpr int kDestroyWaitMs = 1000;  // a destroy's wait for the connection to come back
constexpr int kDestroyFlushMs = 1000;
constexpr uint64_t kKeptQueueShare = 16;         // a deque's 512-byte blocks and their map
constexpr uint64_t kKeptTrimBytes = 128u << 10;  // glibc's own trim threshold

// Closed is final only for a context the application drained; a connection the server closed
// is made again by the next call (qv_ensure_open), so its sends fail like any other.
int qv_send_status(qv_ctx *ctx, natsStatus s) noexcept {
    if (s == NATS_OK) return QV_OK;
    if (ctx->app_closed && (s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING))
        return QV_ERR_CLOSED;
    // The reconnected event that announces a new limit may not have arrived yet: the next
    // frame is cut by the limit the client holds now.
    if (s == NATS_MAX_PAYLOAD && ctx->conn)
        ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    char st[400];
    qv_status_text(s, st, sizeof st);
    qv::set_ctx_error(ctx, "send failed: %s", st);
    return QV_ERR_SEND;
}

// Whether a publish of a pattern that keeps its frames through an outage failed because the
// connection is away (reconnecting, or closed by the client for the library to connect again),
// so that the frame is to be kept.
bool qv_away(const qv_ctx *ctx, natsStatus s) noexcept {
    if (!ctx->row->keeps_outage || ctx->app_closed) return false;
    switch (s) {
    case NATS_INSUFFICIENT_BUFFER:  // reconnecting: the client buffers nothing
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
    case NATS_NO_SERVER:
    // The write deadline passed in the middle of the message: the client gives the connection
    // up (the server drops the part it got), so the whole frame goes out again on the next.
    case NATS_TIMEOUT: return true;
    default: return false;
    }
}

bool qv_connected(const qv_ctx *ctx) noexcept {
    return ctx->conn && natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED;
}

const char *qv_token(const qv_frame_header &h) noexcept {
    if (h.kind == QV_KIND_TLM) return "TLM16";
    if (h.kind == QV_KIND_EOS) return "EOS";
    return qv_sample_type_str(h.sample_type);
}

// The subject of a frame (token given) or raw message (the token "RAW") of a pattern that
// sends into its own subject space.
void qv_subject(const qv_ctx *ctx, const char *token, char *subject, size_t cap) noexcept {
    std::snprintf(subject, cap, "%s.%s.%s", ctx->row->prefix, ctx->name, token ? token : "RAW");
}

// A plain publish into the client's buffer (SendWay::publish).
natsStatus qv_pub_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept {
    char subject[qv::kPublishSubjectCap];
    qv_subject(ctx, token, subject, sizeof subject);
    const ClientWrite write(ctx->conn, true, len);
    return natsConnection_Publish(ctx->conn, subject, data, len);
}

// A refusal of a kept raw message, reported once, by the call after the one that sent it.
bool qv_take_kept_refusal(qv_ctx *ctx) noexcept {
    qv_outage *o = ctx->outage;
    if (!o || o->refused == 0) return false;
    qv::set_ctx_error(ctx,
                      "an earlier send: %llu raw message%s kept through the outage could "
                      "not be sent: %s",
                      static_cast<unsigned long long>(o->refused), o->refused == 1 ? "" : "s",
                      o->refusal);
    o->refused = 0;
    return true;
}

// What every send checks first: a refusal the server reported for an earlier send, and a
// connection to send on (kAway for a pattern that keeps its frames, while the library could not
// make its connection again yet). The fragment size follows the server's current limit, which a
// reconnect to a restarted or another server may have changed: it is read again after every
// reconnect (and by qv_open after connecting anew).
int qv_before_send(qv_ctx *ctx) noexcept {
    if (ctx->app_closed) return ctx->conn ? QV_OK : QV_ERR_CLOSED;
    if (qv_take_async_error(ctx, "an earlier send")) return QV_ERR_SEND;
    if (qv_take_kept_refusal(ctx)) return QV_ERR_SEND;
    if (!qv_ensure_open(ctx)) return ctx->row->keeps_outage ? kAway : QV_ERR_SEND;
    const uint64_t epoch = ctx->cs->reconnects.load(std::memory_order_acquire);
    if (epoch != ctx->payload_epoch) {
        ctx->payload_epoch = epoch;
        ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    }
    return QV_OK;
}

// One frame onto the connection: whole when it fits the server's limit, else (patterns that
// fragment: publishers) in fragments; keep_chunk, when not 0, is the cut to use again if the
// limit allows it. kAway (patterns that keep their frames) when the connection went away before
// all of the frame was handed to the client; *cut then holds the fragment payload size used
// (0: nothing of it went out). Both kinds of pattern send by plain publish
// (stream/patterns.hpp).
int qv_put_frame(qv_ctx *ctx, const char *token, const qv_frame_header &hdr, const void *payload,
                 size_t len, uint64_t keep_chunk, uint64_t *cut) noexcept {
    const bool pub = ctx->row->fragments;
    const bool keeps = ctx->row->keeps_outage;
    auto send = [&](const void *b, uint64_t n) -> int {
        if (!keeps) return nats_publish(ctx, token, b, static_cast<int>(n));
        const natsStatus s = qv_pub_publish(ctx, token, b, static_cast<int>(n));
        if (s == NATS_OK) return QV_OK;
        return qv_away(ctx, s) ? kAway : qv_send_status(ctx, s);
    };
    *cut = 0;
    int64_t limit = ctx->max_payload > 0 ? ctx->max_payload : kDefaultLimit;
    const uint64_t whole = QV_HEADER_SIZE + static_cast<uint64_t>(len);

    if (!pub || (keep_chunk == 0 && whole <= static_cast<uint64_t>(limit))) {
        if (whole > static_cast<uint64_t>(limit) || whole > INT_MAX) return QV_ERR_TOO_BIG;
        auto *buf = static_cast<unsigned char *>(std::malloc(whole));
        if (!buf) return QV_ERR_NOMEM;
        std::memcpy(buf, &hdr, QV_HEADER_SIZE);
        if (len) std::memcpy(buf + QV_HEADER_SIZE, payload, len);
        const int rc = send(buf, whole);
        std::free(buf);
        // The client refuses a whole frame for the limit of a server it is reconnecting to
        // before the reconnected event reaches the context; the refusal re-read that limit
        // (qv_send_status), and a publisher's frame goes out once more, cut by it.
        if (rc != QV_ERR_SEND || !pub || ctx->max_payload <= 0 ||
            whole <= static_cast<uint64_t>(ctx->max_payload))
            return rc;
        limit = ctx->max_payload;
    }

    const size_t e = qv_element_size(hdr.kind, hdr.sample_type);
    if (limit <= QV_FRAGMENT_HEADER_SIZE || e == 0) return QV_ERR_INVALID;
    // At most twice: a limit lowered under the frame (a reconnect between two of its fragments)
    // sends it once more, whole, cut by the new one.
    for (int attempt = 0;; ++attempt) {
        uint64_t chunk = keep_chunk;
        if (chunk == 0 || QV_FRAGMENT_HEADER_SIZE + chunk > static_cast<uint64_t>(limit)) {
            const uint64_t room = static_cast<uint64_t>(limit) - QV_FRAGMENT_HEADER_SIZE;
            chunk = room - room % e;
        }
        if (chunk == 0) return QV_ERR_INVALID;
        if (QV_FRAGMENT_HEADER_SIZE + chunk > INT_MAX) return QV_ERR_TOO_BIG;
        const uint64_t n_frag = (len + chunk - 1) / chunk;
        // One buffer serves every fragment: each is written whole before it is handed over,
        // and the client has copied it by the time the publish returns.
        auto *buf = static_cast<unsigned char *>(std::malloc(QV_FRAGMENT_HEADER_SIZE + chunk));
        if (!buf) return QV_ERR_NOMEM;
        qv_frame_header fh = hdr;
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
            std::memcpy(buf + QV_FRAGMENT_HEADER_SIZE,
                        static_cast<const unsigned char *>(payload) + off, n);
            rc = send(buf, QV_FRAGMENT_HEADER_SIZE + n);
        }
        std::free(buf);
        if (rc == kAway) *cut = chunk;
        if (rc == QV_ERR_SEND && pub && attempt == 0 &&
            ctx->max_payload > QV_FRAGMENT_HEADER_SIZE &&
            QV_FRAGMENT_HEADER_SIZE + chunk > static_cast<uint64_t>(ctx->max_payload)) {
            limit = ctx->max_payload;
            keep_chunk = 0;
            continue;
        }
        return rc;
    }
}

// What one kept message holds, counted against reconnect_buf: its copy as the allocator hands
// it out (8 bytes of its own beside the bytes, in 16-byte steps, 32 at least), its record in the
// queue (the frame header is part of it) and its share of the queue's blocks and their map. The
// payload alone would let a million 1-byte raw sends under reconnect_buf=1M hold 130 MiB.
uint64_t qv_kept_bytes(size_t len) noexcept {
    const uint64_t copy = (static_cast<uint64_t>(len ? len : 1) + 8 + 15) / 16 * 16;
    return (copy < 32 ? 32 : copy) + sizeof(qv_outage::Frame) + kKeptQueueShare;
}

// Frees the kept frames (given up by a destroy or a drain). glibc keeps what a free returns in
// its arenas, so a queue of many small copies would stay in the process's resident memory after
// the destroy; a queue that held much of it has the free pages returned to the system.
void qv_outage_release(qv_ctx *ctx) noexcept {
    const uint64_t held = ctx->outage ? ctx->outage->bytes : 0;
    delete ctx->outage;
    ctx->outage = nullptr;
#ifdef __GLIBC__
    if (held >= kKeptTrimBytes) (void)malloc_trim(0);
#endif
}

qv_outage *qv_outage_of(qv_ctx *ctx) noexcept {
    if (ctx->outage) return ctx->outage;
    int64_t cap = kReconnectBufBytes;
    char saved[sizeof ctx->last_error];
    std::memcpy(saved, ctx->last_error, sizeof saved);
    if (!qv_bytes_option(ctx, qv::kOptReconnectBuf, &cap)) {
        // Checked when the context connected; a variable changed since keeps the default.
        cap = kReconnectBufBytes;
        std::memcpy(ctx->last_error, saved, sizeof saved);
    }
    ctx->outage = new (std::nothrow) qv_outage;
    if (ctx->outage) ctx->outage->cap = static_cast<uint64_t>(cap);
    return ctx->outage;
}

// Keeps a frame (hdr given) or a raw message (hdr null) for the connection's return: QV_OK,
// or a failure that says why when reconnect_buf has no room for it.
int qv_keep(qv_ctx *ctx, const char *token, const qv_frame_header *hdr, const void *data,
            size_t len, uint64_t chunk) noexcept {
    qv_outage *o = qv_outage_of(ctx);
    if (!o) return QV_ERR_NOMEM;
    const uint64_t need = qv_kept_bytes(len);
    if (need > o->cap - o->bytes) {
        qv::set_ctx_error(ctx,
                          "send failed: the connection is away and the frames kept until it "
                          "is back would exceed reconnect_buf (%zu kept, %llu of %llu bytes; "
                          "this one needs %llu): not sent",
                          o->frames.size(), static_cast<unsigned long long>(o->bytes),
                          static_cast<unsigned long long>(o->cap),
                          static_cast<unsigned long long>(need));
        return QV_ERR_SEND;
    }
    auto *copy = static_cast<unsigned char *>(std::malloc(len ? len : 1));
    if (!copy) return QV_ERR_NOMEM;
    if (len) std::memcpy(copy, data, len);
    try {
        o->frames.push_back(qv_outage::Frame{hdr ? token : nullptr, hdr ? *hdr : qv_frame_header{},
                                             copy, len, chunk});
    } catch (...) {
        std::free(copy);
        return QV_ERR_NOMEM;
    }
    o->bytes += need;
    return QV_OK;
}

// Sends the kept frames, oldest first, while the connection is up: QV_OK once none is left,
// kAway while the connection is away (what is not sent stays kept), QV_ERR_NOMEM.
int qv_send_kept(qv_ctx *ctx) noexcept {
    qv_outage *o = ctx->outage;
    if (!o || o->frames.empty()) return QV_OK;
    if (!qv_connected(ctx)) return kAway;
    // The limit of the server the connection came back to, before its reconnected event.
    ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    while (!o->frames.empty()) {
        qv_outage::Frame &f = o->frames.front();
        int rc;
        uint64_t cut = 0;
        if (f.token) {
            rc = qv_put_frame(ctx, f.token, f.hdr, f.bytes, f.len, f.chunk, &cut);
        } else {
            const natsStatus s = qv_pub_publish(ctx, nullptr, f.bytes, static_cast<int>(f.len));
            rc = s == NATS_OK ? QV_OK : qv_away(ctx, s) ? kAway : qv_send_status(ctx, s);
        }
        if (rc == kAway) {
            if (cut) f.chunk = cut;
            return kAway;
        }
        if (rc == QV_ERR_NOMEM) return rc;
        if (rc != QV_OK) {
            ++o->refused;
            std::snprintf(o->refusal, sizeof o->refusal, "%.290s", ctx->last_error);
        }
        o->bytes -= qv_kept_bytes(f.len);
        std::free(f.bytes);
        o->frames.pop_front();
    }
    return QV_OK;
}

size_t qv_kept(const qv_ctx *ctx) noexcept { return ctx->outage ? ctx->outage->frames.size() : 0; }

// Whether a flush or drain is to end now: the interrupt flag is set, or the context cancelled
// (qv_ctx_cancel from another thread); the context's text says which.
bool qv_wait_interrupted(qv_ctx *ctx, const char *what) noexcept {
    if (__atomic_load_n(&ctx->cancelled, __ATOMIC_ACQUIRE)) {
        qv::set_ctx_error(ctx, "%s ended: the context was cancelled", what);
        return true;
    }
    if (!qv_stream_interrupted()) return false;
    qv::set_ctx_error(ctx, "%s interrupted (%zu frames kept)", what, qv_kept(ctx));
    return true;
}

// A publisher's flush, drain or destroy: waits, until the monotonic deadline, for a connection
// to send on and sends the kept frames there. QV_OK once they are sent and the connection is
// up; QV_ERR_TIMEOUT, saying why, when the deadline passes first; QV_ERR_INTERRUPTED when the
// connection is away and the interrupt flag is set or the context cancelled (a flush or drain
// only: a destroy waits its short bound regardless). Only reopen allows the library to connect
// again itself (never in a destroy).
int qv_wait_for_connection(qv_ctx *ctx, int64_t until, const char *what, bool reopen) noexcept {
    char cause[sizeof ctx->last_error] = "";
    for (;;) {
        const int64_t left_ms = (until - qv_mono_ns()) / kNanosPerMilli;
        const bool open = reopen ? qv_ensure_open(ctx, left_ms < 0 ? 0 : left_ms)
                                 : ctx->conn && !natsConnection_IsClosed(ctx->conn);
        if (!open && reopen) std::snprintf(cause, sizeof cause, "; %.400s", ctx->last_error);
        if (open && qv_connected(ctx)) {
            const int rc = qv_send_kept(ctx);
            if (rc != kAway) return rc;
        }
        // Only while the connection is away: a flush or drain after Ctrl-C (the usual way to
        // stop: end of stream, then drain) still sends what it can.
        if (reopen && qv_wait_interrupted(ctx, what)) return QV_ERR_INTERRUPTED;
        if (qv_mono_ns() >= until) {
            const qv_outage *o = ctx->outage;
            qv::set_ctx_error(ctx,
                              "%s timed out: the connection is away (%zu frames kept, %llu "
                              "bytes)%s",
                              what, qv_kept(ctx), static_cast<unsigned long long>(o ? o->bytes : 0),
                              cause);
            return QV_ERR_TIMEOUT;
        }
        nats_Sleep(kAwayPollMs);
    }
}

int64_t qv_deadline(int timeout_ms, int fallback_ms) noexcept {
    return qv_mono_ns() +
           static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : fallback_ms) * kNanosPerMilli;
}

int qv_left_ms(int64_t until) noexcept {
    const int64_t left = (until - qv_mono_ns()) / kNanosPerMilli;
    return left < 1 ? 1 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A producer's publish: waits for the stream's acknowledgement, within kPushSendBudgetMs for
// the whole send (each acknowledgement within the client's usual kPushAckWaitMs). "No
// responders" means that nothing took the message. The stream existed when the context was
// made (qv_setup_push), and a replicated stream whose leader was lost has no member that takes
// its subjects until its followers elect a new one, seconds later: unless the server says the
// stream is gone, the message is published again (after kPushRetryFirstMs, doubling to
// kPushRetryMaxMs) until the budget is spent. Any other failure ends the send at once; a
// timeout is not retried, since the stream may have stored the message and lost only its
// acknowledgement.
int qv_push_publish(qv_ctx *ctx, const char *subject, const void *data, int len) noexcept {
    const int64_t until = qv_deadline(kPushSendBudgetMs, kPushSendBudgetMs);
    int pause_ms = kPushRetryFirstMs;
    for (int attempt = 1;; ++attempt) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        const int left_ms = qv_left_ms(until);
        po.MaxWait = left_ms < kPushAckWaitMs ? left_ms : kPushAckWaitMs;
        natsStatus s;
        {
            const qv::SignalHold hold;  // the connection writes the message at once
            s = js_Publish(nullptr, ctx->js, subject, data, len, &po, nullptr);
        }
        if (s != NATS_NO_RESPONDERS) return qv_send_status(ctx, s);
        char stream[qv::kJetStreamNameCap];
        qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
        if (attempt == 1) {
            // Asked once per send: a stream deleted under the producer fails it at once.
            jsOptions jo;
            jsOptions_Init(&jo);
            jo.Wait = qv_left_ms(until) < kPushAckWaitMs ? qv_left_ms(until) : kPushAckWaitMs;
            jsStreamInfo *raw = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            const natsStatus got = js_GetStreamInfo(&raw, ctx->js, stream, &jo, &jerr);
            if (raw) jsStreamInfo_Destroy(raw);
            if (got != NATS_OK && jerr == JSStreamNotFoundErr) {
                qv::set_ctx_error(ctx,
                                  "send failed: no responders: the work-queue stream %.200s is "
                                  "gone from the server",
                                  stream);
                return QV_ERR_SEND;
            }
        }
        const int64_t left = (until - qv_mono_ns()) / kNanosPerMilli;
        if (left <= pause_ms || qv_stream_interrupted()) {
            qv::set_ctx_error(ctx,
                              "send failed: no responders: no member of the work-queue stream "
                              "%.200s took the frame (%d publishes in %d ms)",
                              stream, attempt, kPushSendBudgetMs - static_cast<int>(left));
            return QV_ERR_SEND;
        }
        nats_Sleep(pause_ms);
        pause_ms = pause_ms * 2 > kPushRetryMaxMs ? kPushRetryMaxMs : pause_ms * 2;
    }
}

}  // namespace

int nats_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept {
    char subject[qv::kPublishSubjectCap];
    natsStatus s;
    if (!ctx->conn) return QV_ERR_SEND;
    // Every pattern but the publisher writes at once; the publisher's own publish decides, and
    // a producer's holds signals around each publish only, not its pauses between them.
    std::optional<qv::SignalHold> hold;
    if (!ctx->row->flusher && ctx->row->send != qv::SendWay::js_publish) hold.emplace();
    // A request or reply waits for its round trip within the context's timeout (the client's
    // default flush timeout when it has none).
    const int flush_ms = ctx->recv_timeout_ms > 0 ? ctx->recv_timeout_ms : kDefaultFlushMs;
    switch (ctx->row->send) {
    case qv::SendWay::publish:
        // A raw send on a publisher or producer goes to the token "RAW" of its subject space.
        return qv_send_status(ctx, qv_pub_publish(ctx, token, data, len));
    case qv::SendWay::js_publish:
        qv_subject(ctx, token, subject, sizeof subject);
        return qv_push_publish(ctx, subject, data, len);
    case qv::SendWay::request:
        s = natsConnection_PublishRequest(ctx->conn, ctx->name, ctx->inbox, data, len);
        if (s == NATS_OK) s = natsConnection_FlushTimeout(ctx->conn, flush_ms);
        return qv_send_status(ctx, s);
    case qv::SendWay::reply:
        if (!ctx->reply_subject) return QV_ERR_SEND;
        s = natsConnection_Publish(ctx->conn, ctx->reply_subject, data, len);
        if (s == NATS_OK) s = natsConnection_FlushTimeout(ctx->conn, flush_ms);
        return qv_send_status(ctx, s);
    case qv::SendWay::none: return QV_ERR_INVALID;
    }
    return QV_ERR_INVALID;
}

void qv::transport::qv_publisher_finish(qv_ctx *ctx) noexcept {
    if (!ctx->row->keeps_outage) return;
    if (ctx->conn && !ctx->app_closed) {
        // What a bounded wait can still send is not lost; a destroy never connects anew.
        if (qv_kept(ctx))
            (void)qv_wait_for_connection(ctx, qv_deadline(kDestroyWaitMs, kDestroyWaitMs),
                                         "destroy", false);
        // The client's flusher may still hold frames, and its close does not write them.
        if (qv_connected(ctx)) {
            const ClientWrite write(ctx->conn, true, 0);
            (void)natsConnection_FlushTimeout(ctx->conn, kDestroyFlushMs);
        }
    }
    qv_outage_release(ctx);
}

extern "C" {

QV_API int nats_flush(qv_ctx *ctx, int timeout_ms) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "flush");
    if (!ctx->conn && (ctx->app_closed || !ctx->cfg)) return QV_ERR_INVALID;
    const int64_t until = qv_deadline(timeout_ms, kDefaultFlushMs);
    if (!ctx->app_closed) {
        if (qv_take_async_error(ctx, "an earlier send")) return QV_ERR_SEND;
        if (qv_take_kept_refusal(ctx)) return QV_ERR_SEND;
        if (ctx->row->keeps_outage) {
            // A publisher's flush covers the frames it kept through an outage: it waits for
            // the connection (within its budget) and sends them first.
            if (const int rc = qv_wait_for_connection(ctx, until, "flush", true); rc != QV_OK)
                return rc;
        } else if (!qv_ensure_open(ctx)) {
            return QV_ERR_SEND;
        }
    }
    // The round trip in slices of the interrupt latency, so that the interrupt flag or a cancel
    // ends a wait for a server that does not answer. Every slice asks with a PING of its own;
    // nothing is sent between them, so the first answer stands for all.
    natsStatus s;
    for (;;) {
        int slice = qv_left_ms(until);
        const uint32_t latency = qv_stream_interrupt_latency_ms();
        if (latency > 0 && latency < static_cast<uint32_t>(slice))
            slice = static_cast<int>(latency);
        {
            const ClientWrite write(ctx->conn, ctx->row->flusher, 0);
            s = natsConnection_FlushTimeout(ctx->conn, slice);
        }
        if (s != NATS_TIMEOUT || qv_mono_ns() >= until) break;
        if (qv_wait_interrupted(ctx, "flush")) return QV_ERR_INTERRUPTED;
    }
    if (s == NATS_OK) return qv_refused(ctx, "publish") ? QV_ERR_SEND : QV_OK;
    char st[400];
    qv_status_text(s, st, sizeof st);
    qv::set_ctx_error(ctx, "flush failed: %s", st);
    return s == NATS_TIMEOUT ? QV_ERR_TIMEOUT : QV_ERR_SEND;
}

QV_API int nats_drain(qv_ctx *ctx, int timeout_ms) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "drain");
    const int64_t until = qv_deadline(timeout_ms, kDefaultDrainMs);
    if (ctx->row->keeps_outage && !ctx->app_closed && ctx->cfg &&
        (qv_kept(ctx) || !qv_connected(ctx))) {
        // A publisher's drain sends what it kept through an outage: it waits for the
        // connection within its budget. Past that the kept frames are given up and the
        // context is closed for good, as a drain leaves it.
        const int rc = qv_wait_for_connection(ctx, until, "drain", true);
        if (rc != QV_OK) {
            ctx->app_closed = 1;
            if (ctx->conn) natsConnection_Close(ctx->conn);
            qv_outage_release(ctx);
            return rc;
        }
    }
    if (!ctx->conn) {
        if (ctx->app_closed || !ctx->cfg) return QV_ERR_INVALID;
        ctx->app_closed = 1;  // during an outage: nothing left to drain, and closed for good
        return QV_ERR_SEND;
    }
    const bool refused = !ctx->app_closed &&
                         (qv_take_async_error(ctx, "an earlier send") || qv_take_kept_refusal(ctx));
    ctx->app_closed = 1;
    // The client's drain waits for every subscription's queue to be read; nobody reads a
    // synchronous subscription once its context drains, so that would only end at the
    // client's own 30 s limit. A drained context receives nothing: its subscription stops
    // first (unread messages are abandoned; a pull context's unacknowledged ones come again).
    // The unsubscribe's status is not needed: a connection that cannot send it is closing, and
    // the drain that follows reports that.
    if (ctx->sub) (void)natsSubscription_Unsubscribe(ctx->sub);
    {
        const qv::SignalHold hold;  // the client's drain thread inherits the mask
        if (natsConnection_Drain(ctx->conn) != NATS_OK) return QV_ERR_SEND;
    }
    bool closed = false;
    while (!(closed = natsConnection_IsClosed(ctx->conn)) && qv_mono_ns() < until) {
        // The client's drain goes on in its own thread; a cancel stops the wait for it. The
        // interrupt flag does not: a drain is how a program stops after Ctrl-C.
        if (__atomic_load_n(&ctx->cancelled, __ATOMIC_ACQUIRE)) {
            qv::set_ctx_error(ctx, "drain ended: the context was cancelled");
            return QV_ERR_INTERRUPTED;
        }
        nats_Sleep(kDrainPollMs);
    }
    // Refusals of what the drain flushed arrive before the connection's closed event.
    if (refused || qv_take_async_error(ctx, "publish")) return QV_ERR_SEND;
    return closed ? QV_OK : QV_ERR_TIMEOUT;
}

QV_API int nats_send_signal(qv_ctx *ctx, const qv_frame_header *hdr, const void *payload,
                            size_t len) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "send");
    if (len && !payload) return QV_ERR_INVALID;
    if (len > UINT32_MAX) return QV_ERR_TOO_BIG;
    const char *token = qv_token(*hdr);
    const int before = qv_before_send(ctx);
    if (before == kAway) return qv_keep(ctx, token, hdr, payload, len, 0);
    if (before != QV_OK) return before;
    // Frames kept through an outage go out before this one, or it is kept behind them.
    if (const int rc = qv_send_kept(ctx); rc != QV_OK)
        return rc == kAway ? qv_keep(ctx, token, hdr, payload, len, 0) : rc;
    uint64_t cut = 0;
    const int rc = qv_put_frame(ctx, token, *hdr, payload, len, 0, &cut);
    return rc == kAway ? qv_keep(ctx, token, hdr, payload, len, cut) : rc;
}

QV_API int nats_send_raw(qv_ctx *ctx, const void *data, int len) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "send");
    if (len < 0) return QV_ERR_INVALID;
    const int before = qv_before_send(ctx);
    const size_t n = static_cast<size_t>(len);
    if (before == kAway) return qv_keep(ctx, nullptr, nullptr, data, n, 0);
    if (before != QV_OK) return before;
    if (!ctx->row->keeps_outage) return nats_publish(ctx, nullptr, data, len);
    if (const int rc = qv_send_kept(ctx); rc != QV_OK)
        return rc == kAway ? qv_keep(ctx, nullptr, nullptr, data, n, 0) : rc;
    const natsStatus s = qv_pub_publish(ctx, nullptr, data, len);
    if (s == NATS_OK) return QV_OK;
    return qv_away(ctx, s) ? qv_keep(ctx, nullptr, nullptr, data, n, 0) : qv_send_status(ctx, s);
}

}  // extern "C"
