// Recovery from server changes: a restart with another max_payload under a live fragmented
// stream (and with a reconnect buffer full of frames the smaller limit refuses), a publisher's
// frames kept through an outage (re-cut for the server it comes back to, a full queue, a frame
// cut short, flush, drain and destroy meanwhile, and a soak of restarts), a credentials
// rotation (under a work-queue watch too), and a pull context waiting through a restart.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "qv/transport.h"
#include "stream/nats_transport.hpp"

#include "native/endpoint_helpers.hpp"
#include "native/secured_helpers.hpp"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

// Sends one 200,000-byte frame every round until the subscriber gets one whole and a raw
// peer sees it cut to fragments of at most `limit` bytes (or whole, when it fits). Bounded.
void expect_stream_within(qv_ctx *pub, qv_ctx *sub, const NatsServer &srv, const std::string &name,
                          size_t limit) {
    RawPeer raw(srv.url(), "iq." + name + ".*");
    auto iq = ramp(2 * 25000);
    qv_sub_set_timeout(sub, 200);
    bool whole = false, cut_right = false;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!(whole && cut_right) && Clock::now() < until) {
        (void)qv_pub_send_cf32(pub, iq.data(), 25000, 1, 2);  // fails while the server is away
        qv_msg *m = nullptr;
        if (qv_sub_recv(sub, &m, nullptr) == QV_OK) {
            whole = qv_msg_num_samples(m) == 25000;
            qv_msg_free(m);
        }
        for (auto f = raw.next(10); !f.first.empty(); f = raw.next(10))
            if (f.second.size() <= limit)
                cut_right = true;
            else
                cut_right = false;
    }
    EXPECT_TRUE(whole) << qv_ctx_last_error(sub);
    EXPECT_TRUE(cut_right) << qv_ctx_last_error(pub);
}

// The destroy runs beside the test with a deadline, so that one that blocks fails the case
// (the context is then left to the process's end) instead of hanging the suite.
void expect_destroy_returns(qv_ctx *pub) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([pub, done] {
        qv_pub_destroy(pub);
        done->set_value();
    }).detach();
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "qv_pub_destroy did not return";
}

// The fragment size follows the server's max_payload across restarts, down and up; the
// publisher the smaller limit closed comes back.
TEST(Recovery, MaxPayloadFollowsRestarts) {
    NatsServer srv(ServerOptions{65536, false, "", unused_port()});
    const std::string name = unique_name("mp");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && sub);
    expect_stream_within(pub.get(), sub.get(), srv, name, 65536);
    srv.set_config("", 16384);
    srv.restart();
    expect_stream_within(pub.get(), sub.get(), srv, name, 16384);
    srv.set_config("", 262144);
    srv.restart();
    expect_stream_within(pub.get(), sub.get(), srv, name, 262144);
    EXPECT_GE(qv_ctx_reconnects(pub.get()), 2u);
}

