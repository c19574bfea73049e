// NATS transport of the stream endpoints: creating and destroying a context, and the
// settings and queries of a context. The rest is in files of its own:
//   nats_transport.hpp  what those files share
//   nats_connect.cpp    options, credentials, TLS, connecting, diagnosis, release, recovery
//   nats_setup.cpp      each pattern's subscriptions, JetStream stream and durable consumer
//   nats_send.cpp       subjects, publishing with fragmentation, raw sends, flush, drain
//   nats_recv.cpp       the sliced wait, frame and raw receives, the message handles' halves
//
// nats.c 3.4.1 (Debian 12) has faults that these files work around, each where it applies:
//   - destroying a subscription while a message for it arrives can crash the read loop: the
//     connection is closed before anything is released (qv_release_connection,
//     qv::pull_core_release; nats_connect.cpp);
//   - a server that wants a client certificate and gets none shows only as a missing PONG
//     (qv_connect_failure; nats_connect.cpp);
//   - a nonce signature whose first byte is 0 is left out of the CONNECT, so a signed connect
//     (NKey seed, credentials file) is refused once in 256: it is tried again (qv_open;
//     nats_connect.cpp);
//   - a fetch under a server restart ends early with NATS_ERR, and one with a short timeout
//     often returns NATS_TIMEOUT early: the wait counts its budget from the clock (next_until;
//     nats_recv.cpp); NATS_LIMIT_REACHED, its later status, has no name yet
//     (kNatsLimitReached; nats_transport.hpp);
//   - a reconnect attempt that fails after the connection came up leaves a flusher thread
//     behind, and the next reconnect (and natsConnection_Close after it) can wait for ever on
//     the live one: only publishers run a flusher, with no subscription and a client reconnect
//     buffer of nothing, so that no attempt of theirs can fail after spin-up; the library keeps
//     their frames through an outage instead (qv_build_options, nats_connect.cpp; qv_outage,
//     nats_send.cpp). Every other connection writes in the caller's thread (SendAsap);
//   - natsMsg_Ack on a core-NATS message with a reply subject dereferences null: only pull
//     messages are acknowledged (nats_msg_ack; nats_recv.cpp).
// Client behaviour that holds in every release is handled where it matters too: a pull
// subscription deletes a durable it created (nats_setup.cpp binds only), and a drain waits
// for synchronous subscriptions nobody reads (nats_drain unsubscribes first), and a write to a
// server that stops reading would block for ever on the client's blocking socket (writes have
// a deadline, kWriteDeadlineMs; qv_build_options).
#include "stream/nats_transport.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qv/transport.h"
#include "stream/announce.hpp"
#include "stream/endpoint_context.hpp"
#include "stream/fork_guard.hpp"
#include "stream/last_error.hpp"
#include "stream/reassembly.hpp"

using namespace qv::transport;

