// Telemetry on one thread: the double-mapped ring, probes and emission, demultiplexing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qv/telemetry.h"
#include "support/handles.hpp"
#include "telemetry/tlm_internal.hpp"

namespace {

using qvtest::Tlm;

size_t page_records() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)) / sizeof(qv_tlm_record); }

// Reads everything available (room for the whole ring).
std::vector<qv_tlm_record> drain(qv_tlm *t) {
    std::vector<qv_tlm_record> out(qv_tlm_capacity(t));
    out.resize(qv_tlm_read(t, 0, out.data(), out.size()));
    return out;
}

// A handle with one probe "p" of decimation 1 (id 0).
Tlm with_probe(size_t capacity) {
    Tlm t(qv_tlm_create(capacity));
    if (t) {
        EXPECT_EQ(qv_tlm_probe(t.get(), "p", 1), 0);
    }
    return t;
}

void emit_range(qv_tlm *t, int id, int from, int count) {
    for (int i = from; i < from + count; ++i) ASSERT_EQ(qv_tlm_emit_checked(t, id, i), QV_OK);
}

qv_tlm_record rec(uint16_t id, float v, uint64_t stamp) {
    qv_tlm_record r{};
    r.stamp = stamp;
    r.value = v;
    r.probe_id = id;
    return r;
}

size_t open_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

size_t mappings() {
    std::ifstream f("/proc/self/maps");
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) ++n;
    return n;
}

// Lowers one resource limit for the scope of a test and puts it back.
class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        getrlimit(resource_, &saved_);
        rlimit r = saved_;
        r.rlim_cur = soft;
        ok_ = setrlimit(resource_, &r) == 0;
    }
    ~ScopedLimit() { setrlimit(resource_, &saved_); }
    bool ok() const { return ok_; }

private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace

// ---- Ring ----

TEST(TlmRing, CreationCapacities) {
    const size_t page = page_records();
    struct Case {
        size_t request;
        size_t expected;  // 0: creation refused
    } cases[] = {
        {0, 0},
        {3, 0},
        {1000, 0},
        {1, page},
        {2, page},
        {1024, 1024 > page ? 1024 : page},
        {size_t{1} << 20, size_t{1} << 20},
        // 2 x capacity x 16 does not fit in 64 bits.
        {size_t{1} << 59, 0},
        {size_t{1} << 63, 0},
    };
    for (const Case &c : cases) {
        Tlm t(qv_tlm_create(c.request));
        if (c.expected == 0) {
            EXPECT_EQ(t, nullptr) << "request " << c.request;
            continue;
        }
        ASSERT_NE(t, nullptr) << "request " << c.request;
        EXPECT_EQ(qv_tlm_capacity(t.get()), c.expected);
        EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
        EXPECT_EQ(qv_tlm_dropped(t.get()), 0u);
        EXPECT_EQ(t->stamp, 0u);
        EXPECT_EQ(t->probe_count, 0u);
    }
}

TEST(TlmRing, SecondViewAliasesTheFirst) {
    Tlm t(qv_tlm_create(1024));
    ASSERT_NE(t, nullptr);
    auto *base = static_cast<unsigned char *>(qv::tlm::ring_base(t.get()));
    const size_t bytes = qv::tlm::ring_bytes(t.get());
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(bytes, 1024 * sizeof(qv_tlm_record));
    for (size_t x = 0; x < bytes; ++x) base[x] = static_cast<unsigned char>(x * 7 + 1);
    for (size_t x = 0; x < bytes; ++x)
        ASSERT_EQ(base[bytes + x], static_cast<unsigned char>(x * 7 + 1)) << "offset " << x;
    // And the other way round: a write through the second view shows in the first.
    base[bytes + 5] = 0xA5;
    base[2 * bytes - 1] = 0x5A;
    EXPECT_EQ(base[5], 0xA5);
    EXPECT_EQ(base[bytes - 1], 0x5A);
}