// Frames whole under a larger limit fill the reconnect buffer while the server is away (the
// library keeps them; the client buffers nothing); it comes back with a smaller max_payload,
// which would refuse them whole: they go out cut to it. The publisher streams again,
// cut to the new limit, also across the next restart, and its destroy returns. No send fails
// for a limit the library could have known: a whole frame the client refuses as too big for
// the limit it has just read goes out fragmented.
TEST(Recovery, SmallerMaxPayloadBehindAFullReconnectBuffer) {
    NatsServer srv(ServerOptions{262144, false, "", unused_port()});
    const std::string name = unique_name("mpbuf");
    qv_ctx *pub = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    expect_stream_within(pub, sub.get(), srv, name, 262144);
    srv.stop();
    auto iq = ramp(2 * 25000);
    // 200,000-byte frames, whole under the old limit, until the buffer (8 MiB) is full.
    int buffered = 0;
    while (buffered < 100 && qv_pub_send_cf32(pub, iq.data(), 25000, 1, 2) == QV_OK) ++buffered;
    EXPECT_GT(buffered, 8);
    srv.set_config("", 65536);
    srv.start();
    // Sends while the client reconnects: none may fail for the size of a whole frame.
    std::string too_big;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (too_big.empty() && Clock::now() < until) {
        if (qv_pub_send_cf32(pub, iq.data(), 25000, 1, 2) != QV_OK) {
            const std::string why = qv_ctx_last_error(pub);
            if (why.find("Payload") != std::string::npos) too_big = why;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(too_big, "");
    expect_stream_within(pub, sub.get(), srv, name, 65536);
    // A client that kept a flusher thread of the refused attempt (nats.c 3.4.1) wakes one of
    // its two flushers at the next reconnect, either one: several restarts, so that one that
    // would stall shows in nearly every run.
    for (int i = 0; i < 4 && !HasFailure(); ++i) {
        srv.restart();
        expect_stream_within(pub, sub.get(), srv, name, 65536);
    }
    expect_destroy_returns(pub);
}

// ---- a publisher's frames kept through an outage ----

// The samples of a test's frame with seq n: every frame and every position differ.
std::vector<uint32_t> frame_words(uint64_t n, size_t samples) {
    std::vector<uint32_t> v(2 * samples);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint32_t>(n * 2654435761u) ^ static_cast<uint32_t>(i);
    return v;
}

int send_frame(qv_ctx *pub, uint64_t n, size_t samples) {
    const auto w = frame_words(n, samples);
    return qv_pub_send_cf32(pub, reinterpret_cast<const float *>(w.data()), samples, 1e6, 1e8);
}

bool frame_matches(const qv_msg *m, uint64_t seq, size_t samples) {
    const auto want = frame_words(seq, samples);
    return qv_msg_size(m) == want.size() * sizeof(uint32_t) &&
           std::memcmp(qv_msg_data(m), want.data(), qv_msg_size(m)) == 0;
}

bool wait_until(const std::function<bool()> &done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t kept(const qv_ctx *pub) { return pub->outage ? pub->outage->frames.size() : 0; }

// A subscriber whose connection is back and whose subscription the server has again.
void expect_resubscribed(qv_ctx *sub) {
    ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(sub) != 0; }, 30));
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);
}

// Receives the frames with seqs first..last in order, each intact, within a bound; the rest of
// the stream's accounting shows nothing lost or given up.
void expect_frames(qv_ctx *sub, uint64_t first, uint64_t last, size_t samples,
                   uint64_t sent_before_ns) {
    qv_sub_set_timeout(sub, 10000);
    for (uint64_t want = first; want <= last; ++want) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        ASSERT_EQ(qv_sub_recv(sub, &m, &h), QV_OK)
            << "frame " << want << ": " << qv_ctx_last_error(sub);
        EXPECT_EQ(h.seq, want);
        EXPECT_TRUE(frame_matches(m, h.seq, samples)) << "frame " << h.seq << " corrupted";
        if (sent_before_ns) {
            EXPECT_LE(h.timestamp_ns, sent_before_ns) << "timestamp not the send's";
        }
        qv_msg_free(m);
        if (::testing::Test::HasFailure()) return;
    }
    qv_rx_stats st{};
    st.size = sizeof st;
    ASSERT_EQ(qv_ctx_rx_stats(sub, &st), QV_OK);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.abandoned, 0u);
    EXPECT_EQ(st.duplicates, 0u);
}

