// Telemetry ring, probes and emission, demultiplexing.
//
// The ring is a single-producer single-consumer queue of 16-byte records over one memory file
// mapped twice, back to back, so that any run of up to `capacity` records starting at any slot
// is contiguous: a read is always one copy, wherever the run wraps.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qv/telemetry.h"
#include "telemetry/tlm_internal.hpp"

static_assert(sizeof(qv_tlm_record) == 16, "telemetry records are 16 bytes on the wire");
static_assert(offsetof(qv_tlm_record, stamp) == 0 && offsetof(qv_tlm_record, value) == 8 &&
                  offsetof(qv_tlm_record, probe_id) == 12 &&
                  offsetof(qv_tlm_record, reserved) == 14,
              "telemetry record layout");

// The memory file is made through the raw system call; 319 is its number on x86-64.
#ifdef SYS_memfd_create
static_assert(SYS_memfd_create == 319, "memfd_create system call number");
#endif
constexpr long QV_SYS_MEMFD_CREATE = 319;

// Ring control record: four 64-byte blocks. The producer's, the consumer's and the drop
// counter's words each own a block, so the two sides' stores never share a cache line.
//
// While the consumer keeps up, it loads `write_index` again and again, and that line keeps
// moving to the consumer's core. The producer therefore never loads it: it works from private
// copies kept in the drop counter's block, which only the producer writes (the statistics
// queries read `dropped` alone, and rarely):
// - `write_next`: the producer's own copy of `write_index`;
// - `write_limit`: the last `read_index` the producer loaded, plus `capacity`, i.e. where the
//   ring would be full by that reading. Below it the ring certainly has room (the consumer only
//   advances), so the producer loads the consumer's `read_index` only when the ring looks full.
// Both start at creation values (0 and `capacity`); a resize starts a fresh record.
struct alignas(64) qv_tlm_ring {
    // Block 1: immutable after creation.
    unsigned char *base;  // first view; the second view follows at base + capacity * 16
    uint64_t mask;        // capacity - 1
    uint64_t capacity;
    // Block 2: stored by the producer, loaded by the consumer.
    alignas(64) uint64_t write_index;
    // Block 3: stored by the consumer, loaded by the producer when the ring looks full.
    alignas(64) uint64_t read_index;
    // Block 4: the one read-modify-write counter, and the producer's private words.
    alignas(64) uint64_t dropped;
    uint64_t write_next;
    uint64_t write_limit;
};

static_assert(sizeof(qv_tlm_ring) == 256, "four 64-byte blocks");
static_assert(offsetof(qv_tlm_ring, write_index) == 64 &&
                  offsetof(qv_tlm_ring, read_index) == 128 && offsetof(qv_tlm_ring, dropped) == 192,
              "each counter begins a block of its own");