TEST(TlmRing, ReadAcrossTheWrapIsOneCallInOrder) {
    Tlm t = with_probe(256);
    ASSERT_EQ(qv_tlm_capacity(t.get()), std::max<size_t>(256, page_records()));
    const int cap = static_cast<int>(qv_tlm_capacity(t.get()));
    const int first = cap * 200 / 256, second = cap * 250 / 256;
    emit_range(t.get(), 0, 0, first);
    ASSERT_EQ(drain(t.get()).size(), static_cast<size_t>(first));
    emit_range(t.get(), 0, first, second);  // passes the end of the buffer
    std::vector<qv_tlm_record> out(static_cast<size_t>(cap));
    ASSERT_EQ(qv_tlm_read(t.get(), 0, out.data(), out.size()), static_cast<size_t>(second));
    for (int i = 0; i < second; ++i) {
        EXPECT_EQ(out[size_t(i)].value, static_cast<float>(first + i)) << i;
        EXPECT_EQ(out[size_t(i)].probe_id, 0);
        EXPECT_EQ(out[size_t(i)].reserved, 0);
    }
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
}

TEST(TlmRing, MostToTakeAndOutputCapacity) {
    struct Case {
        size_t max_take, out_cap, expected;
    } cases[] = {
        {0, 64, 10},                          // no limit: everything available
        {50, 64, 10},                         // more than available: everything available
        {10, 64, 10}, {4, 64, 4}, {0, 3, 3},  // the output capacity bounds the read
        {7, 5, 5},    {0, 0, 0},              // no room: nothing moves
        {4, 0, 0},
    };
    for (const auto &c : cases) {
        Tlm t = with_probe(1);
        emit_range(t.get(), 0, 0, 10);
        std::vector<qv_tlm_record> out(64);
        EXPECT_EQ(qv_tlm_read(t.get(), c.max_take, out.data(), c.out_cap), c.expected)
            << "max_take " << c.max_take << " out_cap " << c.out_cap;
        EXPECT_EQ(qv_tlm_avail(t.get()), 10 - c.expected);
        EXPECT_EQ(qv_tlm_read_max_out(t.get()), 10 - c.expected);
        for (size_t i = 0; i < c.expected; ++i) EXPECT_EQ(out[i].value, static_cast<float>(i));
        // What stays is read next, in order.
        auto rest = drain(t.get());
        ASSERT_EQ(rest.size(), 10 - c.expected);
        for (size_t i = 0; i < rest.size(); ++i)
            EXPECT_EQ(rest[i].value, static_cast<float>(c.expected + i));
    }
    Tlm t = with_probe(1);
    emit_range(t.get(), 0, 0, 3);
    EXPECT_EQ(qv_tlm_read(t.get(), 0, nullptr, 10), 0u);
    EXPECT_EQ(qv_tlm_avail(t.get()), 3u);
}

TEST(TlmRing, FullRingDropsAndRecovers) {
    Tlm t = with_probe(1);
    const size_t cap = qv_tlm_capacity(t.get());
    emit_range(t.get(), 0, 0, static_cast<int>(cap));
    EXPECT_EQ(qv_tlm_avail(t.get()), cap);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 0), cap);
    EXPECT_EQ(qv_tlm_emit_checked(t.get(), 0, -1.0), QV_OK);
    EXPECT_EQ(qv_tlm_emit_checked(t.get(), 0, -2.0), QV_OK);
    EXPECT_EQ(qv_tlm_dropped(t.get()), 2u);
    EXPECT_EQ(qv_tlm_avail(t.get()), cap);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 0), cap);

    // Room made by the consumer is seen by the producer again.
    std::vector<qv_tlm_record> out(cap);
    ASSERT_EQ(qv_tlm_read(t.get(), 3, out.data(), out.size()), 3u);
    emit_range(t.get(), 0, 1000, 3);
    EXPECT_EQ(qv_tlm_emit_checked(t.get(), 0, -3.0), QV_OK);
    EXPECT_EQ(qv_tlm_dropped(t.get()), 3u);
    auto all = drain(t.get());
    ASSERT_EQ(all.size(), cap);
    for (size_t i = 0; i + 3 < cap; ++i) EXPECT_EQ(all[i].value, static_cast<float>(i + 3));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[cap - 3 + i].value, static_cast<float>(1000 + i));
    EXPECT_EQ(qv_tlm_stats(t.get()).dropped, 3u);
}

