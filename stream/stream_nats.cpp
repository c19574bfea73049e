// NATS transport of the stream endpoints: contexts, subjects, publishing with fragmentation,
// flush and drain, the sliced wait, frame and raw receives, and the transport halves of the
// message handles. Client statuses are mapped to the library's status codes here and nowhere
// else.
//
// nats.c 3.4.1 (Debian 12) has faults that this file works around; each place says which.
#include "stream/stream_nats.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "qv/interrupt.h"
#include "qv/transport.h"
#include "stream/announce.hpp"
#include "stream/last_error.hpp"
#include "stream/nkey_seed.hpp"
#include "stream/nats_handles.hpp"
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
constexpr int     kRefusalWaitMs = 100;   // wait for the callback of a refusal already known
constexpr int     kProbeTimeoutMs = 1000; // diagnosis of an unreachable server
constexpr int32_t kReopenFirstMs = 100;   // backoff of connecting again in the caller's thread
constexpr int32_t kReopenMaxMs = 5000;

// Client statuses the mapping relies on; identical in every nats.c release.
static_assert(NATS_CONNECTION_CLOSED == 5);
static_assert(NATS_TIMEOUT == 26);
static_assert(NATS_DRAINING == 32);
// NATS_LIMIT_REACHED, which releases after 3.4.1 add right after NATS_MISSED_HEARTBEAT.
constexpr natsStatus kNatsLimitReached = static_cast<natsStatus>(NATS_MISSED_HEARTBEAT + 1);

void qv_status_text(natsStatus s, char *out, size_t cap) noexcept;

int64_t qv_mono_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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
                    qv::PullCore *core) noexcept {
    auto *h = static_cast<qv_msg *>(std::calloc(1, sizeof(qv_msg)));
    if (!h) return nullptr;
    const bool from_pull = core != nullptr;
    if (core) {
        __atomic_add_fetch(&core->refs, 1, __ATOMIC_RELAXED);
        h->core = core;
    }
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

// Text of the client's last error in this thread without its "(file.c:123): " prefix.
const char *qv_client_detail() noexcept {
    const char *t = nats_GetLastError(nullptr);
    if (!t) return "";
    if (*t == '(') {
        const char *close = std::strstr(t, "): ");
        if (close) return close + 3;
    }
    return t;
}

// A client status with whatever the client said about it.
void qv_status_text(natsStatus s, char *out, size_t cap) noexcept {
    const char *detail = qv_client_detail();
    char shown[300];
    qv::escape_text(detail, shown, sizeof shown);
    if (*detail && std::strcmp(detail, natsStatus_GetText(s)) != 0)
        std::snprintf(out, cap, "%s: %s", natsStatus_GetText(s), shown);
    else
        std::snprintf(out, cap, "%s", natsStatus_GetText(s));
}

}  // namespace

// What the connection's callbacks report, in a record of its own: the client's callback thread
// may still deliver the closed event after the context released the connection, so the record
// lives until both have let go of it.
struct qv_conn_state {
    std::atomic<int>      refs{2};     // the context's and the connection's (closed callback)
    std::atomic<uint64_t> errors{0};   // asynchronous errors reported by the server
    std::atomic<uint32_t> slot{0};     // 0 empty, 1 being written, 2 holds an unread text
    std::atomic<uint64_t> reconnects{0};
    char                  text[256] = {};
    char                  reported[256] = {};  // the caller's thread only: the last text reported
};

