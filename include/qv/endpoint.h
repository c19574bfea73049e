/* quorvel-stream: stream endpoints over NATS (pattern layer and transport layer).
 *
 * Endpoint strings, in the conventions of the NATS tools:
 *
 *   nats://host:port/name                    plain
 *   tls://host:port/name                     TLS required
 *   nats://user:password@host:port/name      user and password (percent-encode ':' '@' '/' '?')
 *   nats://token@host:port/name              token
 *   nats://h1:4222,h2:4222/name              a server list (a cluster); IPv6 as [::1]:4222
 *   ...name?creds=F&nkey=F&user=U&ca=F&cert=F&key=F&reconnect_buf=N
 *
 * Query options, each also read from an environment variable when the endpoint does not give
 * it (the endpoint wins): creds NATS_CREDS (credentials file: JWT and NKey seed), nkey
 * NATS_NKEY (NKey seed file), user NATS_USER (with NATS_PASSWORD), ca NATS_CA (trusted CA file),
 * cert NATS_CERT and key NATS_KEY (client certificate for mutual TLS), reconnect_buf
 * QV_RECONNECT_BUF (bytes buffered while reconnecting, suffix k, M or G; 8 MiB by default).
 * Authentication is taken as a whole: when the endpoint names any (a user part, creds, nkey or
 * user), none is taken from the environment. A CA or client certificate requires TLS.
 *
 * The name (after the first "/", up to "?"; "default" when empty) must be one or more NATS
 * subject tokens separated by ".": no empty token, no whitespace, control character, "*",
 * ">" or byte outside printable ASCII. Creation refuses any other name.
 *
 * A context is used by one thread at a time. */
#ifndef QV_ENDPOINT_H
#define QV_ENDPOINT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* ---- Creation: a new context, or null on any failure; qv_last_error() then says why. ---- */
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
   again; nothing counts as lost) and becomes the reference. On a pull context a message that
   the server delivers again (its delivery count above 1) counts as a `duplicate` and leaves
   the reference alone, and the fragments of one frame, delivered one by one there, share its
   seq: the later ones count as neither duplicates nor losses. Frames that fail the frame check
   carry no trustworthy seq and are left out of it.

   Counters (all uint64, never wrapping in practice):
     frames      frames handed to the caller with QV_OK (a reassembled frame is one; on a pull
                 context each fragment is one; duplicates included)
     samples     num_samples of those frames
     bytes       payload bytes of those frames
     lost        frames missing from the sequence, by the rule above: whatever kept them from
                 the caller (never sent, dropped, refused, abandoned, a failed allocation)
     restarts    backward seq steps
     duplicates  repeated seq (and pull redeliveries)
     refused     messages refused as malformed: failing qv_frame_parse (or without data), and
                 first fragments whose claims the reassembly refuses (no element size, count 0,
                 length not a multiple of the element, outside the frame)
     abandoned   reassemblies that ended without a frame after accepting a fragment: a
                 foreign or malformed message, a timeout, an interrupt, a client error or an
                 allocation failure ended them (a frame whose fragments straddle two receives
                 can be abandoned twice)
     eos         end-of-stream frames received

   Invariant, one publisher, no restart and no fragments on a pull context:
   frames + eos - duplicates + lost = last seq - first seq + 1. */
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

/* ---- Errors that say why.

   qv_last_error: the text of the last failed creation in the calling thread (a malformed
   endpoint and which part, a bad name and which character, host not resolved, connection
   refused, timed out, TLS handshake or verification failure, authorization violation,
   permission denied on which subject, no JetStream, stream or consumer configuration
   conflict), beginning with the endpoint, its user part masked; "" before any failure. It is
   thread-local and valid until the thread's next creation.

   qv_ctx_last_error: the text of the context's last failure: a send, flush, drain or receive
   that failed, a refusal by the server (a publish without permission makes that context's
   next send, flush or drain return QV_ERR_SEND with the server's text here), an outage while
   receiving. "" when none, and for null. Valid until the context's next call or destruction.
   Neither text ever holds a password, a token or a seed. ---- */
QV_API const char *qv_last_error(void) QV_NOEXCEPT;
QV_API const char *qv_ctx_last_error(const qv_ctx *ctx) QV_NOEXCEPT;

/* Writes endpoint with its user part masked ("nats://alice:***@h:4222/x"; a token becomes
   "***") into out: at most cap - 1 characters and a NUL when cap > 0. Returns the length of the whole
   masked text (so a result >= cap means it was cut). Null endpoint: "". For showing and
   storing endpoints. */
QV_API size_t qv_endpoint_mask(const char *endpoint, char *out, size_t cap) QV_NOEXCEPT;

/* Connections re-established since creation: by the client after losing the server, and by
   the library when the client had closed the connection for good (the library then connects
   again inside the context's next send, flush or receive, with a backoff from 100 ms to 5 s,
   restoring subscriptions and consumers and re-reading credentials files). 0 for null. */
QV_API uint64_t qv_ctx_reconnects(const qv_ctx *ctx) QV_NOEXCEPT;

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
