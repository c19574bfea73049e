/* quorvel-stream: sample types, status codes, the frame format and shared handle types.
 *
 * The wire format these types describe is fixed: a 64-byte header in the sender's byte order
 * (accepted only when its rep matches qv_host_rep), a 24-byte extension after it in each
 * fragment, then the payload. */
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

/* ---- Status codes. Every fallible call returns an int: QV_OK (or, where its header says
        so, a non-negative count or id), or one of these negative codes; qv_strerror gives
        each a fixed English message. Creation functions return a handle or null instead, and
        null is the whole report. ---- */
#define QV_OK              0 /* success */
/* Used by the waveform sink (qv/wfm_sink.h) for its own failures, as -1: a null sink,
   null samples with a count, a conversion buffer that cannot grow; and by qv_last_status for a
   creation whose connection or server resources could not be made. */
#define QV_ERR_INIT        (-1)
/* The client refused a publish, flush or acknowledgement, or timed out flushing after a
   request or reply; a replier with no reply subject to answer; acknowledging a message that
   did not come from a pull context. */
#define QV_ERR_SEND        (-2)
/* The client failed while waiting for a message (a closed or drained connection, a lost
   subscription), or a pull fetch succeeded without a message. */
#define QV_ERR_RECV        (-3)
/* A null or out-of-range argument, a call the context's pattern cannot serve (a send on a
   subscriber, a receive on a publisher), or a received frame that fails the frame check or
   does not fit the frame being reassembled. */
#define QV_ERR_INVALID     (-4)
/* The time budget (receive timeout, flush or drain budget) ran out. */
#define QV_ERR_TIMEOUT     (-5)
/* An allocation failed (frame buffer, reassembly buffer, message handle). */
#define QV_ERR_NOMEM       (-6)
/* A payload of 2^32 bytes or more, a raw message above INT_MAX bytes, or a frame above the
   server's max_payload on a pattern that does not fragment (all but the publisher). */
#define QV_ERR_TOO_BIG     (-7)
/* The process-wide interrupt flag is set (qv_interrupt, a forwarded signal; qv/interrupt.h):
   a receive returns at once or within one interrupt latency. Clear it with qv_resume. */
#define QV_ERR_INTERRUPTED (-8)
/* The connection is draining or closed (after qv_stream_drain, or closed by the client);
   only destruction remains. */
#define QV_ERR_CLOSED      (-9)
/* Not a fault: the sender published its end-of-stream frame. */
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
    char magic[8];        /* "QVSTREAM" */
    char rep[4];          /* "EEEI" */
    uint16_t sample_type; /* 0 in telemetry and end-of-stream frames */
    uint16_t kind;        /* QV_KIND_* */
    uint16_t version;     /* QV_FRAME_VERSION */
    uint16_t flags;       /* QV_FLAG_FRAGMENT or 0 */
    uint32_t payload_len; /* bytes after this header (and extension) */
    uint64_t seq;
    uint64_t timestamp_ns;
    double sample_rate;
    double center_freq;
    uint64_t num_samples; /* payload elements in this frame or fragment */
} qv_frame_header;

/* 24-byte extension that follows the header of a fragment. */
typedef struct qv_fragment_ext {
    uint32_t frag_index;
    uint32_t frag_count;
    uint64_t total_len;   /* payload bytes of the whole frame */
    uint64_t frag_offset; /* offset of this fragment's payload in the whole payload */
} qv_fragment_ext;

/* One telemetry record: the ring element and the element of telemetry frames. */
typedef struct qv_tlm_record {
    uint64_t stamp;
    float value;
    uint16_t probe_id;
    uint16_t reserved;
} qv_tlm_record;

/* Opaque handles. */
typedef struct qv_ctx qv_ctx; /* stream context (endpoint): qv/endpoint.h */
typedef struct qv_msg qv_msg; /* received message: qv/message.h */

/* ---- Vocabulary. Pure functions of their arguments, callable from any thread; the strings
        returned are static constants that the caller never frees. Only the ten exact codes
        above are sample types: a value with bits above the low 16 never matches. ---- */
/* Bytes of one sample (2, 4, 8, 8, 16 for the complex types; 1, 2, 4, 4, 8 for the scalar
   ones); 0 for anything else. */
QV_API size_t qv_sample_size(uint32_t type) QV_NOEXCEPT;
/* 1 for the ten codes, scalar ones included; else 0. */
QV_API int qv_sample_type_is_valid(uint32_t type) QV_NOEXCEPT;
/* Bytes of one payload element: qv_sample_size(type) for QV_KIND_SAMPLES, 16 for QV_KIND_TLM
   whatever the type, 0 for every other kind (0: no payload of that kind can be described). */
QV_API size_t qv_element_size(int kind, uint32_t type) QV_NOEXCEPT;
/* "CI8", "CI16", "CI32", "CF32", "CF64" for the complex codes, "UNKNOWN" for everything else
   (the scalar codes included); also the last token of the subject a frame is published on. */
QV_API const char *qv_sample_type_str(uint32_t type) QV_NOEXCEPT;
/* "EEEI": the library's host representation; frames carry the sender's and are accepted only
   when it equals this one. */
QV_API const char *qv_host_rep(void) QV_NOEXCEPT;
/* The fixed message of a status code; "Unknown error" for any other value. */
QV_API const char *qv_strerror(int status) QV_NOEXCEPT;
/* Realtime clock in nanoseconds since the Unix epoch (not monotonic: it may go back when the
   system clock is set). */
QV_API uint64_t qv_get_timestamp_ns(void) QV_NOEXCEPT;

/* Checks one received frame of len bytes and locates its payload: QV_OK, or QV_ERR_INVALID for
   any null argument (all seven are required) and any frame that breaks a rule (magic, version
   2, flags 0 or 1, rep equal to qv_host_rep, payload_len equal to the bytes present, num_samples
   times the element size equal to them, end of stream without payload, count or type).
   hdr receives the first 64 bytes as soon as len >= 64, before the checks, so it shows what
   arrived even on failure; ext is filled only for a fragment (*fragmented 1). Header and
   extension are copied out (no alignment needed); *payload points into buf, not copied. The
   fragment extension's fields are not validated here. Any thread; reads only buf. */
QV_API int qv_frame_parse(const void *buf, size_t len, qv_frame_header *hdr, qv_fragment_ext *ext,
                          int *fragmented, const void **payload, size_t *payload_len) QV_NOEXCEPT;

/* Mean of I^2 + Q^2 over n_samples complex samples (not components or bytes), in double
   precision; integers scaled so the largest positive value is 1.0 (divisors 127, 32767,
   2147483647, so the most negative value is slightly beyond -1.0). 0.0 for a real-valued or
   invalid type, a null pointer or an empty block; NaN and infinities propagate. data needs no
   alignment. Allocates nothing; any thread. */
QV_API double qv_mean_power(uint32_t sample_type, const void *data, size_t n_samples) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_STREAM_H */