namespace {

void qv_cs_release(qv_conn_state *cs) noexcept {
    if (cs && cs->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cs;
}

// The client's default handler prints (3.6 and later); this one keeps the first unread text
// of the server's permission violations for the context to report.
void qv_on_async_error(natsConnection *nc, natsSubscription *, natsStatus err, void *closure) {
    auto *cs = static_cast<qv_conn_state *>(closure);
    // Only refusals of what a context did are its errors; the rest (a failed authorization
    // while reconnecting, a slow consumer) shows in the connection's state.
    if (err != NATS_NOT_PERMITTED) return;
    const char *t = nullptr;
    (void)natsConnection_GetLastError(nc, &t);
    // Refused announcements (stream/announce.hpp) are not the context's frames.
    if (qv::directory_refusal(t)) return;
    uint32_t empty = 0;
    if (cs->slot.compare_exchange_strong(empty, 1, std::memory_order_acquire)) {
        std::snprintf(cs->text, sizeof cs->text, "%s", t && *t ? t : natsStatus_GetText(err));
        cs->slot.store(2, std::memory_order_release);
    }
    cs->errors.fetch_add(1, std::memory_order_release);
}

void qv_on_closed(natsConnection *, void *closure) {
    qv_cs_release(static_cast<qv_conn_state *>(closure));
}

void qv_on_reconnected(natsConnection *, void *closure) {
    static_cast<qv_conn_state *>(closure)->reconnects.fetch_add(1, std::memory_order_relaxed);
}

// True, with the context's text set, when the server refused something since the last call.
bool qv_take_async_error(qv_ctx *ctx, const char *what) noexcept {
    qv_conn_state *cs = ctx->cs;
    if (!cs) return false;
    const uint64_t n = cs->errors.load(std::memory_order_acquire);
    if (n == ctx->errors_reported) return false;
    ctx->errors_reported = n;
    char shown[300] = "an asynchronous error";
    if (cs->slot.load(std::memory_order_acquire) == 2) {
        qv::escape_text(cs->text, shown, sizeof shown);
        std::memcpy(cs->reported, cs->text, sizeof cs->reported);
        cs->slot.store(0, std::memory_order_release);
    }
    return !qv::set_ctx_error(ctx, "%s: the server refused it: %s", what, shown);
}

// After a round trip the client knows of every refusal of what was sent before it, but the
// callback carrying it may still be on its way: wait for it (bounded) when the connection's
// last error is a refusal not reported yet. The connection's last error stays set once it
// happened; a repeat of the refusal already reported surfaces with its callback, at the next
// call.
bool qv_refused(qv_ctx *ctx, const char *what) noexcept {
    if (qv_take_async_error(ctx, what)) return true;
    const char *t = nullptr;
    if (natsConnection_GetLastError(ctx->conn, &t) != NATS_NOT_PERMITTED) return false;
    if (qv::directory_refusal(t)) return false;
    if (t && ctx->cs && std::strncmp(t, ctx->cs->reported, sizeof ctx->cs->reported - 1) == 0)
        return false;
    for (int i = 0; i < kRefusalWaitMs; ++i) {
        nats_Sleep(1);
        if (qv_take_async_error(ctx, what)) return true;
    }
    return false;
}

// A subscription is only live once the server has processed it; without this round trip a
// frame published by another process right after the create returned could be lost. A
// subscription the server refuses fails the creation; a round trip that times out does not
// (the client re-subscribes by itself after a reconnect).
bool qv_confirm_interest(qv_ctx *ctx, const char *subject) noexcept {
    (void)natsConnection_FlushTimeout(ctx->conn, kDefaultFlushMs);
    char what[700];
    char shown[300];
    qv::escape_text(subject, shown, sizeof shown);
    std::snprintf(what, sizeof what, "permission denied to subscribe to '%s'", shown);
    return !qv_refused(ctx, what);
}

// The client queue of a subscription: unlimited unless the context was given a limit. The
// client counts what it drops at the limit (natsSubscription_GetDropped).
natsStatus qv_apply_queue_limit(qv_ctx *ctx) noexcept {
    auto clamp = [](int64_t v) { return v <= 0 ? -1 : (v > INT_MAX ? INT_MAX : static_cast<int>(v)); };
    return natsSubscription_SetPendingLimits(ctx->sub, clamp(ctx->queue_max_msgs),
                                             clamp(ctx->queue_max_bytes));
}

bool qv_subscribe(qv_ctx *ctx, const char *subject, bool confirm) noexcept {
    natsStatus s = natsConnection_SubscribeSync(&ctx->sub, ctx->conn, subject);
    if (s == NATS_OK) s = qv_apply_queue_limit(ctx);
    if (s != NATS_OK) {
        char st[400];
        qv_status_text(s, st, sizeof st);
        return qv::set_ctx_error(ctx, "subscription could not be made: %s", st);
    }
    return !confirm || qv_confirm_interest(ctx, subject);
}

// JetStream failures named by what the server answered.
bool qv_js_failure(qv_ctx *ctx, const char *what, natsStatus s, jsErrCode jerr) noexcept {
    char st[400];
    qv_status_text(s, st, sizeof st);
    if (s == NATS_NO_RESPONDERS || jerr == JSNotEnabledErr || jerr == JSNotEnabledForAccountErr)
        return qv::set_ctx_error(ctx, "%s: no JetStream on the server (start it with -js)", what);
    if (s == NATS_NOT_PERMITTED || s == NATS_TIMEOUT)
        return qv::set_ctx_error(ctx, "%s: %s (JetStream not answering, or no permission for "
                                      "its API)", what, st);
    return qv::set_ctx_error(ctx, "%s: %s", what, st);
}

bool qv_setup_push(qv_ctx *ctx) noexcept {
    char stream[qv::kJetStreamNameCap];
    char subject[qv::kWorkSubjectCap];
    qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
    std::snprintf(subject, sizeof subject, "work.%s.*", ctx->name);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // An existing stream of that name is used unchanged, whatever its configuration (streams
    // made by earlier versions hold work.{name}.>).
    jsStreamInfo *si = nullptr;
    natsStatus s = js_GetStreamInfo(&si, ctx->js, stream, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK) return true;
    if (jerr != JSStreamNotFoundErr && s != NATS_NOT_FOUND)
        return qv_js_failure(ctx, "work-queue stream lookup failed", s, jerr);
    const char *subjects[] = {subject};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = 1;
    jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(nullptr, ctx->js, &cfg, nullptr, &jerr);
    if (s == NATS_OK) return true;
    // Another producer may have made it meanwhile.
    si = nullptr;
    const natsStatus again = js_GetStreamInfo(&si, ctx->js, stream, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    if (again == NATS_OK) return true;
    char what[400];
    std::snprintf(what, sizeof what, "work-queue stream %.200s could not be created "
                                     "(stream configuration conflict?)", stream);
    return qv_js_failure(ctx, what, s, jerr);
}

bool qv_setup_pull(qv_ctx *ctx) noexcept {
    char stream[qv::kJetStreamNameCap];
    char durable[qv::kJetStreamNameCap];
    char subject[qv::kWorkSubjectCap];
    char prefix[qv::kWorkSubjectCap];
    qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
    qv::jetstream_name(durable, sizeof durable, "QV_PULL_", ctx->name);
    std::snprintf(subject, sizeof subject, "work.%s.*", ctx->name);
    std::snprintf(prefix, sizeof prefix, "work.%s.", ctx->name);
    // Without a stream, or without JetStream, there is no durable, and the context is not
    // made: the client's bind would not notice a server without JetStream by itself.
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsStreamInfo *si = nullptr;
    natsStatus s = js_GetStreamInfo(&si, ctx->js, stream, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    if (s != NATS_OK) {
        if (jerr == JSStreamNotFoundErr || s == NATS_NOT_FOUND)
            return qv::set_ctx_error(ctx, "no work-queue stream %.200s on the server (a producer "
                                          "of the name creates it)", stream);
        return qv_js_failure(ctx, "work-queue stream lookup failed", s, jerr);
    }
    // An existing durable (made by another pull context, or beforehand by an operator with a
    // configuration of its own) is used as it is: the client's create is a create-or-update and
    // would rewrite it. Only a missing one is created. A pull subscription that creates its
    // durable deletes it again when it is unsubscribed, drained or destroyed, and every other
    // pull context bound to it then times out forever; so the subscription only binds to it
    // by stream and consumer name, and no context's exit removes the shared consumer.
    std::string filter;
    jsConsumerInfo *ci = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_GetConsumerInfo(&ci, ctx->js, stream, durable, nullptr, &jerr);
    if (s == NATS_OK && ci && ci->Config) {
        const char *f = ci->Config->FilterSubject;
        const char *deliver = ci->Config->DeliverSubject;
        bool conflict = deliver && *deliver;
        if (f && *f) {
            conflict = conflict || std::strncmp(f, prefix, std::strlen(prefix)) != 0;
            try { filter = f; } catch (...) { conflict = true; }
        }
        char shown[300];
        qv::escape_text(f ? f : "", shown, sizeof shown);
        jsConsumerInfo_Destroy(ci);
        if (conflict)
            return qv::set_ctx_error(ctx, "consumer configuration conflict: the existing durable "
                                          "%.200s %s'%s', not within %s", durable,
                                     deliver && *deliver ? "is a push consumer filtering on "
                                                         : "filters on ", shown, subject);
    } else {
        jsConsumerInfo_Destroy(ci);
        if (jerr != JSConsumerNotFoundErr && s != NATS_NOT_FOUND)
            return qv_js_failure(ctx, "durable consumer lookup failed", s, jerr);
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = durable;
        cc.AckPolicy = js_AckExplicit;
        cc.AckWait = kAckWaitNanos;
        cc.MaxAckPending = kMaxAckPending;
        cc.FilterSubject = subject;
        ci = nullptr;
        jerr = static_cast<jsErrCode>(0);
        s = js_AddConsumer(&ci, ctx->js, stream, &cc, nullptr, &jerr);
        jsConsumerInfo_Destroy(ci);
        if (s != NATS_OK) {
            char what[400];
            std::snprintf(what, sizeof what, "durable consumer %.200s could not be created "
                                             "(consumer configuration conflict?)", durable);
            return qv_js_failure(ctx, what, s, jerr);
        }
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream;
    so.Consumer = durable;
    so.ManualAck = true;
    // The bind names the durable's own filter; one without a filter takes the whole stream.
    const char *bind = filter.empty() ? subject : filter.c_str();
    jerr = static_cast<jsErrCode>(0);
    s = js_PullSubscribe(&ctx->sub, ctx->js, bind, durable, nullptr, &so, &jerr);
    if (s != NATS_OK) return qv_js_failure(ctx, "pull subscription could not be made", s, jerr);
    return true;
}

bool qv_setup(qv_ctx *ctx) noexcept {
    char subject[qv::kSubscribeSubjectCap];
    switch (ctx->pattern) {
    case QV_SUB:
        // One level deep: every token published under a name is one token, and "iq.rx1.>"
        // would also take rx1.b's frames.
        std::snprintf(subject, sizeof subject, "iq.%s.*", ctx->name);
        return qv_subscribe(ctx, subject, true);
    case QV_PUSH:
    case QV_PULL: {
        const natsStatus s = natsConnection_JetStream(&ctx->js, ctx->conn, nullptr);
        if (s != NATS_OK) return qv_js_failure(ctx, "JetStream context could not be made", s,
                                               static_cast<jsErrCode>(0));
        return ctx->pattern == QV_PUSH ? qv_setup_push(ctx) : qv_setup_pull(ctx);
    }
    case QV_REQ:
        if (natsInbox_Create(&ctx->inbox) != NATS_OK)
            return qv::set_ctx_error(ctx, "out of memory (inbox)");
        return qv_subscribe(ctx, ctx->inbox, true);
    case QV_REP:
        return qv_subscribe(ctx, ctx->name, true);
    default:  // QV_PUB and unknown patterns own only the connection
        return true;
    }
}

// ---- Connecting ----

// An option's value: the endpoint's, else its environment variable's. Authentication is one
// group: when the endpoint names any (a user part, creds, nkey or user), the environment's is
// not used at all, so that one shell set-up cannot mix into an endpoint's own credentials.
const char *qv_option(const qv::EndpointConfig &c, size_t k, bool endpoint_auth) noexcept {
    if (c.option_set[k]) return c.option[k].c_str();
    const bool auth = k == qv::kOptCreds || k == qv::kOptNkey || k == qv::kOptUser;
    if (auth && endpoint_auth) return nullptr;
    const char *env = qv::kOptionSpecs[k].env ? std::getenv(qv::kOptionSpecs[k].env) : nullptr;
    return env && *env ? env : nullptr;
}

struct Host {
    std::string host, port;
};

Host qv_split_server(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos) url.remove_prefix(sep + 3);
    Host h;
    if (!url.empty() && url.front() == '[') {
        const size_t close = url.find(']');
        h.host.assign(url.substr(1, close - 1));
        if (close + 1 < url.size()) h.port.assign(url.substr(close + 2));
    } else {
        const size_t colon = url.find(':');
        h.host.assign(url.substr(0, colon));
        if (colon != std::string_view::npos) h.port.assign(url.substr(colon + 1));
    }
    if (h.host.empty()) h.host = "127.0.0.1";
    if (h.port.empty()) h.port = "4222";
    return h;
}

// The client reports every failure to reach a server as "no server available"; which of them
// it was (name not resolved, refused, timed out, or reachable but no NATS server there) is
// found out here with a plain probe of each listed server.
void qv_diagnose_unreachable(const qv::EndpointConfig &c, char *out, size_t cap) noexcept {
    size_t n = 0;
    for (const auto &url : c.servers) {
        if (n + 1 >= cap) break;
        char line[300];
        try {
            const Host h = qv_split_server(url);
            char host[200];
            qv::escape_text(h.host, host, sizeof host);
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *ai = nullptr;
            const int g = getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &ai);
            if (g != 0) {
                std::snprintf(line, sizeof line, "host '%s' not resolved (%s)", host,
                              gai_strerror(g));
            } else {
                int err = ETIMEDOUT;
                for (addrinfo *a = ai; a; a = a->ai_next) {
                    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, 0);
                    if (fd < 0) continue;
                    err = 0;
                    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                        err = errno;
                        if (err == EINPROGRESS) {
                            pollfd p{fd, POLLOUT, 0};
                            err = ETIMEDOUT;
                            if (poll(&p, 1, kProbeTimeoutMs) == 1) {
                                socklen_t len = sizeof err;
                                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                                    err = errno;
                            }
                        }
                    }
                    close(fd);
                    if (err == 0) break;
                }
                freeaddrinfo(ai);
                if (err == 0)
                    std::snprintf(line, sizeof line, "%s:%s accepts connections but no NATS "
                                  "server answered there", host, h.port.c_str());
                else if (err == ECONNREFUSED)
                    std::snprintf(line, sizeof line, "connection refused by %s:%s", host,
                                  h.port.c_str());
                else if (err == ETIMEDOUT)
                    std::snprintf(line, sizeof line, "timed out connecting to %s:%s", host,
                                  h.port.c_str());
                else
                    std::snprintf(line, sizeof line, "%s:%s unreachable (%s)", host,
                                  h.port.c_str(), std::strerror(err));
            }
        } catch (...) {
            std::snprintf(line, sizeof line, "out of memory");
        }
        const int w = std::snprintf(out + n, cap - n, "%s%s", n ? "; " : "", line);
        if (w < 0) break;
        n += static_cast<size_t>(w) < cap - n ? static_cast<size_t>(w) : cap - n - 1;
    }
}

bool qv_connect_failure(qv_ctx *ctx, natsStatus s) noexcept {
    char st[400];
    qv_status_text(s, st, sizeof st);
    const qv::EndpointConfig &c = *ctx->cfg;
    switch (s) {
    case NATS_NO_SERVER: {
        char why[qv::kErrorCap - 40];
        qv_diagnose_unreachable(c, why, sizeof why);
        return qv::set_ctx_error(ctx, "no server reachable: %s", why);
    }
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
        return qv::set_ctx_error(ctx, "authorization violation: the server refused the "
                                      "credentials (%s)", st);
    case NATS_SECURE_CONNECTION_REQUIRED:
        return qv::set_ctx_error(ctx, "the server requires TLS: use tls:// or give a CA (%s)", st);
    case NATS_SECURE_CONNECTION_WANTED:
        return qv::set_ctx_error(ctx, "TLS was asked for but the server offers none (%s)", st);
    case NATS_SSL_ERROR:
        return qv::set_ctx_error(ctx, "TLS handshake or certificate verification failed: %s", st);
    case NATS_TIMEOUT:
        return qv::set_ctx_error(ctx, "timed out connecting: %s", st);
    default:
        // A server that wants a client certificate and gets none closes the connection right
        // after the handshake; the client sees only a missing PONG (3.4.1) or the closed
        // connection (later releases).
        if ((s == NATS_PROTOCOL_ERROR || s == NATS_CONNECTION_CLOSED || s == NATS_IO_ERROR) &&
            (c.tls || qv_option(c, qv::kOptCa, false)))
            return qv::set_ctx_error(ctx, "the server closed the TLS connection after the "
                                          "handshake (does it require a client certificate? give "
                                          "cert and key): %s", st);
        return qv::set_ctx_error(ctx, "connection failed: %s", st);
    }
}

// A byte-count option (the endpoint's, else its environment variable's): false, with the
// context's error, for a value that is not one; *out untouched when neither gives it.
bool qv_bytes_option(qv_ctx *ctx, size_t k, int64_t *out) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    const char *v = qv_option(c, k, false);
    if (!v) return true;
    if (c.option_set[k]) {
        *out = c.option_bytes[k];
        return true;
    }
    qv::EndpointConfig probe;
    char why[200];
    std::string q = std::string("nats://?") + qv::kOptionSpecs[k].key + "=";
    try { q += v; } catch (...) { return qv::set_ctx_error(ctx, "out of memory"); }
    if (!qv::parse_endpoint(q.c_str(), &probe, why, sizeof why))
        return qv::set_ctx_error(ctx, "%s needs a byte count from 1 to 2147483647 (suffix k, M or "
                                      "G allowed)", qv::kOptionSpecs[k].env);
    *out = probe.option_bytes[k];
    return true;
}

