/* quorvel-stream: the transport layer under the pattern layer, and the stream-level aliases.
 *
 * Not part of the default surface: qv/qvstream.h does not include this header. Applications
 * call the pattern layer (qv/endpoint.h, qv/message.h); these functions are exported for code
 * that builds its own pattern layer or tests the transport, and they check nothing the pattern
 * layer already checks.
 *
 * Rules for every nats_* function:
 * - the context or message handle must be valid and non-null (nothing answers null with a
 *   status: a null handle is undefined behaviour);
 * - the same thread rule as the pattern layer: one context (and one message) is used by one
 *   thread at a time;
 * - statuses are those of qv/stream.h: the transport maps the client's statuses to them (the
 *   stream directory, qv/directory.h, maps those of its own client calls). */
#ifndef QV_TRANSPORT_H
#define QV_TRANSPORT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* ---- Contexts ---- */

/* Patterns of the transport level, beside QV_PUB .. QV_REP (qv/stream.h). */
/* A context that owns only its connection: every send and receive on it returns
   QV_ERR_INVALID; flush and drain work. Any value that names no pattern is taken as this. */
#define QV_CONN_ONLY  99
/* A watch of the work queue of {name}: a core subscription on work.{name}.*, which receives
   every frame a producer publishes from its creation on, as a subscriber receives a
   publisher's, while the work-queue stream stores it for the workers (a watch takes nothing
   from the queue; what the stream holds already stays unseen). Interest is confirmed with the
   server before the create returns. Receive with qv_sub_recv, set the timeout with
   qv_sub_set_timeout, destroy with qv_sub_destroy; sends return QV_ERR_INVALID. A connection
   the client closes for good is made again with the watch on the same subjects. */
#define QV_WORK_WATCH 98

/* A new context for pattern on endpoint, building frames of kind; connected, with the
   pattern's server resources set up (subscription, JetStream stream or consumer, inbox).
   sample_type is not used here (the pattern layer validates it). Null on any failure, with
   nothing left open: a null or malformed endpoint, an unreachable server, a pattern resource
   that cannot be made, an allocation failure; qv_last_error() says which. The caller owns the
   context and releases it with nats_ctx_destroy and then free(), or with any qv_*_destroy. */
QV_API qv_ctx *nats_ctx_create(int pattern, const char *endpoint, int kind,
                               uint32_t sample_type) QV_NOEXCEPT;
/* Closes the connection and releases everything the context owns, but not the context record
   itself (the qv_*_destroy functions free it). Drains nothing. A publisher first sends the
   frames it kept through an outage if its connection is back within about a second, and
   gives the client about a second to write what it holds; every other pattern's frames still
   queued in the client get only the client's best-effort flush at close. */
QV_API void nats_ctx_destroy(qv_ctx *ctx) QV_NOEXCEPT;
/* Waits until the server has processed everything sent on the connection: timeout_ms, or
   2000 ms when timeout_ms <= 0. QV_OK, QV_ERR_TIMEOUT, QV_ERR_SEND (any other client failure),
   QV_ERR_INVALID for a context without connection. */
QV_API int nats_flush(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
/* Stops the context's subscription (unread messages are abandoned; a pull context's
   unacknowledged ones come again later), lets what was sent reach the server and closes the
   connection, polling every 20 ms for timeout_ms, or 5000 ms when timeout_ms <= 0. QV_OK once
   closed; QV_ERR_TIMEOUT when not closed in time (the drain goes on in the background);
   QV_ERR_SEND when the client refuses to start it; QV_ERR_INVALID without connection. Cannot
   be undone: afterwards sends return QV_ERR_CLOSED and receives fail. */
QV_API int nats_drain(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

/* ---- Sending ---- */

/* Publishes one frame: hdr describes the whole frame, payload holds len bytes (may be null
   when len is 0). A publisher cuts a frame larger than the server's max_payload into
   element-aligned fragments; every other pattern refuses it. Each message is copied once into
   a buffer of header plus payload, so the caller's memory is not kept. The subject follows the
   context's pattern. QV_OK; QV_ERR_INVALID (null payload with len > 0, a context that cannot
   send frames, a limit too small for one element after the fragment header); QV_ERR_TOO_BIG
   (len >= 2^32, or over the limit on a non-publisher); QV_ERR_NOMEM; QV_ERR_CLOSED;
   QV_ERR_SEND. Fragments already published when a later one fails stay published. */
QV_API int nats_send_signal(qv_ctx *ctx, const qv_frame_header *hdr, const void *payload,
                            size_t len) QV_NOEXCEPT;
/* Publishes len bytes as they are, without a frame header: on a requester to the name (then
   flushed), on a replier to the last reply subject (then flushed; QV_ERR_SEND when there is
   none), on a publisher or producer to iq.{name}.RAW / work.{name}.RAW. QV_ERR_INVALID for a
   negative len or a receiving pattern; otherwise as nats_send_signal. */
QV_API int nats_send_raw(qv_ctx *ctx, const void *data, int len) QV_NOEXCEPT;

/* ---- Receiving ---- */

/* The receive timeout of one transport message: negative waits without limit, 0 is one 1 ms
   wait, positive is the budget per message. -1 at creation. */
QV_API void nats_set_recv_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
/* The frame receive behind qv_sub_recv and its companions (see qv/endpoint.h for statuses and
   ownership of *msg); hdr is optional. */
QV_API int nats_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
/* The raw receive behind qv_req_recv and qv_rep_recv: the message as it came, no frame check;
 *len is its full length. */
QV_API int nats_recv_raw(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;

/* ---- Message halves, for handles whose payload lies in a transport message (storage
        QV_MSG_STORAGE_NATS) only. ---- */

/* Payload pointer inside the transport message (valid until the handle is freed), or null
   when the message has no data. */
QV_API const void *nats_msg_data(const qv_msg *msg) QV_NOEXCEPT;
/* Payload bytes: the message's length less the payload's offset, 0 when shorter. */
QV_API size_t nats_msg_size(const qv_msg *msg) QV_NOEXCEPT;
/* Acknowledges a message fetched on a pull context: QV_OK, or QV_ERR_SEND when the client
   refuses and for every message that did not come from a pull context. */
QV_API int nats_msg_ack(qv_msg *msg) QV_NOEXCEPT;
/* Destroys the transport message; the handle record itself is left to the caller. */
QV_API void nats_msg_free(qv_msg *msg) QV_NOEXCEPT;

/* ---- Stream-level aliases of the interrupt functions (qv/interrupt.h): same arguments,
        same results, the same process-wide record. The receive loop calls these names, and
        QV_ERR_INTERRUPTED's message names qv_stream_interrupt. Any thread, and signal
        handlers, as their base functions. ---- */
QV_API void qv_stream_interrupt(void) QV_NOEXCEPT;  /* qv_interrupt */
QV_API void qv_stream_resume(void) QV_NOEXCEPT;     /* qv_resume */
QV_API int qv_stream_interrupted(void) QV_NOEXCEPT; /* qv_interrupted */
QV_API void
qv_stream_set_interrupt_latency_ms(uint32_t ms) QV_NOEXCEPT;      /* qv_set_interrupt_latency_ms */
QV_API uint32_t qv_stream_interrupt_latency_ms(void) QV_NOEXCEPT; /* qv_interrupt_latency_ms */
/* qv_interrupt_on_signal and qv_restore_signal under their stream-level names; the same
   serialisation rule applies. */
QV_API int qv_stream_interrupt_on_signal(int signo) QV_NOEXCEPT;
QV_API int qv_stream_restore_signal(int signo) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_TRANSPORT_H */
