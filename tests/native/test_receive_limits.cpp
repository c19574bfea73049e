// Memory on the receiver's word, against a real server: a hostile first fragment claiming
// 4 GiB (one, then ten in a row), the per-context frame limit by call and by environment, and
// a stalled reader whose client queue is limited. Resident memory must follow what was
// received, never what was claimed, and what the client drops must show in the statistics.
#include <cstdlib>
#include <fstream>
#include <thread>

#include "native/endpoint_internals.hpp"
#include "support/frames.hpp"

namespace {

using namespace qvtest;

// The 152-byte message: a CI8 first fragment of 64 payload bytes at offset 2 (outside any
// sender's layout) claiming a frame of 4 GiB - 2 bytes in two fragments.
Bytes hostile_claim(uint64_t seq, uint64_t total = 4294967294ull, uint64_t offset = 2) {
    const Bytes part(64, 0x3C);
    qv_frame_header h = frame_header(QV_KIND_SAMPLES, QV_SAMPLE_CI8, seq, 32, 64);
    h.flags = QV_FLAG_FRAGMENT;
    h.timestamp_ns = 1000 + seq;
    const qv_fragment_ext x{0, 2, total, offset};
    Bytes out(QV_FRAGMENT_HEADER_SIZE + part.size());
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + QV_HEADER_SIZE, &x, sizeof x);
    std::memcpy(out.data() + QV_FRAGMENT_HEADER_SIZE, part.data(), part.size());
    return out;
}

Bytes good_frame(uint64_t seq) { return whole_frame(seq, ramp(2 * 64, float(seq))); }

int recv_one(qv_ctx *ctx, qv_frame_header *h = nullptr) {
    qv_msg *m = nullptr;
    qv_frame_header hh{};
    const int rc = qv_sub_recv(ctx, &m, h ? h : &hh);
    if (rc == QV_OK) qv_msg_free(m);
    return rc;
}

struct Subscriber {
    std::string name = unique_name("limits");
    std::string subject = "iq." + name + ".CI8";
    Sub sub{qv_sub_create(server().endpoint(name).c_str())};
    RawPeer peer{server().url()};
    void send(const Bytes &b) {
        peer.publish(subject, b);
        peer.flush();
    }
};

constexpr size_t kMiB = 1u << 20;

// With the default limit (256 MiB) the claim is refused at once, before anything is reserved.
TEST(ReceiveLimits, ClaimAboveTheDefaultLimitIsRefused) {
    Subscriber s;
    ASSERT_TRUE(s.sub);
    qv_sub_set_timeout(s.sub.get(), 3000);
    const size_t rss0 = rss_bytes();
    s.send(hostile_claim(1));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_one(s.sub.get()), QV_ERR_INVALID);
    const double ms = ms_since(t0);
    const size_t rss1 = rss_bytes();
    EXPECT_EQ(stats_of(s.sub.get()).refused, 1u);
    EXPECT_LT(rss1, rss0 + 8 * kMiB);
    s.send(good_frame(2));
    EXPECT_EQ(recv_one(s.sub.get()), QV_OK);
    std::printf(
        "[figures] 152-byte claim of 4 GiB, default limit: refused in %.1f ms, RSS %+ld KiB\n", ms,
        (static_cast<long>(rss1) - static_cast<long>(rss0)) / 1024);
}