namespace {

using qv_u64_ref = std::atomic_ref<uint64_t>;

inline uint64_t qv_load_acquire(const uint64_t &v) noexcept {
    return qv_u64_ref(const_cast<uint64_t &>(v)).load(std::memory_order_acquire);
}
inline uint64_t qv_load_relaxed(const uint64_t &v) noexcept {
    return qv_u64_ref(const_cast<uint64_t &>(v)).load(std::memory_order_relaxed);
}
inline void qv_store_release(uint64_t &v, uint64_t x) noexcept {
    qv_u64_ref(v).store(x, std::memory_order_release);
}
inline void qv_store_relaxed(uint64_t &v, uint64_t x) noexcept {
    qv_u64_ref(v).store(x, std::memory_order_relaxed);
}

// Runs of at most this many records (eight cache lines) are copied record by record.
constexpr size_t QV_SHORT_READ = 32;

inline void qv_spin_pause() noexcept {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

inline size_t qv_ring_bytes(const qv_tlm_ring *r) noexcept {
    return r->capacity * sizeof(qv_tlm_record);
}

// Raises a power-of-two capacity until the ring spans at least one page, then checks that the
// double mapping's byte size (2 x capacity x 16) fits in 64 bits and is whole pages. Returns the
// final capacity, or 0 when no ring of that size can be made.
size_t qv_ring_capacity_for(size_t capacity) noexcept {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    const size_t page_bytes = static_cast<size_t>(page);
    constexpr size_t max_capacity = SIZE_MAX / (2 * sizeof(qv_tlm_record));
    while (capacity <= max_capacity && capacity * sizeof(qv_tlm_record) < page_bytes)
        capacity <<= 1;
    if (capacity == 0 || capacity > max_capacity) return 0;
    if ((capacity * sizeof(qv_tlm_record)) % page_bytes != 0) return 0;
    return capacity;
}

// Builds a ring of exactly `capacity` records (a power of two spanning whole pages): the memory
// file, the reservation with its two views, and the zero-filled control record. On any failure
// everything made so far is released and null is returned.
qv_tlm_ring *qv_ring_make(size_t capacity) noexcept {
    const size_t bytes = capacity * sizeof(qv_tlm_record);

    int fd = static_cast<int>(syscall(QV_SYS_MEMFD_CREATE, "qv_shm", 0u));
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    // One reservation for both views, so nothing else can be mapped between them.
    void *span = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto *base = static_cast<unsigned char *>(span);
    void *first = mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void *second = first == MAP_FAILED ? MAP_FAILED
                                       : mmap(base + bytes, bytes, PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_FIXED, fd, 0);
    // The views keep the memory alive; the descriptor is not needed past this point.
    close(fd);
    if (first != static_cast<void *>(base) || second != static_cast<void *>(base + bytes)) {
        munmap(span, 2 * bytes);  // the reservation and any view already placed in it
        return nullptr;
    }

    auto *ring = new (std::nothrow) qv_tlm_ring{};
    if (!ring) {
        munmap(span, 2 * bytes);
        return nullptr;
    }
    ring->base = base;
    ring->capacity = capacity;
    ring->mask = capacity - 1;
    ring->write_limit = capacity;
    return ring;
}

void qv_ring_free(qv_tlm_ring *ring) noexcept {
    if (!ring) return;
    munmap(ring->base, 2 * qv_ring_bytes(ring));  // both views and the reservation at once
    delete ring;
}

// The handle is placed so that `ring`, which every read loads, is alone at the end of a cache
// line: `stamp`, which a producer may write at every value, and the probe table, which every
// emission writes, begin the next line. Neither then costs the consumer a line transfer.
constexpr size_t QV_HANDLE_LINE = 64;
constexpr size_t QV_HANDLE_SHIFT = QV_HANDLE_LINE - sizeof(qv_tlm_ring *);
static_assert(offsetof(qv_tlm, stamp) == sizeof(qv_tlm_ring *), "stamp follows ring");
static_assert(QV_HANDLE_SHIFT % alignof(qv_tlm) == 0, "the shifted handle stays aligned");

qv_tlm *qv_handle_alloc() noexcept {
    constexpr size_t bytes =
        (QV_HANDLE_SHIFT + sizeof(qv_tlm) + QV_HANDLE_LINE - 1) / QV_HANDLE_LINE * QV_HANDLE_LINE;
    void *raw = std::aligned_alloc(QV_HANDLE_LINE, bytes);
    if (!raw) return nullptr;
    std::memset(raw, 0, bytes);  // the handle is zero-filled
    return reinterpret_cast<qv_tlm *>(static_cast<unsigned char *>(raw) + QV_HANDLE_SHIFT);
}

void qv_handle_free(qv_tlm *tlm) noexcept {
    std::free(reinterpret_cast<unsigned char *>(tlm) - QV_HANDLE_SHIFT);
}

// Index of the entry named `name` among the registered probes, or -1.
int qv_probe_find(const qv_tlm *tlm, const char *name) noexcept {
    const uint32_t n = tlm->probe_count;
    for (uint32_t i = 0; i < n && i < QV_TLM_MAX_PROBES; ++i)
        if (std::strcmp(tlm->probes[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

namespace qv::tlm {

void *ring_base(const qv_tlm *tlm) noexcept { return tlm && tlm->ring ? tlm->ring->base : nullptr; }

size_t ring_bytes(const qv_tlm *tlm) noexcept {
    return tlm && tlm->ring ? qv_ring_bytes(tlm->ring) : 0;
}

}  // namespace qv::tlm

extern "C" {

// ---- Ring ----

QV_API qv_tlm *qv_tlm_create(size_t capacity) noexcept {
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return nullptr;
    capacity = qv_ring_capacity_for(capacity);
    if (capacity == 0) return nullptr;
    qv_tlm_ring *ring = qv_ring_make(capacity);
    if (!ring) return nullptr;
    qv_tlm *tlm = qv_handle_alloc();
    if (!tlm) {
        qv_ring_free(ring);
        return nullptr;
    }
    tlm->ring = ring;
    return tlm;
}

QV_API void qv_tlm_destroy(qv_tlm *tlm) noexcept {
    if (!tlm) return;
    qv_ring_free(tlm->ring);
    qv_handle_free(tlm);
}

QV_API size_t qv_tlm_capacity(const qv_tlm *tlm) noexcept { return tlm ? tlm->ring->capacity : 0; }

QV_API size_t qv_tlm_avail(const qv_tlm *tlm) noexcept {
    if (!tlm) return 0;
    const qv_tlm_ring *r = tlm->ring;
    // read_index first: it never passes write_index, so the difference cannot wrap below zero.
    // On a third thread both sides may move between the two loads; the clamp keeps the answer
    // within what the ring can hold.
    const uint64_t rd = qv_load_acquire(r->read_index);
    const uint64_t wr = qv_load_acquire(r->write_index);
    const uint64_t n = wr - rd;
    return n > r->capacity ? r->capacity : n;
}

QV_API size_t qv_tlm_read_max_out(const qv_tlm *tlm) noexcept { return qv_tlm_avail(tlm); }

QV_API size_t qv_tlm_read(qv_tlm *tlm, size_t max_take, qv_tlm_record *out,
                          size_t out_capacity) noexcept {
    if (!tlm || !out) return 0;
    qv_tlm_ring *r = tlm->ring;
    const uint64_t rd = qv_load_relaxed(r->read_index);  // ours: only the consumer stores it
    // Acquire: the records below write_index are completely written before we copy them.
    const uint64_t wr = qv_load_acquire(r->write_index);
    const uint64_t available = wr - rd;
    const uint64_t take = (max_take == 0 || max_take >= available) ? available : max_take;
    const size_t n = take < out_capacity ? take : out_capacity;
    if (n == 0) {
        // An empty ring: a consumer that polls again at once takes write_index's line from the
        // producer at every poll, and each such transfer stalls the producer's next store. A
        // spin-wait hint spaces the polls out; the reader still returns at once (tens of ns).
        if (available == 0) qv_spin_pause();
        return 0;
    }
    // n <= capacity, so the run ends inside the second view even when it wraps.
    const unsigned char *src = r->base + (rd & r->mask) * sizeof(qv_tlm_record);
#if defined(__SSE2__)
    if (n <= QV_SHORT_READ) {
        // A consumer that keeps up takes short runs whose last line the producer is still
        // filling. The library memcpy loads a short run's tail first, taking that line early;
        // this copy goes front to back, so it reaches that line last.
        for (size_t i = 0; i < n; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src) + i));
    } else
#endif
        std::memcpy(out, src, n * sizeof(qv_tlm_record));
    // Release: the producer may reuse these slots only after the copy is complete.
    qv_store_release(r->read_index, rd + n);
    return n;
}

QV_API uint64_t qv_tlm_dropped(const qv_tlm *tlm) noexcept {
    return tlm ? qv_load_relaxed(tlm->ring->dropped) : 0;
}

QV_API int qv_tlm_resize(qv_tlm *tlm, size_t capacity) noexcept {
    if (!tlm) return QV_ERR_INVALID;
    if (tlm->ring->capacity >= capacity) return QV_OK;  // never shrinks; 0 is such a request
    size_t pow2 = 1;
    for (int i = 0; i < 63 && pow2 < capacity; ++i) pow2 <<= 1;
    if (pow2 < capacity) return QV_ERR_INVALID;  // above 2^63: no such power of two
    pow2 = qv_ring_capacity_for(pow2);
    if (pow2 == 0) return QV_ERR_INVALID;
    qv_tlm_ring *fresh = qv_ring_make(pow2);
    if (!fresh) return QV_ERR_INVALID;  // the old ring stays in place and in use
    qv_ring_free(tlm->ring);
    tlm->ring = fresh;
    return QV_OK;
}

// ---- Probes and emission ----

QV_API int qv_tlm_probe_id(const qv_tlm *tlm, const char *name) noexcept {
    if (!tlm || !name) return QV_ERR_INVALID;
    const int id = qv_probe_find(tlm, name);
    return id >= 0 ? id : QV_ERR_INVALID;
}

QV_API int qv_tlm_probe(qv_tlm *tlm, const char *name, uint32_t decim) noexcept {
    if (!tlm || !name || decim == 0) return QV_ERR_INVALID;
    const size_t len = strnlen(name, QV_TLM_NAME_LEN);
    if (len >= QV_TLM_NAME_LEN) return QV_ERR_INVALID;  // never shortened
    int id = qv_probe_find(tlm, name);
    if (id < 0) {
        if (tlm->probe_count >= QV_TLM_MAX_PROBES) return QV_ERR_INVALID;
        id = static_cast<int>(tlm->probe_count);
        qv_tlm_probe_entry &e = tlm->probes[id];
        std::memcpy(e.name, name, len + 1);
        e.emitted = 0;
        tlm->probe_count = static_cast<uint32_t>(id) + 1;
    }
    // decim_count = decim - 1: the very next emission of this probe is recorded.
    tlm->probes[id].decim = decim;
    tlm->probes[id].decim_count = decim - 1;
    return id;
}

QV_API int qv_tlm_set_decim(qv_tlm *tlm, const char *name, uint32_t decim) noexcept {
    if (!tlm || !name || decim == 0) return QV_ERR_INVALID;
    const int id = qv_probe_find(tlm, name);
    if (id < 0) return QV_ERR_INVALID;
    tlm->probes[id].decim = decim;
    tlm->probes[id].decim_count = decim - 1;
    return QV_OK;
}

QV_API const char *qv_tlm_probe_name(const qv_tlm *tlm, int id) noexcept {
    if (!tlm || id < 0 || static_cast<uint32_t>(id) >= tlm->probe_count) return nullptr;
    return tlm->probes[id].name;
}

QV_API uint32_t qv_tlm_probe_count(const qv_tlm *tlm) noexcept {
    return tlm ? tlm->probe_count : 0;
}

QV_API int qv_tlm_probe_id_at(const qv_tlm *tlm, size_t index) noexcept {
    if (!tlm || index >= tlm->probe_count) return QV_ERR_INVALID;
    return static_cast<int>(index);
}

QV_API int qv_tlm_emit_checked(qv_tlm *tlm, int id, double value) noexcept {
    // Unsigned comparison: every negative id is refused too.
    if (__builtin_expect(!tlm || static_cast<uint32_t>(id) >= tlm->probe_count, 0))
        return QV_ERR_INVALID;
    qv_tlm_probe_entry *p = &tlm->probes[id];
    const uint32_t count = p->decim_count;
    if (count + 1 < p->decim) {
        p->decim_count = count + 1;
        return QV_OK;
    }
    // With decimation 1 the count stays 0: skipping the store keeps the entry's line clean.
    if (count != 0) p->decim_count = 0;

    qv_tlm_ring *r = tlm->ring;
    const uint64_t wr = r->write_next;  // write_index, without touching the consumer's line
    if (__builtin_expect(wr == r->write_limit, 0)) {
        // Looks full on the last value seen: only now fetch the consumer's line.
        r->write_limit = qv_load_acquire(r->read_index) + r->capacity;
        if (wr == r->write_limit) {
            qv_u64_ref(r->dropped).fetch_add(1, std::memory_order_relaxed);
            return QV_OK;  // the decimation step is spent; emitted does not change
        }
    }
    // The record's two 8-byte halves: stamp; then value, probe_id and a zero reserved field.
    // One 16-byte store: under contention every store waits for its line, so fewer is faster.
    const float f = static_cast<float>(value);
    uint32_t fbits;
    std::memcpy(&fbits, &f, sizeof fbits);
    const uint64_t hi = fbits | static_cast<uint64_t>(static_cast<uint16_t>(id)) << 32;
    unsigned char *slot = r->base + (wr & r->mask) * sizeof(qv_tlm_record);
#if defined(__SSE2__)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(slot),
        _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(tlm->stamp)));
#else
    const uint64_t halves[2] = {tlm->stamp, hi};
    std::memcpy(slot, halves, sizeof halves);
#endif
    // Release: the record's 16 bytes are visible before the consumer can see the new index.
    r->write_next = wr + 1;
    qv_store_release(r->write_index, wr + 1);
    // Relaxed atomic store: the count queries may read it from another thread (a plain move).
    qv_store_relaxed(p->emitted, p->emitted + 1);
    return QV_OK;
}

QV_API uint64_t qv_tlm_emitted(const qv_tlm *tlm, int id) noexcept {
    if (!tlm || id < 0 || static_cast<uint32_t>(id) >= tlm->probe_count) return 0;
    return qv_load_relaxed(tlm->probes[id].emitted);
}

QV_API qv_tlm_stats_record qv_tlm_stats(const qv_tlm *tlm) noexcept {
    qv_tlm_stats_record s{};
    if (!tlm) return s;
    s.dropped = qv_tlm_dropped(tlm);
    const uint32_t n = tlm->probe_count;
    for (uint32_t i = 0; i < n && i < QV_TLM_MAX_PROBES; ++i)
        s.emitted += qv_load_relaxed(tlm->probes[i].emitted);
    s.capacity = tlm->ring->capacity;
    s.probe_count = n;
    return s;
}

// ---- Demultiplexing ----

QV_API size_t qv_tlm_block_bound(const qv_tlm *tlm, size_t per_probe) noexcept {
    if (!tlm || per_probe == 0) return 0;
    size_t total;
    if (__builtin_mul_overflow(static_cast<size_t>(tlm->probe_count), per_probe, &total))
        return SIZE_MAX;
    return total;
}

QV_API void qv_tlm_demux_counts(const qv_tlm_record *records, size_t count, uint64_t *counts,
                                size_t len) noexcept {
    if (!counts || len == 0) return;
    std::memset(counts, 0, len * sizeof(uint64_t));
    if (!records) return;
    for (size_t i = 0; i < count; ++i) {
        const size_t id = records[i].probe_id;
        if (id < len) counts[id] += 1;
    }
}

QV_API void qv_tlm_demux(const qv_tlm_record *records, size_t count, float *const *values,
                         uint64_t *const *stamps, const uint64_t *capacities, size_t len) noexcept {
    if (!capacities || len == 0 || !records) return;
    const size_t m = len < QV_TLM_MAX_PROBES ? len : QV_TLM_MAX_PROBES;
    uint64_t fill[QV_TLM_MAX_PROBES] = {};
    if (!values && !stamps) return;
    for (size_t j = 0; j < count; ++j) {
        const qv_tlm_record &rec = records[j];
        const size_t i = rec.probe_id;
        if (i >= m) continue;
        const uint64_t k = fill[i];
        if (k >= capacities[i]) continue;
        if (values && values[i]) values[i][k] = rec.value;
        if (stamps && stamps[i]) stamps[i][k] = rec.stamp;
        fill[i] = k + 1;
    }
}

}  // extern "C"
