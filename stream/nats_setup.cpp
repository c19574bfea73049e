// What each pattern sets up on a new connection, one function per kind of set-up, named by the
// pattern rows (stream/patterns.hpp): a subscriber's, work-queue watch's, requester's and
// replier's subscriptions (confirmed by a round trip), and a producer's work-queue stream or a
// pull worker's durable consumer and its pull subscription on JetStream.
#include "stream/nats_transport.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/last_error.hpp"
#include "stream/nats_handles.hpp"

namespace qv::transport {

namespace {

// A subscription is only live once the server has processed it; without this round trip a
// frame published by another process right after the create returned could be lost. A
// subscription the server refuses fails the creation; a round trip that times out does not
// (the client re-subscribes by itself after a reconnect).
bool qv_confirm_interest(qv_ctx *ctx, const char *subject) noexcept {
    // Its status is not needed: a refusal shows through qv_refused, and a round trip that
    // fails or times out leaves the subscription to the client's re-subscribe.
    (void)natsConnection_FlushTimeout(ctx->conn, kDefaultFlushMs);
    char what[700];
    char shown[300];
    qv::escape_text(subject, shown, sizeof shown);
    std::snprintf(what, sizeof what, "permission denied to subscribe to '%s'", shown);
    return !qv_refused(ctx, what);
}

}  // namespace

// The client queue of a subscription: unlimited unless the context was given a limit. The
// client counts what it drops at the limit (natsSubscription_GetDropped).
natsStatus qv_apply_queue_limit(qv_ctx *ctx) noexcept {
    auto clamp = [](int64_t v) {
        return v <= 0 ? -1 : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
    };
    return natsSubscription_SetPendingLimits(ctx->sub, clamp(ctx->queue_max_msgs),
                                             clamp(ctx->queue_max_bytes));
}

namespace {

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
        return qv::set_ctx_error(ctx,
                                 "%s: %s (JetStream not answering, or no permission for "
                                 "its API)",
                                 what, st);
    return qv::set_ctx_error(ctx, "%s: %s", what, st);
}

// Whether the stream is there; the lookup's status and JetStream code go to s and jerr.
bool stream_exists(qv_ctx *ctx, const char *stream, natsStatus *s, jsErrCode *jerr) noexcept {
    jsStreamInfo *raw = nullptr;
    const natsStatus got = js_GetStreamInfo(&raw, ctx->js, stream, nullptr, jerr);
    const nats::StreamInfo info(raw);
    if (s) *s = got;
    return got == NATS_OK;
}

bool qv_jetstream(qv_ctx *ctx) noexcept {
    const natsStatus s = natsConnection_JetStream(&ctx->js, ctx->conn, nullptr);
    if (s == NATS_OK) return true;
    return qv_js_failure(ctx, "JetStream context could not be made", s, static_cast<jsErrCode>(0));
}

// The work-queue stream of the name, on a context with its JetStream context: a producer's and
// a pull worker's set-up alike, so whichever starts first makes it, with the same settings.
bool ensure_work_stream(qv_ctx *ctx) noexcept {
    char stream[qv::kJetStreamNameCap];
    char subject[qv::kWorkSubjectCap];
    qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
    std::snprintf(subject, sizeof subject, "%s.%s.*", ctx->row->prefix, ctx->name);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = NATS_OK;
    // An existing stream of that name is used unchanged, whatever its configuration (streams
    // made by earlier versions hold work.{name}.>).
    if (stream_exists(ctx, stream, &s, &jerr)) return true;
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
    if (stream_exists(ctx, stream, nullptr, nullptr)) return true;
    char what[400];
    std::snprintf(what, sizeof what,
                  "work-queue stream %.200s could not be created "
                  "(stream configuration conflict?)",
                  stream);
    return qv_js_failure(ctx, what, s, jerr);
}

}  // namespace

bool setup_work_stream(qv_ctx *ctx) noexcept {
    return qv_jetstream(ctx) && ensure_work_stream(ctx);
}

// Creates the durable consumer of a pull context on the stream: explicit acknowledgement within
// kAckWaitNanos, at most kMaxAckPending unacknowledged, the given filter. opts may be null.
natsStatus qv_add_durable(qv_ctx *ctx, const char *stream, const char *durable, const char *filter,
                          jsOptions *opts, jsErrCode *jerr) noexcept {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = kAckWaitNanos;
    cc.MaxAckPending = kMaxAckPending;
    cc.FilterSubject = filter;
    jsConsumerInfo *added = nullptr;
    *jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_AddConsumer(&added, ctx->js, stream, &cc, opts, jerr);
    const nats::ConsumerInfo added_info(added);
    return s;
}