// With the limit raised as far as a frame can go, the claim is taken on the receiver's terms:
// memory grows with the 64 bytes that came, and the receive ends at its timeout. Ten such
// claims in a row cost no more, and the stream goes on.
TEST(ReceiveLimits, AcceptedHugeClaimCommitsOnlyWhatArrived) {
    for (const uint64_t offset : {uint64_t{2}, uint64_t{0}}) {
        Subscriber s;
        ASSERT_TRUE(s.sub);
        ASSERT_EQ(qv_ctx_set_max_frame_bytes(s.sub.get(), 4ull << 30), QV_OK);
        qv_sub_set_timeout(s.sub.get(), 300);
        const size_t rss0 = rss_bytes();
        s.send(hostile_claim(1, 4294967294ull, offset));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(recv_one(s.sub.get()), QV_ERR_TIMEOUT) << "offset " << offset;
        const double ms = ms_since(t0);
        const size_t rss1 = rss_bytes();
        EXPECT_LT(rss1, rss0 + 8 * kMiB) << "offset " << offset;
        for (uint64_t seq = 2; seq < 12; ++seq) s.send(hostile_claim(seq, 4294967294ull, offset));
        s.send(good_frame(12));
        qv_sub_set_timeout(s.sub.get(), 10000);
        qv_frame_header h{};
        EXPECT_EQ(recv_one(s.sub.get(), &h), QV_OK);
        EXPECT_EQ(h.seq, 12u);
        const size_t rss2 = rss_bytes();
        EXPECT_LT(rss2, rss0 + 16 * kMiB) << "offset " << offset;
        // Two claims are still in progress; the nine before them were pushed out.
        EXPECT_EQ(stats_of(s.sub.get()).abandoned, 9u);
        std::printf("[figures] 152-byte claim of 4 GiB at offset %llu, limit 4 GiB: recv (300 ms "
                    "timeout) returned in %.1f ms, RSS %+ld KiB; after ten claims %+ld KiB\n",
                    static_cast<unsigned long long>(offset), ms,
                    (static_cast<long>(rss1) - static_cast<long>(rss0)) / 1024,
                    (static_cast<long>(rss2) - static_cast<long>(rss0)) / 1024);
    }
}

// QV_MAX_FRAME_BYTES sets the limit of contexts created afterwards; the call overrides it.
TEST(ReceiveLimits, FrameLimitFromTheEnvironmentAndTheCall) {
    ASSERT_EQ(setenv("QV_MAX_FRAME_BYTES", "1M", 1), 0);
    Subscriber s;
    ASSERT_EQ(unsetenv("QV_MAX_FRAME_BYTES"), 0);
    ASSERT_TRUE(s.sub);
    qv_sub_set_timeout(s.sub.get(), 300);
    s.send(hostile_claim(1, kMiB + 2, 0));
    EXPECT_EQ(recv_one(s.sub.get()), QV_ERR_INVALID);
    s.send(hostile_claim(2, kMiB, 0));
    EXPECT_EQ(recv_one(s.sub.get()), QV_ERR_TIMEOUT);  // accepted, waiting for the rest
    EXPECT_EQ(qv_ctx_set_max_frame_bytes(s.sub.get(), 4 * kMiB), QV_OK);
    s.send(hostile_claim(3, kMiB + 2, 0));
    EXPECT_EQ(recv_one(s.sub.get()), QV_ERR_TIMEOUT);
    EXPECT_EQ(stats_of(s.sub.get()).refused, 1u);
    EXPECT_EQ(qv_ctx_set_max_frame_bytes(nullptr, kMiB), QV_ERR_INVALID);
    EXPECT_EQ(qv_ctx_set_max_frame_bytes(s.sub.get(), 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_ctx_set_queue_limit(nullptr, 1, 1), QV_ERR_INVALID);
}

size_t vm_rss_bytes() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            f >> kib;
            return kib * 1024;
        }
        f.ignore(4096, '\n');
    }
    return 0;
}

