// The sending side of the stream directory: the announcer of a publisher or producer, the
// announcement's JSON, the last-value bucket, and the context functions of qv/directory.h.
//
// Announcements use the context's own connection: the same server, options and permissions as
// its frames. The last value goes into the bucket by a plain publish on the bucket's subject
// ($KV.QV_ANNOUNCE.{id}), which JetStream stores where the bucket exists, without the send
// waiting for an acknowledgement: a send that announces costs two publishes into the client's
// buffer. Nothing here makes a request: a sender never waits for JetStream, and on a connection
// whose permissions leave the directory's subjects out, the refusals are the only trace
// (directory_refusal keeps them from the context's own errors). Readers make the bucket.
#include "stream/announce.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qv/directory.h"
#include "stream/endpoint_url.hpp"
#include "stream/env_setting.hpp"
#include "stream/fork_guard.hpp"
#include "stream/json_text.hpp"
#include "stream/nats_transport.hpp"
#include "stream/nats_handles.hpp"
#include "stream/patterns.hpp"
#include "stream/sample_types.h"

namespace {

#define QV_STR2_(x) #x
#define QV_STR_(x)  QV_STR2_(x)
constexpr const char *kVersion =
    QV_STR_(QV_VERSION_MAJOR) "." QV_STR_(QV_VERSION_MINOR) "." QV_STR_(QV_VERSION_PATCH);
#undef QV_STR_
#undef QV_STR2_

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int kProbeMs = 2000;  // the round trip after the first announcement

int qv_announce_status(natsStatus s) noexcept {
    if (s == NATS_OK) return QV_OK;
    if (s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING) return QV_ERR_CLOSED;
    return QV_ERR_SEND;
}

bool qv_off_word(const char *v) noexcept {
    return std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "no") == 0 ||
           std::strcmp(v, "false") == 0;
}

// The endpoint's "announce" option, else QV_ANNOUNCE, else on.
bool qv_announce_off(const qv_ctx *ctx) noexcept {
    if (ctx->cfg && ctx->cfg->option_set[qv::kOptAnnounce])
        return qv_off_word(ctx->cfg->option[qv::kOptAnnounce].c_str());
    const char *v = std::getenv(qv::kOptionSpecs[qv::kOptAnnounce].env);
    return v && qv_off_word(v);
}

void qv_make_id(char (&id)[17]) noexcept {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // Without the kernel's generator: unique enough within a host for a directory key.
        static uint64_t counter;
        r = qv_get_timestamp_ns() ^ (static_cast<uint64_t>(getpid()) << 40) ^ (++counter << 20);
    }
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(r));
}

const char *qv_type_name(uint32_t kind, uint32_t type) noexcept {
    if (kind == QV_KIND_TLM) return "tlm16";
    const char *name = qv_stype_pyname(type);
    return name ? name : "";
}

// Writes the announcement; false when it does not fit QV_ANNOUNCE_MAX_BYTES (a name of
// thousands of characters).
bool qv_build(const qv_ctx *ctx, const qv_announcer *a, bool gone, char *buf, size_t cap,
              size_t *len) noexcept {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    qv::json::Writer w(buf, cap);
    w.open();
    w.key("qv");
    w.integer(uint64_t{1});
    w.key("state");
    w.string(gone ? "gone" : "live");
    w.key("id");
    w.string(a->id);
    w.key("name");
    w.string(ctx->name);
    w.key("pattern");
    w.string(ctx->row->announces);
    w.key("type");
    w.string(qv_type_name(ctx->kind, a->sample_type));
    w.key("fs");
    w.number(a->sample_rate);
    w.key("fc");
    w.number(a->center_freq);
    w.key("frames");
    w.integer(a->frames);
    w.key("samples");
    w.integer(a->samples);
    w.key("rate");
    w.number(a->measured_rate);
    w.key("host");
    w.string(host);
    w.key("pid");
    w.integer(static_cast<int64_t>(getpid()));
    w.key("version");
    w.string(kVersion);
    w.key("start_ns");
    w.integer(a->start_ns);
    w.key("time_ns");
    w.integer(qv_get_timestamp_ns());
    w.key("period_ms");
    w.integer(static_cast<uint64_t>(a->period_ns / kNanosPerMilli));
    w.key("meta");
    w.open();
    for (uint32_t i = 0; i < a->meta_count; ++i) {
        w.key(a->meta[i].key);
        w.string(a->meta[i].value);
    }
    w.close();
    w.close();
    *len = w.size();
    return w.ok();
}