bool qv_build_options(qv_ctx *ctx, natsOptions *o, qv_conn_state *cs) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    bool ok = true;
    // Every setter's status counts: a file that cannot be loaded or an option the client
    // refuses fails the creation with the setter's reason.
    auto check = [&](natsStatus s, const char *what) {
        if (!ok || s == NATS_OK) return;
        char st[400];
        qv_status_text(s, st, sizeof st);
        qv::set_ctx_error(ctx, "%s: %s", what, st);
        ok = false;
    };
    std::vector<const char *> urls;
    try {
        for (const auto &u : c.servers) urls.push_back(u.c_str());
    } catch (...) {
        return qv::set_ctx_error(ctx, "out of memory");
    }
    check(natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size())), "server list");
    check(natsOptions_SetAllowReconnect(o, true), "reconnection");
    check(natsOptions_SetMaxReconnect(o, -1), "reconnection");
    check(natsOptions_SetReconnectWait(o, kReconnectWaitMs), "reconnection");
    int64_t buf = kReconnectBufBytes;
    if (const char *v = qv_option(c, qv::kOptReconnectBuf, false)) {
        if (c.option_set[qv::kOptReconnectBuf]) {
            buf = c.option_bytes[qv::kOptReconnectBuf];
        } else {
            qv::EndpointConfig probe;
            char why[200];
            std::string q = "nats://?reconnect_buf=";
            try { q += v; } catch (...) { return qv::set_ctx_error(ctx, "out of memory"); }
            if (!qv::parse_endpoint(q.c_str(), &probe, why, sizeof why))
                return qv::set_ctx_error(ctx, "QV_RECONNECT_BUF needs a byte count from 1 to "
                                              "2147483647 (suffix k, M or G allowed)");
            buf = probe.option_bytes[qv::kOptReconnectBuf];
        }
    }
    check(natsOptions_SetReconnectBufSize(o, static_cast<int>(buf)), "reconnect buffer");
    check(natsOptions_SetErrorHandler(o, qv_on_async_error, cs), "error handler");
    check(natsOptions_SetClosedCB(o, qv_on_closed, cs), "closed handler");
    check(natsOptions_SetReconnectedCB(o, qv_on_reconnected, cs), "reconnected handler");
    // The patterns that wait for an answer write at once instead of leaving it to the
    // client's flusher: the same messages, a third of the round trip. Publishers keep the
    // default, which batches writes for throughput.
    const uint32_t p = ctx->pattern;
    if (p == QV_REQ || p == QV_REP || p == QV_PUSH || p == QV_PULL)
        check(natsOptions_SetSendAsap(o, true), "send mode");

    // Credentials. Files are read by the client at every connect, so a rotated file is used
    // by the next reconnect.
    const bool endpoint_auth = c.has_userinfo || c.option_set[qv::kOptCreds] ||
                               c.option_set[qv::kOptNkey] || c.option_set[qv::kOptUser];
    if (!c.url_token.empty()) check(natsOptions_SetToken(o, c.url_token.c_str()), "token");
    if (!c.url_user.empty()) {
        check(natsOptions_SetUserInfo(o, c.url_user.c_str(), c.url_password.c_str()),
              "user and password");
    } else if (const char *user = qv_option(c, qv::kOptUser, endpoint_auth)) {
        const char *pw = std::getenv("NATS_PASSWORD");
        check(natsOptions_SetUserInfo(o, user, pw ? pw : ""), "user and password");
    }
    if (const char *creds = qv_option(c, qv::kOptCreds, endpoint_auth)) {
        // The client reads the file only when connecting; a missing one is named here.
        if (ok && access(creds, R_OK) != 0) {
            char shown[300];
            qv::escape_text(creds, shown, sizeof shown);
            return qv::set_ctx_error(ctx, "credentials file '%s' cannot be read: %s", shown,
                                     std::strerror(errno));
        }
        check(natsOptions_SetUserCredentialsFromFiles(o, creds, nullptr), "credentials file");
    }
    if (const char *seed = qv_option(c, qv::kOptNkey, endpoint_auth)) {
        char pub[57];
        char why[qv::kErrorCap - 40];
        if (ok && !qv::nkey_public_from_seed_file(seed, pub, why, sizeof why))
            return qv::set_ctx_error(ctx, "%s", why);
        check(natsOptions_SetNKeyFromSeed(o, pub, seed), "NKey seed file");
    }

    // TLS: required by tls://, and by a CA or client certificate given for the endpoint.
    const char *ca = qv_option(c, qv::kOptCa, false);
    const char *cert = qv_option(c, qv::kOptCert, false);
    const char *key = qv_option(c, qv::kOptKey, false);
    if (!ok) return false;
    if ((cert == nullptr) != (key == nullptr))
        return qv::set_ctx_error(ctx, "a client certificate needs both cert and key "
                                      "(NATS_CERT and NATS_KEY)");
    if (c.tls || ca || cert) {
        check(natsOptions_SetSecure(o, true), "TLS");
        if (ca) check(natsOptions_LoadCATrustedCertificates(o, ca), "CA file");
        if (cert) check(natsOptions_LoadCertificatesChain(o, cert, key), "client certificate");
    }
    return ok;
}

