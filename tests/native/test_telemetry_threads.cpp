// One producer and one consumer on two threads: every record emitted arrives exactly once and in
// order, and every refused emission is counted as a drop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qv/telemetry.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows every memory access, so its builds emit a tenth as many values. GCC
// announces the sanitizer with a macro, Clang through __has_feature.
constexpr uint64_t kValues = 200000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t kValues = 200000;
#else
constexpr uint64_t kValues = 2000000;
#endif
#else
constexpr uint64_t kValues = 2000000;
#endif

struct Case {
    size_t capacity;
    size_t max_block;  // the consumer's read sizes cycle through 1 .. max_block
    bool slow_consumer;
};

void run(const Case &c) {
    qv_tlm *t = qv_tlm_create(c.capacity);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(qv_tlm_probe(t, "seq", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t, "odd", 1), 1);

    // Producer: the stamp carries the value's position; accepted[i] says whether the ring took it.
    std::vector<uint8_t> accepted(kValues, 0);
    std::atomic<bool> done{false};
    std::vector<qv_tlm_record> got;
    // Each value yields at most one record, so the vector never reallocates while the consumer
    // appends.
    got.reserve(kValues);

    std::thread consumer([&] {
        std::vector<qv_tlm_record> buf(c.max_block);
        size_t want = 1;
        for (;;) {
            // The flag must be loaded before the read. Loaded after an empty read, it could turn
            // true for records emitted in between, and the loop would leave them in the ring.
            const bool finished = done.load(std::memory_order_acquire);
            const size_t n = qv_tlm_read(t, want, buf.data(), buf.size());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            // With max_block 7 this gives 1, 2, ... 7, then 7 % 7 + 1 = 1 again.
            want = want % c.max_block + 1;
            if (n == 0) {
                if (finished) break;  // done was set before this empty read
                std::this_thread::yield();
            } else if (c.slow_consumer && (got.size() & 1023) < n) {
                // Reached when this read carried the total over a multiple of 1024: from 1020, a
                // read of 7 gives 1027, and 1027 & 1023 = 3 is below 7.
                std::this_thread::yield();
            }
        }
    });

    uint64_t prev_emitted[2] = {0, 0};
    for (uint64_t i = 0; i < kValues; ++i) {
        const int id = static_cast<int>(i & 1);
        t->stamp = i;
        ASSERT_EQ(qv_tlm_emit_checked(t, id, static_cast<double>(i % 4096)), QV_OK);
        const uint64_t e = qv_tlm_emitted(t, id);
        // A dropped value still returns QV_OK, so acceptance shows only as a change in the probe's
        // own emitted count.
        accepted[i] = e != prev_emitted[id];
        prev_emitted[id] = e;
    }
    // Release pairs with the consumer's acquire: once it sees true, every earlier emission is
    // visible to it.
    done.store(true, std::memory_order_release);
    consumer.join();

    uint64_t emitted = 0;
    for (uint8_t a : accepted) emitted += a;
    EXPECT_EQ(emitted, qv_tlm_stats(t).emitted);
    EXPECT_EQ(emitted + qv_tlm_dropped(t), kValues);
    ::testing::Test::RecordProperty("dropped", std::to_string(qv_tlm_dropped(t)));
    // Must be fatal, because the loop below indexes got once per accepted value.
    ASSERT_EQ(got.size(), emitted);
    size_t k = 0;
    for (uint64_t i = 0; i < kValues; ++i) {
        if (!accepted[i]) continue;
        const qv_tlm_record &r = got[k++];
        ASSERT_EQ(r.stamp, i) << "record " << k - 1;
        ASSERT_EQ(r.probe_id, i & 1);
        // Integers below 4096 are exact in a float, so equality is safe to test.
        ASSERT_EQ(r.value, static_cast<float>(i % 4096));
        ASSERT_EQ(r.reserved, 0);
    }
    EXPECT_EQ(qv_tlm_avail(t), 0u);
    qv_tlm_destroy(t);
}

}  // namespace

TEST(TlmThreads, SmallRingConsumerReadsVaryingBlocks) { run({256, 512, false}); }

TEST(TlmThreads, SmallRingSlowConsumerDrops) { run({256, 7, true}); }

TEST(TlmThreads, LargeRingBlocksOf512) { run({1 << 16, 512, false}); }