TEST(TlmRing, FullRingSpendsTheDecimationStep) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "d", 2), 0);
    const size_t cap = qv_tlm_capacity(t.get());
    for (size_t i = 0; i < 2 * cap; ++i) qv_tlm_emit_checked(t.get(), 0, 1.0);  // fills the ring
    ASSERT_EQ(qv_tlm_avail(t.get()), cap);
    qv_tlm_emit_checked(t.get(), 0, 2.0);  // recorded call, dropped
    EXPECT_EQ(qv_tlm_dropped(t.get()), 1u);
    drain(t.get());
    qv_tlm_emit_checked(t.get(), 0, 3.0);  // decimated away: counting restarted at the drop
    qv_tlm_emit_checked(t.get(), 0, 4.0);  // recorded
    auto out = drain(t.get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, 4.0f);
}

TEST(TlmRing, ResizeNeverShrinksAndKeepsUnread) {
    Tlm t = with_probe(1024);
    emit_range(t.get(), 0, 0, 5);
    for (size_t r : {size_t{0}, size_t{1}, size_t{1000}, size_t{1024}}) {
        EXPECT_EQ(qv_tlm_resize(t.get(), r), QV_OK);
        EXPECT_EQ(qv_tlm_capacity(t.get()), 1024u);
        EXPECT_EQ(qv_tlm_avail(t.get()), 5u);
    }
    auto out = drain(t.get());
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[4].value, 4.0f);
}

TEST(TlmRing, GrowingResizeStartsAFreshRing) {
    Tlm t(qv_tlm_create(256));
    ASSERT_EQ(qv_tlm_probe(t.get(), "a", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t.get(), "b", 3), 1);
    t->stamp = 77;
    const size_t cap = qv_tlm_capacity(t.get());
    emit_range(t.get(), 0, 0, static_cast<int>(cap) + 2);  // full, two dropped
    qv_tlm_emit_checked(t.get(), 1, 1.0);
    ASSERT_EQ(qv_tlm_dropped(t.get()), 3u);

    const size_t want = cap * 4 - cap / 2;  // not a power of two
    ASSERT_EQ(qv_tlm_resize(t.get(), want), QV_OK);
    EXPECT_EQ(qv_tlm_capacity(t.get()), cap * 4);
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
    EXPECT_EQ(qv_tlm_dropped(t.get()), 0u);
    EXPECT_EQ(t->stamp, 77u);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 2u);
    EXPECT_STREQ(qv_tlm_probe_name(t.get(), 0), "a");
    EXPECT_STREQ(qv_tlm_probe_name(t.get(), 1), "b");
    EXPECT_EQ(qv_tlm_emitted(t.get(), 0), cap);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 1), 0u);
    EXPECT_EQ(t->probes[1].decim, 3u);
    EXPECT_EQ(qv_tlm_stats(t.get()).emitted, cap);

    // The new ring works across its own wrap, and its second view aliases its first.
    for (int round = 0; round < 3; ++round) {
        emit_range(t.get(), 0, round * 1000, static_cast<int>(cap * 3));
        auto out = drain(t.get());
        ASSERT_EQ(out.size(), cap * 3);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].value, static_cast<float>(round * 1000 + static_cast<int>(i)));
            EXPECT_EQ(out[i].stamp, 77u);
        }
    }
    auto *base = static_cast<unsigned char *>(qv::tlm::ring_base(t.get()));
    const size_t bytes = qv::tlm::ring_bytes(t.get());
    ASSERT_EQ(bytes, cap * 4 * sizeof(qv_tlm_record));
    base[bytes - 1] = 0x3C;
    EXPECT_EQ(base[2 * bytes - 1], 0x3C);
}

