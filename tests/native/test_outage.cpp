// What an outage leaves behind, against real nats-server processes on 127.0.0.1: the memory a
// publisher holds for the messages it keeps while the server is away (counted against
// reconnect_buf, and all of it released by the destroy), a pull context whose durable consumer
// vanished with the server's store or with its stream, and a producer whose replicated stream
// loses its leader while it sends. Each case prints a "[figures]" line.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "stream/stream_internal.hpp"
#include "support/handles.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()> &done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Bytes the allocator has handed out and not got back, over every arena: what the process
// holds, whether or not glibc has returned freed pages to the system (RSS).
size_t heap_in_use() { return mallinfo2().uordblks; }

// ---- kept messages count what they hold ----

struct KeptCase {
    const char *what;
    bool raw;    // 1-byte raw messages, else frames of one ci8 sample (2 payload bytes)
    long cap;    // reconnect_buf
    long tries;  // sends attempted at most (well above what the bound allows)
};

// Tiny sends during an outage until the bound refuses one: the memory they took stays within
// the bound (payload, header, the copy's allocation and the queue's slot all count), and the
// destroy gives all of it back.
TEST(Outage, TinyKeptSendsStayWithinTheBoundAndTheDestroyFreesThem) {
    const KeptCase cases[] = {
        {"1-byte raw messages, reconnect_buf=8M", true, 8 << 20, 16 << 20},
        {"1-sample frames, reconnect_buf=1M", false, 1 << 20, 1 << 20},
    };
    for (const KeptCase &c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer srv(ServerOptions{0, false, "", unused_port()});
        const std::string ep =
            srv.endpoint(unique_name("tiny") + "?reconnect_buf=" + std::to_string(c.cap));
        qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CI8);
        ASSERT_NE(pub, nullptr) << qv_last_error();
        srv.stop();
        ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(pub) == 0; }, 10));
        malloc_trim(0);
        const size_t heap0 = heap_in_use(), rss0 = rss_bytes();
        const unsigned char byte = 0x5a;
        const int8_t iq[2] = {1, -1};
        long kept = 0;
        int rc = QV_OK;
        for (; kept < c.tries; ++kept) {
            rc = c.raw ? qv_req_send(pub, &byte, 1) : qv_pub_send_ci8(pub, iq, 1, 1, 2);
            if (rc != QV_OK) break;
        }
        const size_t heap1 = heap_in_use(), rss1 = rss_bytes();
        EXPECT_EQ(rc, QV_ERR_SEND) << "the bound never refused a send";
        const std::string why = qv_ctx_last_error(pub);
        EXPECT_NE(why.find("reconnect_buf"), std::string::npos) << why;
        const size_t held = heap1 > heap0 ? heap1 - heap0 : 0;
        // The bound, and a little for the client's own allocations meanwhile.
        EXPECT_LE(held, static_cast<size_t>(c.cap) + (256u << 10))
            << kept << " messages kept hold " << held << " bytes";
        qv_pub_destroy(pub);  // waits a short while for the server, then gives the messages up
        const size_t heap2 = heap_in_use(), rss2 = rss_bytes();
        malloc_trim(0);
        const size_t rss3 = rss_bytes();
        EXPECT_LE(heap2, heap0 + (256u << 10)) << "the destroy left " << heap2 - heap0 << " bytes";
        // And the pages go back to the system: a quarter of the bound is left for the rest of
        // the process (the client's threads, the test's own allocations).
        // (Not under AddressSanitizer, which keeps freed memory in quarantine.)
        if (!kAddressSanitizer) {
            EXPECT_LE(rss2, rss0 + static_cast<size_t>(c.cap) / 4)
                << "resident memory after the destroy: " << (rss2 >> 10) << " KiB";
        }
        std::printf("[figures] %s: %ld kept; heap in use +%zu KiB while kept, %+lld KiB after "
                    "destroy; RSS %zu KiB before, %zu KiB kept, %zu KiB after destroy, %zu KiB "
                    "after malloc_trim\n",
                    c.what, kept, held >> 10,
                    (static_cast<long long>(heap2) - static_cast<long long>(heap0)) / 1024,
                    rss0 >> 10, rss1 >> 10, rss2 >> 10, rss3 >> 10);
    }
}

// ---- a pull context whose durable consumer vanished ----

std::vector<float> samples_for(uint64_t i) {
    std::vector<float> v(16);
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<float>(i) + 0.001f * static_cast<float>(k);
    return v;
}

// Receives until `want` distinct frames were acknowledged or a receive waits `quiet_ms` for
// nothing; the frames' first sample tells them apart.
std::set<uint64_t> take_all(qv_ctx *pull, size_t want, int quiet_ms) {
    std::set<uint64_t> got;
    qv_pull_set_timeout(pull, quiet_ms);
    while (got.size() < want) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        if (qv_pull_recv(pull, &m, &h) != QV_OK) break;
        float first = 0;  // the payload of a transport message need not be aligned
        std::memcpy(&first, qv_msg_data(m), sizeof first);
        got.insert(static_cast<uint64_t>(first));
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
    }
    return got;
}

void delete_stream(const NatsServer &srv, const std::string &name) {
    RawPeer admin(srv.url());
    ASSERT_EQ(js_DeleteStream(admin.js(), ("QV_WORK_" + name).c_str(), nullptr, nullptr), NATS_OK);
}