// Connects the context and sets up its pattern. On failure the context's text says why and
// whatever was made stays in the context for qv_release_connection.
bool qv_open(qv_ctx *ctx) noexcept {
    auto *cs = new (std::nothrow) qv_conn_state;
    natsOptions *o = nullptr;
    if (!cs || natsOptions_Create(&o) != NATS_OK) {
        delete cs;
        return qv::set_ctx_error(ctx, "out of memory");
    }
    bool ok = qv_build_options(ctx, o, cs);
    if (ok) {
        const natsStatus s = natsConnection_Connect(&ctx->conn, o);
        ok = s == NATS_OK && ctx->conn;
        if (!ok) {
            if (ctx->conn) natsConnection_Destroy(ctx->conn);  // not reached by the client's contract
            ctx->conn = nullptr;
            qv_connect_failure(ctx, s);
        }
    }
    natsOptions_Destroy(o);
    if (!ok) {
        delete cs;  // a connection that never came up delivers no callbacks
        return false;
    }
    ctx->cs = cs;
    ctx->errors_reported = 0;
    ctx->payload_epoch = 0;
    if (!qv_setup(ctx)) return false;
    if (ctx->pattern == QV_PULL) {
        ctx->core = static_cast<qv::PullCore *>(std::calloc(1, sizeof(qv::PullCore)));
        if (!ctx->core) return qv::set_ctx_error(ctx, "out of memory");
        ctx->core->refs = 1;
    }
    ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    return true;
}

