/* quorvel-stream: stream endpoints over NATS (pattern layer and transport layer).
 *
 * Endpoint strings are "nats://host:port/name". A context is used by one thread at a time. */
#ifndef QV_ENDPOINT_H
#define QV_ENDPOINT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* ---- Creation: a new context, or null on any failure. ---- */
QV_API qv_ctx *qv_pub_create(const char *endpoint, uint32_t sample_type) QV_NOEXCEPT;
QV_API qv_ctx *qv_pub_create_tlm(const char *endpoint) QV_NOEXCEPT;
QV_API qv_ctx *qv_sub_create(const char *endpoint) QV_NOEXCEPT;
QV_API qv_ctx *qv_push_create(const char *endpoint, uint32_t sample_type) QV_NOEXCEPT;
QV_API qv_ctx *qv_pull_create(const char *endpoint) QV_NOEXCEPT;
QV_API qv_ctx *qv_req_create(const char *endpoint) QV_NOEXCEPT;
QV_API qv_ctx *qv_rep_create(const char *endpoint) QV_NOEXCEPT;

/* ---- Destruction: accept null; neither flushes nor drains. ---- */
QV_API void qv_pub_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_sub_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_push_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_pull_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_req_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_rep_destroy(qv_ctx *ctx) QV_NOEXCEPT;

/* ---- Flush and drain (any pattern). timeout_ms <= 0: 2000 ms flush, 5000 ms drain. ---- */
QV_API int qv_pub_flush(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API int qv_stream_drain(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

/* The next frame built on ctx carries ts instead of the clock. */
QV_API void qv_ctx_set_timestamp_ns(qv_ctx *ctx, uint64_t ts) QV_NOEXCEPT;

/* ---- Sample sends: count interleaved complex samples. The frame goes out by the
        context's own pattern, whatever the prefix. ---- */
#define QV_DECLARE_SENDS_(prefix)                                                              \
    QV_API int qv_##prefix##_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count,        \
                                      double sample_rate, double center_freq) QV_NOEXCEPT;     \
    QV_API int qv_##prefix##_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count,      \
                                       double sample_rate, double center_freq) QV_NOEXCEPT;    \
    QV_API int qv_##prefix##_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count,      \
                                       double sample_rate, double center_freq) QV_NOEXCEPT;    \
    QV_API int qv_##prefix##_send_cf32(qv_ctx *ctx, const float *samples, size_t count,        \
                                       double sample_rate, double center_freq) QV_NOEXCEPT;    \
    QV_API int qv_##prefix##_send_cf64(qv_ctx *ctx, const double *samples, size_t count,       \
                                       double sample_rate, double center_freq) QV_NOEXCEPT;
QV_DECLARE_SENDS_(pub)
QV_DECLARE_SENDS_(push)
QV_DECLARE_SENDS_(req)
QV_DECLARE_SENDS_(rep)
#undef QV_DECLARE_SENDS_

/* Telemetry frame of count 16-byte records; needs a context from qv_pub_create_tlm. */
QV_API int qv_pub_send_tlm16(qv_ctx *ctx, const qv_tlm_record *records, size_t count,
                             double sample_rate, double center_freq) QV_NOEXCEPT;
/* End-of-stream frame, on any sending pattern. */
QV_API int qv_pub_send_eos(qv_ctx *ctx) QV_NOEXCEPT;
/* Raw bytes without a frame header (request or reply). */
QV_API int qv_req_send(qv_ctx *ctx, const void *data, size_t len) QV_NOEXCEPT;
QV_API int qv_rep_send(qv_ctx *ctx, const void *data, size_t len) QV_NOEXCEPT;

/* ---- Receives. On success *msg is a new handle (free with qv_msg_free); on QV_ERR_EOS it
        is set to null; on any other failure it is left alone. hdr is optional. ---- */
QV_API int qv_sub_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_pull_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_req_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_rep_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
/* Raw receive: the message bytes as they came, header included. */
QV_API int qv_req_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;
QV_API int qv_rep_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;

/* Receive timeout per transport message: negative waits without limit, 0 is one 1 ms wait. */
QV_API void qv_sub_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_pull_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_req_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_rep_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

