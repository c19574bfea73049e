// NATS transport of the stream endpoints: contexts, subjects, publishing with fragmentation,
// flush and drain, the sliced wait, frame and raw receives, and the transport halves of the
// message handles. Client statuses are mapped to the library's status codes here and nowhere
// else.
//
// nats.c 3.4.1 (Debian 12) has faults that this file works around; each place says which.
#include "stream/stream_nats.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qv/transport.h"
#include "stream/reassembly.hpp"
#include "stream/rx_stats.hpp"

namespace {

// Our own time constants: nats.c's NATS_*_TO_NANOS macros are internal to the client.
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kAckWaitNanos = 5000 * kNanosPerMilli;
constexpr int64_t kDefaultLimit = 1048576;        // assumed max_payload when the server gives none
constexpr int     kReconnectWaitMs = 100;
constexpr int     kReconnectBufBytes = 8388608;
constexpr int64_t kMaxAckPending = 1000;
constexpr int     kDefaultFlushMs = 2000;
constexpr int     kDefaultDrainMs = 5000;
constexpr int     kDrainPollMs = 20;

// Client statuses the mapping relies on; identical in every nats.c release.
static_assert(NATS_CONNECTION_CLOSED == 5);
static_assert(NATS_TIMEOUT == 26);
static_assert(NATS_DRAINING == 32);

int64_t qv_mono_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The client's default asynchronous error handler prints to stderr (3.6 and later); the
// library promises to print nothing, so every connection gets this one.
void qv_nats_silent_errors(natsConnection *, natsSubscription *, natsStatus, void *) {}

int qv_send_status(natsStatus s) noexcept {
    if (s == NATS_OK) return QV_OK;
    if (s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING) return QV_ERR_CLOSED;
    return QV_ERR_SEND;
}

char *qv_strdup(const char *s) noexcept {
    const size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// Replaces a replier's reply subject with the one of m (or null when m has none).
int qv_take_reply(qv_ctx *ctx, natsMsg *m) noexcept {
    if (ctx->pattern != QV_REP) return QV_OK;
    std::free(ctx->reply_subject);
    ctx->reply_subject = nullptr;
    const char *reply = natsMsg_GetReply(m);
    if (reply && *reply) {
        ctx->reply_subject = qv_strdup(reply);
        if (!ctx->reply_subject) return QV_ERR_NOMEM;
    }
    return QV_OK;
}

qv_msg *qv_msg_over(natsMsg *m, uint32_t kind, uint32_t type, uint64_t n, uint64_t offset,
                    bool from_pull) noexcept {
    auto *h = static_cast<qv_msg *>(std::calloc(1, sizeof(qv_msg)));
    if (!h) return nullptr;
    h->storage = QV_MSG_STORAGE_NATS;
    h->kind = kind;
    h->sample_type = type;
    h->num_samples = n;
    h->data_offset = offset;
    h->backing = m;
    h->from_pull = from_pull ? 1u : 0u;
    return h;
}

const char *qv_token(const qv_frame_header &h) noexcept {
    if (h.kind == QV_KIND_TLM) return "TLM16";
    if (h.kind == QV_KIND_EOS) return "EOS";
    return qv_sample_type_str(h.sample_type);
}

// A subscription is only live once the server has processed it; without this round trip a
// frame published by another process right after the create returned could be lost. Its
// status is not a creation failure: the client re-subscribes by itself after a reconnect.
void qv_confirm_interest(qv_ctx *ctx) noexcept {
    (void)natsConnection_FlushTimeout(ctx->conn, kDefaultFlushMs);
}

bool qv_setup(qv_ctx *ctx) noexcept {
    natsStatus s = NATS_OK;
    switch (ctx->pattern) {
    case QV_SUB: {
        char subject[qv::kSubscribeSubjectCap];
        std::snprintf(subject, sizeof subject, "iq.%s.>", ctx->name);
        s = natsConnection_SubscribeSync(&ctx->sub, ctx->conn, subject);
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(ctx->sub, -1, -1);
        if (s == NATS_OK) qv_confirm_interest(ctx);
        return s == NATS_OK;
    }
    case QV_PUSH: {
        if (natsConnection_JetStream(&ctx->js, ctx->conn, nullptr) != NATS_OK) return false;
        char stream[qv::kJetStreamNameCap];
        char subject[qv::kWorkSubjectCap];
        qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
        std::snprintf(subject, sizeof subject, "work.%s.>", ctx->name);
        const char *subjects[] = {subject};
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = stream;
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Retention = js_WorkQueuePolicy;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = 1;
        if (js_AddStream(nullptr, ctx->js, &cfg, nullptr, nullptr) == NATS_OK) return true;
        // An existing stream of that name is used unchanged, whatever its configuration.
        jsStreamInfo *si = nullptr;
        s = js_GetStreamInfo(&si, ctx->js, stream, nullptr, nullptr);
        jsStreamInfo_Destroy(si);
        return s == NATS_OK;
    }
    case QV_PULL: {
        if (natsConnection_JetStream(&ctx->js, ctx->conn, nullptr) != NATS_OK) return false;
        char stream[qv::kJetStreamNameCap];
        char durable[qv::kJetStreamNameCap];
        char subject[qv::kWorkSubjectCap];
        qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
        qv::jetstream_name(durable, sizeof durable, "QV_PULL_", ctx->name);
        std::snprintf(subject, sizeof subject, "work.%s.>", ctx->name);
        // A pull subscription that creates its durable deletes it again when it is
        // unsubscribed, drained or destroyed, and every other pull context bound to it then
        // times out forever. So the durable is created here, and the subscription only binds
        // to it by stream and consumer name: no context's exit removes the shared consumer.
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = durable;
        cc.AckPolicy = js_AckExplicit;
        cc.AckWait = kAckWaitNanos;
        cc.MaxAckPending = kMaxAckPending;
        cc.FilterSubject = subject;
        // When the durable exists already (made by another pull context, or beforehand with a
        // configuration of its own) the create fails and the existing one is used. Without a
        // stream, or without JetStream, there is no durable, and the context is not made: the
        // client's bind would not notice a server without JetStream by itself.
        jsConsumerInfo *ci = nullptr;
        s = js_AddConsumer(&ci, ctx->js, stream, &cc, nullptr, nullptr);
        jsConsumerInfo_Destroy(ci);
        ci = nullptr;
        if (s != NATS_OK) {
            s = js_GetConsumerInfo(&ci, ctx->js, stream, durable, nullptr, nullptr);
            jsConsumerInfo_Destroy(ci);
            if (s != NATS_OK) return false;
        }
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream;
        so.Consumer = durable;
        so.ManualAck = true;
        s = js_PullSubscribe(&ctx->sub, ctx->js, subject, durable, nullptr, &so, nullptr);
        return s == NATS_OK;
    }
    case QV_REQ:
        if (natsInbox_Create(&ctx->inbox) != NATS_OK) return false;
        s = natsConnection_SubscribeSync(&ctx->sub, ctx->conn, ctx->inbox);
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(ctx->sub, -1, -1);
        return s == NATS_OK;
    case QV_REP:
        s = natsConnection_SubscribeSync(&ctx->sub, ctx->conn, ctx->name);
        if (s == NATS_OK) s = natsSubscription_SetPendingLimits(ctx->sub, -1, -1);
        if (s == NATS_OK) qv_confirm_interest(ctx);
        return s == NATS_OK;
    default:  // QV_PUB and unknown patterns own only the connection
        return true;
    }
}

}  // namespace

namespace qv {

bool parse_endpoint(const char *endpoint, char (&url)[kUrlCapacity], std::string_view *name) noexcept {
    static constexpr char kPrefix[] = "nats://";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    if (!endpoint || std::strncmp(endpoint, kPrefix, kPrefixLen) != 0) return false;
    const char *rest = endpoint + kPrefixLen;
    const char *slash = std::strchr(rest, '/');
    const size_t addr_len = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
    if (addr_len > INT_MAX) return false;
    const int n = std::snprintf(url, kUrlCapacity, "nats://%.*s", static_cast<int>(addr_len), rest);
    if (n < 0 || static_cast<size_t>(n) >= kUrlCapacity) return false;
    if (slash && slash[1] != '\0')
        *name = std::string_view(slash + 1);
    else
        *name = "default";
    return true;
}

void jetstream_name(char *out, size_t cap, const char *prefix, const char *name) noexcept {
    if (cap == 0) return;
    std::snprintf(out, cap, "%s%s", prefix, name);
    for (char *p = out; *p; ++p)
        if (*p == ' ' || *p == '*' || *p == '.' || *p == '>') *p = '_';
}

}  // namespace qv

int nats_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept {
    char subject[qv::kPublishSubjectCap];
    natsStatus s;
    switch (ctx->pattern) {
    case QV_PUB:
        // A raw send on a publisher or producer goes to the token "RAW" of its subject space.
        std::snprintf(subject, sizeof subject, "iq.%s.%s", ctx->name, token ? token : "RAW");
        return qv_send_status(natsConnection_Publish(ctx->conn, subject, data, len));
    case QV_PUSH:
        std::snprintf(subject, sizeof subject, "work.%s.%s", ctx->name, token ? token : "RAW");
        return qv_send_status(js_Publish(nullptr, ctx->js, subject, data, len, nullptr, nullptr));
    case QV_REQ:
        s = natsConnection_PublishRequest(ctx->conn, ctx->name, ctx->inbox, data, len);
        if (s == NATS_OK) s = natsConnection_Flush(ctx->conn);
        return qv_send_status(s);
    case QV_REP:
        if (!ctx->reply_subject) return QV_ERR_SEND;
        s = natsConnection_Publish(ctx->conn, ctx->reply_subject, data, len);
        if (s == NATS_OK) s = natsConnection_Flush(ctx->conn);
        return qv_send_status(s);
    default:
        return QV_ERR_INVALID;
    }
}

int nats_next(qv_ctx *ctx, natsMsg **out) noexcept {
    if (!ctx->sub) return QV_ERR_INVALID;
    if (qv_stream_interrupted()) return QV_ERR_INTERRUPTED;
    const int32_t t = ctx->recv_timeout_ms;
    const int64_t budget_ns = t < 0 ? -1 : (t == 0 ? 1 : static_cast<int64_t>(t)) * kNanosPerMilli;
    const int64_t start = qv_mono_ns();
    for (;;) {
        // An adopted record may hold a latency of 0 (a slice of 0 returns at once and the wait
        // would spin without spending its budget) or one above INT_MAX.
        int64_t slice = qv_stream_interrupt_latency_ms();
        if (slice < 1) slice = 1;
        if (slice > INT_MAX) slice = INT_MAX;
        if (budget_ns >= 0) {
            const int64_t left_ns = budget_ns - (qv_mono_ns() - start);
            int64_t left_ms = (left_ns + kNanosPerMilli - 1) / kNanosPerMilli;
            if (left_ms < 1) left_ms = 1;
            if (left_ms < slice) slice = left_ms;
        }
        natsStatus s;
        natsMsg *m = nullptr;
        if (ctx->pattern == QV_PULL) {
            natsMsgList list{};
            s = natsSubscription_Fetch(&list, ctx->sub, 1, slice, nullptr);
            if (s == NATS_OK && list.Count > 0 && list.Msgs) {
                m = list.Msgs[0];
                list.Msgs[0] = nullptr;
            }
            natsMsgList_Destroy(&list);
            if (s == NATS_OK && !m) return QV_ERR_RECV;
        } else {
            s = natsSubscription_NextMsg(&m, ctx->sub, slice);
        }
        if (s == NATS_OK) {
            *out = m;
            return QV_OK;
        }
        if (s != NATS_TIMEOUT) return QV_ERR_RECV;
        if (qv_stream_interrupted()) return QV_ERR_INTERRUPTED;
        // The budget is the time waited, read from the clock: a 3.4.1 fetch with a short
        // timeout often returns NATS_TIMEOUT early, so slices cannot be assumed full.
        if (budget_ns >= 0 && qv_mono_ns() - start >= budget_ns) return QV_ERR_TIMEOUT;
    }
}

extern "C" {

QV_API qv_ctx *nats_ctx_create(int pattern, const char *endpoint, int kind,
                               uint32_t /*sample_type*/) noexcept {
    auto *ctx = static_cast<qv_ctx *>(std::calloc(1, sizeof(qv_ctx)));
    if (!ctx) return nullptr;
    ctx->kind = static_cast<uint32_t>(kind);
    ctx->pattern = static_cast<uint32_t>(pattern);
    ctx->recv_timeout_ms = -1;

    char url[qv::kUrlCapacity];
    std::string_view name;
    if (!qv::parse_endpoint(endpoint, url, &name)) {
        std::free(ctx);
        return nullptr;
    }
    ctx->name = static_cast<char *>(std::malloc(name.size() + 1));
    if (!ctx->name) {
        std::free(ctx);
        return nullptr;
    }
    std::memcpy(ctx->name, name.data(), name.size());
    ctx->name[name.size()] = '\0';

    natsOptions *opts = nullptr;
    bool ok = natsOptions_Create(&opts) == NATS_OK;
    if (ok) {
        (void)natsOptions_SetURL(opts, url);
        (void)natsOptions_SetAllowReconnect(opts, true);
        (void)natsOptions_SetMaxReconnect(opts, -1);
        (void)natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
        (void)natsOptions_SetReconnectBufSize(opts, kReconnectBufBytes);
        (void)natsOptions_SetErrorHandler(opts, qv_nats_silent_errors, nullptr);
        // The patterns that wait for an answer write at once instead of leaving it to the
        // client's flusher: the same messages, a third of the round trip. Publishers keep the
        // default, which batches writes for throughput.
        if (pattern == QV_REQ || pattern == QV_REP || pattern == QV_PUSH || pattern == QV_PULL)
            (void)natsOptions_SetSendAsap(opts, true);
        ok = natsConnection_Connect(&ctx->conn, opts) == NATS_OK && ctx->conn;
    }
    natsOptions_Destroy(opts);
    if (ok) ok = qv_setup(ctx);
    if (!ok) {
        nats_ctx_destroy(ctx);
        std::free(ctx);
        return nullptr;
    }
    ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    return ctx;
}

QV_API void nats_ctx_destroy(qv_ctx *ctx) noexcept {
    // 3.4.1 can crash in its read loop when a subscription is destroyed while a message for it
    // arrives; closing the connection first stops all delivery before anything is released.
    if (ctx->conn) natsConnection_Close(ctx->conn);
    if (ctx->sub) natsSubscription_Destroy(ctx->sub);
    if (ctx->js) jsCtx_Destroy(ctx->js);
    if (ctx->conn) natsConnection_Destroy(ctx->conn);
    if (ctx->inbox) natsInbox_Destroy(ctx->inbox);
    std::free(ctx->name);
    std::free(ctx->reply_subject);
    ctx->sub = nullptr;
    ctx->js = nullptr;
    ctx->conn = nullptr;
    ctx->inbox = nullptr;
    ctx->name = nullptr;
    ctx->reply_subject = nullptr;
}

QV_API int nats_flush(qv_ctx *ctx, int timeout_ms) noexcept {
    if (!ctx->conn) return QV_ERR_INVALID;
    const natsStatus s =
        natsConnection_FlushTimeout(ctx->conn, timeout_ms > 0 ? timeout_ms : kDefaultFlushMs);
    if (s == NATS_OK) return QV_OK;
    return s == NATS_TIMEOUT ? QV_ERR_TIMEOUT : QV_ERR_SEND;
}

QV_API int nats_drain(qv_ctx *ctx, int timeout_ms) noexcept {
    if (!ctx->conn) return QV_ERR_INVALID;
    // The client's drain waits for every subscription's queue to be read; nobody reads a
    // synchronous subscription once its context drains, so that would only end at the
    // client's own 30 s limit. A drained context receives nothing: its subscription stops
    // first (unread messages are abandoned; a pull context's unacknowledged ones come again).
    if (ctx->sub) (void)natsSubscription_Unsubscribe(ctx->sub);
    if (natsConnection_Drain(ctx->conn) != NATS_OK) return QV_ERR_SEND;
    const int64_t budget_ns =
        static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : kDefaultDrainMs) * kNanosPerMilli;
    const int64_t start = qv_mono_ns();
    while (qv_mono_ns() - start < budget_ns) {
        if (natsConnection_IsClosed(ctx->conn)) return QV_OK;
        nats_Sleep(kDrainPollMs);
    }
    return natsConnection_IsClosed(ctx->conn) ? QV_OK : QV_ERR_TIMEOUT;
}

QV_API int nats_send_signal(qv_ctx *ctx, const qv_frame_header *hdr, const void *payload,
                            size_t len) noexcept {
    if (len && !payload) return QV_ERR_INVALID;
    if (len > UINT32_MAX) return QV_ERR_TOO_BIG;
    const int64_t limit = ctx->max_payload > 0 ? ctx->max_payload : kDefaultLimit;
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
        return rc;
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
    return nats_publish(ctx, nullptr, data, len);
}

QV_API void nats_set_recv_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    ctx->recv_timeout_ms = timeout_ms;
}

