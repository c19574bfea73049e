/* quorvel-stream: received message handles.
 *
 * A handle (qv_msg) is made by a successful receive (qv/endpoint.h) and owned by the caller
 * until qv_msg_free. It either lies over the transport message that carried a whole frame (no
 * copy) or owns the buffer a fragmented frame was reassembled into. Its payload stays valid
 * and unchanged from the receive until qv_msg_free; every pointer it hands out dies then.
 *
 * Threads: a handle is independent of its context and may be passed to another thread, but is
 * used by one thread at a time. It may be read and freed after its context was destroyed;
 * acknowledging needs the context alive (qv_msg_ack). */
#ifndef QV_MESSAGE_H
#define QV_MESSAGE_H

#include "qv/stream.h"

QV_BEGIN_DECLS

#define QV_MSG_STORAGE_NATS   1 /* payload inside an owned transport message */
#define QV_MSG_STORAGE_BUFFER 2 /* payload in an owned reassembly buffer */

/* Every function here accepts null and answers it with the neutral value given. */

/* The payload (the samples, records, or for a raw receive the whole message), valid until
   qv_msg_free; null for null. No alignment is promised: a whole frame's samples start 64 bytes
   (a fragment's alone on a pull context 88) into the client's message buffer, so copy them or
   read them with memcpy rather than casting to a typed pointer. */
QV_API const void *qv_msg_data(const qv_msg *msg) QV_NOEXCEPT;
/* Payload bytes; 0 for null. */
QV_API size_t qv_msg_size(const qv_msg *msg) QV_NOEXCEPT;
/* Payload elements (samples, or 16-byte telemetry records); 0 for null and raw messages. */
QV_API uint64_t qv_msg_num_samples(const qv_msg *msg) QV_NOEXCEPT;
/* The frame header's sample type (senders write 0 in telemetry frames; the frame check does
   not look at it there); QV_SAMPLE_CF64 for raw messages and for null. */
QV_API uint32_t qv_msg_sample_type(const qv_msg *msg) QV_NOEXCEPT;
/* Frame kind (QV_KIND_SAMPLES or QV_KIND_TLM); 0 for null. */
QV_API uint32_t qv_msg_kind(const qv_msg *msg) QV_NOEXCEPT;
/* Where the payload lies: QV_MSG_STORAGE_NATS (inside the transport message, as it came: a
   whole frame, a fragment delivered alone, a raw message) or QV_MSG_STORAGE_BUFFER (a buffer
   the fragments of a frame were reassembled into); 0 for null. */
QV_API uint32_t qv_msg_storage(const qv_msg *msg) QV_NOEXCEPT;
/* Acknowledges a message received on a pull context, so the work queue drops it: QV_OK, or
   QV_ERR_SEND when the client refuses. A subscriber's, requester's or replier's message gets
   QV_ERR_SEND; a reassembled frame QV_OK with nothing sent; null QV_ERR_INVALID. Once its pull
   context is destroyed (or drained) the acknowledgement cannot reach the server any more:
   QV_ERR_CLOSED. A message may outlive its context, be read, acknowledged (to that answer) and
   freed from any thread: it keeps what its acknowledgement needs alive. */
QV_API int qv_msg_ack(qv_msg *msg) QV_NOEXCEPT;
/* Releases the handle and its payload; null is ignored. Does not acknowledge. */
QV_API void qv_msg_free(qv_msg *msg) QV_NOEXCEPT;

/* Mean power of a sample message (qv_mean_power of its type, data and count); 0.0 for null,
   telemetry and end-of-stream messages. Any thread, concurrently with other readers. */
QV_API double qv_msg_mean_power(const qv_msg *msg) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_MESSAGE_H */
