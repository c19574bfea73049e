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