void qv_release_connection(qv_ctx *ctx) noexcept {
    // 3.4.1 can crash in its read loop when a subscription is destroyed while a message for it
    // arrives; closing the connection first stops all delivery before anything is released.
    if (ctx->conn) natsConnection_Close(ctx->conn);
    if (ctx->core) {
        // Messages still out keep the client objects their acknowledgement goes through; the
        // last of them (or this) releases them. Their acknowledgements now answer closed.
        ctx->core->conn = ctx->conn;
        ctx->core->sub = ctx->sub;
        ctx->core->js = ctx->js;
        __atomic_store_n(&ctx->core->closed, 1, __ATOMIC_RELEASE);
        qv::pull_core_release(ctx->core);
        ctx->core = nullptr;
        ctx->conn = nullptr;
        ctx->sub = nullptr;
        ctx->js = nullptr;
    }
    if (ctx->sub) natsSubscription_Destroy(ctx->sub);
    if (ctx->js) jsCtx_Destroy(ctx->js);
    if (ctx->conn) natsConnection_Destroy(ctx->conn);
    if (ctx->inbox) natsInbox_Destroy(ctx->inbox);
    if (ctx->cs) {
        ctx->reconnects += ctx->cs->reconnects.load(std::memory_order_relaxed);
        qv_cs_release(ctx->cs);
    }
    ctx->sub = nullptr;
    ctx->js = nullptr;
    ctx->conn = nullptr;
    ctx->inbox = nullptr;
    ctx->cs = nullptr;
}