// The durable consumer disappears under a pull context, waiting for work or between two
// receives, and a producer then sends 200 frames: the context makes the consumer again and
// takes all 200.
TEST(Outage, APullerWhoseConsumerVanishedMakesItAgain) {
    struct Case {
        const char *what;
        bool restart_empty;  // else the stream is deleted, and a new producer recreates it
        bool waiting;        // a receive is waiting when it happens
    } cases[] = {{"server back with an empty store", true, true},
                 {"stream deleted and recreated by a producer", false, true},
                 {"stream deleted and recreated between two receives", false, false}};
    constexpr size_t kFrames = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer srv(ServerOptions{0, true, "", unused_port()});
        const std::string name = unique_name("vanish");
        {
            Push first(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
            ASSERT_TRUE(first) << qv_last_error();
        }
        Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
        ASSERT_TRUE(pull) << qv_last_error();
        std::set<uint64_t> got;
        std::jthread taker;  // joined however the case ends
        auto take = [&] {
            taker = std::jthread([&] { got = take_all(pull.get(), kFrames, 15000); });
        };
        if (c.waiting) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the puller waits
        }
        if (c.restart_empty) {
            srv.stop();
            ASSERT_EQ(std::system(("rm -rf '" + srv.dir() + "/js'").c_str()), 0);
            srv.start();
        } else {
            delete_stream(srv, name);
        }
        Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
        ASSERT_TRUE(push) << qv_last_error();
        if (!c.waiting) take();
        for (uint64_t i = 0; i < kFrames; ++i) {
            const auto s = samples_for(i);
            ASSERT_EQ(qv_push_send_cf32(push.get(), s.data(), s.size() / 2, 1, 2), QV_OK)
                << i << ": " << qv_ctx_last_error(push.get());
        }
        taker.join();
        EXPECT_EQ(got.size(), kFrames) << qv_ctx_last_error(pull.get());
        std::printf("[figures] %s: the puller took %zu of %zu frames sent after it\n", c.what,
                    got.size(), kFrames);
    }
}

// ---- a producer whose replicated stream loses its leader ----

// Waits until a connection sees the cluster's other two nodes.
bool wait_routes(natsConnection *nc, int seconds) {
    return wait_until(
        [&] {
            char **urls = nullptr;
            int n = 0;
            if (natsConnection_GetDiscoveredServers(nc, &urls, &n) != NATS_OK) return false;
            for (int i = 0; i < n; ++i) std::free(urls[i]);
            std::free(urls);
            return n >= 2;
        },
        seconds);
}

int stream_leader(jsCtx *js, const std::string &stream) {
    jsStreamInfo *si = nullptr;
    int leader = -1;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
        if (si->Cluster && si->Cluster->Leader && std::strlen(si->Cluster->Leader) == 2)
            leader = si->Cluster->Leader[1] - '0';
        jsStreamInfo_Destroy(si);
    }
    return leader;
}

// A three-replica work queue made beforehand; its leader is killed while a producer sends, from
// the leader's own node (it fails over to another) or from a follower. Every send succeeds (the
// ones during the election wait for the new leader) and every frame is stored once.
void run_leader_loss(bool on_leader) {
    Cluster c;
    const std::string name = unique_name("r3lead");
    const std::string stream = "QV_WORK_" + name;
    RawPeer admin(c.url(0));
    ASSERT_TRUE(wait_routes(admin.conn(), 30));
    ASSERT_EQ(admin.add_work_queue(name, 3, 30), NATS_OK) << "replicated stream not created";
    int leader = -1;
    ASSERT_TRUE(wait_until([&] { return (leader = stream_leader(admin.js(), stream)) >= 0; }, 30));
    const int home = on_leader ? leader : (leader + 1) % 3;
    const int reader_node = (leader + 2) % 3;
    Push push(qv_push_create(c.endpoint(home, name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push) << qv_last_error();
    ASSERT_TRUE(wait_routes(push.get()->conn, 30));

    constexpr uint64_t kFrames = 300, kKillAt = 50;
    uint64_t failures = 0;
    std::string first_failure;
    double slowest_ms = 0;
    for (uint64_t i = 0; i < kFrames; ++i) {
        if (i == kKillAt) {
            c.kill_node(leader);
            // A frame published in the very moment the node dies may reach it and be lost with
            // it: that send ends at its acknowledgement wait, and is not retried (it may also
            // have been stored). The pause keeps that moment out; the election that follows
            // takes seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const auto s = samples_for(i);
        const auto t0 = Clock::now();
        if (qv_push_send_cf32(push.get(), s.data(), s.size() / 2, 1, 2) != QV_OK) {
            if (failures++ == 0) first_failure = qv_ctx_last_error(push.get());
        }
        slowest_ms = std::max(slowest_ms,
                              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(failures, 0u) << "first: " << first_failure;
    RawPeer reader(c.url(reader_node));
    uint64_t stored = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            jsStreamInfo *si = nullptr;
            if (js_GetStreamInfo(&si, reader.js(), stream.c_str(), nullptr, nullptr) != NATS_OK)
                return false;
            stored = si->State.Msgs;
            jsStreamInfo_Destroy(si);
            return stored == kFrames - failures;
        },
        30))
        << stored << " stored";
    std::printf("[figures] stream leader n%d killed after %llu of %llu sends from n%d (%s): %llu "
                "failed (first: %s), slowest send %.0f ms, %llu stored\n",
                leader, static_cast<unsigned long long>(kKillAt),
                static_cast<unsigned long long>(kFrames), home,
                on_leader ? "the leader" : "a follower", static_cast<unsigned long long>(failures),
                first_failure.c_str(), slowest_ms, static_cast<unsigned long long>(stored));
}

TEST(Outage, AProducerOnTheLeaderRidesOutItsLoss) { run_leader_loss(true); }
TEST(Outage, AProducerOnAFollowerRidesOutTheLeaderLoss) { run_leader_loss(false); }

}  // namespace
