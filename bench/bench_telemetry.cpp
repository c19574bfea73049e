// Telemetry ring against Boost.Lockfree spsc_queue and memcpy, measured in the same run.
//
// Rows: case | ours | reference | ratio. The ratio is always "ours is this many times better":
// reference time / our time for costs, our rate / reference rate for rates.
#include <boost/lockfree/spsc_queue.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void row(const char *name, double ours, double ref, const char *unit, bool lower_is_better) {
    const double ratio = lower_is_better ? ref / ours : ours / ref;
    std::printf("%-52s | %10.3f %-6s | %10.3f %-6s | %6.2f\n", name, ours, unit, ref, unit, ratio);
}

template <class T>
inline void keep(const T &v) {
    asm volatile("" : : "g"(&v) : "memory");
}

inline qv_tlm_record make_record(uint64_t stamp, double value, int id) {
    qv_tlm_record r;
    r.stamp = stamp;
    r.value = static_cast<float>(value);
    r.probe_id = static_cast<uint16_t>(id);
    r.reserved = 0;
    return r;
}

constexpr int kReps = 101;

// ---- (1) Emission cost, one thread, ring never full ----
//
// Batches of the three contenders alternate within each repetition, so that load from other
// processes on the machine falls on all of them alike.

constexpr size_t kEmitBatch = 16384;
constexpr size_t kEmitRing = 1 << 16;

using SpscRt = boost::lockfree::spsc_queue<qv_tlm_record>;
using SpscCt = boost::lockfree::spsc_queue<qv_tlm_record, boost::lockfree::capacity<kEmitRing>>;

// Boost's push behind an out-of-line call with the emission's arguments: our emission is a C
// entry point that a caller can never inline, so this is the like-for-like position.
template <class Queue>
__attribute__((noinline)) int spsc_emit_call(Queue *q, int id, uint64_t stamp, double value) {
    if (!q) return -4;
    q->push(make_record(stamp, value, id));
    return 0;
}

struct EmitFigures {
    double ours, rt_inline, ct_inline, rt_call, ct_call;
};

template <class F>
double time_batch(F &&f) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kEmitBatch; ++i) f(i);
    return seconds_since(t0) * 1e9 / kEmitBatch;
}

EmitFigures emit_figures() {
    qv_tlm *t = qv_tlm_create(kEmitRing);
    const int id = qv_tlm_probe(t, "bench", 1);
    auto rt = std::make_unique<SpscRt>(kEmitRing);
    auto ct = std::make_unique<SpscCt>();
    std::vector<qv_tlm_record> out(kEmitRing);
    std::vector<double> ours, rti, cti, rtc, ctc;
    constexpr int kWarm = 20;
    for (int r = 0; r < kReps + kWarm; ++r) {
        const double a = time_batch([&](size_t i) {
            t->stamp = i;
            qv_tlm_emit_checked(t, id, static_cast<double>(i));
        });
        qv_tlm_read(t, 0, out.data(), out.size());  // untimed: keeps the ring from filling
        const double b =
            time_batch([&](size_t i) { rt->push(make_record(i, static_cast<double>(i), 0)); });
        rt->pop(out.data(), out.size());
        const double c =
            time_batch([&](size_t i) { ct->push(make_record(i, static_cast<double>(i), 0)); });
        ct->pop(out.data(), out.size());
        const double d =
            time_batch([&](size_t i) { spsc_emit_call(rt.get(), 0, i, static_cast<double>(i)); });
        rt->pop(out.data(), out.size());
        const double e =
            time_batch([&](size_t i) { spsc_emit_call(ct.get(), 0, i, static_cast<double>(i)); });
        ct->pop(out.data(), out.size());
        if (r < kWarm) continue;
        ours.push_back(a);
        rti.push_back(b);
        cti.push_back(c);
        rtc.push_back(d);
        ctc.push_back(e);
    }
    if (qv_tlm_dropped(t) != 0) std::fprintf(stderr, "unexpected drops\n");
    qv_tlm_destroy(t);
    return {median(ours), median(rti), median(cti), median(rtc), median(ctc)};
}