// A connection the client closed for good under the context (the server refused the
// credentials on reconnecting, or dropped the connection for a violation the client does not
// retry) is made again here, in the caller's thread, at most once per backoff step (100 ms
// doubling to 5 s): subscriptions and consumers are set up again and the credentials re-read.
// Only a drained context stays closed. False while the context has no usable connection.
bool qv_ensure_open(qv_ctx *ctx) noexcept {
    if (ctx->app_closed) return ctx->conn != nullptr;
    if (ctx->conn && !natsConnection_IsClosed(ctx->conn)) return true;
    const int64_t now = qv_mono_ns();
    if (now < ctx->next_reopen_ns) return false;
    char cause[300] = "no connection";
    if (ctx->conn) {
        const char *t = nullptr;
        const natsStatus s = natsConnection_GetLastError(ctx->conn, &t);
        qv::escape_text(t && *t ? t : natsStatus_GetText(s), cause, sizeof cause);
    }
    qv_release_connection(ctx);
    if (qv_open(ctx)) {
        ++ctx->reconnects;
        ctx->reopen_backoff_ms = 0;
        ctx->next_reopen_ns = 0;
        return true;
    }
    char why[qv::kErrorCap];
    std::snprintf(why, sizeof why, "%s", ctx->last_error);
    qv_release_connection(ctx);
    const int32_t b = ctx->reopen_backoff_ms;
    ctx->reopen_backoff_ms = b <= 0 ? kReopenFirstMs : (b >= kReopenMaxMs / 2 ? kReopenMaxMs : b * 2);
    ctx->next_reopen_ns = now + static_cast<int64_t>(ctx->reopen_backoff_ms) * kNanosPerMilli;
    return qv::set_ctx_error(ctx, "connection lost (%s); reconnecting: %s", cause, why);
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

namespace qv {

int64_t recv_budget_ns(const qv_ctx *ctx) noexcept {
    const int32_t t = ctx->recv_timeout_ms;
    return t < 0 ? -1 : (t == 0 ? 1 : static_cast<int64_t>(t)) * kNanosPerMilli;
}

bool cancelled(const qv_ctx *ctx) noexcept {
    return __atomic_load_n(&ctx->cancelled, __ATOMIC_ACQUIRE) != 0;
}

// Waits for one transport message until budget_ns after start (-1: no limit).
int next_until(qv_ctx *ctx, natsMsg **out, int64_t start, int64_t budget_ns) noexcept {
    const uint32_t p = ctx->pattern;
    if (p != QV_SUB && p != QV_PULL && p != QV_REQ && p != QV_REP) return QV_ERR_INVALID;
    if (!ctx->sub && (ctx->app_closed || !ctx->cfg)) return QV_ERR_INVALID;
    if (cancelled(ctx)) return QV_ERR_CLOSED;
    if (qv_stream_interrupted()) return QV_ERR_INTERRUPTED;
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
        const int64_t slice_start = qv_mono_ns();
        natsStatus s = NATS_TIMEOUT;
        natsMsg *m = nullptr;
        bool outage = false;
        if (!ctx->app_closed && !qv_ensure_open(ctx)) {
            outage = true;  // the text is qv_ensure_open's
        } else if (!ctx->sub) {
            return QV_ERR_RECV;
        } else if (qv_take_async_error(ctx, "receive")) {
            return QV_ERR_RECV;
        } else if (p == QV_PULL) {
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
        // The client reports once that it dropped messages at the queue limit; they are counted
        // (natsSubscription_GetDropped), and the messages it kept are there to be taken.
        if (s == NATS_SLOW_CONSUMER) continue;
        if (!outage && s != NATS_TIMEOUT) {
            // While the server is away a wait goes on like any other: the client reconnects
            // by itself, or the next slice connects again (qv_ensure_open). A fetch under a
            // server restart ends early with NATS_ERR (3.4.1) or NATS_LIMIT_REACHED (later).
            const bool away = s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED ||
                              s == NATS_ERR || s == kNatsLimitReached ||
                              s == NATS_NO_RESPONDERS ||
                              natsConnection_Status(ctx->conn) != NATS_CONN_STATUS_CONNECTED;
            if (ctx->app_closed || !away) {
                char st[400];
                qv_status_text(s, st, sizeof st);
                qv::set_ctx_error(ctx, "receive failed: %s", st);
                return QV_ERR_RECV;
            }
            char st[400];
            qv_status_text(s, st, sizeof st);
            qv::set_ctx_error(ctx, "server connection interrupted while receiving (%s); "
                                   "waiting for it to come back", st);
            outage = true;
        }
        if (outage) {
            // Spend the rest of the slice: no spinning while there is nothing to wait on.
            const int64_t spent_ms = (qv_mono_ns() - slice_start) / kNanosPerMilli;
            if (spent_ms < slice) nats_Sleep(slice - spent_ms);
        }
        if (cancelled(ctx)) return QV_ERR_CLOSED;
        if (qv_stream_interrupted()) return QV_ERR_INTERRUPTED;
        // The budget is the time waited, read from the clock: a 3.4.1 fetch with a short
        // timeout often returns NATS_TIMEOUT early, so slices cannot be assumed full.
        if (budget_ns >= 0 && qv_mono_ns() - start >= budget_ns) {
            if (!outage && ctx->conn &&
                natsConnection_Status(ctx->conn) != NATS_CONN_STATUS_CONNECTED)
                qv::set_ctx_error(ctx, "no connection to the server while waiting (the client "
                                       "is reconnecting)");
            return QV_ERR_TIMEOUT;
        }
    }
}

}  // namespace qv

int nats_next(qv_ctx *ctx, natsMsg **out) noexcept {
    return qv::next_until(ctx, out, qv_mono_ns(), qv::recv_budget_ns(ctx));
}

namespace {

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

extern "C" {

QV_API qv_ctx *nats_ctx_create(int pattern, const char *endpoint, int kind,
                               uint32_t sample_type) noexcept {
    qv::clear_error();
    auto *ctx = static_cast<qv_ctx *>(std::calloc(1, sizeof(qv_ctx)));
    if (!ctx) {
        qv::set_error("out of memory");
        return nullptr;
    }
    ctx->kind = static_cast<uint32_t>(kind);
    ctx->pattern = static_cast<uint32_t>(pattern);
    ctx->recv_timeout_ms = -1;
    ctx->max_frame_bytes = qv::kDefaultMaxFrameBytes;

    char why[qv::kErrorCap];
    ctx->cfg = new (std::nothrow) qv::EndpointConfig;
    bool ok = ctx->cfg != nullptr;
    if (!ok) {
        qv::set_error("out of memory");
    } else if (!qv::parse_endpoint(endpoint, ctx->cfg, why, sizeof why) ||
               !qv::check_name(ctx->cfg->name, why, sizeof why)) {
        // Nothing reaches the wire with a name that is not one or more subject tokens.
        qv::set_error("%s", why);
        ok = false;
    } else {
        const std::string &name = ctx->cfg->name;
        ctx->name = static_cast<char *>(std::malloc(name.size() + 1));
        if (!ctx->name) {
            qv::set_error("out of memory");
            ok = false;
        } else {
            std::memcpy(ctx->name, name.c_str(), name.size() + 1);
            // The receive limits: ?max_frame= and ?queue= (bytes), else QV_MAX_FRAME_BYTES and
            // QV_QUEUE_LIMIT_BYTES; QV_QUEUE_LIMIT_MSGS bounds the messages queued.
            int64_t max_frame = 0, queue_bytes = 0, queue_msgs = 0;
            ok = qv_bytes_option(ctx, qv::kOptMaxFrame, &max_frame) &&
                 qv_bytes_option(ctx, qv::kOptQueue, &queue_bytes) &&
                 qv_bytes_option(ctx, qv::kOptQueueMsgs, &queue_msgs);
            if (ok) {
                if (max_frame > 0) ctx->max_frame_bytes = static_cast<uint64_t>(max_frame);
                ctx->queue_max_bytes = queue_bytes;
                ctx->queue_max_msgs = queue_msgs;
                ok = qv_open(ctx);
            } else {
                qv::set_error("%s", ctx->last_error);
            }
        }
    }
    if (!ok) {
        // The text names the endpoint, masked and escaped, before the reason.
        char masked[qv::kErrorCap];
        char shown[qv::kErrorCap];
        qv::mask_endpoint(endpoint, masked, sizeof masked);
        qv::escape_text(masked, shown, 200);
        std::snprintf(why, sizeof why, "%s", qv::thread_error());
        qv::set_error("%s: %s", endpoint ? shown : "(null endpoint)", why);
        nats_ctx_destroy(ctx);
        std::free(ctx);
        return nullptr;
    }
    qv::announce_start(ctx, sample_type);
    return ctx;
}

QV_API void nats_ctx_destroy(qv_ctx *ctx) noexcept {
    qv::announce_stop(ctx);
    qv_release_connection(ctx);
    delete ctx->reasm;
    ctx->reasm = nullptr;
    std::free(ctx->name);
    std::free(ctx->reply_subject);
    delete ctx->cfg;
    ctx->name = nullptr;
    ctx->reply_subject = nullptr;
    ctx->cfg = nullptr;
}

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
    if (const int rc = qv_before_send(ctx); rc != QV_OK) return rc;
    return nats_publish(ctx, nullptr, data, len);
}

QV_API void nats_set_recv_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    ctx->recv_timeout_ms = timeout_ms;
}

QV_API int nats_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    // One budget for the whole receive, however many fragments it reads: a peer that trickles
    // fragments cannot hold the caller beyond its timeout. Frames in progress stay in the
    // context when the receive ends without one, and go on at the next call.
    const int64_t start = qv_mono_ns();
    const int64_t budget_ns = qv::recv_budget_ns(ctx);
    qv_rx_record &rx = ctx->rx;
    const bool pull = ctx->pattern == QV_PULL;
    for (;;) {
        natsMsg *raw = nullptr;
        int rc = qv::next_until(ctx, &raw, start, budget_ns);
        if (rc != QV_OK) return rc;
        qv::nats::Msg m(raw);
        const char *data = natsMsg_GetData(raw);
        const int len = natsMsg_GetDataLength(raw);
        qv_frame_header h;
        qv_fragment_ext ext;
        int fragmented = 0;
        const void *payload = nullptr;
        size_t payload_len = 0;
        if (!data || len < 0 ||
            qv_frame_parse(data, static_cast<size_t>(len), &h, &ext, &fragmented, &payload,
                           &payload_len) != QV_OK) {
            // A message that fails the frame check never will. On a work queue it is terminated
            // rather than left to come back after every acknowledgement wait: enough of them
            // would fill the consumer's 1000 unacknowledged slots and stop the queue for every
            // worker.
            if (pull) (void)natsMsg_Term(raw, nullptr);
            ++rx.counters.refused;
            return QV_ERR_INVALID;
        }
        if (h.kind == QV_KIND_EOS) {
            if ((rc = qv_take_reply(ctx, raw)) != QV_OK) return rc;
            // The sender has finished: frames still in progress will not complete.
            if (ctx->reasm) {
                uint64_t seqs[2];
                const uint32_t n = ctx->reasm->abandon_all(seqs);
                for (uint32_t i = 0; i < n; ++i) {
                    qv::rx_abandoned(rx, seqs[i]);
                }
            }
            qv::rx_track_seq(rx, h.seq, pull ? raw : nullptr, false);
            ++rx.counters.eos;
            if (hdr) *hdr = h;
            if (pull) (void)natsMsg_Ack(raw, nullptr);
            *msg = nullptr;
            return QV_ERR_EOS;
        }
        if (!fragmented || pull) {
            if ((rc = qv_take_reply(ctx, raw)) != QV_OK) return rc;
            // A pull context never reassembles: work-queue consumers share the fragments, so a
            // fragment is delivered as a message of its own.
            qv_msg *out = qv_msg_over(raw, h.kind, h.sample_type, h.num_samples,
                                      static_cast<uint64_t>(static_cast<const char *>(payload) - data),
                                      pull ? ctx->core : nullptr);
            if (!out) return QV_ERR_NOMEM;
            m.release();
            qv::rx_track_seq(rx, h.seq, pull ? raw : nullptr, fragmented != 0);
            qv::rx_delivered(rx, h.num_samples, payload_len);
            *msg = out;
            if (hdr) *hdr = h;
            return QV_OK;
        }

        if (!ctx->reasm) {
            ctx->reasm = new (std::nothrow) qv::Reassembler(ctx->max_frame_bytes);
            if (!ctx->reasm) return QV_ERR_NOMEM;
        }
        const qv::FeedOutcome o = ctx->reasm->feed(h, ext, payload, payload_len);
        for (uint32_t i = 0; i < o.n_abandoned; ++i) qv::rx_abandoned(rx, o.abandoned_seq[i]);
        if (o.status == QV_ERR_INVALID) {
            ++rx.counters.refused;
            return QV_ERR_INVALID;
        }
        if (o.status != QV_OK) return o.status;
        // The reply subject of a replier is taken from the first fragment of a frame.
        if (o.started && (rc = qv_take_reply(ctx, raw)) != QV_OK) return rc;
        if (o.complete < 0) continue;

        auto *out = static_cast<qv_msg *>(std::calloc(1, sizeof(qv_msg)));
        qv_frame_header whole{};
        void *buf = ctx->reasm->take(o.complete, &whole);
        if (!out || !buf) {
            std::free(out);
            qv::free_frame_buffer(buf, whole.payload_len);
            qv::rx_abandoned(rx, h.seq);
            return QV_ERR_NOMEM;
        }
        out->storage = QV_MSG_STORAGE_BUFFER;
        out->kind = whole.kind;
        out->sample_type = whole.sample_type;
        out->num_samples = whole.num_samples;
        out->data_offset = 0;
        out->buffer_len = whole.payload_len;
        out->backing = buf;
        qv::rx_track_seq(rx, whole.seq, nullptr, false);
        qv::rx_delivered(rx, whole.num_samples, out->buffer_len);
        *msg = out;
        if (hdr) *hdr = whole;
        return QV_OK;
    }
}

