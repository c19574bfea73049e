// Creation, endpoint names, flush, drain and destruction.
#include <atomic>
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "qv/transport.h"
#include "stream/stream_nats.hpp"

namespace {

using namespace qvtest;

TEST(Endpoint, Parsing) {
    struct Case { const char *endpoint; bool ok; const char *url; const char *name; };
    const Case cases[] = {
        {"nats://h:4222/rx1", true, "nats://h:4222", "rx1"},
        {"nats://h:4222", true, "nats://h:4222", "default"},
        {"nats://h:4222/", true, "nats://h:4222", "default"},
        {"nats://h:4222/a/b", true, "nats://h:4222", "a/b"},
        {"nats://h:4222//x", true, "nats://h:4222", "/x"},
        {"nats://", true, "nats://", "default"},
        {"tcp://h:4222/x", false, nullptr, nullptr},
        {"NATS://h/x", false, nullptr, nullptr},
        {"nats:/h/x", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char url[qv::kUrlCapacity];
        std::string_view name;
        ASSERT_EQ(qv::parse_endpoint(c.endpoint, url, &name), c.ok) << c.endpoint;
        if (!c.ok) continue;
        EXPECT_STREQ(url, c.url) << c.endpoint;
        EXPECT_EQ(name, c.name) << c.endpoint;
    }
    char url[qv::kUrlCapacity];
    std::string_view name;
    EXPECT_FALSE(qv::parse_endpoint(nullptr, url, &name));
    // The URL holds at most 511 characters: "nats://" + 504 address characters.
    EXPECT_TRUE(qv::parse_endpoint(("nats://" + std::string(504, 'h') + "/n").c_str(), url, &name));
    EXPECT_FALSE(qv::parse_endpoint(("nats://" + std::string(505, 'h') + "/n").c_str(), url, &name));
}

TEST(Endpoint, JetStreamNames) {
    struct Case { const char *prefix, *name, *want; };
    const Case cases[] = {
        {"QV_WORK_", "rx band.1", "QV_WORK_rx_band_1"},
        {"QV_PULL_", "rx band.1", "QV_PULL_rx_band_1"},
        {"QV_WORK_", "a*b>c/d-e", "QV_WORK_a_b_c/d-e"},
        {"QV_PULL_", "plain", "QV_PULL_plain"},
    };
    for (const auto &c : cases) {
        char out[qv::kJetStreamNameCap];
        qv::jetstream_name(out, sizeof out, c.prefix, c.name);
        EXPECT_STREQ(out, c.want);
    }
    char out[qv::kJetStreamNameCap];
    qv::jetstream_name(out, sizeof out, "QV_WORK_", std::string(400, 'x').c_str());
    EXPECT_EQ(std::strlen(out), 255u);  // cut to the capacity
}

// Long names are cut silently at each text's capacity: publish subject 639, subscriber subject
// 599, the producer's stream name and work subject 255 characters. The cut subjects no longer
// match each other, so nothing published reaches the other side.
TEST(Endpoint, LongNamesAreCutAtEachCapacity) {
    auto &srv = server();
    const std::string name = unique_name("long") + std::string(700, 'n');
    const std::string ep = srv.endpoint(name);
    RawPeer all(srv.url(), "iq.>");
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(ep.c_str()));
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub && sub && push);
    EXPECT_EQ(std::strlen(natsSubscription_GetSubject(sub->sub)), 599u);
    auto iq = ramp(8);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    const auto got = all.next();
    EXPECT_EQ(got.first, ("iq." + name + ".CF32").substr(0, 639));
    std::string stream = ("QV_WORK_" + name).substr(0, 255);
    RawPeer peer(srv.url());
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_EQ(std::string(si->Config->Subjects[0]), ("work." + name + ".>").substr(0, 255));
    jsStreamInfo_Destroy(si);
    // The producer's 639-character subject lies outside its own 255-character stream subject.
    EXPECT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_ERR_SEND);
    qv_sub_set_timeout(sub.get(), 200);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_TIMEOUT);
}