extern "C" {

QV_API qv_ctx *nats_ctx_create(int pattern, const char *endpoint, int kind,
                               uint32_t sample_type) noexcept {
    qv::clear_error();
    auto *ctx = static_cast<qv_ctx *>(std::calloc(1, sizeof(qv_ctx)));
    if (!ctx) {
        qv::set_error("out of memory");
        qv::set_status(QV_ERR_NOMEM);
        return nullptr;
    }
    ctx->row = &qv::pattern_row(pattern);
    ctx->kind = static_cast<uint32_t>(kind);
    ctx->pattern = static_cast<uint32_t>(pattern);
    ctx->recv_timeout_ms = -1;
    ctx->owner_pid = qv::current_pid();
    ctx->max_frame_bytes = qv::kDefaultMaxFrameBytes;

    char why[qv::kErrorCap];
    ctx->cfg = new (std::nothrow) qv::EndpointConfig;
    bool ok = ctx->cfg != nullptr;
    // What qv_last_status gives for a failure: the endpoint's own fault unless said otherwise.
    int status = ok ? QV_ERR_INVALID : QV_ERR_NOMEM;
    if (!ok) {
        qv::set_error("out of memory");
    } else if (!qv::parse_endpoint(endpoint, ctx->cfg, why, sizeof why) ||
               !qv::check_name(ctx->cfg->name, why, sizeof why) ||
               (ctx->cfg->bare && !qv::resolve_bare(ctx->cfg, why, sizeof why))) {
        // Nothing reaches the wire with a name that is not one or more subject tokens.
        qv::set_error("%s", why);
        ok = false;
    } else {
        const std::string &name = ctx->cfg->name;
        ctx->name = static_cast<char *>(std::malloc(name.size() + 1));
        if (!ctx->name) {
            qv::set_error("out of memory");
            status = QV_ERR_NOMEM;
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
                if (!ok) status = QV_ERR_INIT;  // the server, not the endpoint string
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
        // A bare name says, last, where its server came from (NATS_URL, a context, the default).
        const char *origin = ctx->cfg ? ctx->cfg->origin.c_str() : "";
        if (!*origin)
            qv::set_error("%s: %s", endpoint ? shown : "(null endpoint)", why);
        else
            qv::set_error("%s: %s (%s)", shown, why, origin);
        qv::set_status(status);
        nats_ctx_destroy(ctx);
        std::free(ctx);
        return nullptr;
    }
    qv::announce_start(ctx, sample_type);
    return ctx;
}

QV_API void nats_ctx_destroy(qv_ctx *ctx) noexcept {
    if (qv::foreign_process(ctx->owner_pid)) {
        // A forked child: the client's objects are the parent's (fork_guard.hpp) and stay
        // as they are, leaked here; the library's own memory is freed below.
        if (ctx->announce) ctx->announce->on = 0;  // nothing published: only freed
        if (ctx->core) __atomic_store_n(&ctx->core->closed, 1, __ATOMIC_RELEASE);
        if (ctx->core) qv::pull_core_release(ctx->core);
        delete ctx->outage;
        ctx->core = nullptr;
        ctx->outage = nullptr;
        ctx->conn = nullptr;
        ctx->sub = nullptr;
        ctx->js = nullptr;
        ctx->inbox = nullptr;
        ctx->cs = nullptr;
    }
    qv_publisher_finish(ctx);  // the frames before the announcement that the stream is gone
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

QV_API void nats_set_recv_timeout(qv_ctx *ctx, int timeout_ms) noexcept {
    ctx->recv_timeout_ms = timeout_ms;
}

QV_API int qv_ctx_set_max_frame_bytes(qv_ctx *ctx, uint64_t max_bytes) noexcept {
    if (!ctx || max_bytes == 0) return QV_ERR_INVALID;
    ctx->max_frame_bytes = max_bytes;
    if (ctx->reasm) ctx->reasm->set_max_total(max_bytes);
    return QV_OK;
}

QV_API int qv_ctx_set_queue_limit(qv_ctx *ctx, int64_t max_msgs, int64_t max_bytes) noexcept {
    if (!ctx) return QV_ERR_INVALID;
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "queue limit");
    ctx->queue_max_msgs = max_msgs;
    ctx->queue_max_bytes = max_bytes;
    if (!ctx->sub) return QV_OK;  // a sending context keeps it for nothing
    return qv_apply_queue_limit(ctx) == NATS_OK ? QV_OK : QV_ERR_INVALID;
}

QV_API int qv_ctx_connected(const qv_ctx *ctx) noexcept {
    return ctx && ctx->conn && !qv::foreign_process(ctx->owner_pid) &&
           natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED;
}

QV_API void qv_ctx_cancel(qv_ctx *ctx) noexcept {
    if (ctx) __atomic_store_n(&ctx->cancelled, 1, __ATOMIC_RELEASE);
}

}  // extern "C"

extern "C" QV_API uint64_t qv_ctx_reconnects(const qv_ctx *ctx) noexcept {
    if (!ctx) return 0;
    return ctx->reconnects + (ctx->cs ? ctx->cs->reconnects.load(std::memory_order_relaxed) : 0);
}