// Frames sent while the server is away are kept by the library, not by the client, and all
// arrive, in order, with their seq and timestamp, once it is back: cut anew for a smaller
// max_payload, whole under a larger one.
TEST(Recovery, FramesOfAnOutageArriveAfterTheServerIsBack) {
    struct Case {
        const char *what;
        long before, after;
        size_t samples;
        int frames;
    } cases[] = {
        {"small frames, same server", 1048576, 1048576, 64, 2000},
        {"whole frames, smaller max_payload", 262144, 65536, 25000, 20},
        {"fragments, smaller max_payload", 65536, 16384, 25000, 10},
        {"fragments, larger max_payload", 16384, 262144, 25000, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer srv(ServerOptions{c.before, false, "", unused_port()});
        const std::string name = unique_name("kept");
        Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
        Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
        ASSERT_TRUE(pub && sub) << qv_last_error();
        ASSERT_EQ(send_frame(pub.get(), 0, c.samples), QV_OK);
        ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
        expect_frames(sub.get(), 0, 0, c.samples, 0);
        srv.stop();
        ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(pub.get()) == 0; }, 10));
        for (int i = 1; i <= c.frames; ++i)
            ASSERT_EQ(send_frame(pub.get(), static_cast<uint64_t>(i), c.samples), QV_OK)
                << qv_ctx_last_error(pub.get());
        const uint64_t sent_before = qv_get_timestamp_ns();
        EXPECT_EQ(kept(pub.get()), static_cast<size_t>(c.frames));
        EXPECT_EQ(natsConnection_Buffered(pub->conn), 0) << "the client buffered frames";
        srv.set_config("", c.after);
        srv.start();
        RawPeer raw(srv.url(), "iq." + name + ".*");
        expect_resubscribed(sub.get());
        ASSERT_EQ(qv_pub_flush(pub.get(), 20000), QV_OK) << qv_ctx_last_error(pub.get());
        EXPECT_EQ(kept(pub.get()), 0u);
        expect_frames(sub.get(), 1, static_cast<uint64_t>(c.frames), c.samples, sent_before);
        size_t too_big = 0, seen = 0;
        for (auto f = raw.next(500); !f.first.empty(); f = raw.next(200), ++seen)
            if (f.second.size() > static_cast<size_t>(c.after)) ++too_big;
        EXPECT_GT(seen, 0u);
        EXPECT_EQ(too_big, 0u) << "cut for the old limit";
    }
}

// A full queue fails the send and says why; what was kept arrives intact, and the receiver
// counts exactly the frame that was refused as lost.
TEST(Recovery, AFullOutageQueueFailsTheSend) {
    NatsServer srv(ServerOptions{0, false, "", unused_port()});
    const std::string name = unique_name("full");
    const std::string ep = srv.endpoint(name + "?reconnect_buf=64k");
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(ep.c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    constexpr size_t kSamples = 512;  // 4096 payload bytes, 4160 with the header
    ASSERT_EQ(send_frame(pub.get(), 0, kSamples), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
    expect_frames(sub.get(), 0, 0, kSamples, 0);
    srv.stop();
    ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(pub.get()) == 0; }, 10));
    uint64_t n = 1;
    while (n < 100 && send_frame(pub.get(), n, kSamples) == QV_OK) ++n;
    const uint64_t fit = 65536 / (QV_HEADER_SIZE + 4096);
    EXPECT_EQ(n - 1, fit);
    const std::string why = qv_ctx_last_error(pub.get());
    EXPECT_NE(why.find("reconnect_buf"), std::string::npos) << why;
    EXPECT_NE(why.find("away"), std::string::npos) << why;
    srv.start();
    expect_resubscribed(sub.get());
    ASSERT_EQ(qv_pub_flush(pub.get(), 20000), QV_OK) << qv_ctx_last_error(pub.get());
    ASSERT_EQ(send_frame(pub.get(), n + 1, kSamples), QV_OK);  // after the refused one
    ASSERT_EQ(qv_pub_flush(pub.get(), 10000), QV_OK);
    expect_frames(sub.get(), 1, n - 1, kSamples, 0);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    EXPECT_EQ(h.seq, n + 1);
    EXPECT_TRUE(frame_matches(m, h.seq, kSamples));
    qv_msg_free(m);
    qv_rx_stats st{};
    st.size = sizeof st;
    ASSERT_EQ(qv_ctx_rx_stats(sub.get(), &st), QV_OK);
    EXPECT_EQ(st.lost, 1u);
    EXPECT_EQ(st.abandoned, 0u);
}