bool setup_work_consumer(qv_ctx *ctx) noexcept {
    if (!qv_jetstream(ctx)) return false;
    char stream[qv::kJetStreamNameCap];
    char durable[qv::kJetStreamNameCap];
    char subject[qv::kWorkSubjectCap];
    char prefix[qv::kWorkSubjectCap];
    qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
    qv::jetstream_name(durable, sizeof durable, "QV_PULL_", ctx->name);
    std::snprintf(subject, sizeof subject, "%s.%s.*", ctx->row->prefix, ctx->name);
    std::snprintf(prefix, sizeof prefix, "%s.%s.", ctx->row->prefix, ctx->name);
    // Workers are usually started before anything produces: a missing stream is made as a
    // producer would make it (ensure_work_stream, by the same rules: one that exists, an
    // operator's of other replicas or storage included, is used unchanged, and only a missing
    // one is made). Without JetStream there is no durable, and the context is not made: the
    // client's bind would not notice a server without JetStream by itself.
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = NATS_OK;
    if (!stream_exists(ctx, stream, &s, &jerr)) {
        if (jerr != JSStreamNotFoundErr && s != NATS_NOT_FOUND)
            return qv_js_failure(ctx, "work-queue stream lookup failed", s, jerr);
        if (!ensure_work_stream(ctx)) return false;
    }
    // An existing durable (made by another pull context, or beforehand by an operator with a
    // configuration of its own) is used as it is: the client's create is a create-or-update and
    // would rewrite it. Only a missing one is created. A pull subscription that creates its
    // durable deletes it again when it is unsubscribed, drained or destroyed, and every other
    // pull context bound to it then times out forever; so the subscription only binds to it
    // by stream and consumer name, and no context's exit removes the shared consumer.
    std::string filter;
    jsConsumerInfo *raw = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_GetConsumerInfo(&raw, ctx->js, stream, durable, nullptr, &jerr);
    const nats::ConsumerInfo ci(raw);
    if (s == NATS_OK && ci && ci->Config) {
        const char *f = ci->Config->FilterSubject;
        const char *deliver = ci->Config->DeliverSubject;
        bool conflict = deliver && *deliver;
        if (f && *f) {
            conflict = conflict || std::strncmp(f, prefix, std::strlen(prefix)) != 0;
            try {
                filter = f;
            } catch (...) {
                conflict = true;
            }
        }
        char shown[300];
        qv::escape_text(f ? f : "", shown, sizeof shown);
        if (conflict)
            return qv::set_ctx_error(
                ctx,
                "consumer configuration conflict: the existing durable "
                "%.200s %s'%s', not within %s",
                durable, deliver && *deliver ? "is a push consumer filtering on " : "filters on ",
                shown, subject);
    } else {
        if (jerr != JSConsumerNotFoundErr && s != NATS_NOT_FOUND)
            return qv_js_failure(ctx, "durable consumer lookup failed", s, jerr);
        s = qv_add_durable(ctx, stream, durable, subject, nullptr, &jerr);
        if (s != NATS_OK) {
            char what[400];
            std::snprintf(what, sizeof what,
                          "durable consumer %.200s could not be created "
                          "(consumer configuration conflict?)",
                          durable);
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
    std::free(ctx->durable_filter);
    ctx->durable_filter = static_cast<char *>(std::malloc(std::strlen(bind) + 1));
    if (!ctx->durable_filter) return qv::set_ctx_error(ctx, "out of memory");
    std::memcpy(ctx->durable_filter, bind, std::strlen(bind) + 1);
    ctx->durable_epoch = 0;
    ctx->durable_check_ns = qv_mono_ns() + kDurableQuietCheckMs * kNanosPerMilli;
    return true;
}

bool setup_nothing(qv_ctx *) noexcept { return true; }

// The fetches of a pull subscription bound by name go to the consumer's subject whatever the
// server holds: a durable that vanished shows only as fetches that time out (one waiting then
// ends with "Consumer Deleted" or "Server Shutdown"). So the check asks the server. The durable
// made again has the library's settings (an operator's durable with settings of its own comes
// back with these) and the filter the context was bound with; the subscription is unchanged.
void qv_check_durable(qv_ctx *ctx, int wait_ms) noexcept {
    const int64_t now = qv_mono_ns();
    const uint64_t epoch = ctx->cs ? ctx->cs->reconnects.load(std::memory_order_acquire) : 0;
    if (!ctx->js || !ctx->durable_filter) return;
    if (epoch == ctx->durable_epoch && now < ctx->durable_check_ns) return;
    ctx->durable_epoch = epoch;
    ctx->durable_check_ns = now + kDurableRetryMs * kNanosPerMilli;  // until it is known
    char stream[qv::kJetStreamNameCap];
    char durable[qv::kJetStreamNameCap];
    qv::jetstream_name(stream, sizeof stream, "QV_WORK_", ctx->name);
    qv::jetstream_name(durable, sizeof durable, "QV_PULL_", ctx->name);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = wait_ms > 0 ? wait_ms : 1;
    jsConsumerInfo *raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&raw, ctx->js, stream, durable, &jo, &jerr);
    const nats::ConsumerInfo ci(raw);
    const bool there = s == NATS_OK;
    if (!there && jerr != JSConsumerNotFoundErr && jerr != JSStreamNotFoundErr)
        return;  // the server cannot tell yet (restarting, electing): asked again soon
    if (!there && jerr == JSConsumerNotFoundErr)
        s = qv_add_durable(ctx, stream, durable, ctx->durable_filter, &jo, &jerr);
    if (s == NATS_OK) {
        ctx->durable_check_ns = qv_mono_ns() + kDurableQuietCheckMs * kNanosPerMilli;
        return;
    }
    if (jerr == JSStreamNotFoundErr)
        (void)qv::set_ctx_error(
            ctx,
            "the work-queue stream %.200s is gone from the server; waiting for it "
            "to be made again (by a producer of the name)",
            stream);
    else
        (void)qv_js_failure(ctx, "durable consumer vanished and could not be made again", s, jerr);
}

bool setup_subscription(qv_ctx *ctx) noexcept {
    char subject[qv::kSubscribeSubjectCap];
    // One level deep: every token published under a name is one token, and "iq.rx1.>" would
    // also take rx1.b's frames.
    std::snprintf(subject, sizeof subject, "%s.%s.*", ctx->row->prefix, ctx->name);
    return qv_subscribe(ctx, subject, true);
}

bool setup_inbox(qv_ctx *ctx) noexcept {
    if (natsInbox_Create(&ctx->inbox) != NATS_OK)
        return qv::set_ctx_error(ctx, "out of memory (inbox)");
    return qv_subscribe(ctx, ctx->inbox, true);
}

bool setup_name_subscription(qv_ctx *ctx) noexcept { return qv_subscribe(ctx, ctx->name, true); }

}  // namespace qv::transport