// A reader that stops receiving while a fast publisher sends 256 MiB: with a queue limit of
// 8 MiB the process stays small, the client's drops are counted, and every frame of the
// stream is accounted for once the reader goes on.
TEST(ReceiveLimits, StalledReaderWithAQueueLimitStaysBounded) {
    const std::string ep = server().endpoint(unique_name("stall"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    ASSERT_EQ(qv_ctx_set_queue_limit(sub.get(), 0, 8 * kMiB), QV_OK);
    constexpr int kFrames = 1000;
    constexpr size_t kSamples = 32768;  // 256 KiB per frame
    const auto iq = ramp(2 * kSamples);
    const size_t rss0 = vm_rss_bytes();
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, 0), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
    // The server has handed everything on once a round trip of the subscriber's own
    // connection completes behind it.
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);
    const size_t rss1 = vm_rss_bytes();
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory in quarantine: the dropped messages' memory stays
    // resident there, so only the counts below are checked under it.)
    EXPECT_LT(rss1, rss0 + 64 * kMiB) << "stalled reader grew from " << rss0 << " to " << rss1;
#endif

    qv_sub_set_timeout(sub.get(), 1000);
    uint64_t frames = 0, first_seq = 0;
    qv_frame_header h{};
    while (recv_one(sub.get(), &h) == QV_OK)
        if (frames++ == 0) first_seq = h.seq;
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, 0), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
    qv_sub_set_timeout(sub.get(), 10000);
    EXPECT_EQ(recv_one(sub.get()), QV_OK);
    EXPECT_EQ(recv_one(sub.get()), QV_ERR_EOS);
    const qv_rx_stats s = stats_of(sub.get());
    EXPECT_GT(s.dropped, 0u) << "the slow consumer is not visible";
    EXPECT_GT(s.lost, 0u);
    EXPECT_EQ(s.frames, frames + 1);
    // Every seq from the first frame taken to the end of stream (1001) accounted once.
    EXPECT_EQ(s.frames + s.eos + s.lost + s.abandoned, uint64_t(kFrames) + 2 - first_seq);
    EXPECT_EQ(s.dropped + s.frames, uint64_t(kFrames) + 1);
    std::printf("[figures] stalled reader, queue limit 8 MiB, 1000 frames of 256 KiB sent: VmRSS "
                "%+ld KiB, %llu frames kept, %llu dropped by the client, lost %llu\n",
                (static_cast<long>(rss1) - static_cast<long>(rss0)) / 1024,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.lost));
}

// The queue limit from the environment.
TEST(ReceiveLimits, QueueLimitFromTheEnvironment) {
    ASSERT_EQ(setenv("QV_QUEUE_LIMIT_MSGS", "10", 1), 0);
    const std::string ep = server().endpoint(unique_name("stallenv"));
    Sub sub(qv_sub_create(ep.c_str()));
    ASSERT_EQ(unsetenv("QV_QUEUE_LIMIT_MSGS"), 0);
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    const auto iq = ramp(2 * 16);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 16, 1e6, 0), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);
    qv_sub_set_timeout(sub.get(), 500);
    uint64_t frames = 0;
    while (recv_one(sub.get()) == QV_OK) ++frames;
    EXPECT_EQ(frames, 10u);
    EXPECT_EQ(stats_of(sub.get()).dropped, 90u);
}

}  // namespace

namespace {

using namespace qvtest;

// The same limits as endpoint query options, which the CLI and Python pass through as they are.
TEST(ReceiveLimits, LimitsAsEndpointOptions) {
    const std::string name = unique_name("limopt");
    Sub sub(qv_sub_create((server().endpoint(name) + "?max_frame=1M&queue_msgs=10").c_str()));
    ASSERT_TRUE(sub) << qv_last_error();
    RawPeer peer(server().url());
    const std::string subject = "iq." + name + ".CI8";
    peer.publish(subject, hostile_claim(1, kMiB + 2, 0));
    peer.flush();
    qv_sub_set_timeout(sub.get(), 300);
    EXPECT_EQ(recv_one(sub.get()), QV_ERR_INVALID);
    for (uint64_t s = 2; s < 102; ++s) peer.publish(subject, good_frame(s));
    peer.flush();
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);
    uint64_t frames = 0;
    while (recv_one(sub.get()) == QV_OK) ++frames;
    EXPECT_EQ(frames, 10u);
    EXPECT_EQ(stats_of(sub.get()).dropped, 90u);
    // A value that is no byte count is refused at creation, with the reason.
    EXPECT_EQ(qv_sub_create((server().endpoint(name) + "?queue=lots").c_str()), nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("queue"), std::string::npos) << qv_last_error();
}

}  // namespace