// A frame cut short by the outage: the server stops reading (SIGSTOP), so the publisher's
// writes block in the middle of a large fragmented frame, and then dies. The frame is kept
// whole with the cut it had, and arrives once, intact, from the server that comes back: by the
// same cut when its limit allows, cut anew when it is smaller.
TEST(Recovery, AFrameCutShortByTheOutageArrivesWhole) {
    struct Case {
        const char *what;
        long after;
    } cases[] = {{"same limit: same cut", 65536}, {"smaller limit: cut anew", 16384}};
    constexpr size_t kBig = 4u << 20;  // 32 MiB: far more than the sockets between hold
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer srv(ServerOptions{65536, false, "", unused_port()});
        const std::string name = unique_name("cut");
        const std::string ep = srv.endpoint(name + "?reconnect_buf=100M");
        qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
        Sub sub(qv_sub_create(ep.c_str()));
        ASSERT_TRUE(pub && sub) << qv_last_error();
        ASSERT_EQ(send_frame(pub, 0, 64), QV_OK);
        ASSERT_EQ(qv_pub_flush(pub, 10000), QV_OK);
        expect_frames(sub.get(), 0, 0, 64, 0);
        ASSERT_EQ(kill(srv.pid(), SIGSTOP), 0);
        auto sent = std::async(std::launch::async, [pub] { return send_frame(pub, 1, kBig); });
        const bool blocked =
            sent.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout;
        srv.kill_hard();
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(blocked) << "the frame went out before the server stopped reading";
        ASSERT_EQ(sent.get(), QV_OK) << qv_ctx_last_error(pub);
        ASSERT_EQ(kept(pub), 1u);
        const uint64_t cut = pub->outage->frames.front().chunk;
        EXPECT_EQ(cut, (65536 - QV_FRAGMENT_HEADER_SIZE) / 8 * 8) << "not kept as cut short";
        srv.set_config("", c.after);
        srv.start();
        RawPeer raw(srv.url(), "iq." + name + ".*");
        expect_resubscribed(sub.get());
        ASSERT_EQ(qv_pub_flush(pub, 30000), QV_OK) << qv_ctx_last_error(pub);
        expect_frames(sub.get(), 1, 1, kBig, 0);
        size_t frags = 0, largest = 0;
        for (auto f = raw.next(500); !f.first.empty(); f = raw.next(200), ++frags)
            largest = std::max(largest, f.second.size());
        const uint64_t chunk =
            c.after == 65536 ? cut
                             : (static_cast<uint64_t>(c.after) - QV_FRAGMENT_HEADER_SIZE) / 8 * 8;
        EXPECT_EQ(frags, (8 * kBig + chunk - 1) / chunk);
        EXPECT_EQ(largest, QV_FRAGMENT_HEADER_SIZE + chunk);
        qv_pub_destroy(pub);
    }
}

// A server that stops reading (SIGSTOP) fills the sockets under a large frame: the send does
// not wait for ever but ends at the client's write deadline (kept for the reconnection, or
// failed with a reason), and once the server reads again the publisher streams as before.
// The deadline is QV_WRITE_DEADLINE_MS's (read at every connect), here a second of its 10.
TEST(Recovery, AServerThatStopsReadingEndsTheSend) {
    NatsServer srv(ServerOptions{0, false, "", unused_port()});
    const std::string name = unique_name("stall");
    setenv("QV_WRITE_DEADLINE_MS", "1000", 1);
    qv_ctx *pub = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    unsetenv("QV_WRITE_DEADLINE_MS");
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    ASSERT_EQ(kill(srv.pid(), SIGSTOP), 0);
    auto sent = std::async(std::launch::async, [pub] {
        int rc = QV_OK;
        for (uint64_t n = 0; n < 8 && rc == QV_OK; ++n)
            rc = send_frame(pub, n, 1u << 20);  // 8 MiB each
        return rc;
    });
    const bool ended = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_EQ(kill(srv.pid(), SIGCONT), 0);
    if (!ended) {
        ADD_FAILURE() << "the send to a server that stopped reading did not return";
        return;  // the context is left to the process's end
    }
    const int rc = sent.get();
    if (rc != QV_OK) {
        EXPECT_EQ(rc, QV_ERR_SEND);
        EXPECT_NE(std::string(qv_ctx_last_error(pub)).find("send failed"), std::string::npos)
            << qv_ctx_last_error(pub);
    }
    expect_stream_within(pub, sub.get(), srv, name, 1048576);
    expect_destroy_returns(pub);
}