TEST(TlmRing, RefusedResizeLeavesTheRingInUse) {
    Tlm t = with_probe(1);
    emit_range(t.get(), 0, 0, 7);
    const size_t cap = qv_tlm_capacity(t.get());
    for (size_t r : {(size_t{1} << 63) + 1, SIZE_MAX, size_t{1} << 59, size_t{1} << 63}) {
        EXPECT_EQ(qv_tlm_resize(t.get(), r), QV_ERR_INVALID) << r;
        EXPECT_EQ(qv_tlm_capacity(t.get()), cap);
        EXPECT_EQ(qv_tlm_avail(t.get()), 7u);
    }
    emit_range(t.get(), 0, 7, 1);
    auto out = drain(t.get());
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[7].value, 7.0f);
    EXPECT_EQ(qv_tlm_resize(nullptr, 4096), QV_ERR_INVALID);
}

// A memory file that cannot take the ring's length (file-size limit) and a reservation that
// does not fit (address-space limit): creation yields null and a resize QV_ERR_INVALID, with no
// descriptor and no mapping left behind, and the old ring still in use.
TEST(TlmRing, FailedSystemCallsReleaseEverything) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings and address-space needs defeat these counts";
#endif
    Tlm t = with_probe(1);
    emit_range(t.get(), 0, 0, 9);
    const size_t cap = qv_tlm_capacity(t.get());
    const size_t big = size_t{1} << 26;  // 1 GiB of records, 2 GiB of address space

    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);  // ftruncate past the limit raises it
    for (int resource : {RLIMIT_FSIZE, RLIMIT_AS}) {
        const size_t fds = open_fds(), maps = mappings();
        {
            rlim_t soft = 1 << 20;  // ftruncate of more than 1 MiB fails
            if (resource == RLIMIT_AS) {
                rlimit cur{};
                getrlimit(RLIMIT_AS, &cur);
                // Room for what the process has now plus a little, not for 2 GiB more.
                std::ifstream statm("/proc/self/statm");
                size_t pages = 0;
                statm >> pages;
                soft = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       (rlim_t{256} << 20);
            }
            ScopedLimit limit(resource, soft);
            ASSERT_TRUE(limit.ok());
            EXPECT_EQ(qv_tlm_create(big), nullptr) << "resource " << resource;
            EXPECT_EQ(qv_tlm_resize(t.get(), big), QV_ERR_INVALID) << "resource " << resource;
        }
        EXPECT_EQ(open_fds(), fds) << "resource " << resource;
        EXPECT_EQ(mappings(), maps) << "resource " << resource;
        EXPECT_EQ(qv_tlm_capacity(t.get()), cap);
        EXPECT_EQ(qv_tlm_avail(t.get()), 9u);
    }
    sigaction(SIGXFSZ, &old, nullptr);

    // Limits lifted, the same request succeeds (nothing is touched, so nothing is committed).
    ASSERT_EQ(qv_tlm_resize(t.get(), big), QV_OK);
    EXPECT_EQ(qv_tlm_capacity(t.get()), big);
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
}

