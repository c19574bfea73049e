// Load: endpoints created and destroyed many times without descriptor or memory growth, and
// (soak only, QV_SOAK=1) 64 publishers and 64 subscribers on distinct names moving 1 MiB frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "stream/stream_internal.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif
#ifndef QV_UNDER_ASAN
#define QV_UNDER_ASAN 0
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Only the first character counts, so "1" and "10" both enable the long runs, while an unset,
// empty or "0" value leaves them skipped.
bool soak_enabled() {
    const char *s = std::getenv("QV_SOAK");
    return s && *s == '1';
}

// One row per way of creating an endpoint, so run_cycles can treat them alike. The creators differ
// in their arguments, hence the lambdas that reduce each to a function of the endpoint string;
// each row must pair a creator with the destroy of the same kind.
struct Pattern {
    const char *name;
    std::function<qv_ctx *(const char *)> create;
    void (*destroy)(qv_ctx *);
};

std::vector<Pattern> patterns() {
    return {
        {"pub", [](const char *ep) { return qv_pub_create(ep, QV_SAMPLE_CI16); }, qv_pub_destroy},
        {"pub_tlm", [](const char *ep) { return qv_pub_create_tlm(ep); }, qv_pub_destroy},
        {"sub", [](const char *ep) { return qv_sub_create(ep); }, qv_sub_destroy},
        {"push", [](const char *ep) { return qv_push_create(ep, QV_SAMPLE_CF32); },
         qv_push_destroy},
        {"pull", [](const char *ep) { return qv_pull_create(ep); }, qv_pull_destroy},
        {"req", [](const char *ep) { return qv_req_create(ep); }, qv_req_destroy},
        {"rep", [](const char *ep) { return qv_rep_create(ep); }, qv_rep_destroy},
    };
}