QV_API int qv_ctx_set_max_frame_bytes(qv_ctx *ctx, uint64_t max_bytes) noexcept {
    if (!ctx || max_bytes == 0) return QV_ERR_INVALID;
    ctx->max_frame_bytes = max_bytes;
    if (ctx->reasm) ctx->reasm->set_max_total(max_bytes);
    return QV_OK;
}

QV_API int qv_ctx_set_queue_limit(qv_ctx *ctx, int64_t max_msgs, int64_t max_bytes) noexcept {
    if (!ctx) return QV_ERR_INVALID;
    ctx->queue_max_msgs = max_msgs;
    ctx->queue_max_bytes = max_bytes;
    if (!ctx->sub) return QV_OK;  // a sending context keeps it for nothing
    return qv_apply_queue_limit(ctx) == NATS_OK ? QV_OK : QV_ERR_INVALID;
}

QV_API int nats_recv_raw(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    natsMsg *m = nullptr;
    int rc = nats_next(ctx, &m);
    if (rc != QV_OK) return rc;
    if ((rc = qv_take_reply(ctx, m)) != QV_OK) {
        natsMsg_Destroy(m);
        return rc;
    }
    qv_msg *out = qv_msg_over(m, QV_KIND_SAMPLES, QV_SAMPLE_CF64, 0, 0,
                              ctx->pattern == QV_PULL ? ctx->core : nullptr);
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
    if (msg->core && __atomic_load_n(&msg->core->closed, __ATOMIC_ACQUIRE)) return QV_ERR_CLOSED;
    const natsStatus s = natsMsg_Ack(static_cast<natsMsg *>(msg->backing), nullptr);
    if (s == NATS_OK) return QV_OK;
    return s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING ? QV_ERR_CLOSED : QV_ERR_SEND;
}