TEST(TlmRing, NullHandle) {
    qv_tlm_destroy(nullptr);
    EXPECT_EQ(qv_tlm_capacity(nullptr), 0u);
    EXPECT_EQ(qv_tlm_avail(nullptr), 0u);
    EXPECT_EQ(qv_tlm_read_max_out(nullptr), 0u);
    EXPECT_EQ(qv_tlm_dropped(nullptr), 0u);
    qv_tlm_record out[4];
    EXPECT_EQ(qv_tlm_read(nullptr, 0, out, 4), 0u);
    EXPECT_EQ(qv_tlm_probe(nullptr, "x", 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_id(nullptr, "x"), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_set_decim(nullptr, "x", 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_name(nullptr, 0), nullptr);
    EXPECT_EQ(qv_tlm_probe_count(nullptr), 0u);
    EXPECT_EQ(qv_tlm_probe_id_at(nullptr, 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_emit_checked(nullptr, 0, 1.0), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_emitted(nullptr, 0), 0u);
    qv_tlm_stats_record s = qv_tlm_stats(nullptr);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.emitted, 0u);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.probe_count, 0u);
    EXPECT_EQ(qv_tlm_block_bound(nullptr, 10), 0u);
}

// ---- Probes and emission ----

TEST(TlmProbes, NameLengthLimit) {
    Tlm t(qv_tlm_create(1));
    const std::string n31(31, 'a'), n32(32, 'b'), n40(40, 'c');
    EXPECT_EQ(qv_tlm_probe(t.get(), n31.c_str(), 1), 0);
    EXPECT_STREQ(qv_tlm_probe_name(t.get(), 0), n31.c_str());
    EXPECT_EQ(qv_tlm_probe(t.get(), n32.c_str(), 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe(t.get(), n40.c_str(), 1), QV_ERR_INVALID);
    // Never shortened: the 31-character prefix of a long name is not registered either.
    EXPECT_EQ(qv_tlm_probe_id(t.get(), std::string(31, 'b').c_str()), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 1u);
    EXPECT_EQ(qv_tlm_probe(t.get(), "", 1), 1);  // the empty name is a name
    EXPECT_EQ(qv_tlm_probe(t.get(), nullptr, 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe(t.get(), "z", 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 2u);
}

TEST(TlmProbes, TableOfSixtyFour) {
    Tlm t(qv_tlm_create(1));
    for (int i = 0; i < QV_TLM_MAX_PROBES; ++i)
        ASSERT_EQ(qv_tlm_probe(t.get(), ("p" + std::to_string(i)).c_str(), 1), i);
    EXPECT_EQ(qv_tlm_probe(t.get(), "p64", 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 64u);
    EXPECT_EQ(qv_tlm_probe_id(t.get(), "p64"), QV_ERR_INVALID);
    // Existing names still re-configure their probes when the table is full.
    EXPECT_EQ(qv_tlm_probe(t.get(), "p17", 5), 17);
    EXPECT_EQ(t->probes[17].decim, 5u);
    EXPECT_EQ(qv_tlm_probe(t.get(), "p63", 1), 63);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(qv_tlm_probe_id(t.get(), ("p" + std::to_string(i)).c_str()), i);
        EXPECT_EQ(qv_tlm_probe_id_at(t.get(), static_cast<size_t>(i)), i);
    }
    EXPECT_EQ(qv_tlm_probe_id_at(t.get(), 64), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_name(t.get(), 64), nullptr);
    EXPECT_EQ(qv_tlm_probe_name(t.get(), -1), nullptr);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 64), 0u);
    EXPECT_EQ(qv_tlm_emitted(t.get(), -1), 0u);
    EXPECT_EQ(qv_tlm_probe_id(t.get(), nullptr), QV_ERR_INVALID);
}

TEST(TlmProbes, DecimationFourOverNineCalls) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "x", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t.get(), "d4", 4), 1);
    emit_range(t.get(), 1, 1, 9);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 1), 3u);
    auto out = drain(t.get());
    ASSERT_EQ(out.size(), 3u);
    const float want[] = {1, 5, 9};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[size_t(i)].value, want[i]);
        EXPECT_EQ(out[size_t(i)].probe_id, 1);
    }
}