/* ---- Receive statistics, kept by every frame receive of a context (subscriber, pull,
        requester and replier alike; raw receives are not counted). Sequence accounting
        assumes one publisher per stream, and on a pull context one consumer.

   seq tracking: the first frame after creation or reset only sets the reference. A later
   frame (EOS included) with seq > last adds seq - last - 1 to `lost` and becomes the
   reference; seq == last is a `duplicate`; seq < last is a `restart` (the publisher started
   again; nothing counts as lost) and becomes the reference, unless it is one or two behind
   and was counted lost (or is just below the first frame accounted): then it came late (two
   fragmented frames completing in the other order) and is taken back out of `lost`. A
   forward step above 2^32 is a restart too (no outage loses four billion frames; a sender
   that lost its counter, or a stranger's seq, can jump that far). On a pull context a message that the server
   delivers again (its delivery count above 1) counts as a `duplicate` and leaves the
   reference alone, and the fragments of one frame, delivered one by one there, share its
   seq: the later ones count as neither duplicates nor losses. Frames that fail the frame check
   carry no trustworthy seq and are left out of it.

   Counters (all uint64, never wrapping in practice):
     frames      frames handed to the caller with QV_OK (a reassembled frame is one; on a pull
                 context each fragment is one; duplicates included)
     samples     num_samples of those frames
     bytes       payload bytes of those frames
     lost        frames missing from the sequence, by the rule above, and not abandoned:
                 never sent, dropped on the way or by the client's queue limit, refused
     restarts    backward seq steps and implausible forward ones
     duplicates  repeated seq (and pull redeliveries)
     refused     messages refused as malformed: failing qv_frame_parse (or without data), and
                 fragments whose claims the reassembly refuses (no element size, count 0,
                 length not a multiple of the element, above the context's largest frame,
                 outside the frame)
     abandoned   fragmented frames given up after at least one of their fragments was taken:
                 pushed out by two newer frames in progress, passed by a later frame while
                 receiving nothing, spoilt by a fragment outside them, ended by an end of
                 stream, or an allocation failure. Such a frame takes its place in the seq
                 accounting and is not also counted lost. (Frames in progress when a receive
                 times out or is interrupted are kept for the next receive.)
     eos         end-of-stream frames received
     dropped     (appended) messages the client discarded because the context's queue limit
                 was reached (qv_ctx_set_queue_limit): non-zero means the reader fell behind,
                 a slow consumer. The frames they carried show in `lost` or `abandoned`.

   Invariant, one publisher, no restart and no fragments on a pull context:
   frames + eos - duplicates + lost + abandoned = last seq - first seq + 1. */
typedef struct qv_rx_stats {
    size_t   size;       /* in: sizeof(qv_rx_stats) as the caller knows it; out: bytes filled */
    uint64_t frames;
    uint64_t samples;
    uint64_t bytes;
    uint64_t lost;
    uint64_t restarts;
    uint64_t duplicates;
    uint64_t refused;
    uint64_t abandoned;
    uint64_t eos;
    uint64_t dropped;
} qv_rx_stats;

/* The smallest size accepted: the layout above, which later versions only extend. */
#define QV_RX_STATS_MIN_SIZE 80u

/* Copies the context's statistics into out, as many whole fields as out->size holds (at most
   the library's own layout), and sets out->size to the bytes filled. QV_ERR_INVALID for a
   null argument or out->size below QV_RX_STATS_MIN_SIZE. A context that never received
   reports zeros. */
QV_API int qv_ctx_rx_stats(const qv_ctx *ctx, qv_rx_stats *out) QV_NOEXCEPT;
/* Zeroes every counter and forgets the seq reference; null is ignored. */
QV_API void qv_ctx_rx_stats_reset(qv_ctx *ctx) QV_NOEXCEPT;

/* Makes every receive on ctx return QV_ERR_CLOSED: one blocked in another thread at the end
   of its current slice (the interrupt latency), later ones at once. For closing a context
   whose receive runs in another thread: the owner destroys it once that receive returned.
   Safe from any thread and from a signal handler; null is ignored. */
QV_API void qv_ctx_cancel(qv_ctx *ctx) QV_NOEXCEPT;

/* ---- Receive limits. Everything a peer sends is held on its word only as far as it came:
        a fragmented frame's buffer grows with the fragments received, whatever its first
        fragment claims. ---- */

/* Largest frame (payload bytes) a context reassembles; fragments claiming more are refused
   (counted in `refused`) before anything is reserved. Default 256 MiB, or the environment
   variable QV_MAX_FRAME_BYTES at creation (bytes, or with a K, M or G suffix). QV_ERR_INVALID
   for a null context or 0. */
QV_API int qv_ctx_set_max_frame_bytes(qv_ctx *ctx, uint64_t max_bytes) QV_NOEXCEPT;
/* Limits the client's queue of messages waiting for a receive: at most max_msgs messages and
   max_bytes bytes (0 or less: no limit on that count). Unlimited by default, or as the
   environment variables QV_QUEUE_LIMIT_MSGS and QV_QUEUE_LIMIT_BYTES give at creation. A
   reader that falls behind then loses messages (`dropped`, and the frames in `lost`) instead
   of growing without bound. QV_ERR_INVALID for a null context or a limit the client refuses. */
QV_API int qv_ctx_set_queue_limit(qv_ctx *ctx, int64_t max_msgs, int64_t max_bytes) QV_NOEXCEPT;

/* ---- Transport layer. These expect valid handles (the pattern layer checks them). ---- */
QV_API qv_ctx *nats_ctx_create(int pattern, const char *endpoint, int kind,
                               uint32_t sample_type) QV_NOEXCEPT;
QV_API void nats_ctx_destroy(qv_ctx *ctx) QV_NOEXCEPT; /* releases what ctx owns, not ctx */
QV_API int  nats_flush(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API int  nats_drain(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API int  nats_send_signal(qv_ctx *ctx, const qv_frame_header *hdr, const void *payload,
                             size_t len) QV_NOEXCEPT;
QV_API int  nats_send_raw(qv_ctx *ctx, const void *data, int len) QV_NOEXCEPT;
QV_API int  nats_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int  nats_recv_raw(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;
QV_API void nats_set_recv_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_ENDPOINT_H */
