/* quorvel-stream: received message handles. */
#ifndef QV_MESSAGE_H
#define QV_MESSAGE_H

#include "qv/stream.h"

QV_BEGIN_DECLS

#define QV_MSG_STORAGE_NATS   1 /* payload inside an owned transport message */
#define QV_MSG_STORAGE_BUFFER 2 /* payload in an owned reassembly buffer */

/* All accept null and answer it with a neutral value (null, 0, QV_SAMPLE_CF64, QV_ERR_INVALID). */
QV_API const void *qv_msg_data(const qv_msg *msg) QV_NOEXCEPT;
QV_API size_t      qv_msg_size(const qv_msg *msg) QV_NOEXCEPT;
QV_API uint64_t    qv_msg_num_samples(const qv_msg *msg) QV_NOEXCEPT;
QV_API uint32_t    qv_msg_sample_type(const qv_msg *msg) QV_NOEXCEPT;
QV_API uint32_t    qv_msg_kind(const qv_msg *msg) QV_NOEXCEPT;
/* Acknowledge a message received on a pull context (QV_OK); a subscriber's gets QV_ERR_SEND.
   Once its pull context is destroyed (or drained) the acknowledgement cannot reach the server
   any more: QV_ERR_CLOSED. A message may outlive its context, read, acknowledged (to that
   answer) and freed from any thread: it keeps what its acknowledgement needs alive. */
QV_API int         qv_msg_ack(qv_msg *msg) QV_NOEXCEPT;
QV_API void        qv_msg_free(qv_msg *msg) QV_NOEXCEPT;

/* Mean power of a sample message; 0.0 for null, telemetry and end-of-stream messages. */
QV_API double qv_msg_mean_power(const qv_msg *msg) QV_NOEXCEPT;

/* Transport halves, storage-1 handles only, no null check. */
QV_API const void *nats_msg_data(const qv_msg *msg) QV_NOEXCEPT;
QV_API size_t      nats_msg_size(const qv_msg *msg) QV_NOEXCEPT;
QV_API int         nats_msg_ack(qv_msg *msg) QV_NOEXCEPT;
QV_API void        nats_msg_free(qv_msg *msg) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_MESSAGE_H */