TEST(TlmProbes, ReRegistrationAndSetDecim) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "x", 3), 0);
    emit_range(t.get(), 0, 1, 4);  // records calls 1 and 4
    ASSERT_EQ(qv_tlm_emitted(t.get(), 0), 2u);
    qv_tlm_emit_checked(t.get(), 0, 5.0);  // decimated away

    // Same name: same id, emitted kept, the very next value is recorded.
    EXPECT_EQ(qv_tlm_probe(t.get(), "x", 2), 0);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 1u);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 0), 2u);
    qv_tlm_emit_checked(t.get(), 0, 6.0);
    qv_tlm_emit_checked(t.get(), 0, 7.0);
    qv_tlm_emit_checked(t.get(), 0, 8.0);
    EXPECT_EQ(qv_tlm_emitted(t.get(), 0), 4u);

    // Refusals leave the probe as it was.
    const qv_tlm_probe_entry before = t->probes[0];
    EXPECT_EQ(qv_tlm_set_decim(t.get(), "x", 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_set_decim(t.get(), "nope", 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_set_decim(t.get(), nullptr, 1), QV_ERR_INVALID);
    EXPECT_EQ(std::memcmp(&before, &t->probes[0], sizeof before), 0);
    EXPECT_EQ(qv_tlm_probe_count(t.get()), 1u);

    EXPECT_EQ(qv_tlm_set_decim(t.get(), "x", 10), QV_OK);
    qv_tlm_emit_checked(t.get(), 0, 9.0);  // recorded: the next value after a change
    for (int i = 0; i < 9; ++i) qv_tlm_emit_checked(t.get(), 0, 100.0);
    qv_tlm_emit_checked(t.get(), 0, 11.0);  // call 11 = 1 + 10
    auto out = drain(t.get());
    std::vector<float> vals;
    for (auto &r : out) vals.push_back(r.value);
    EXPECT_EQ(vals, (std::vector<float>{1, 4, 6, 8, 9, 11}));
}

TEST(TlmProbes, EmissionRefusesBadIdsWithoutSideEffects) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "a", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t.get(), "b", 2), 1);
    const qv_tlm before = *t;
    for (int id : {2, -1, 64, 1 << 16, INT32_MIN})
        EXPECT_EQ(qv_tlm_emit_checked(t.get(), id, 1.0), QV_ERR_INVALID) << id;
    EXPECT_EQ(std::memcmp(&before, t.get(), sizeof before), 0);
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
    EXPECT_EQ(qv_tlm_dropped(t.get()), 0u);
}

TEST(TlmProbes, RecordContents) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "a", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t.get(), "b", 1), 1);
    qv_tlm_emit_checked(t.get(), 1, 0.1);  // stamp never written: 0
    t->stamp = 0x0123456789ABCDEFull;
    qv_tlm_emit_checked(t.get(), 0, -2.5);
    qv_tlm_emit_checked(t.get(), 1, 1e300);  // beyond float range: +inf
    auto out = drain(t.get());
    ASSERT_EQ(out.size(), 3u);

    EXPECT_EQ(out[0].stamp, 0u);
    EXPECT_EQ(out[0].probe_id, 1);
    EXPECT_EQ(out[0].value, 0.1f);
    uint32_t bits;
    std::memcpy(&bits, &out[0].value, 4);
    EXPECT_EQ(bits, 0x3DCCCCCDu);  // 0.100000001490116..., the float32 nearest to 0.1
    EXPECT_EQ(static_cast<double>(out[0].value), 0.100000001490116119384765625);

    // The wire bytes: stamp, value, probe_id, zero reserved, host order.
    unsigned char raw[16];
    std::memcpy(raw, &out[1], 16);
    uint64_t stamp;
    float v;
    uint16_t id, reserved;
    std::memcpy(&stamp, raw, 8);
    std::memcpy(&v, raw + 8, 4);
    std::memcpy(&id, raw + 12, 2);
    std::memcpy(&reserved, raw + 14, 2);
    EXPECT_EQ(stamp, 0x0123456789ABCDEFull);
    EXPECT_EQ(v, -2.5f);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(reserved, 0);
    EXPECT_TRUE(std::isinf(out[2].value));
}

TEST(TlmProbes, Stats) {
    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "a", 1), 0);
    ASSERT_EQ(qv_tlm_probe(t.get(), "b", 2), 1);
    ASSERT_EQ(qv_tlm_probe(t.get(), "c", 1), 2);
    const size_t cap = qv_tlm_capacity(t.get());
    emit_range(t.get(), 0, 0, 10);
    emit_range(t.get(), 1, 0, 10);
    emit_range(t.get(), 2, 0, static_cast<int>(cap));  // fills the ring; the rest is dropped
    qv_tlm_stats_record s = qv_tlm_stats(t.get());
    EXPECT_EQ(s.capacity, cap);
    EXPECT_EQ(s.probe_count, 3u);
    EXPECT_EQ(s.emitted,
              qv_tlm_emitted(t.get(), 0) + qv_tlm_emitted(t.get(), 1) + qv_tlm_emitted(t.get(), 2));
    EXPECT_EQ(s.emitted, cap);
    EXPECT_EQ(s.dropped, 15u);
}

// ---- Demultiplexing ----