// Flush and drain during an outage wait for the connection within their budget: past it they
// time out and say why (a drain then gives the frames up and leaves the context closed); a
// connection back within it gets every kept frame first.
TEST(Recovery, FlushAndDrainDuringAnOutage) {
    NatsServer srv(ServerOptions{0, false, "", unused_port()});
    const std::string name = unique_name("fd");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    srv.stop();
    ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(pub.get()) == 0; }, 10));
    for (uint64_t i = 0; i < 5; ++i) ASSERT_EQ(send_frame(pub.get(), i, 256), QV_OK);
    EXPECT_EQ(qv_pub_flush(pub.get(), 200), QV_ERR_TIMEOUT);
    std::string why = qv_ctx_last_error(pub.get());
    EXPECT_NE(why.find("flush timed out: the connection is away (5 frames kept"), std::string::npos)
        << why;
    EXPECT_EQ(kept(pub.get()), 5u);
    srv.start();
    expect_resubscribed(sub.get());
    ASSERT_EQ(send_frame(pub.get(), 5, 256), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_stream_drain(pub.get(), 20000), QV_OK) << qv_ctx_last_error(pub.get());
    expect_frames(sub.get(), 0, 5, 256, 0);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_EOS);

    // A drain whose budget ends before the server is back.
    Pub gone(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(gone) << qv_last_error();
    srv.stop();
    ASSERT_TRUE(wait_until([&] { return qv_ctx_connected(gone.get()) == 0; }, 10));
    ASSERT_EQ(send_frame(gone.get(), 0, 256), QV_OK);
    EXPECT_EQ(qv_stream_drain(gone.get(), 200), QV_ERR_TIMEOUT);
    why = qv_ctx_last_error(gone.get());
    EXPECT_NE(why.find("drain timed out: the connection is away (1 frames kept"), std::string::npos)
        << why;
    EXPECT_EQ(send_frame(gone.get(), 1, 256), QV_ERR_CLOSED);
}