TEST(Endpoint, CreationFailuresReturnNull) {
    auto &srv = server();
    const std::string unreachable =
        "nats://127.0.0.1:" + std::to_string(unused_port()) + "/x";
    const std::string long_url = "nats://" + std::string(600, 'h') + "/x";
    for (const char *ep : {static_cast<const char *>(nullptr), "", "tcp://127.0.0.1:4222/x",
                           "NATS://127.0.0.1/x", long_url.c_str(), unreachable.c_str()}) {
        const std::string what = ep ? ep : "(null)";
        EXPECT_EQ(qv_pub_create(ep, QV_SAMPLE_CF32), nullptr) << what;
        EXPECT_EQ(qv_pub_create_tlm(ep), nullptr) << what;
        EXPECT_EQ(qv_sub_create(ep), nullptr) << what;
        EXPECT_EQ(qv_push_create(ep, QV_SAMPLE_CF32), nullptr) << what;
        EXPECT_EQ(qv_pull_create(ep), nullptr) << what;
        EXPECT_EQ(qv_req_create(ep), nullptr) << what;
        EXPECT_EQ(qv_rep_create(ep), nullptr) << what;
        for (int pattern = 0; pattern < 7; ++pattern)
            EXPECT_EQ(nats_ctx_create(pattern, ep, QV_KIND_SAMPLES, 0), nullptr) << what;
    }
    const std::string ep = srv.endpoint(unique_name("types"));
    for (uint32_t bad : {0u, 0x1234u, 0x4344u, QV_SAMPLE_CF32 | 0x10000u}) {
        EXPECT_EQ(qv_pub_create(ep.c_str(), bad), nullptr) << bad;
        EXPECT_EQ(qv_push_create(ep.c_str(), bad), nullptr) << bad;
    }
    Pub scalar(qv_pub_create(ep.c_str(), QV_SAMPLE_F32));
    EXPECT_TRUE(scalar);

    // A pull context needs the stream; once a producer made it, it binds.
    const std::string work = srv.endpoint(unique_name("late"));
    EXPECT_EQ(qv_pull_create(work.c_str()), nullptr);
    Push push(qv_push_create(work.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    Pull pull(qv_pull_create(work.c_str()));
    EXPECT_TRUE(pull);
    // Without JetStream on the server neither work-queue pattern can be made.
    NatsServer plain(ServerOptions{0, false});
    EXPECT_EQ(qv_push_create(plain.endpoint("x").c_str(), QV_SAMPLE_CF32), nullptr);
    EXPECT_EQ(qv_pull_create(plain.endpoint("x").c_str()), nullptr);
    // An unknown pattern owns only its connection.
    qv_ctx *odd = nats_ctx_create(9, ep.c_str(), QV_KIND_SAMPLES, 0);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->sub, nullptr);
    auto iq = ramp(8);
    EXPECT_EQ(qv_pub_send_cf32(odd, iq.data(), 4, 1, 2), QV_ERR_INVALID);
    qv_pub_destroy(odd);
}

TEST(Endpoint, DestroyAcceptsNullAndContextFieldsAreSet) {
    qv_pub_destroy(nullptr);
    qv_sub_destroy(nullptr);
    qv_push_destroy(nullptr);
    qv_pull_destroy(nullptr);
    qv_req_destroy(nullptr);
    qv_rep_destroy(nullptr);
    EXPECT_EQ(qv_pub_flush(nullptr, 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_stream_drain(nullptr, 0), QV_ERR_INVALID);
    auto &srv = server();
    const std::string name = unique_name("fields");
    Pub tlm(qv_pub_create_tlm(srv.endpoint(name).c_str()));
    ASSERT_TRUE(tlm);
    EXPECT_EQ(tlm->kind, unsigned(QV_KIND_TLM));
    EXPECT_EQ(tlm->pattern, unsigned(QV_PUB));
    EXPECT_STREQ(tlm->name, name.c_str());
    EXPECT_EQ(tlm->recv_timeout_ms, -1);
    EXPECT_EQ(tlm->max_payload, 1048576);
    EXPECT_EQ(tlm->seq, 0u);
    Req req(qv_req_create(srv.url().c_str()));
    ASSERT_TRUE(req);
    EXPECT_STREQ(req->name, "default");
    EXPECT_NE(req->inbox, nullptr);
    EXPECT_NE(req->sub, nullptr);
}

// Drain completes on every pattern, also with unread frames queued for a subscription, and
// the context is closed for good afterwards.
TEST(Endpoint, DrainThenClosed) {
    auto &srv = server();
    const std::string name = unique_name("drain");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32)), sub(qv_sub_create(ep.c_str())),
        pull(qv_pull_create(ep.c_str())), req(qv_req_create(ep.c_str())),
        rep(qv_rep_create(ep.c_str()));
    ASSERT_TRUE(pub && sub && pull && req && rep);
    auto iq = ramp(2 * 1000);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 1000, 1, 2), QV_OK);
    ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 10, 1, 2), QV_OK);
    ASSERT_EQ(qv_req_send_cf32(req.get(), iq.data(), 10, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    ASSERT_EQ(qv_pub_flush(sub.get(), 1000), QV_OK);  // flush works on any pattern
    qv_msg *m = nullptr;
    qv_pull_set_timeout(pull.get(), 5000);
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK);  // left unacknowledged
    qv_msg_free(m);

    for (qv_ctx *c : {pub.get(), sub.get(), pull.get(), req.get(), rep.get(), push.get()}) {
        EXPECT_EQ(qv_stream_drain(c, 10000), QV_OK) << "pattern " << c->pattern;
        EXPECT_TRUE(natsConnection_IsClosed(c->conn));
    }
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_pub_send_eos(pub.get()), QV_ERR_CLOSED);
    EXPECT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_req_send_cf32(req.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_req_send(req.get(), iq.data(), 8), QV_ERR_CLOSED);
    EXPECT_EQ(qv_pub_flush(pub.get(), 100), QV_ERR_SEND);
    EXPECT_EQ(qv_stream_drain(pub.get(), 100), QV_ERR_SEND);  // cannot be undone or repeated
    qv_sub_set_timeout(sub.get(), 100);
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_RECV);
    qv_pull_set_timeout(pull.get(), 100);
    EXPECT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_ERR_RECV);
    size_t len = 0;
    EXPECT_EQ(qv_rep_recv(rep.get(), &m, &len), QV_ERR_RECV);
}

