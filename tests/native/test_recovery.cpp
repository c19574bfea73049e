// Recovery from server changes: a restart with another max_payload under a live fragmented
// stream (and with a reconnect buffer full of frames the smaller limit refuses), a credentials
// rotation, and a pull context waiting through a restart.
#include <future>
#include <memory>
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "native/secured_helpers.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

// Sends one 200,000-byte frame every round until the subscriber gets one whole and a raw
// peer sees it cut to fragments of at most `limit` bytes (or whole, when it fits). Bounded.
void expect_stream_within(qv_ctx *pub, qv_ctx *sub, const NatsServer &srv,
                          const std::string &name, size_t limit) {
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
            if (f.second.size() <= limit) cut_right = true; else cut_right = false;
    }
    EXPECT_TRUE(whole) << qv_ctx_last_error(sub);
    EXPECT_TRUE(cut_right) << qv_ctx_last_error(pub);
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

// Frames cut to a larger limit fill the client's reconnect buffer while the server is away;
// it comes back with a smaller max_payload, which refuses them. The publisher streams again,
// cut to the new limit, also across the next restart, and its destroy returns. No send fails
// for a limit the library could have known: a whole frame the client refuses as too big for
// the limit it has just read goes out fragmented.
TEST(Recovery, SmallerMaxPayloadBehindAFullReconnectBuffer) {
    NatsServer srv(ServerOptions{262144, false, "", unused_port()});
    const std::string name = unique_name("mpbuf");
    qv_ctx *pub = nullptr;
    {
#if defined(__SANITIZE_ADDRESS__)
        // nats.c 3.4.1 keeps one reference to a connection whose reconnect attempt the server
        // closed after accepting it (and drops a thread handle of that attempt, which
        // scripts/lsan.supp names), so natsConnection_Destroy never frees this connection:
        // about 35 KB per such refusal, the client's own. Its blocks are left out of the leak
        // check here; every other test still checks the library's connections.
        __lsan::ScopedDisabler client_keeps_this_connection;
#endif
        pub = qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32);
    }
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
    // The destroy runs beside the test with a deadline, so that one that blocks fails the case
    // (the context is then left to the process's end) instead of hanging the suite.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([pub, done] {
        qv_pub_destroy(pub);
        done->set_value();
    }).detach();
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "qv_pub_destroy did not return";
}

// The server restarts with a new NKey user and the process's seed file is rewritten: the
// client gives up on the old key, and the library connects again with the new file. A
// receive meanwhile waits out its timeout and says why.
TEST(Recovery, CredentialsRotation) {
    const NKeyUser before = make_nkey_user(), after = make_nkey_user();
    auto config = [](const NKeyUser &u) { return "authorization { users = [ {nkey: " + u.public_ + "} ] }"; };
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
    for (const std::string &text : {std::string(qv_ctx_last_error(pub.get())),
                                    std::string(qv_ctx_last_error(sub.get()))}) {
        EXPECT_EQ(text.find(before.seed), std::string::npos);
        EXPECT_EQ(text.find(after.seed), std::string::npos);
    }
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