// The destroy of a publisher with kept frames: it sends them when the server is back, and
// returns (bounded) when it is not.
TEST(Recovery, DestroyDuringAnOutage) {
    NatsServer srv(ServerOptions{0, false, "", unused_port()});
    const std::string name = unique_name("dd");
    qv_ctx *back = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    qv_ctx *away = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    ASSERT_TRUE(back && away) << qv_last_error();
    srv.stop();
    ASSERT_TRUE(wait_until([&] { return !qv_ctx_connected(back) && !qv_ctx_connected(away); }, 10));
    for (uint64_t i = 0; i < 5; ++i) {
        ASSERT_EQ(send_frame(back, i, 256), QV_OK);
        ASSERT_EQ(send_frame(away, i, 256), QV_OK);
    }
    auto destroyed = [](qv_ctx *pub) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        std::thread([pub, done] {
            qv_pub_destroy(pub);
            done->set_value();
        }).detach();
        return f;
    };
    EXPECT_EQ(destroyed(away).wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "qv_pub_destroy did not return";
    srv.start();
    RawPeer raw(srv.url(), "iq." + name + ".*");
    EXPECT_EQ(destroyed(back).wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "qv_pub_destroy did not return";
    uint64_t want = 0;
    for (auto f = raw.next(3000); !f.first.empty(); f = raw.next(500)) {
        qv_frame_header h{};
        qv_fragment_ext x{};
        int frag = 0;
        const void *p = nullptr;
        size_t n = 0;
        ASSERT_EQ(qv_frame_parse(f.second.data(), f.second.size(), &h, &x, &frag, &p, &n), QV_OK);
        EXPECT_EQ(h.seq, want++);
    }
    EXPECT_EQ(want, 5u) << "the frames kept were not sent by the destroy";
}

// Soak (QV_SOAK=1; QV_SOAK_RESTARTS, default 20): the server restarts again and again, its
// max_payload changing, under a publisher sending small and fragmented frames; its destroy
// must then return. A reconnect attempt that failed after spin-up would leave a second flusher
// and hang the destroy (nats.c 3.4.1).
TEST(Recovery, SoakRestartsUnderABatchingPublisher) {
    const char *soak = std::getenv("QV_SOAK");
    if (!soak || !*soak || std::strcmp(soak, "0") == 0) GTEST_SKIP() << "long run: set QV_SOAK=1";
    const char *r = std::getenv("QV_SOAK_RESTARTS");
    const int restarts = r && *r ? std::atoi(r) : 20;
    const long limits[] = {262144, 16384, 1048576, 65536, 4096};
    NatsServer srv(ServerOptions{limits[0], false, "", unused_port()});
    const std::string name = unique_name("soak");
    qv_ctx *pub = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sends{0}, failures{0};
    std::thread sender([&] {
        for (uint64_t n = 0; !stop.load(); ++n) {
            const size_t samples = n % 8 == 7 ? 25000 : 64;  // 200,000 bytes, or 512
            if (send_frame(pub, n, samples) != QV_OK) ++failures;
            ++sends;
            if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    uint64_t received = 0;
    qv_sub_set_timeout(sub.get(), 50);
    for (int i = 1; i <= restarts; ++i) {
        srv.set_config("", limits[i % 5]);
        if (i % 3 == 0)
            srv.kill_hard();
        else
            srv.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * (i % 5)));
        srv.start();
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until) {
            qv_msg *m = nullptr;
            qv_frame_header h{};
            if (qv_sub_recv(sub.get(), &m, &h) == QV_OK) {
                ++received;
                EXPECT_TRUE(frame_matches(m, h.seq, h.num_samples))
                    << "frame " << h.seq << " corrupted";
                qv_msg_free(m);
            }
        }
    }
    stop = true;
    sender.join();
    expect_destroy_returns(pub);
    std::printf("[figures] %d restarts: %llu sends (%llu failed), %llu frames received\n", restarts,
                static_cast<unsigned long long>(sends.load()),
                static_cast<unsigned long long>(failures.load()),
                static_cast<unsigned long long>(received));
}

// The server restarts with a new NKey user and the process's seed file is rewritten: the
// client gives up on the old key, and the library connects again with the new file. A
// receive meanwhile waits out its timeout and says why.
TEST(Recovery, CredentialsRotation) {
    const NKeyUser before = make_nkey_user(), after = make_nkey_user();
    auto config = [](const NKeyUser &u) {
        return "authorization { users = [ {nkey: " + u.public_ + "} ] }";
    };
    NatsServer srv(ServerOptions{0, false, config(before), unused_port()});
    const std::string seed = srv.dir() + "/user.nk";
    write_file(seed, before.seed + "\n");
    const std::string name = unique_name("rot");
    const std::string ep = srv.endpoint(name + "?nkey=" + seed);
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(ep.c_str()));
    ASSERT_TRUE(pub && sub) << qv_last_error();
    srv.set_config(config(after));
    srv.restart();
    qv_sub_set_timeout(sub.get(), 300);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_TIMEOUT);
    const std::string outage = qv_ctx_last_error(sub.get());
    EXPECT_NE(outage.find("connect"), std::string::npos) << outage;
    write_file(seed, after.seed + "\n");
    auto iq = ramp(8);
    bool got = false;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!got && Clock::now() < until) {
        (void)qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2);
        if (qv_sub_recv(sub.get(), &m, nullptr) == QV_OK) {
            got = true;
            qv_msg_free(m);
        }
    }
    EXPECT_TRUE(got) << qv_ctx_last_error(pub.get()) << " / " << qv_ctx_last_error(sub.get());
    EXPECT_GE(qv_ctx_reconnects(pub.get()), 1u);
    EXPECT_GE(qv_ctx_reconnects(sub.get()), 1u);
    for (const std::string &text :
         {std::string(qv_ctx_last_error(pub.get())), std::string(qv_ctx_last_error(sub.get()))}) {
        EXPECT_EQ(text.find(before.seed), std::string::npos);
        EXPECT_EQ(text.find(after.seed), std::string::npos);
    }
}