int qv_publish_gone(qv_ctx *ctx, qv_announcer *a) noexcept {
    char buf[QV_ANNOUNCE_MAX_BYTES];
    size_t len = 0;
    natsStatus s = NATS_OK;
    const qv::transport::ClientWrite write(ctx->conn, ctx->row->flusher, 2 * sizeof buf);
    if (qv_build(ctx, a, true, buf, sizeof buf, &len))
        s = natsConnection_Publish(ctx->conn, a->subject, buf, static_cast<int>(len));
    {
        // A delete marker, as the client's kvStore_Delete writes it, but without waiting for
        // the acknowledgement: destruction must not block on a slow or absent server.
        // Best effort, as the announcement itself: a marker that does not go out leaves the
        // entry to the bucket's TTL.
        natsMsg *raw = nullptr;
        const natsStatus made = natsMsg_Create(&raw, a->kv_subject, nullptr, nullptr, 0);
        const qv::nats::Msg m(raw);
        if (made == NATS_OK && natsMsgHeader_Set(raw, "KV-Operation", "DEL") == NATS_OK)
            (void)natsConnection_PublishMsg(ctx->conn, raw);
    }
    return qv_announce_status(s);
}

// Pending writes reach the socket before the connection closes: nats.c's close does not flush
// by itself. Only when connected, and briefly, so that destruction stays bounded.
void qv_flush_briefly(qv_ctx *ctx) noexcept {
    if (natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED) {
        const qv::transport::ClientWrite write(ctx->conn, ctx->row->flusher, 0);
        // A flush that times out only means the server is slow: destruction goes on regardless.
        (void)natsConnection_FlushTimeout(ctx->conn, 200);
    }
}

void qv_free_announcer(qv_announcer *a) noexcept {
    for (uint32_t i = 0; i < a->meta_count; ++i) {
        std::free(a->meta[i].key);
        std::free(a->meta[i].value);
    }
    std::free(a->subject);
    std::free(a);
}

qv_announcer *qv_announcer_of(qv_ctx *ctx) noexcept {
    if (ctx && ctx->announce && qv::foreign_process(ctx->owner_pid)) {
        qv::refuse_in_child(ctx, ctx->owner_pid, "announcement");
        return nullptr;
    }
    return ctx ? ctx->announce : nullptr;
}

// A change is announced at once, and handed to the server before the call returns (within
// 200 ms): metadata is set before the first frame as a rule, and a reader that looks the stream
// up on its first frame (the recorder), or lists it right after, must find it. The send path is
// not involved.
int qv_meta_changed(qv_ctx *ctx, qv_announcer *a) noexcept {
    if (a->on && ctx->conn && qv::announce_now(ctx) == QV_OK) qv_flush_briefly(ctx);
    return QV_OK;
}

}  // namespace

namespace qv {

void announce_start(qv_ctx *ctx, uint32_t sample_type) noexcept {
    if (!ctx->row->announces || !ctx->conn || !ctx->name) return;
    auto *a = static_cast<qv_announcer *>(std::calloc(1, sizeof(qv_announcer)));
    if (!a) return;
    const size_t n = std::strlen(kAnnounceSubjectPrefix) + std::strlen(ctx->name) + 1;
    a->subject = static_cast<char *>(std::malloc(n));
    if (!a->subject) {
        std::free(a);
        return;
    }
    std::snprintf(a->subject, n, "%s%s", kAnnounceSubjectPrefix, ctx->name);
    qv_make_id(a->id);
    std::snprintf(a->kv_subject, sizeof a->kv_subject, "$KV.%s.%s", kAnnounceBucket, a->id);
    a->period_ns =
        qv::env_ms("QV_ANNOUNCE_PERIOD_MS", kAnnounceDefaultPeriodMs, 100, 60000) * kNanosPerMilli;
    a->start_ns = qv_get_timestamp_ns();
    a->sample_type = sample_type;
    a->rate_mono_ns = announce_clock_ns();
    a->on = qv_announce_off(ctx) ? 0u : 1u;
    ctx->announce = a;
    if (a->on) {
        (void)announce_now(ctx);
        // One round trip, before any frame: a connection whose permissions leave out the
        // directory's subjects learns it here, and announces no more. Refusals that came later,
        // beside the frames', could not be told apart from theirs: the client keeps only the
        // last refusal's text.
        const char *t = nullptr;
        const qv::transport::ClientWrite write(ctx->conn, ctx->row->flusher, 0);
        if (natsConnection_FlushTimeout(ctx->conn, kProbeMs) == NATS_OK &&
            natsConnection_GetLastError(ctx->conn, &t) == NATS_NOT_PERMITTED &&
            qv::directory_refusal(t))
            a->on = 0;
    }
}

void announce_stop(qv_ctx *ctx) noexcept {
    qv_announcer *a = ctx->announce;
    if (!a) return;
    if (a->on && ctx->conn) {
        (void)qv_publish_gone(ctx, a);
        qv_flush_briefly(ctx);
    }
    ctx->announce = nullptr;
    qv_free_announcer(a);
}

int announce_now(qv_ctx *ctx) noexcept {
    qv_announcer *a = ctx->announce;
    // Between a lost connection and its re-opening there is none; the next period tries again.
    if (!ctx->conn) return QV_ERR_SEND;
    const int64_t now = announce_clock_ns();
    // The next one is due a period later whatever happens to this one: a failing server must
    // not turn every send into an attempt.
    a->due_ns = now + a->period_ns;
    const int64_t dt = now - a->rate_mono_ns;
    if (dt >= 10 * kNanosPerMilli) {
        a->measured_rate =
            static_cast<double>(a->samples - a->rate_samples) * 1e9 / static_cast<double>(dt);
        a->rate_mono_ns = now;
        a->rate_samples = a->samples;
    }
    char buf[QV_ANNOUNCE_MAX_BYTES];
    size_t len = 0;
    if (!qv_build(ctx, a, false, buf, sizeof buf, &len)) return QV_ERR_TOO_BIG;
    const qv::transport::ClientWrite write(ctx->conn, ctx->row->flusher,
                                           2 * static_cast<int64_t>(len));
    natsStatus s = natsConnection_Publish(ctx->conn, a->subject, buf, static_cast<int>(len));
    // Stored where the bucket exists; where it does not (yet), nobody hears it.
    if (s == NATS_OK)
        s = natsConnection_Publish(ctx->conn, a->kv_subject, buf, static_cast<int>(len));
    return qv_announce_status(s);
}

bool directory_refusal(const char *text) noexcept {
    return text && (std::strstr(text, "\"qv.announce.") || std::strstr(text, "\"$KV.QV_ANNOUNCE."));
}

}  // namespace qv

