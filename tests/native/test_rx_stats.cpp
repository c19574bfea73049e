// Receive statistics against a real server: raw frames with chosen seq published through
// nats.c (gaps, a restart, a duplicate, corrupt frames, broken reassemblies, end of stream),
// every counter checked exactly; the library's own publisher; reset; pull contexts.
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "qv/transport.h"
#include "support/frames.hpp"

namespace {

using namespace qvtest;

struct Want {
    uint64_t frames = 0, samples = 0, bytes = 0, lost = 0, restarts = 0, duplicates = 0,
             refused = 0, abandoned = 0, eos = 0;
};

void expect_stats(const qv_ctx *ctx, const Want &w, const char *where) {
    const qv_rx_stats s = stats_of(ctx);
    EXPECT_EQ(s.frames, w.frames) << where;
    EXPECT_EQ(s.samples, w.samples) << where;
    EXPECT_EQ(s.bytes, w.bytes) << where;
    EXPECT_EQ(s.lost, w.lost) << where;
    EXPECT_EQ(s.restarts, w.restarts) << where;
    EXPECT_EQ(s.duplicates, w.duplicates) << where;
    EXPECT_EQ(s.refused, w.refused) << where;
    EXPECT_EQ(s.abandoned, w.abandoned) << where;
    EXPECT_EQ(s.eos, w.eos) << where;
}

// A whole CF32 frame of four samples.
Bytes frame4(uint64_t seq) { return whole_frame(seq, ramp(8, float(seq))); }

Bytes eos_frame(uint64_t seq) {
    const qv_frame_header h = frame_header(QV_KIND_EOS, 0, seq, 0, 0);
    Bytes b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

Bytes corrupt(Bytes b) {
    b[0] ^= 0xFF;  // magic
    return b;
}

// Fragment i of a CF32 frame of 3 * 4 samples cut into three fragments of 32 bytes.
Bytes frag_of_12(uint64_t seq, uint32_t i, uint32_t count = 3) {
    const auto iq = ramp(24, float(seq));
    return fragment({seq, i, count, 96, 32ull * i}, iq.data() + 8 * i, 32);
}

int recv(qv_ctx *ctx) {
    qv_msg *m = nullptr;
    const int rc = qv_sub_recv(ctx, &m, nullptr);
    qv_msg_free(rc == QV_OK ? m : nullptr);
    return rc;
}

class Feed {
public:
    Feed(const std::string &url, std::string subject) : peer_(url), subject_(std::move(subject)) {}
    void operator()(const Bytes &b) { peer_.publish(subject_, b); }
    void flush() { peer_.flush(); }

private:
    RawPeer peer_;
    std::string subject_;
};

TEST(RxStats, SequenceGapsRestartsAndDuplicates) {
    auto &srv = server();
    const std::string name = unique_name("seq");
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    expect_stats(sub.get(), {}, "fresh");

    Feed pub(srv.url(), "iq." + name + ".CF32");
    // 5 sets the reference; 9 after 6 loses 7 and 8; 9 again is a duplicate; 2 after 10 is a
    // restart, not a loss; 7 after 3 loses three; end of stream 8 follows 7 without a gap.
    const uint64_t seqs[] = {5, 6, 9, 9, 10, 2, 3, 7};
    for (uint64_t s : seqs) pub(frame4(s));
    pub(eos_frame(8));
    pub.flush();
    for (size_t i = 0; i < std::size(seqs); ++i) ASSERT_EQ(recv(sub.get()), QV_OK) << i;
    ASSERT_EQ(recv(sub.get()), QV_ERR_EOS);
    Want w;
    w.frames = 8;
    w.samples = 8 * 4;
    w.bytes = 8 * 32;
    w.lost = 2 + 3;
    w.restarts = 1;
    w.duplicates = 1;
    w.eos = 1;
    expect_stats(sub.get(), w, "after the stream");

    // End of stream takes part in the seq accounting: 20 after 8 loses eleven.
    pub(frame4(20));
    pub.flush();
    ASSERT_EQ(recv(sub.get()), QV_OK);
    w.frames += 1;
    w.samples += 4;
    w.bytes += 32;
    w.lost += 11;
    expect_stats(sub.get(), w, "after eos");

    // Reset zeroes every counter and forgets the reference: 100 loses nothing.
    qv_ctx_rx_stats_reset(sub.get());
    expect_stats(sub.get(), {}, "after reset");
    pub(frame4(100));
    pub(frame4(102));
    pub.flush();
    ASSERT_EQ(recv(sub.get()), QV_OK);
    ASSERT_EQ(recv(sub.get()), QV_OK);
    Want r;
    r.frames = 2;
    r.samples = 8;
    r.bytes = 64;
    r.lost = 1;
    expect_stats(sub.get(), r, "after reset and two frames");
}

// A server that stalled past the write deadline delivers the old connection's backlog after
// the frames the new connection sent: those frames come late, behind later ones, and each is
// taken back out of the loss, with no restart, as far as the lost-frame window reaches.
TEST(RxStats, LateFramesFillTheirGapWithoutARestart) {
    auto &srv = server();
    const std::string name = unique_name("late");
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    Feed pub(srv.url(), "iq." + name + ".CF32");
    // From 10000 on, so that a seq a window behind the end exists.
    std::vector<uint64_t> order;
    for (uint64_t s = 10000; s < 10100; ++s) order.push_back(s);
    for (uint64_t s = 11300; s < 11400; ++s) order.push_back(s);  // the new connection's
    for (uint64_t s = 10100; s < 11300; ++s) order.push_back(s);  // the old one's backlog
    for (uint64_t s = 11400; s < 11410; ++s) order.push_back(s);
    for (uint64_t s : order) pub(frame4(s));
    pub.flush();
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(recv(sub.get()), QV_OK) << i;
    Want w;
    w.frames = order.size();
    w.samples = 4 * order.size();
    w.bytes = 32 * order.size();
    expect_stats(sub.get(), w, "backlog delivered late");

    // A frame repeated, or one further back than the window remembers, is still a restart.
    pub(frame4(11409 - 4096));
    pub(frame4(11409 - 4096 + 1));
    pub.flush();
    ASSERT_EQ(recv(sub.get()), QV_OK);
    ASSERT_EQ(recv(sub.get()), QV_OK);
    w.frames += 2, w.samples += 8, w.bytes += 64, w.restarts = 1;
    expect_stats(sub.get(), w, "far behind");

    // A gap wider than the window: what comes late within the window is taken back, the rest
    // of the gap stays lost.
    qv_ctx_rx_stats_reset(sub.get());
    const uint64_t gap[] = {10, 10 + 10000, 10 + 10000 - 5, 10 + 10000 - 4095, 10 + 10000 - 4096};
    for (uint64_t s : gap) pub(frame4(s));
    pub.flush();
    for (size_t i = 0; i < std::size(gap); ++i) ASSERT_EQ(recv(sub.get()), QV_OK) << i;
    const qv_rx_stats st = stats_of(sub.get());
    EXPECT_EQ(st.lost, 9999u - 2);
    EXPECT_EQ(st.restarts, 1u);  // the last one is beyond the window
}

TEST(RxStats, RefusedAndAbandonedFrames) {
    auto &srv = server();
    const std::string name = unique_name("bad");
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    Feed pub(srv.url(), "iq." + name + ".CF32");
    Want w;

    pub(frame4(0));
    pub(Bytes(100, 0xAB));    // no frame at all
    pub(corrupt(frame4(1)));  // fails the frame check
    pub(frag_of_12(1, 0));    // a frame missing fragment 1 ...
    pub(frag_of_12(1, 2));
    pub(frame4(2));  // ... is passed by whole frames, delivered meanwhile
    pub(frame4(3));
    pub(frag_of_12(4, 0));  // a second frame in progress
    pub(corrupt(frame4(4)));
    pub(fragment({5, 0, 0, 96, 0}, ramp(8).data(), 32));  // first fragment claiming 0 fragments
    pub(frag_of_12(7, 2));  // a third frame pushes out the oldest (1) ...
    pub(frag_of_12(7, 0));
    pub(frag_of_12(7, 1));  // ... and completes; 4 stays in progress
    pub.flush();

    ASSERT_EQ(recv(sub.get()), QV_OK);
    w.frames = 1, w.samples = 4, w.bytes = 32;
    EXPECT_EQ(recv(sub.get()), QV_ERR_INVALID);
    EXPECT_EQ(recv(sub.get()), QV_ERR_INVALID);
    w.refused = 2;
    expect_stats(sub.get(), w, "two refused");
    ASSERT_EQ(recv(sub.get()), QV_OK);  // 2, while 1 is in progress (and counted lost so far)
    w.frames = 2, w.samples = 8, w.bytes = 64, w.lost = 1;
    expect_stats(sub.get(), w, "whole frame during a reassembly");
    ASSERT_EQ(recv(sub.get()), QV_OK);  // 3
    w.frames = 3, w.samples = 12, w.bytes = 96;
    expect_stats(sub.get(), w, "frame 3");
    EXPECT_EQ(recv(sub.get()), QV_ERR_INVALID);
    w.refused = 3;
    expect_stats(sub.get(), w, "corrupt message during a reassembly");
    EXPECT_EQ(recv(sub.get()), QV_ERR_INVALID);
    w.refused = 4;
    expect_stats(sub.get(), w, "impossible first fragment");
    ASSERT_EQ(recv(sub.get()), QV_OK);
    // 1 abandoned, taking its place in the sequence (no longer lost); 4, 5 and 6 missing.
    w.frames = 4, w.samples = 24, w.bytes = 192, w.lost = 3, w.abandoned = 1;
    expect_stats(sub.get(), w, "reassembled frame 7");

    // A frame whose fragments straddle a timeout is kept, and completes at the next receive.
    qv_sub_set_timeout(sub.get(), 300);
    pub(frag_of_12(8, 0));
    pub.flush();
    EXPECT_EQ(recv(sub.get()), QV_ERR_TIMEOUT);
    expect_stats(sub.get(), w, "timed out");
    pub(frag_of_12(8, 1));
    pub(frag_of_12(8, 2));
    pub.flush();
    ASSERT_EQ(recv(sub.get()), QV_OK);
    w.frames = 5, w.samples = 36, w.bytes = 288;
    expect_stats(sub.get(), w, "completed after a timeout");
    // A plain timeout is nothing.
    EXPECT_EQ(recv(sub.get()), QV_ERR_TIMEOUT);
    expect_stats(sub.get(), w, "idle timeout");

    // A frame interrupted while waiting for its other fragments is kept too ...
    qv_sub_set_timeout(sub.get(), -1);
    pub(frag_of_12(9, 1));
    pub.flush();
    std::thread poke([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        qv_stream_interrupt();
    });
    EXPECT_EQ(recv(sub.get()), QV_ERR_INTERRUPTED);
    poke.join();
    qv_stream_resume();
    expect_stats(sub.get(), w, "interrupted");

    // ... until the end of stream gives it up, with 4.
    qv_sub_set_timeout(sub.get(), 10000);
    pub(eos_frame(10));
    pub.flush();
    EXPECT_EQ(recv(sub.get()), QV_ERR_EOS);
    w.eos = 1, w.lost = 2, w.abandoned = 3;
    expect_stats(sub.get(), w, "end of stream");
    // Every seq from 0 to 10 is accounted once.
    EXPECT_EQ(w.frames + w.eos + w.lost + w.abandoned, 11u);
}

// The library's own publisher through a server that forces fragmentation: nothing is lost,
// a reassembled frame counts once with all its samples.
TEST(RxStats, LibraryPublisherWithFragments) {
    auto &srv = small_server(4096);
    const std::string ep = srv.endpoint(unique_name("lib"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(sub && pub);
    qv_sub_set_timeout(sub.get(), 10000);
    const auto small = ramp<int16_t>(2 * 100);
    const auto big = ramp<int16_t>(2 * 5000);  // 20000 bytes: five fragments
    for (int i = 0; i < 10; ++i) {
        const auto &iq = i % 2 ? big : small;
        ASSERT_EQ(qv_pub_send_ci16(pub.get(), iq.data(), iq.size() / 2, 1e6, 0), QV_OK);
    }
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(recv(sub.get()), QV_OK) << i;
    ASSERT_EQ(recv(sub.get()), QV_ERR_EOS);
    Want w;
    w.frames = 10;
    w.samples = 5 * 100 + 5 * 5000;
    w.bytes = 4 * w.samples;
    w.eos = 1;
    expect_stats(sub.get(), w, "library stream");
    // The publisher keeps no receive statistics.
    expect_stats(pub.get(), {}, "publisher");
}

TEST(RxStats, CallContract) {
    auto &srv = server();
    Sub sub(qv_sub_create(srv.endpoint(unique_name("api")).c_str()));
    ASSERT_TRUE(sub);
    qv_rx_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(qv_ctx_rx_stats(nullptr, &s), QV_ERR_INVALID);
    EXPECT_EQ(qv_ctx_rx_stats(sub.get(), nullptr), QV_ERR_INVALID);
    s.size = QV_RX_STATS_MIN_SIZE - 1;
    EXPECT_EQ(qv_ctx_rx_stats(sub.get(), &s), QV_ERR_INVALID);
    s.size = 0;
    EXPECT_EQ(qv_ctx_rx_stats(sub.get(), &s), QV_ERR_INVALID);
    qv_ctx_rx_stats_reset(nullptr);

    // A caller with a larger (newer) layout gets the fields this library knows, and is told how
    // many bytes they fill; its own later fields are left alone.
    struct Bigger {
        qv_rx_stats known;
        uint64_t later[2];
    } big;
    std::memset(&big, 0x5A, sizeof big);
    big.known.size = sizeof big + 3;
    EXPECT_EQ(qv_ctx_rx_stats(sub.get(), &big.known), QV_OK);
    EXPECT_EQ(big.known.size, sizeof(qv_rx_stats));
    EXPECT_EQ(big.known.frames, 0u);
    EXPECT_EQ(big.known.eos, 0u);
    EXPECT_EQ(big.later[0], 0x5A5A5A5A5A5A5A5Aull);
}

TEST(RxStats, PullContext) {
    auto &srv = server();
    const std::string name = unique_name("pull");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    Pull pull(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(pull);
    qv_pull_set_timeout(pull.get(), 20000);
    RawPeer peer(srv.url());
    auto js_put = [&](const Bytes &b) {
        ASSERT_EQ(js_Publish(nullptr, peer.js(), ("work." + name + ".CF32").c_str(), b.data(),
                             static_cast<int>(b.size()), nullptr, nullptr),
                  NATS_OK);
    };
    const auto iq = ramp(8);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_OK);
    js_put(frame4(5));  // loses 3 and 4
    const auto iq16 = ramp(16);
    js_put(fragment({6, 0, 2, 64, 0}, iq16.data(), 32));       // fragments delivered alone share
    js_put(fragment({6, 1, 2, 64, 32}, iq16.data() + 8, 32));  // seq 6: no duplicate
    js_put(frame4(6));                                         // a duplicate
    js_put(frame4(1));                                         // a restart (first delivery)
    js_put(eos_frame(2));
    js_put(Bytes(80, 0xCD));  // refused (and never acknowledged)

    auto take = [&](bool ack) {
        qv_msg *m = nullptr;
        const int rc = qv_pull_recv(pull.get(), &m, nullptr);
        if (rc == QV_OK && ack) {
            EXPECT_EQ(qv_msg_ack(m), QV_OK);
        }
        qv_msg_free(rc == QV_OK ? m : nullptr);
        return rc;
    };
    ASSERT_EQ(take(false), QV_OK);  // seq 0, left unacknowledged: delivered again after 5 s
    for (int i = 0; i < 7; ++i) ASSERT_EQ(take(true), QV_OK) << i;
    ASSERT_EQ(take(true), QV_ERR_EOS);
    ASSERT_EQ(take(true), QV_ERR_INVALID);
    Want w;
    w.frames = 8;
    w.samples = 8 * 4;
    w.bytes = 8 * 32;
    w.lost = 2;
    w.duplicates = 1;
    w.restarts = 1;
    w.eos = 1;
    w.refused = 1;
    expect_stats(pull.get(), w, "pull stream");

    // The redelivery of seq 0 is a duplicate, not a restart, and moves no reference.
    ASSERT_EQ(take(true), QV_OK);
    w.frames += 1, w.samples += 4, w.bytes += 32, w.duplicates += 1;
    expect_stats(pull.get(), w, "redelivery");
}

}  // namespace

namespace {

using namespace qvtest;

// A forward jump no outage explains (2^64 - 1 after small seqs, a stranger's or a sender that
// lost its counter) is a restart, not billions of frames lost; a large but plausible one is a
// loss. The frames after it count against the new reference.
TEST(RxStats, ImplausibleSeqJumpIsARestart) {
    auto &srv = server();
    const std::string name = unique_name("jump");
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    Feed pub(srv.url(), "iq." + name + ".CF32");
    const uint64_t seqs[] = {0, 1, 2, UINT64_MAX, 3, 4, 4 + (1ull << 32), 5 + (2ull << 32)};
    for (uint64_t s : seqs) pub(frame4(s));
    pub.flush();
    for (size_t i = 0; i < std::size(seqs); ++i) ASSERT_EQ(recv(sub.get()), QV_OK) << i;
    const qv_rx_stats s = stats_of(sub.get());
    EXPECT_EQ(s.frames, 8u);
    EXPECT_EQ(s.restarts, 3u);            // to 2^64 - 1, back to 3, and the step of 2^32 + 1
    EXPECT_EQ(s.lost, (1ull << 32) - 1);  // the step of exactly 2^32 is a (huge) loss
}

}  // namespace