// A work-queue watch whose connection the client closes for good (the server restarted with
// another key) is made again by the library as a watch: on the work queue's subjects, where
// the producer's frames are seen again, and still not on the publisher's.
TEST(Recovery, AWatchIsMadeAgainOnTheWorkQueue) {
    const NKeyUser before = make_nkey_user(), after = make_nkey_user();
    auto config = [](const NKeyUser &u) {
        return "authorization { users = [ {nkey: " + u.public_ + "} ] }";
    };
    NatsServer srv(ServerOptions{0, true, config(before), unused_port()});
    const std::string seed = srv.dir() + "/user.nk";
    write_file(seed, before.seed + "\n");
    const std::string name = unique_name("wrot");
    const std::string ep = srv.endpoint(name + "?nkey=" + seed);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    Sub watch(nats_ctx_create(QV_WORK_WATCH, ep.c_str(), QV_KIND_SAMPLES, 0));
    ASSERT_TRUE(push && pub && watch) << qv_last_error();
    srv.set_config(config(after));
    srv.restart();
    qv_sub_set_timeout(watch.get(), 300);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(watch.get(), &m, nullptr), QV_ERR_TIMEOUT);
    write_file(seed, after.seed + "\n");
    auto iq = ramp(2 * 8);
    // Both senders send the whole time; the watch takes only the producer's 8-sample frames.
    uint64_t seen = 0, strangers = 0;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (seen < 3 && Clock::now() < until) {
        (void)qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2);
        (void)qv_push_send_cf32(push.get(), iq.data(), 8, 1, 2);
        if (qv_sub_recv(watch.get(), &m, nullptr) == QV_OK) {
            (qv_msg_num_samples(m) == 8 ? seen : strangers) += 1;
            qv_msg_free(m);
        }
    }
    EXPECT_EQ(seen, 3u) << qv_ctx_last_error(watch.get()) << " / " << qv_ctx_last_error(push.get());
    EXPECT_EQ(strangers, 0u) << "the watch came back as a subscriber of iq." << name << ".*";
    EXPECT_GE(qv_ctx_reconnects(watch.get()), 1u);
}

// A pull context waiting when the server restarts goes on waiting and takes the work that
// arrives after the restart.
TEST(Recovery, PullRidesThroughARestart) {
    NatsServer srv(ServerOptions{0, true, "", unused_port()});
    const std::string name = unique_name("pullrs");
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(push && pull) << qv_last_error();
    qv_pull_set_timeout(pull.get(), 20000);
    int rc = -100;
    qv_msg *m = nullptr;
    std::thread waiter([&] { rc = qv_pull_recv(pull.get(), &m, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    srv.restart();
    auto iq = ramp(8);
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2) != QV_OK && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiter.join();
    ASSERT_EQ(rc, QV_OK) << qv_ctx_last_error(pull.get());
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
    qv_msg_free(m);
}

}  // namespace