extern "C" {

QV_API int qv_ctx_set_meta(qv_ctx *ctx, const char *key, const char *value) noexcept {
    qv_announcer *a = qv_announcer_of(ctx);
    if (!a || !key || !*key) return QV_ERR_INVALID;
    const std::string_view k(key);
    if (k.size() > QV_META_KEY_MAX) return QV_ERR_TOO_BIG;
    if (!qv::json::text_ok(k, false)) return QV_ERR_INVALID;
    if (value) {
        const std::string_view v(value);
        if (v.size() > QV_META_VALUE_MAX) return QV_ERR_TOO_BIG;
        if (!qv::json::text_ok(v, true)) return QV_ERR_INVALID;
    }
    uint32_t at = a->meta_count;
    size_t total = 0;
    for (uint32_t i = 0; i < a->meta_count; ++i) {
        if (k == a->meta[i].key) {
            at = i;
            continue;
        }
        total += qv::json::escaped_size(a->meta[i].key) + qv::json::escaped_size(a->meta[i].value);
    }
    if (!value) {
        if (at == a->meta_count) return QV_OK;
        std::free(a->meta[at].key);
        std::free(a->meta[at].value);
        // Order of the others is kept: it is the order announced.
        std::memmove(&a->meta[at], &a->meta[at + 1], (a->meta_count - at - 1) * sizeof a->meta[0]);
        --a->meta_count;
        return qv_meta_changed(ctx, a);
    }
    total += qv::json::escaped_size(k) + qv::json::escaped_size(value);
    if (total > QV_META_TOTAL_MAX) return QV_ERR_TOO_BIG;
    if (at == a->meta_count && a->meta_count == QV_META_MAX_ENTRIES) return QV_ERR_TOO_BIG;
    const size_t vn = std::strlen(value) + 1;
    char *v = static_cast<char *>(std::malloc(vn));
    if (!v) return QV_ERR_NOMEM;
    std::memcpy(v, value, vn);
    if (at < a->meta_count) {
        std::free(a->meta[at].value);
        a->meta[at].value = v;
    } else {
        const size_t kn = k.size() + 1;
        char *kc = static_cast<char *>(std::malloc(kn));
        if (!kc) {
            std::free(v);
            return QV_ERR_NOMEM;
        }
        std::memcpy(kc, key, kn);
        a->meta[a->meta_count++] = qv::MetaEntry{kc, v};
    }
    return qv_meta_changed(ctx, a);
}

QV_API int qv_ctx_set_announce(qv_ctx *ctx, int on) noexcept {
    qv_announcer *a = qv_announcer_of(ctx);
    if (!a) return QV_ERR_INVALID;
    if (!on) {
        if (a->on) (void)qv_publish_gone(ctx, a);
        a->on = 0;
        return QV_OK;
    }
    if (!a->on) {
        a->on = 1;
        if (qv::announce_now(ctx) == QV_OK) qv_flush_briefly(ctx);
    }
    return QV_OK;
}

QV_API int qv_ctx_announce(qv_ctx *ctx) noexcept {
    qv_announcer *a = qv_announcer_of(ctx);
    if (!a) return QV_ERR_INVALID;
    if (!a->on || !ctx->conn) return QV_ERR_CLOSED;
    // Asked for, so handed to the server before the call returns (a listing made right after
    // sees it), within a short bound: the sends' announcements stay in the client's batches.
    const int rc = qv::announce_now(ctx);
    if (rc == QV_OK) qv_flush_briefly(ctx);
    return rc;
}

}  // extern "C"