TEST(TlmDemux, BlockBound) {
    Tlm t(qv_tlm_create(1));
    EXPECT_EQ(qv_tlm_block_bound(t.get(), 100), 0u);  // no probes
    for (const char *n : {"a", "b", "c"}) qv_tlm_probe(t.get(), n, 1);
    EXPECT_EQ(qv_tlm_block_bound(t.get(), 100), 300u);
    EXPECT_EQ(qv_tlm_block_bound(t.get(), 0), 0u);
    EXPECT_EQ(qv_tlm_block_bound(t.get(), SIZE_MAX / 3), SIZE_MAX / 3 * 3);
    EXPECT_EQ(qv_tlm_block_bound(t.get(), SIZE_MAX / 3 + 1), SIZE_MAX);
    Tlm two(qv_tlm_create(1));
    qv_tlm_probe(two.get(), "a", 1);
    qv_tlm_probe(two.get(), "b", 1);
    EXPECT_EQ(qv_tlm_block_bound(two.get(), size_t{1} << 63), SIZE_MAX);
    EXPECT_EQ(qv_tlm_block_bound(two.get(), (size_t{1} << 63) - 1), SIZE_MAX - 1);
}

TEST(TlmDemux, SplitWithCapacities) {
    std::vector<qv_tlm_record> block;
    for (int i = 0; i < 10; ++i)
        block.push_back(rec(static_cast<uint16_t>(i % 2), static_cast<float>(i) * 1.5f,
                            static_cast<uint64_t>(100 + i)));
    constexpr float kGuard = -7.0f;
    std::vector<float> v0(4, kGuard), v1(11, kGuard);
    std::vector<uint64_t> s0(4, 9999), s1(11, 9999);
    float *values[] = {v0.data(), v1.data()};
    uint64_t *stamps[] = {s0.data(), s1.data()};
    const uint64_t caps[] = {3, 10};
    qv_tlm_demux(block.data(), block.size(), values, stamps, caps, 2);
    EXPECT_EQ(v0, (std::vector<float>{0 * 1.5f, 2 * 1.5f, 4 * 1.5f, kGuard}));
    EXPECT_EQ(s0, (std::vector<uint64_t>{100, 102, 104, 9999}));
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(v1[size_t(k)], static_cast<float>(2 * k + 1) * 1.5f);
        EXPECT_EQ(s1[size_t(k)], static_cast<uint64_t>(101 + 2 * k));
    }
    for (int k = 5; k < 11; ++k) {
        EXPECT_EQ(v1[size_t(k)], kGuard);
        EXPECT_EQ(s1[size_t(k)], 9999u);
    }
}

TEST(TlmDemux, CountsAsCapacitiesPlaceEveryRecord) {
    // Ids 0 to 63 in a scrambled order, plus ids past 64 that the split never serves.
    std::vector<qv_tlm_record> block;
    for (int i = 0; i < 1000; ++i)
        block.push_back(rec(static_cast<uint16_t>((i * 37) % 64), static_cast<float>(i),
                            static_cast<uint64_t>(i)));
    for (uint16_t id :
         {uint16_t{64}, uint16_t{65}, uint16_t{69}, uint16_t{70}, uint16_t{500}, uint16_t{65535}})
        block.push_back(rec(id, -1.0f, 0));
    for (size_t len : {size_t{64}, size_t{70}, size_t{30}}) {
        std::vector<uint64_t> counts(len, 12345);
        qv_tlm_demux_counts(block.data(), block.size(), counts.data(), len);
        std::vector<std::vector<float>> vals(len);
        std::vector<std::vector<uint64_t>> sts(len);
        std::vector<float *> vp(len);
        std::vector<uint64_t *> sp(len);
        for (size_t i = 0; i < len; ++i) {
            vals[i].assign(counts[i] + 1, std::numeric_limits<float>::quiet_NaN());
            sts[i].assign(counts[i] + 1, UINT64_MAX);
            vp[i] = vals[i].data();
            sp[i] = sts[i].data();
        }
        qv_tlm_demux(block.data(), block.size(), vp.data(), sp.data(), counts.data(), len);
        size_t placed = 0;
        for (size_t i = 0; i < len; ++i) {
            // Counted only below len: id 64, 65 and 69 are counted when len is 70.
            uint64_t expect = 0;
            for (auto &r : block) expect += r.probe_id == i;
            EXPECT_EQ(counts[i], expect) << "len " << len << " id " << i;
            size_t k = 0;
            for (auto &r : block) {
                if (r.probe_id != i) continue;
                if (i < 64) {
                    EXPECT_EQ(vals[i][k], r.value);
                    EXPECT_EQ(sts[i][k], r.stamp);
                    ++placed;
                }
                ++k;
            }
            // Nothing beyond the capacity; nothing at all for ids of 64 and more.
            const size_t written = i < 64 ? counts[i] : 0;
            for (size_t j = written; j < vals[i].size(); ++j) {
                EXPECT_TRUE(std::isnan(vals[i][j])) << "id " << i << " index " << j;
                EXPECT_EQ(sts[i][j], UINT64_MAX);
            }
        }
        size_t servable = 0;
        for (auto &r : block) servable += r.probe_id < std::min<size_t>(len, 64);
        EXPECT_EQ(placed, servable) << "len " << len;
        if (len >= 64) {
            EXPECT_EQ(placed, 1000u);
        }
    }
}

