/* quorvel-stream: sample types, status codes, the frame format and shared handle types. */
#ifndef QV_STREAM_H
#define QV_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "qv/base.h"

QV_BEGIN_DECLS

/* ---- Sample types: two ASCII letters, the first in the low byte. ---- */
#define QV_SAMPLE_CI8  0x4243u /* "CB": two int8   */
#define QV_SAMPLE_CI16 0x4943u /* "CI": two int16  */
#define QV_SAMPLE_CI32 0x4C43u /* "CL": two int32  */
#define QV_SAMPLE_CF32 0x4643u /* "CF": two float  */
#define QV_SAMPLE_CF64 0x4443u /* "CD": two double */
#define QV_SAMPLE_I8   0x4253u /* "SB" */
#define QV_SAMPLE_I16  0x4953u /* "SI" */
#define QV_SAMPLE_I32  0x4C53u /* "SL" */
#define QV_SAMPLE_F32  0x4653u /* "SF" */
#define QV_SAMPLE_F64  0x4453u /* "SD" */

/* ---- Status codes ---- */
#define QV_OK               0
#define QV_ERR_INIT        (-1)
#define QV_ERR_SEND        (-2)
#define QV_ERR_RECV        (-3)
#define QV_ERR_INVALID     (-4)
#define QV_ERR_TIMEOUT     (-5)
#define QV_ERR_NOMEM       (-6)
#define QV_ERR_TOO_BIG     (-7)
#define QV_ERR_INTERRUPTED (-8)
#define QV_ERR_CLOSED      (-9)
#define QV_ERR_EOS         (-10)

/* ---- Frame kinds ---- */
#define QV_KIND_SAMPLES 0
#define QV_KIND_TLM     1
#define QV_KIND_EOS     2

/* ---- Frame format ---- */
#define QV_FRAME_MAGIC          "QVSTREAM"
#define QV_FRAME_VERSION        2
#define QV_FLAG_FRAGMENT        0x0001u
#define QV_HEADER_SIZE          64
#define QV_FRAGMENT_HEADER_SIZE 88

/* ---- Patterns ---- */
#define QV_PUB  0
#define QV_SUB  1
#define QV_PUSH 2
#define QV_PULL 3
#define QV_REQ  4
#define QV_REP  5

/* 64-byte frame header, host byte order, no padding. */
typedef struct qv_frame_header {
    char     magic[8];     /* "QVSTREAM" */
    char     rep[4];       /* "EEEI" */
    uint16_t sample_type;  /* 0 in telemetry and end-of-stream frames */
    uint16_t kind;         /* QV_KIND_* */
    uint16_t version;      /* QV_FRAME_VERSION */
    uint16_t flags;        /* QV_FLAG_FRAGMENT or 0 */
    uint32_t payload_len;  /* bytes after this header (and extension) */
    uint64_t seq;
    uint64_t timestamp_ns;
    double   sample_rate;
    double   center_freq;
    uint64_t num_samples;  /* payload elements in this frame or fragment */
} qv_frame_header;

/* 24-byte extension that follows the header of a fragment. */
typedef struct qv_fragment_ext {
    uint32_t frag_index;
    uint32_t frag_count;
    uint64_t total_len;    /* payload bytes of the whole frame */
    uint64_t frag_offset;  /* offset of this fragment's payload in the whole payload */
} qv_fragment_ext;

/* One telemetry record: the ring element and the element of telemetry frames. */
typedef struct qv_tlm_record {
    uint64_t stamp;
    float    value;
    uint16_t probe_id;
    uint16_t reserved;
} qv_tlm_record;

/* Opaque handles. */
typedef struct qv_ctx qv_ctx; /* stream context (endpoint) */
typedef struct qv_msg qv_msg; /* received message */

QV_API size_t      qv_sample_size(uint32_t type) QV_NOEXCEPT;
QV_API int         qv_sample_type_is_valid(uint32_t type) QV_NOEXCEPT;
QV_API size_t      qv_element_size(int kind, uint32_t type) QV_NOEXCEPT;
QV_API const char *qv_sample_type_str(uint32_t type) QV_NOEXCEPT;
QV_API const char *qv_host_rep(void) QV_NOEXCEPT;
QV_API const char *qv_strerror(int status) QV_NOEXCEPT;
QV_API uint64_t    qv_get_timestamp_ns(void) QV_NOEXCEPT;

/* Checks one received frame and locates its payload; QV_OK or QV_ERR_INVALID.
   hdr always receives the first 64 bytes once len >= 64; ext only for a fragment. */
QV_API int qv_frame_parse(const void *buf, size_t len, qv_frame_header *hdr, qv_fragment_ext *ext,
                          int *fragmented, const void **payload, size_t *payload_len) QV_NOEXCEPT;

/* Mean of I^2 + Q^2 over n_samples complex samples; integers scaled to full scale 1.0.
   0.0 for real-valued or invalid types, a null pointer or an empty block. */
QV_API double qv_mean_power(uint32_t sample_type, const void *data, size_t n_samples) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_STREAM_H */
