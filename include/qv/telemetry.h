/* quorvel-stream: telemetry ring, probes, demultiplexing and the telemetry sink.
 *
 * One producer (emission) and one consumer (qv_tlm_read, the sink) per handle, which may run
 * on two threads at once; resize and destroy only while neither runs. */
#ifndef QV_TELEMETRY_H
#define QV_TELEMETRY_H

#include "qv/stream.h"

QV_BEGIN_DECLS

#define QV_TLM_MAX_PROBES 64
#define QV_TLM_NAME_LEN   32 /* including the terminating NUL */
#define QV_TLM_PUMP_BATCH 512

typedef struct qv_tlm_ring qv_tlm_ring; /* ring control record, private */

typedef struct qv_tlm_probe_entry {
    char     name[QV_TLM_NAME_LEN];
    uint32_t decim;       /* one value of every decim is recorded */
    uint32_t decim_count; /* calls since the last recorded value */
    uint64_t emitted;     /* records this probe wrote into the ring */
} qv_tlm_probe_entry;

/* The handle is public so that the producing program can write stamp directly; every other
   field belongs to the library. */
typedef struct qv_tlm {
    qv_tlm_ring       *ring;
    uint64_t           stamp; /* copied into every record emitted while it holds */
    uint32_t           probe_count;
    qv_tlm_probe_entry probes[QV_TLM_MAX_PROBES];
} qv_tlm;

typedef struct qv_tlm_stats_record {
    uint64_t dropped;
    uint64_t emitted;
    uint64_t capacity;
    uint64_t probe_count;
} qv_tlm_stats_record;

/* ---- Ring ---- */
QV_API qv_tlm  *qv_tlm_create(size_t capacity) QV_NOEXCEPT; /* power of two, raised to a page */
QV_API void     qv_tlm_destroy(qv_tlm *tlm) QV_NOEXCEPT;
QV_API size_t   qv_tlm_capacity(const qv_tlm *tlm) QV_NOEXCEPT;
QV_API size_t   qv_tlm_avail(const qv_tlm *tlm) QV_NOEXCEPT;
QV_API size_t   qv_tlm_read_max_out(const qv_tlm *tlm) QV_NOEXCEPT;
QV_API size_t   qv_tlm_read(qv_tlm *tlm, size_t max_take, qv_tlm_record *out,
                            size_t out_capacity) QV_NOEXCEPT;
QV_API uint64_t qv_tlm_dropped(const qv_tlm *tlm) QV_NOEXCEPT;
QV_API int      qv_tlm_resize(qv_tlm *tlm, size_t capacity) QV_NOEXCEPT;

/* ---- Probes and emission ---- */
QV_API int         qv_tlm_probe(qv_tlm *tlm, const char *name, uint32_t decim) QV_NOEXCEPT;
QV_API int         qv_tlm_probe_id(const qv_tlm *tlm, const char *name) QV_NOEXCEPT;
QV_API int         qv_tlm_set_decim(qv_tlm *tlm, const char *name, uint32_t decim) QV_NOEXCEPT;
QV_API const char *qv_tlm_probe_name(const qv_tlm *tlm, int id) QV_NOEXCEPT;
QV_API uint32_t    qv_tlm_probe_count(const qv_tlm *tlm) QV_NOEXCEPT;
QV_API int         qv_tlm_probe_id_at(const qv_tlm *tlm, size_t index) QV_NOEXCEPT;
QV_API int         qv_tlm_emit_checked(qv_tlm *tlm, int id, double value) QV_NOEXCEPT;
QV_API uint64_t    qv_tlm_emitted(const qv_tlm *tlm, int id) QV_NOEXCEPT;
QV_API qv_tlm_stats_record qv_tlm_stats(const qv_tlm *tlm) QV_NOEXCEPT;

/* ---- Demultiplexing ---- */
QV_API size_t qv_tlm_block_bound(const qv_tlm *tlm, size_t per_probe) QV_NOEXCEPT;
QV_API void   qv_tlm_demux_counts(const qv_tlm_record *records, size_t count, uint64_t *counts,
                                  size_t len) QV_NOEXCEPT;
QV_API void   qv_tlm_demux(const qv_tlm_record *records, size_t count, float *const *values,
                           uint64_t *const *stamps, const uint64_t *capacities,
                           size_t len) QV_NOEXCEPT;

/* ---- Telemetry sink: publishes a ring's records as telemetry frames ---- */
typedef struct qv_tlm_sink qv_tlm_sink;

QV_API qv_tlm_sink *qv_tlm_sink_open(const char *endpoint) QV_NOEXCEPT;
QV_API int          qv_tlm_sink_pump(qv_tlm_sink *sink, qv_tlm *tlm) QV_NOEXCEPT;
QV_API uint64_t     qv_tlm_sink_sent(const qv_tlm_sink *sink) QV_NOEXCEPT;
QV_API void         qv_tlm_sink_close(qv_tlm_sink *sink) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_TELEMETRY_H */