QV_API int nats_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    natsMsg *m = nullptr;
    int rc = nats_next(ctx, &m);
    if (rc != QV_OK) return rc;
    qv_rx_record &rx = ctx->rx;
    const char *data = natsMsg_GetData(m);
    const int len = natsMsg_GetDataLength(m);
    qv_frame_header h;
    qv_fragment_ext ext;
    int fragmented = 0;
    const void *payload = nullptr;
    size_t payload_len = 0;
    if (!data || len < 0 ||
        qv_frame_parse(data, static_cast<size_t>(len), &h, &ext, &fragmented, &payload,
                       &payload_len) != QV_OK) {
        // A message that fails the frame check never will. On a work queue it is terminated
        // rather than left to come back after every acknowledgement wait: enough of them would
        // fill the consumer's 1000 unacknowledged slots and stop the queue for every worker.
        if (ctx->pattern == QV_PULL) (void)natsMsg_Term(m, nullptr);
        natsMsg_Destroy(m);
        ++rx.counters.refused;
        return QV_ERR_INVALID;
    }
    if ((rc = qv_take_reply(ctx, m)) != QV_OK) {
        natsMsg_Destroy(m);
        return rc;
    }
    const bool pull = ctx->pattern == QV_PULL;
    if (h.kind == QV_KIND_EOS) {
        qv::rx_track_seq(rx, h.seq, pull ? m : nullptr, false);
        ++rx.counters.eos;
        if (hdr) *hdr = h;
        if (pull) (void)natsMsg_Ack(m, nullptr);
        natsMsg_Destroy(m);
        *msg = nullptr;
        return QV_ERR_EOS;
    }
    if (!fragmented || pull) {
        // A pull context never reassembles: work-queue consumers share the fragments, so a
        // fragment is delivered as a message of its own.
        qv_msg *out = qv_msg_over(m, h.kind, h.sample_type, h.num_samples,
                                  static_cast<uint64_t>(static_cast<const char *>(payload) - data),
                                  pull);
        if (!out) {
            natsMsg_Destroy(m);
            return QV_ERR_NOMEM;
        }
        qv::rx_track_seq(rx, h.seq, pull ? m : nullptr, fragmented != 0);
        qv::rx_delivered(rx, h.num_samples, payload_len);
        *msg = out;
        if (hdr) *hdr = h;
        return QV_OK;
    }

    qv::Reassembly r;
    rc = r.feed(data, static_cast<size_t>(len));
    natsMsg_Destroy(m);
    if (rc != QV_OK) {
        // Claims refused before anything was kept; a failed allocation gives up a fragment.
        if (rc == QV_ERR_INVALID)
            ++rx.counters.refused;
        else
            ++rx.counters.abandoned;
        return rc;
    }
    while (!r.complete()) {
        // Every further fragment gets a fresh budget.
        if ((rc = nats_next(ctx, &m)) != QV_OK) {
            ++rx.counters.abandoned;
            return rc;
        }
        data = natsMsg_GetData(m);
        const int n = natsMsg_GetDataLength(m);
        rc = (data && n >= 0) ? r.feed(data, static_cast<size_t>(n)) : QV_ERR_INVALID;
        if (rc != QV_OK) {
            // Told apart only on this failure path: malformed, or a well-formed message of
            // another frame (that one is lost with the partial frame and shows as a seq gap).
            if (!data || n < 0 ||
                qv_frame_parse(data, static_cast<size_t>(n), &h, &ext, &fragmented, &payload,
                               &payload_len) != QV_OK)
                ++rx.counters.refused;
            ++rx.counters.abandoned;
            natsMsg_Destroy(m);
            return rc;
        }
        natsMsg_Destroy(m);
    }
    auto *out = static_cast<qv_msg *>(std::calloc(1, sizeof(qv_msg)));
    if (!out) {  // r frees the buffer
        ++rx.counters.abandoned;
        return QV_ERR_NOMEM;
    }
    const qv_frame_header whole = r.header();
    out->storage = QV_MSG_STORAGE_BUFFER;
    out->kind = whole.kind;
    out->sample_type = whole.sample_type;
    out->num_samples = whole.num_samples;
    out->data_offset = 0;
    out->buffer_len = r.total_len();
    out->backing = r.release();
    qv::rx_track_seq(rx, whole.seq, nullptr, false);
    qv::rx_delivered(rx, whole.num_samples, out->buffer_len);
    *msg = out;
    if (hdr) *hdr = whole;
    return QV_OK;
}

