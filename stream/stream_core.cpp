// Stream vocabulary: sample types, status messages, the clock and the frame check.
#include <cstring>
#include <ctime>

#include "qv/stream.h"
#include "stream/frame_layout.hpp"
#include "stream/sample_types.h"

namespace {

// Answers size and name queries for sample types, turns statuses into text, reads the clock and
// checks a received frame against its own header. The frame check rests on the element size:
// multiplied by the claimed sample count, it has to equal the bytes that arrived. Texts are
// indexed by the negated status, so a new code needs its text at the matching position.
constexpr const char *kStatusText[] = {
    "Success",
    "Initialization error",
    "Send error",
    "Receive error",
    "Invalid argument",
    "Timeout",
    "Memory allocation error",
    "Frame exceeds transport max_payload",
    "Interrupted by qv_stream_interrupt",
    "Context is draining or closed",
    "End of stream: the sender has finished",
};

// The check compares four bytes, without the terminator; a frame in another representation is
// refused, not converted.
constexpr char kHostRep[] = "EEEI";

}  // namespace

extern "C" {

QV_API size_t qv_sample_size(uint32_t type) noexcept { return qv_stype_size(type); }

QV_API int qv_sample_type_is_valid(uint32_t type) noexcept {
    return qv_stype_size(type) != 0 ? 1 : 0;
}

QV_API size_t qv_element_size(int kind, uint32_t type) noexcept {
    if (kind == QV_KIND_SAMPLES) return qv_sample_size(type);
    // Telemetry has one fixed record, so the type is ignored.
    if (kind == QV_KIND_TLM) return sizeof(qv_tlm_record);
    return 0;
}

QV_API const char *qv_sample_type_str(uint32_t type) noexcept { return qv_stype_token(type); }

QV_API const char *qv_host_rep(void) noexcept { return kHostRep; }

QV_API const char *qv_strerror(int status) noexcept {
    // Both bounds come before the negation, which keeps the index inside the table.
    if (status > 0 || status < QV_ERR_EOS) return "Unknown error";
    return kStatusText[-status];
}

QV_API uint64_t qv_get_timestamp_ns(void) noexcept {
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

QV_API int qv_frame_parse(const void *buf, size_t len, qv_frame_header *hdr, qv_fragment_ext *ext,
                          int *fragmented, const void **payload, size_t *payload_len) noexcept {
    if (!buf || !hdr || !ext || !fragmented || !payload || !payload_len || len < QV_HEADER_SIZE)
        return QV_ERR_INVALID;
    const auto *bytes = static_cast<const unsigned char *>(buf);
    // Copied first, so a caller can look at what arrived even when the checks below fail.
    std::memcpy(hdr, bytes, QV_HEADER_SIZE);

    if (std::memcmp(hdr->magic, QV_FRAME_MAGIC, 8) != 0 || hdr->version != QV_FRAME_VERSION ||
        hdr->flags > QV_FLAG_FRAGMENT || std::memcmp(hdr->rep, kHostRep, 4) != 0)
        return QV_ERR_INVALID;

    const int frag = (hdr->flags & QV_FLAG_FRAGMENT) ? 1 : 0;
    *fragmented = frag;
    size_t header_size = QV_HEADER_SIZE;
    if (frag) {
        // The first length check covered the plain header only; without this one the subtraction
        // below could wrap.
        if (len < QV_FRAGMENT_HEADER_SIZE) return QV_ERR_INVALID;
        std::memcpy(ext, bytes + QV_HEADER_SIZE, sizeof(qv_fragment_ext));
        header_size = QV_FRAGMENT_HEADER_SIZE;
    }
    const size_t body = len - header_size;
    if (hdr->payload_len != body) return QV_ERR_INVALID;

    if (hdr->kind == QV_KIND_EOS) {
        if (body != 0 || hdr->num_samples != 0 || hdr->sample_type != 0) return QV_ERR_INVALID;
    } else {
        const size_t e = qv_element_size(hdr->kind, hdr->sample_type);
        uint64_t bytes_claimed = 0;
        // With 8-byte elements, 100 samples need a body of exactly 800 bytes; the overflow test
        // stops a huge count from wrapping to a match.
        if (e == 0 ||
            __builtin_mul_overflow(static_cast<uint64_t>(e), hdr->num_samples, &bytes_claimed) ||
            bytes_claimed != body)
            return QV_ERR_INVALID;
    }
    *payload = bytes + header_size;
    *payload_len = body;
    // The payload points into buf, so it lives no longer than buf.
    return QV_OK;
}

}  // extern "C"