// The frames queued by a publisher reach the server before its drain reports success.
TEST(Endpoint, DrainDeliversQueuedFrames) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("drain2"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    auto iq = ramp(2 * 8192);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 8192, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_stream_drain(pub.get(), 0), QV_OK);
    qv_sub_set_timeout(sub.get(), 5000);
    int frames = 0;
    qv_msg *m = nullptr;
    int rc;
    while ((rc = qv_sub_recv(sub.get(), &m, nullptr)) == QV_OK) {
        ++frames;
        qv_msg_free(m);
    }
    EXPECT_EQ(rc, QV_ERR_EOS);
    EXPECT_EQ(frames, 100);
}

// Destroying subscriptions while frames pour in (a 3.4.1 read-loop crash without the
// close-first order).
TEST(Endpoint, DestroyUnderTraffic) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("churn"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
        auto iq = ramp(2 * 256);
        while (!stop.load()) {
            (void)qv_pub_send_cf32(pub.get(), iq.data(), 256, 1, 2);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; ++i) {
        Sub sub(qv_sub_create(ep.c_str()));
        ASSERT_TRUE(sub);
        qv_sub_set_timeout(sub.get(), 2000);
        qv_msg *m = nullptr;
        if (qv_sub_recv(sub.get(), &m, nullptr) == QV_OK) qv_msg_free(m);
    }
    stop = true;
    sender.join();
}

// Contexts outlive a server restart: the client reconnects by itself and resubscribes.
TEST(Endpoint, ReconnectAfterServerRestart) {
    NatsServer own;
    const std::string ep = own.endpoint("again");
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    own.restart();
    qv_sub_set_timeout(sub.get(), 100);
    auto iq = ramp(8);
    qv_msg *m = nullptr;
    int rc = QV_ERR_TIMEOUT;
    for (int i = 0; i < 150 && rc != QV_OK; ++i) {  // up to 15 s on a loaded machine
        (void)qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2);
        rc = qv_sub_recv(sub.get(), &m, nullptr);
    }
    ASSERT_EQ(rc, QV_OK);
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    qv_msg_free(m);
}

}  // namespace
