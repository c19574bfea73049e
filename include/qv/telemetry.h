/* quorvel-stream: telemetry ring, probes, demultiplexing and the telemetry sink.
 *
 * A handle (qv_tlm) owns a lock-free ring of 16-byte records mapped twice, back to back, so a
 * read is one copy wherever it wraps. One producer (emission) and one consumer (qv_tlm_read,
 * the sink's pump) per handle, which may run on two threads at once; resize and destroy only
 * while neither runs. The count queries may be called from any thread. */
#ifndef QV_TELEMETRY_H
#define QV_TELEMETRY_H

#include "qv/stream.h"

QV_BEGIN_DECLS

#define QV_TLM_MAX_PROBES 64
#define QV_TLM_NAME_LEN   32 /* including the terminating NUL */
#define QV_TLM_PUMP_BATCH 512

typedef struct qv_tlm_ring qv_tlm_ring; /* ring control record, private */

typedef struct qv_tlm_probe_entry {
    char name[QV_TLM_NAME_LEN];
    uint32_t decim;       /* one value of every decim is recorded */
    uint32_t decim_count; /* calls since the last recorded value */
    uint64_t emitted;     /* records this probe wrote into the ring */
} qv_tlm_probe_entry;

/* The handle is public so that the producing program can write stamp directly; every other
   field belongs to the library. */
typedef struct qv_tlm {
    qv_tlm_ring *ring;
    uint64_t stamp; /* copied into every record emitted while it holds */
    uint32_t probe_count;
    qv_tlm_probe_entry probes[QV_TLM_MAX_PROBES];
} qv_tlm;

typedef struct qv_tlm_stats_record {
    uint64_t dropped;
    uint64_t emitted;
    uint64_t capacity;
    uint64_t probe_count;
} qv_tlm_stats_record;

/* ---- Ring. Queries on a null handle return 0. ---- */
/* A new handle with an empty ring of capacity records, or null. capacity must be a power of
   two (0 and others give null) and is raised until the ring spans a page (256 records on
   4096-byte pages). Null also when the memory cannot be had. The caller owns the handle. */
QV_API qv_tlm *qv_tlm_create(size_t capacity) QV_NOEXCEPT;
/* Releases the ring and the handle; unread records are lost; null is ignored. Only while no
   emission or read runs on the handle. */
QV_API void qv_tlm_destroy(qv_tlm *tlm) QV_NOEXCEPT;
/* Ring capacity in records. */
QV_API size_t qv_tlm_capacity(const qv_tlm *tlm) QV_NOEXCEPT;
/* Records available to read. Any thread; the value held at some moment and may be stale. */
QV_API size_t qv_tlm_avail(const qv_tlm *tlm) QV_NOEXCEPT;
/* The output room a read needs to take everything available now (the same as qv_tlm_avail). */
QV_API size_t qv_tlm_read_max_out(const qv_tlm *tlm) QV_NOEXCEPT;
/* Consumer side: copies the oldest min(available, max_take, out_capacity) records to out, in
   emission order, each exactly once, and returns how many. max_take 0 means no limit (as does
   any max_take at or above what is available): then only out_capacity bounds the read. 0 for a
   null handle or out, an empty ring or out_capacity 0, with the ring unchanged. Never blocks,
   allocates or locks; one consumer thread at a time, concurrently with the producer. */
QV_API size_t qv_tlm_read(qv_tlm *tlm, size_t max_take, qv_tlm_record *out,
                          size_t out_capacity) QV_NOEXCEPT;
/* Emissions refused because the ring was full, since the ring was made (a resize restarts it).
   Any thread; may be stale. */
QV_API uint64_t qv_tlm_dropped(const qv_tlm *tlm) QV_NOEXCEPT;
/* Grows the ring to at least capacity records (raised to a power of two and a page): QV_OK, or
   QV_ERR_INVALID for a null handle, a request above 2^63 or when the memory cannot be had (the
   old ring then stays in use, unchanged). Never shrinks: a capacity at or below the current
   one (0 included) returns QV_OK and changes nothing. A growing resize starts an empty ring:
   unread records are discarded and the drop count restarts at 0; probes and stamp stay. Only
   while no emission or read runs on the handle. */
QV_API int qv_tlm_resize(qv_tlm *tlm, size_t capacity) QV_NOEXCEPT;

/* ---- Probes and emission, the producer side. A probe's id is its index, handed out in
        registration order (0, 1, ...) and valid for the handle's life; probes are never
        removed. Registration and set_decim take no lock: keep them from running at the same
        time as emission or lookups on the handle. ---- */
/* Registers name (at most QV_TLM_NAME_LEN - 1 characters, never shortened) with decimation
   decim >= 1 and returns its id; an existing name is re-configured instead (new decimation,
   emitted kept). The next emission of the probe is recorded. QV_ERR_INVALID for a null handle
   or name, decim 0, a name too long, or a 65th distinct name. */
