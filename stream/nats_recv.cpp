// Receiving on the NATS transport: the wait for one message in slices that honour the
// interrupt flag and the context's cancellation and outlast server outages, the frame receive
// (checking, counting, reassembling fragments), the raw receive, and the transport halves of
// the message handles.
#include "stream/nats_transport.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qv/interrupt.h"
#include "qv/transport.h"
#include "stream/fork_guard.hpp"
#include "stream/last_error.hpp"
#include "stream/nats_handles.hpp"
#include "stream/patterns.hpp"
#include "stream/reassembly.hpp"
#include "stream/rx_stats.hpp"

using namespace qv::transport;

namespace {

char *qv_strdup(const char *s) noexcept {
    const size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// Replaces a replier's reply subject with the one of m (or null when m has none).
int qv_take_reply(qv_ctx *ctx, natsMsg *m) noexcept {
    if (!ctx->row->replies) return QV_OK;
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

// Whether the server delivered m before (JetStream delivery count above 1).
bool redelivered(natsMsg *m) noexcept {
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) != NATS_OK || !meta) return false;
    const bool again = meta->NumDelivered > 1;
    jsMsgMetaData_Destroy(meta);
    return again;
}

int64_t recv_budget_ns(const qv_ctx *ctx) noexcept {
    const int32_t t = ctx->recv_timeout_ms;
    return t < 0 ? -1 : (t == 0 ? 1 : static_cast<int64_t>(t)) * kNanosPerMilli;
}

bool cancelled(const qv_ctx *ctx) noexcept {
    return __atomic_load_n(&ctx->cancelled, __ATOMIC_ACQUIRE) != 0;
}

// Waits for one transport message until budget_ns after start (-1: no limit).
int next_until(qv_ctx *ctx, natsMsg **out, int64_t start, int64_t budget_ns) noexcept {
    const qv::RecvWay way = ctx->row->recv;
    if (way == qv::RecvWay::none) return QV_ERR_INVALID;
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
        const int64_t left_ms =
            budget_ns < 0 ? -1 : (budget_ns - (qv_mono_ns() - start)) / kNanosPerMilli;
        if (!ctx->app_closed && !qv_ensure_open(ctx, left_ms < 0 && budget_ns >= 0 ? 0 : left_ms)) {
            outage = true;  // the text is qv_ensure_open's
        } else if (!ctx->sub) {
            return QV_ERR_RECV;
        } else if (qv_take_async_error(ctx, "receive")) {
            return QV_ERR_RECV;
        } else if (way == qv::RecvWay::fetch) {
            // Whether the durable is still there is checked now and then; the fetch goes ahead
            // either way, for the rest of the slice.
            qv_check_durable(ctx, static_cast<int>(slice));
            const int64_t rest = slice - (qv_mono_ns() - slice_start) / kNanosPerMilli;
            qv::nats::MsgList batch;
            s = natsSubscription_Fetch(&batch.list, ctx->sub, 1,
                                       static_cast<int>(rest < 1 ? 1 : rest), nullptr);
            if (s == NATS_OK) m = batch.take_first();
            if (s == NATS_OK && !m) return QV_ERR_RECV;
            // A fetch the server ended (its consumer deleted, a shutdown) has the durable
            // checked before the next one.
            if (s != NATS_OK && s != NATS_TIMEOUT) ctx->durable_check_ns = 0;
            // Work arriving shows the durable is there: the quiet check waits for quiet.
            if (m) ctx->durable_check_ns = qv_mono_ns() + kDurableQuietCheckMs * kNanosPerMilli;
        } else {
            s = natsSubscription_NextMsg(&m, ctx->sub, slice);
        }
        if (ctx->pattern == QV_REQ && way != qv::RecvWay::fetch &&
            (s == NATS_NO_RESPONDERS || (s == NATS_OK && natsMsg_IsNoResponders(m)))) {
            // The server answers a request at once with a status message (503, no payload) on
            // the requester's inbox when nothing subscribes to the name; the client's receive
            // reports it as NATS_NO_RESPONDERS. The request went nowhere, and waiting out the
            // budget for a reply would only hide that.
            if (m) natsMsg_Destroy(m);
            char shown[300];
            qv::escape_text(ctx->name ? ctx->name : "", shown, sizeof shown);
            qv::set_ctx_error(ctx, "no responders: nothing is subscribed to '%s'", shown);
            return QV_ERR_SEND;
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
                              s == NATS_ERR || s == kNatsLimitReached || s == NATS_NO_RESPONDERS ||
                              natsConnection_Status(ctx->conn) != NATS_CONN_STATUS_CONNECTED;
            if (ctx->app_closed || !away) {
                char st[400];
                qv_status_text(s, st, sizeof st);
                qv::set_ctx_error(ctx, "receive failed: %s", st);
                return QV_ERR_RECV;
            }
            char st[400];
            qv_status_text(s, st, sizeof st);
            qv::set_ctx_error(ctx,
                              "server connection interrupted while receiving (%s); "
                              "waiting for it to come back",
                              st);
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

}  // namespace

int nats_next(qv_ctx *ctx, natsMsg **out) noexcept {
    return next_until(ctx, out, qv_mono_ns(), recv_budget_ns(ctx));
}

extern "C" {

QV_API int nats_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "receive");
    // One budget for the whole receive, however many fragments it reads: a peer that trickles
    // fragments cannot hold the caller beyond its timeout. Frames in progress stay in the
    // context when the receive ends without one, and go on at the next call.
    const int64_t start = qv_mono_ns();
    const int64_t budget_ns = recv_budget_ns(ctx);
    qv_rx_record &rx = ctx->rx;
    // A JetStream consumer's messages are acknowledged and may come again; one that is not
    // reassembled delivers each fragment alone (work-queue consumers share the fragments).
    const bool acks = ctx->row->acks;
    const bool reassembles = ctx->row->reassembles;
    for (;;) {
        natsMsg *raw = nullptr;
        int rc = next_until(ctx, &raw, start, budget_ns);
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
            // Best effort: a termination that fails leaves the message to come back after the
            // acknowledgement wait, refused again then.
            if (acks) (void)natsMsg_Term(raw, nullptr);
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
            qv::rx_track_seq(rx, h.seq, false, [&] { return acks && redelivered(raw); });
            ++rx.counters.eos;
            if (hdr) *hdr = h;
            // Best effort: an end of stream whose acknowledgement fails comes again and is
            // counted again, which is all a second one does.
            if (acks) (void)natsMsg_Ack(raw, nullptr);
            *msg = nullptr;
            return QV_ERR_EOS;
        }
        if (!fragmented || !reassembles) {
            if ((rc = qv_take_reply(ctx, raw)) != QV_OK) return rc;
            // A fragment is delivered as a message of its own where the pattern does not
            // reassemble (a pull context).
            qv_msg *out =
                qv_msg_over(raw, h.kind, h.sample_type, h.num_samples,
                            static_cast<uint64_t>(static_cast<const char *>(payload) - data),
                            acks ? ctx->core : nullptr);
            if (!out) return QV_ERR_NOMEM;
            m.release();
            qv::rx_track_seq(rx, h.seq, fragmented != 0, [&] { return acks && redelivered(raw); });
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
        qv::rx_track_seq(rx, whole.seq);
        qv::rx_delivered(rx, whole.num_samples, out->buffer_len);
        *msg = out;
        if (hdr) *hdr = whole;
        return QV_OK;
    }
}

QV_API int nats_recv_raw(qv_ctx *ctx, qv_msg **msg, size_t *len) noexcept {
    if (qv::foreign_process(ctx->owner_pid))
        return qv::refuse_in_child(ctx, ctx->owner_pid, "receive");
    natsMsg *raw = nullptr;
    int rc = nats_next(ctx, &raw);
    if (rc != QV_OK) return rc;
    qv::nats::Msg m(raw);
    if ((rc = qv_take_reply(ctx, raw)) != QV_OK) return rc;
    qv_msg *out = qv_msg_over(raw, QV_KIND_SAMPLES, QV_SAMPLE_CF64, 0, 0,
                              ctx->row->acks ? ctx->core : nullptr);
    if (!out) return QV_ERR_NOMEM;
    m.release();  // the handle owns it now
    *msg = out;
    const int n = natsMsg_GetDataLength(raw);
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
    if (msg->core && qv::foreign_process(msg->core->owner_pid))
        return qv::refuse_in_child(nullptr, msg->core->owner_pid, "acknowledgement");
    if (msg->core && __atomic_load_n(&msg->core->closed, __ATOMIC_ACQUIRE)) return QV_ERR_CLOSED;
    natsStatus s;
    {
        const qv::SignalHold hold;  // a pull context's connection writes the ack at once
        s = natsMsg_Ack(static_cast<natsMsg *>(msg->backing), nullptr);
    }
    if (s == NATS_OK) return QV_OK;
    return s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING ? QV_ERR_CLOSED : QV_ERR_SEND;
}

QV_API void nats_msg_free(qv_msg *msg) noexcept {
    natsMsg_Destroy(static_cast<natsMsg *>(msg->backing));
    msg->backing = nullptr;
    if (msg->core) qv::pull_core_release(msg->core);
    msg->core = nullptr;
}
}  // extern "C"