TEST(TlmDemux, NullOutputsChooseWhatIsWritten) {
    std::vector<qv_tlm_record> block;
    for (int i = 0; i < 6; ++i)
        block.push_back(rec(static_cast<uint16_t>(i % 3), static_cast<float>(i) + 0.5f,
                            static_cast<uint64_t>(10 + i)));
    const uint64_t caps[] = {2, 2, 2};
    std::vector<float> v0(2, -1), v2(2, -1);
    std::vector<uint64_t> s1(2, 0), s2(2, 0);

    // Values only.
    float *values[] = {v0.data(), nullptr, v2.data()};
    qv_tlm_demux(block.data(), block.size(), values, nullptr, caps, 3);
    EXPECT_EQ(v0, (std::vector<float>{0.5f, 3.5f}));
    EXPECT_EQ(v2, (std::vector<float>{2.5f, 5.5f}));

    // Stamps only; a probe whose two outputs are null still takes its places.
    uint64_t *stamps[] = {nullptr, s1.data(), s2.data()};
    qv_tlm_demux(block.data(), block.size(), nullptr, stamps, caps, 3);
    EXPECT_EQ(s1, (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(s2, (std::vector<uint64_t>{12, 15}));

    // Both null, null records, null capacities, len 0: nothing is written.
    std::vector<float> untouched(2, -9);
    float *vu[] = {untouched.data(), untouched.data(), untouched.data()};
    qv_tlm_demux(block.data(), block.size(), nullptr, nullptr, caps, 3);
    qv_tlm_demux(nullptr, 6, vu, nullptr, caps, 3);
    qv_tlm_demux(block.data(), block.size(), vu, nullptr, nullptr, 3);
    qv_tlm_demux(block.data(), block.size(), vu, nullptr, caps, 0);
    EXPECT_EQ(untouched, (std::vector<float>{-9, -9}));
}

TEST(TlmDemux, CountsEdges) {
    std::vector<uint64_t> counts(5, 777);
    qv_tlm_demux_counts(nullptr, 10, counts.data(), 5);
    EXPECT_EQ(counts, (std::vector<uint64_t>(5, 0)));

    std::vector<qv_tlm_record> block = {rec(1, 0, 0), rec(4, 0, 0), rec(5, 0, 0), rec(1, 0, 0)};
    counts.assign(5, 777);
    qv_tlm_demux_counts(block.data(), 0, counts.data(), 5);
    EXPECT_EQ(counts, (std::vector<uint64_t>(5, 0)));
    qv_tlm_demux_counts(block.data(), block.size(), counts.data(), 5);
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 2, 0, 0, 1}));

    counts.assign(5, 777);
    qv_tlm_demux_counts(block.data(), block.size(), counts.data(), 0);
    EXPECT_EQ(counts, (std::vector<uint64_t>(5, 777)));
    qv_tlm_demux_counts(block.data(), block.size(), nullptr, 5);
}