QV_API void nats_msg_free(qv_msg *msg) noexcept {
    natsMsg_Destroy(static_cast<natsMsg *>(msg->backing));
    msg->backing = nullptr;
    if (msg->core) qv::pull_core_release(msg->core);
    msg->core = nullptr;
}

QV_API int qv_ctx_connected(const qv_ctx *ctx) noexcept {
    return ctx && ctx->conn && natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED;
}

QV_API void qv_ctx_cancel(qv_ctx *ctx) noexcept {
    if (ctx) __atomic_store_n(&ctx->cancelled, 1, __ATOMIC_RELEASE);
}

}  // extern "C"

extern "C" QV_API uint64_t qv_ctx_reconnects(const qv_ctx *ctx) noexcept {
    if (!ctx) return 0;
    return ctx->reconnects + (ctx->cs ? ctx->cs->reconnects.load(std::memory_order_relaxed) : 0);
}

void qv::pull_core_release(PullCore *core) noexcept {
    if (__atomic_sub_fetch(&core->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (core->conn) natsConnection_Close(core->conn);
    if (core->sub) natsSubscription_Destroy(core->sub);
    if (core->js) jsCtx_Destroy(core->js);
    if (core->conn) natsConnection_Destroy(core->conn);
    std::free(core);
}