QV_API int qv_tlm_probe(qv_tlm *tlm, const char *name, uint32_t decim) QV_NOEXCEPT;
/* The id of name, or QV_ERR_INVALID (null handle or name, not registered). */
QV_API int qv_tlm_probe_id(const qv_tlm *tlm, const char *name) QV_NOEXCEPT;
/* New decimation for the probe called name, restarting its count: QV_OK, or QV_ERR_INVALID
   (null handle or name, unregistered name, decim 0) with nothing changed. */
QV_API int qv_tlm_set_decim(qv_tlm *tlm, const char *name, uint32_t decim) QV_NOEXCEPT;
/* The stored name of probe id, owned by the handle and valid until qv_tlm_destroy; null for a
   null handle or an id outside 0..count-1. */
QV_API const char *qv_tlm_probe_name(const qv_tlm *tlm, int id) QV_NOEXCEPT;
QV_API uint32_t qv_tlm_probe_count(const qv_tlm *tlm) QV_NOEXCEPT;
/* The id of the probe at index (the index itself), or QV_ERR_INVALID outside 0..count-1. */
QV_API int qv_tlm_probe_id_at(const qv_tlm *tlm, size_t index) QV_NOEXCEPT;
/* Offers one value to probe id: of every decim values one is written to the ring as a record
   (value as float32, the handle's stamp, the id). Returns QV_OK whether the value was recorded,
   decimated away or dropped because the ring was full (a drop counts in qv_tlm_dropped, not
   in the probe's emitted, and spends the decimation step); QV_ERR_INVALID only for a null
   handle or an id outside 0..count-1, with nothing changed. One producer thread at a time;
   no lock, allocation or system call. */
QV_API int qv_tlm_emit_checked(qv_tlm *tlm, int id, double value) QV_NOEXCEPT;
/* Records probe id has written into the ring (over the handle's life, across resizes); 0 for
   a null handle or a bad id. Any thread; may be stale. */
QV_API uint64_t qv_tlm_emitted(const qv_tlm *tlm, int id) QV_NOEXCEPT;
/* dropped, the sum of emitted, capacity and probe count, read one after another (not one
   snapshot); all zero for a null handle. */
QV_API qv_tlm_stats_record qv_tlm_stats(const qv_tlm *tlm) QV_NOEXCEPT;

/* ---- Demultiplexing of any record block (a read, or a telemetry frame's payload). They touch
        only their arguments, allocate nothing and run on any thread. ---- */
/* probe_count x per_probe: the records of a block holding per_probe of every probe; 0 for a
   null handle or per_probe 0; SIZE_MAX when the product overflows. */
QV_API size_t qv_tlm_block_bound(const qv_tlm *tlm, size_t per_probe) QV_NOEXCEPT;
/* Sets counts[0..len-1] to the number of records of each probe id below len (higher ids are
   ignored). Nothing written for a null counts or len 0; zeros for null records. */
QV_API void qv_tlm_demux_counts(const qv_tlm_record *records, size_t count, uint64_t *counts,
                                size_t len) QV_NOEXCEPT;
/* Splits a block per probe id below min(len, QV_TLM_MAX_PROBES): the k-th record of probe i
   within capacities[i] stores its value in values[i][k] and its stamp in stamps[i][k] (either
   array, or any entry of it, may be null); records beyond a capacity are skipped. The counts
   of qv_tlm_demux_counts, given as capacities, place every record. */
QV_API void qv_tlm_demux(const qv_tlm_record *records, size_t count, float *const *values,
                         uint64_t *const *stamps, const uint64_t *capacities,
                         size_t len) QV_NOEXCEPT;

/* ---- Telemetry sink: publishes a ring's records as telemetry frames of at most
        QV_TLM_PUMP_BATCH records on iq.{name}.TLM16. It owns one telemetry publisher but not
        the ring; one thread at a time per sink, as a stream context. ---- */
typedef struct qv_tlm_sink qv_tlm_sink;

/* A new sink that the caller owns (close it with qv_tlm_sink_close), or null when the
   endpoint is null or invalid, the server cannot be reached or memory runs out. */
QV_API qv_tlm_sink *qv_tlm_sink_open(const char *endpoint) QV_NOEXCEPT;
/* Drains tlm's ring until a read finds it empty (records the producer appends meanwhile
   included), one frame per batch of at most 512, nothing held back. Returns the records
   published by this call, or the status of the first publish that failed: that batch has
   already left the ring and is lost, while earlier batches stay published and counted. Ends,
   with its count, before the count could pass INT_MAX; the next pump carries on.
   QV_ERR_INVALID for a null sink; 0 for a null tlm. The pump is the ring's consumer: no other
   read on that ring at the same time. Its batch lives on the stack; it allocates nothing. */
QV_API int qv_tlm_sink_pump(qv_tlm_sink *sink, qv_tlm *tlm) QV_NOEXCEPT;
/* Records published through the sink since it was opened (failed batches not counted); 0 for
   null. */
QV_API uint64_t qv_tlm_sink_sent(const qv_tlm_sink *sink) QV_NOEXCEPT;
/* Destroys the publisher and the sink; null is ignored. Neither pumps, flushes nor drains:
   records still in the ring stay there. */
QV_API void qv_tlm_sink_close(qv_tlm_sink *sink) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_TELEMETRY_H */