// ---- (2) Producer and consumer on two threads, consumer reading blocks of 512 ----

constexpr size_t kPcRing = 4096;
constexpr uint64_t kPcRecords = 4000000;
constexpr size_t kBlock = 512;
constexpr int kPcReps = 11;

// Every two-thread run, ours and Boost's alike, puts its producer and its consumer on the same
// two CPUs, picked once per process: the CPU the process started on and the next one it may use.
// Left to the scheduler, each run got its own placement, and on this machine the line transfer
// time between two CPUs differs several-fold from pair to pair, so unpinned runs compared
// placements more than queues.
struct CpuPair {
    int producer = -1, consumer = -1;
};

CpuPair pick_cpus() {
    CpuPair p;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
    const int here = sched_getcpu();
    if (here < 0 || !CPU_ISSET(size_t(here), &set)) return p;
    for (int k = 1; k < CPU_SETSIZE; ++k) {
        const int c = (here + k) % CPU_SETSIZE;
        if (CPU_ISSET(size_t(c), &set)) {
            p.producer = here;
            p.consumer = c;
            break;
        }
    }
    return p;
}

const CpuPair kCpus = pick_cpus();

void pin_self(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(size_t(cpu), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Start handshake: the consumer announces that it runs, on its CPU, before the producer takes
// the start time. Without it the clock started while the consumer thread was still being
// created, and the producer spent that time retrying on a full ring.
struct StartGate {
    std::atomic<bool> ready{false}, go{false};
    void consumer_arrives() {
        ready.store(true, std::memory_order_release);
        while (!go.load(std::memory_order_acquire)) {
        }
    }
    Clock::time_point producer_starts() {
        while (!ready.load(std::memory_order_acquire)) {
        }
        const auto t0 = Clock::now();
        go.store(true, std::memory_order_release);
        return t0;
    }
};

// The producer does not give up on a full ring: it emits the same value again until the ring
// takes it, as a Boost producer retries push. Retries count as drops, reported separately.
//
// stamp_every: the producer writes the handle's stamp once per that many values, as a program
// stamping blocks does. `stamp` shares a cache line with the ring pointer that every read
// loads, so a stamp written at every value moves that line between the cores once per read;
// the row with stamp_every = 1 shows what that costs.
constexpr uint64_t kValueSum =
    kPcRecords / 4096 * (4095 * 4096 / 2) + (kPcRecords % 4096) * (kPcRecords % 4096 - 1) / 2;

// One run; returns records per second and adds the run's full-ring retries to *retries.
double ours_pc_once(uint64_t stamp_every, uint64_t *retries) {
    qv_tlm *t = qv_tlm_create(kPcRing);
    const int id = qv_tlm_probe(t, "bench", 1);
    StartGate gate;
    uint64_t sum = 0;
    // The consumer takes its own copy of the handle pointer: read through the capture it would
    // be reloaded after every call from the producer's stack, a line the producer writes.
    std::thread consumer([&gate, &sum, t] {
        pin_self(kCpus.consumer);
        std::vector<qv_tlm_record> buf(kBlock);
        uint64_t got = 0, s = 0;
        gate.consumer_arrives();
        while (got < kPcRecords) {
            const size_t n = qv_tlm_read(t, kBlock, buf.data(), kBlock);
            for (size_t i = 0; i < n; ++i) s += static_cast<uint64_t>(buf[i].value);
            got += n;
        }
        sum = s;
    });
    const auto t0 = gate.producer_starts();
    uint64_t emitted = 0,
             stamp_countdown = 0;  // a countdown: a division would cost more than an emission
    for (uint64_t i = 0; i < kPcRecords; ++i) {
        if (stamp_countdown-- == 0) {
            t->stamp = i;
            stamp_countdown = stamp_every - 1;
        }
        do {
            qv_tlm_emit_checked(t, id, static_cast<double>(i % 4096));
        } while (t->probes[id].emitted == emitted);
        ++emitted;
    }
    consumer.join();
    const double s = seconds_since(t0);
    if (sum != kValueSum) std::fprintf(stderr, "ours: records lost\n");
    *retries += qv_tlm_dropped(t);
    qv_tlm_destroy(t);
    return kPcRecords / s;
}

template <class Queue>
double boost_pc_once(Queue &q, uint64_t *retries) {
    StartGate gate;
    uint64_t sum = 0;
    Queue *qp = &q;
    std::thread consumer([&gate, &sum, qp] {
        pin_self(kCpus.consumer);
        Queue &queue = *qp;
        std::vector<qv_tlm_record> buf(kBlock);
        uint64_t got = 0, s = 0;
        gate.consumer_arrives();
        while (got < kPcRecords) {
            const size_t n = queue.pop(buf.data(), kBlock);
            for (size_t i = 0; i < n; ++i) s += static_cast<uint64_t>(buf[i].value);
            got += n;
        }
        sum = s;
    });
    const auto t0 = gate.producer_starts();
    uint64_t failed = 0;
    for (uint64_t i = 0; i < kPcRecords; ++i) {
        const qv_tlm_record rec = make_record(i, static_cast<double>(i % 4096), 0);
        while (!q.push(rec)) ++failed;
    }
    consumer.join();
    const double s = seconds_since(t0);
    if (sum != kValueSum) std::fprintf(stderr, "boost: records lost\n");
    *retries += failed;
    return kPcRecords / s;
}

struct PcFigures {
    double ours, ours_stamp_each, rt, ct;
    uint64_t retries, retries_stamp_each, retries_rt, retries_ct;
};

// The contenders' runs alternate, so that each sees the same mix of core placements and load.
PcFigures pc_figures() {
    using Rt = boost::lockfree::spsc_queue<qv_tlm_record>;
    using Ct = boost::lockfree::spsc_queue<qv_tlm_record, boost::lockfree::capacity<kPcRing>>;
    std::vector<double> ours, each, rt, ct;
    uint64_t retries = 0, retries_each = 0, retries_rt = 0, retries_ct = 0;
    pin_self(kCpus.producer);
    for (int r = 0; r < kPcReps; ++r) {
        ours.push_back(ours_pc_once(kBlock, &retries));
        auto q1 = std::make_unique<Rt>(kPcRing);
        rt.push_back(boost_pc_once(*q1, &retries_rt));
        auto q2 = std::make_unique<Ct>();
        ct.push_back(boost_pc_once(*q2, &retries_ct));
        each.push_back(ours_pc_once(1, &retries_each));
    }
    return {median(ours),      median(each),           median(rt),           median(ct),
            retries / kPcReps, retries_each / kPcReps, retries_rt / kPcReps, retries_ct / kPcReps};
}

// ---- (3) Reading a full 1 MiB ring versus memcpy of the same bytes ----

constexpr size_t kReadRing = (1 << 20) / sizeof(qv_tlm_record);

// offset: records emitted and read first, so that the full run starts there and wraps.
double ours_read_gbs(size_t offset) {
    qv_tlm *t = qv_tlm_create(kReadRing);
    const int id = qv_tlm_probe(t, "bench", 1);
    std::vector<qv_tlm_record> out(kReadRing);
    for (size_t i = 0; i < offset; ++i) qv_tlm_emit_checked(t, id, 1.0);
    qv_tlm_read(t, 0, out.data(), out.size());
    std::vector<double> reps;
    for (int r = 0; r < kReps + 3; ++r) {
        for (size_t i = 0; i < kReadRing; ++i) qv_tlm_emit_checked(t, id, static_cast<double>(i));
        auto t0 = Clock::now();
        const size_t n = qv_tlm_read(t, 0, out.data(), out.size());
        const double s = seconds_since(t0);
        keep(out[n - 1]);
        if (n != kReadRing) std::fprintf(stderr, "short read\n");
        if (r >= 3) reps.push_back(static_cast<double>(n * sizeof(qv_tlm_record)) / s / 1e9);
    }
    qv_tlm_destroy(t);
    return median(reps);
}

double memcpy_gbs() {
    std::vector<qv_tlm_record> src(kReadRing), out(kReadRing);
    std::vector<double> reps;
    for (int r = 0; r < kReps + 3; ++r) {
        for (size_t i = 0; i < kReadRing; ++i) src[i] = make_record(0, static_cast<double>(i), 0);
        auto t0 = Clock::now();
        std::memcpy(out.data(), src.data(), kReadRing * sizeof(qv_tlm_record));
        const double s = seconds_since(t0);
        keep(out[kReadRing - 1]);
        if (r >= 3)
            reps.push_back(static_cast<double>(kReadRing * sizeof(qv_tlm_record)) / s / 1e9);
    }
    return median(reps);
}

}  // namespace

int main(int argc, char **argv) {
    // An optional argument picks one section: emit, pc or read.
    const std::string only = argc > 1 ? argv[1] : "";
    auto want = [&](const char *s) { return only.empty() || only == s; };
    std::printf("# telemetry: medians of repeated runs; ratio > 1 means ours is better\n");
    std::printf("%-52s | %17s | %17s | %6s\n", "case", "ours", "reference", "ratio");

    if (want("emit")) {
        const EmitFigures f = emit_figures();
        row("emit, 1 thread vs spsc push inlined (run-time cap.)", f.ours, f.rt_inline, "ns", true);
        row("emit, 1 thread vs spsc push inlined (compile-time)", f.ours, f.ct_inline, "ns", true);
        row("emit, 1 thread vs spsc push via call (run-time cap.)", f.ours, f.rt_call, "ns", true);
        row("emit, 1 thread vs spsc push via call (compile-time)", f.ours, f.ct_call, "ns", true);
    }
    if (want("pc")) {
        const PcFigures f = pc_figures();
        const double best = std::max(f.rt, f.ct);
        row("2 threads, blocks of 512 vs spsc (run-time capacity)", f.ours / 1e6, f.rt / 1e6,
            "Mrec/s", false);
        row("2 threads, blocks of 512 vs spsc (compile-time cap.)", f.ours / 1e6, f.ct / 1e6,
            "Mrec/s", false);
        row("2 threads, blocks of 512 vs best spsc variant", f.ours / 1e6, best / 1e6, "Mrec/s",
            false);
        row("2 threads, stamp written per value, vs best spsc", f.ours_stamp_each / 1e6, best / 1e6,
            "Mrec/s", false);
        std::printf("# 2 threads: ring %zu records, %llu records per run, producer on CPU %d, "
                    "consumer on CPU %d; full-ring retries per run: %llu (stamp per 512), "
                    "%llu (stamp per value), %llu (spsc run-time), %llu (spsc compile-time)\n",
                    kPcRing, static_cast<unsigned long long>(kPcRecords), kCpus.producer,
                    kCpus.consumer, static_cast<unsigned long long>(f.retries),
                    static_cast<unsigned long long>(f.retries_stamp_each),
                    static_cast<unsigned long long>(f.retries_rt),
                    static_cast<unsigned long long>(f.retries_ct));
    }
    if (want("read")) {
        const double ref = memcpy_gbs();
        row("qv_tlm_read of a full 1 MiB ring vs memcpy", ours_read_gbs(0), ref, "GB/s", false);
        row("qv_tlm_read of a full 1 MiB ring, wrapping, vs memcpy", ours_read_gbs(12345), ref,
            "GB/s", false);
    }
    return 0;
}