QV_API int nats_recv_raw(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    natsMsg *m = nullptr;
    int rc = nats_next(ctx, &m);
    if (rc != QV_OK) return rc;
    if ((rc = qv_take_reply(ctx, m)) != QV_OK) {
        natsMsg_Destroy(m);
        return rc;
    }
    qv_msg *out = qv_msg_over(m, QV_KIND_SAMPLES, QV_SAMPLE_CF64, 0, 0, ctx->pattern == QV_PULL);
    if (!out) {
        natsMsg_Destroy(m);
        return QV_ERR_NOMEM;
    }
    *msg = out;
    const int n = natsMsg_GetDataLength(m);
    *len = n > 0 ? static_cast<size_t>(n) : 0;
    return QV_OK;
}

QV_API const void *nats_msg_data(const qv_msg *msg) noexcept {
    const char *d = natsMsg_GetData(static_cast<natsMsg *>(msg->backing));
    return d ? d + msg->data_offset : nullptr;
}

QV_API size_t nats_msg_size(const qv_msg *msg) noexcept {
    const int n = natsMsg_GetDataLength(static_cast<natsMsg *>(msg->backing));
    return n > 0 && static_cast<uint64_t>(n) > msg->data_offset
               ? static_cast<size_t>(static_cast<uint64_t>(n) - msg->data_offset)
               : 0;
}

QV_API int nats_msg_ack(qv_msg *msg) noexcept {
    // natsMsg_Ack on a core-NATS message with a reply subject (a replier's request) dereferences
    // null in the client; only messages fetched on a pull context are ever handed to it.
    if (!msg->from_pull) return QV_ERR_SEND;
    return natsMsg_Ack(static_cast<natsMsg *>(msg->backing), nullptr) == NATS_OK ? QV_OK
                                                                                 : QV_ERR_SEND;
}

QV_API void nats_msg_free(qv_msg *msg) noexcept {
    natsMsg_Destroy(static_cast<natsMsg *>(msg->backing));
    msg->backing = nullptr;
}

}  // extern "C"