void run_cycles(int cycles) {
    const std::string ep = qvtest::server().endpoint(qvtest::unique_name("cycles"));
    // The work stream exists for the pull pattern's whole run.
    qv_ctx *keeper = qv_push_create(ep.c_str(), QV_SAMPLE_CF32);
    ASSERT_NE(keeper, nullptr);
    for (const auto &p : patterns()) {
        // Warm up: the client library makes its process-wide state on first use.
        for (int i = 0; i < 10; ++i) {
            qv_ctx *c = p.create(ep.c_str());
            ASSERT_NE(c, nullptr) << p.name;
            p.destroy(c);
        }
        // The baselines are read after the warm-up, so state that is made once and kept is not
        // mistaken for growth.
        const size_t fds0 = qvtest::open_fds();
        const size_t rss0 = qvtest::rss_bytes();
        const auto t0 = Clock::now();
        for (int i = 0; i < cycles; ++i) {
            qv_ctx *c = p.create(ep.c_str());
            ASSERT_NE(c, nullptr) << p.name << " cycle " << i;
            p.destroy(c);
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const size_t fds1 = qvtest::open_fds();
        const size_t rss1 = qvtest::rss_bytes();
        // The allowance is fixed rather than per cycle: leaking one descriptor each time would add
        // 100 even in the short run, far above 2.
        EXPECT_LE(fds1, fds0 + 2) << p.name << ": descriptors grew over " << cycles << " cycles";
        if (!QV_UNDER_ASAN) {  // ASan's quarantine holds freed memory; LeakSanitizer checks there
            // 32 MiB spread over 10000 cycles is about 3.3 KiB per cycle, but over 100 cycles
            // about 330 KiB, so the soak run is much the finer check of the two.
            EXPECT_LT(rss1, rss0 + (32u << 20))
                << p.name << ": RSS grew from " << rss0 << " to " << rss1;
        }
        std::printf("[figures] create/destroy %s: %d cycles in %.1f s, fds %zu -> %zu, RSS %zu -> "
                    "%zu KiB\n",
                    p.name, cycles, secs, fds0, fds1, rss0 >> 10, rss1 >> 10);
    }
    qv_push_destroy(keeper);
}

TEST(Load, CreateDestroyCyclesLeaveNoDescriptorsOrMemory) { run_cycles(100); }

TEST(Load, SoakCreateDestroyCycles) {
    if (!soak_enabled()) GTEST_SKIP() << "long run: set QV_SOAK=1 (make soak)";
    run_cycles(10000);
}

// 64 publisher/subscriber pairs on distinct names, 1 MiB frames (two fragments each with the
// default 1 MiB server limit) for 30 s. Each publisher keeps at most kWindow frames ahead of its
// subscriber, so memory stays bounded; loss is counted from seq.
TEST(Load, Soak64PublishersAnd64SubscribersOneMiBFrames) {
    if (!soak_enabled()) GTEST_SKIP() << "long run: set QV_SOAK=1 (make soak)";
    constexpr int kPairs = 64;
    // A CF32 sample is two 4-byte floats, so 1048576 / 8 gives 131072 samples, and the send buffer
    // needs twice as many floats.
    constexpr size_t kSamples = (1u << 20) / 8;  // CF32: 1 MiB of payload
    constexpr uint64_t kWindow = 4;
    const auto duration = std::chrono::seconds(30);

    // The atomics make this type neither copyable nor movable, so the vector is built at its final
    // size and must not be resized. The threads also keep references to its elements.
    struct Pair {
        std::string ep;
        qv_ctx *pub = nullptr;
        qv_ctx *sub = nullptr;
        // The publisher thread writes sent and send_errors, the subscriber thread the other three.
        // The publisher reads received and lost to pace itself.
        std::atomic<uint64_t> sent{0}, received{0}, lost{0}, corrupt{0}, send_errors{0};
        std::atomic<bool> pub_done{false};
    };
    const size_t fds0 = qvtest::open_fds();
    std::vector<Pair> pairs(kPairs);
    for (size_t i = 0; i < static_cast<size_t>(kPairs); ++i) {
        pairs[i].ep = qvtest::server().endpoint(qvtest::unique_name("load"));
        pairs[i].sub = qv_sub_create(pairs[i].ep.c_str());
        pairs[i].pub = qv_pub_create(pairs[i].ep.c_str(), QV_SAMPLE_CF32);
        ASSERT_NE(pairs[i].sub, nullptr);
        ASSERT_NE(pairs[i].pub, nullptr);
        // The round trip makes sure the server has handled the subscription before a publisher
        // thread starts. Frames sent earlier could go unheard, and the subscriber, which expects
        // seq 0 first, would count them as lost.
        ASSERT_EQ(natsConnection_Flush(pairs[i].sub->conn), NATS_OK);
    }
    const size_t rss0 = qvtest::rss_bytes();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto &p : pairs) {
        threads.emplace_back([&p, &stop] {
            std::vector<float> block(kSamples * 2);
            while (!stop.load()) {
                const uint64_t n = p.sent.load();
                // With 4 sent and none received, 4 >= 0 + 0 + 4 holds and the publisher waits; one
                // arrival makes it 4 >= 5 and it sends again. Lost frames are included because
                // otherwise each would occupy a window slot for good, and four would stall the
                // pair.
                if (n >= p.received.load() + p.lost.load() + kWindow) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                // The frame number goes into the first and last float, so the subscriber can check
                // both ends of the payload against the header's seq. A float holds whole numbers
                // exactly up to 16777216.
                block[0] = static_cast<float>(n);
                block.back() = static_cast<float>(n);
                if (qv_pub_send_cf32(p.pub, block.data(), kSamples, 1e6, 1e8) != QV_OK)
                    p.send_errors++;
                p.sent++;
            }
            (void)qv_pub_flush(p.pub, 30000);
            // Set after the last increment of sent, so a subscriber that sees true also reads the
            // final total.
            p.pub_done = true;
        });
        threads.emplace_back([&p] {
            qv_sub_set_timeout(p.sub, 1000);
            uint64_t next = 0;
            for (;;) {
                // pub_done has to be tested first: until it is true, sent can still grow and
                // catching up with it does not mean the end.
                if (p.pub_done.load() && next >= p.sent.load()) break;
                qv_msg *m = nullptr;
                qv_frame_header h{};
                const int rc = qv_sub_recv(p.sub, &m, &h);
                if (rc == QV_ERR_TIMEOUT) {
                    if (p.pub_done.load()) {  // nothing more is coming: the rest is lost
                        p.lost += p.sent.load() - next;
                        break;
                    }
                    continue;
                }
                if (rc != QV_OK) {
                    p.corrupt++;
                    continue;
                }
                const auto *f = static_cast<const float *>(qv_msg_data(m));
                // The sample count is compared first, so the short-circuit keeps the last float
                // from being read in a shorter message.
                if (qv_msg_num_samples(m) != kSamples || f[0] != static_cast<float>(h.seq) ||
                    f[kSamples * 2 - 1] != static_cast<float>(h.seq))
                    p.corrupt++;
                qv_msg_free(m);
                // A jump in seq is the number of missing frames: with next at 5 and seq 7
                // arriving, 2 are added and next becomes 8.
                if (h.seq > next) p.lost += h.seq - next;
                next = h.seq + 1;
                p.received++;
            }
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(duration);
    stop = true;
    // Subscribers leave only after their publisher is done, so the joins also wait for frames
    // still in flight, and the time measured includes that drain.
    for (auto &t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t sent = 0, received = 0, lost = 0, corrupt = 0, errors = 0;
    for (auto &p : pairs) {
        sent += p.sent;
        received += p.received;
        lost += p.lost;
        corrupt += p.corrupt;
        errors += p.send_errors;
        // The endpoints are used by the threads without further locking, so they are destroyed
        // only after every join.
        qv_pub_destroy(p.pub);
        qv_sub_destroy(p.sub);
    }
    const size_t rss1 = qvtest::rss_bytes();
    const size_t fds1 = qvtest::open_fds();
    EXPECT_LE(fds1, fds0 + 2) << "descriptors left after destroying every endpoint";
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(lost, 0u);
    // A repeated frame raises received without necessarily raising lost, so this equality is a
    // separate check.
    EXPECT_EQ(received, sent);
    std::printf("[figures] 64x64 load: %llu frames of 1 MiB sent, %llu received, %llu lost, %llu "
                "corrupt, %.0f MiB/s over %.1f s, RSS %zu -> %zu MiB, fds %zu -> %zu\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(corrupt),
                static_cast<double>(received) / secs, secs, rss0 >> 20, rss1 >> 20, fds0, fds1);
}

}  // namespace
