// Received message handles: accessors, acknowledgement and release over either backing.
#include <cstdlib>

#include "stream/reassembly.hpp"
#include "stream/stream_internal.hpp"

extern "C" {

QV_API const void *qv_msg_data(const qv_msg *msg) noexcept {
    if (!msg) return nullptr;
    if (msg->storage == QV_MSG_STORAGE_NATS) return nats_msg_data(msg);
    // This points into the backing itself, so it dangles once qv_msg_free has released the
    // message.
    if (msg->storage == QV_MSG_STORAGE_BUFFER)
        return static_cast<const unsigned char *>(msg->backing) + msg->data_offset;
    return nullptr;
}

QV_API size_t qv_msg_size(const qv_msg *msg) noexcept {
    if (!msg) return 0;
    if (msg->storage == QV_MSG_STORAGE_NATS) return nats_msg_size(msg);
    // Counts the bytes from data_offset to the end: a buffer_len of 1000 with an offset of 64
    // gives 936. The offset must not exceed buffer_len.
    if (msg->storage == QV_MSG_STORAGE_BUFFER)
        return static_cast<size_t>(msg->buffer_len - msg->data_offset);
    return 0;
}

QV_API uint64_t qv_msg_num_samples(const qv_msg *msg) noexcept {
    return msg ? msg->num_samples : 0;
}

QV_API uint32_t qv_msg_sample_type(const qv_msg *msg) noexcept {
    // Null answers with a real type, so a caller cannot detect a null message from this value.
    return msg ? msg->sample_type : QV_SAMPLE_CF64;
}

QV_API uint32_t qv_msg_kind(const qv_msg *msg) noexcept { return msg ? msg->kind : 0; }

QV_API uint32_t qv_msg_storage(const qv_msg *msg) noexcept { return msg ? msg->storage : 0; }

QV_API int qv_msg_ack(qv_msg *msg) noexcept {
    if (!msg) return QV_ERR_INVALID;
    // A reassembled frame has nothing to acknowledge.
    return msg->storage == QV_MSG_STORAGE_NATS ? nats_msg_ack(msg) : QV_OK;
}

QV_API void qv_msg_free(qv_msg *msg) noexcept {
    if (!msg) return;
    // The backing goes first, because its pointer and length are read from the handle. buffer_len
    // is the length of the whole buffer, not the size qv_msg_size reports.
    if (msg->storage == QV_MSG_STORAGE_NATS)
        nats_msg_free(msg);
    else if (msg->storage == QV_MSG_STORAGE_BUFFER)
        qv::free_frame_buffer(msg->backing, msg->buffer_len);
    std::free(msg);
}

}  // extern "C"
