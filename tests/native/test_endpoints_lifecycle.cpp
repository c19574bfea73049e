// Creation, endpoint names, flush, drain and destruction.
#include <atomic>
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "qv/transport.h"
#include "stream/endpoint_url.hpp"
#include "stream/stream_nats.hpp"

namespace {

using namespace qvtest;

// The endpoint forms of the NATS tools. The servers are what the client is given (joined by
// ","), without the user part; "why" is a piece of the reason given for a refusal.
TEST(Endpoint, Parsing) {
    // A refused row gives only the first three columns that matter; the pointers left out are
    // null, which is harmless because the loop moves on before it compares them.
    struct Case {
        const char *endpoint;
        bool ok;
        const char *servers;  // or, when !ok, a piece of the reason
        const char *name;
        bool tls;
        const char *user, *password, *token;
    };
    const Case cases[] = {
        {"nats://h:4222/rx1", true, "nats://h:4222", "rx1", false, "", "", ""},
        {"nats://h:4222", true, "nats://h:4222", "default", false, "", "", ""},
        {"nats://h:4222/", true, "nats://h:4222", "default", false, "", "", ""},
        {"nats://h:4222/a/b", true, "nats://h:4222", "a/b", false, "", "", ""},
        {"nats://h:4222//x", true, "nats://h:4222", "/x", false, "", "", ""},
        {"nats://", true, "nats://", "default", false, "", "", ""},
        {"tls://h:4222/x", true, "tls://h:4222", "x", true, "", "", ""},
        {"nats://alice:s3cr%40t@h:4222/x", true, "nats://h:4222", "x", false, "alice", "s3cr@t",
         ""},
        {"nats://tok123@h:4222/x", true, "nats://h:4222", "x", false, "", "", "tok123"},
        {"nats://h1:4222,h2:4223/x", true, "nats://h1:4222,nats://h2:4223", "x", false, "", "", ""},
        {"nats://[::1]:4222,h2/x", true, "nats://[::1]:4222,nats://h2", "x", false, "", "", ""},
        {"nats://h:4222/x?ca=/e/ca.pem&reconnect_buf=16M", true, "nats://h:4222", "x", false, "",
         "", ""},
        {"nats://h:4222?user=bob", true, "nats://h:4222", "default", false, "", "", ""},
        // Bare names, as the nats tool takes them: the servers are found later (NATS_URL, a
        // nats context, the default), never by the parser.
        {"rx1", true, "", "rx1", false, "", "", ""},
        {"a.b?ca=/e/ca.pem", true, "", "a.b", false, "", "", ""},
        {"?queue=1M", true, "", "default", false, "", "", ""},
        {"localhost:4222/x", false, "a bare stream name holds no ':', '/' or '@'", nullptr, false},
        {"bob@x", false, "a bare stream name holds no", nullptr, false},
        {"rx1?colour=red", false, "unknown option 'colour'", nullptr, false},
        {"tcp://h:4222/x", false, "scheme 'tcp'", nullptr, false},
        {"NATS://h/x", false, "scheme 'NATS'", nullptr, false},
        {"nats:/h/x", false, "scheme '(none)'", nullptr, false},
        {"", false, "scheme", nullptr, false},
        {"nats://h1,,h2/x", false, "empty server address", nullptr, false},
        {"nats://::1:4222/x", false, "IPv6 address goes in brackets", nullptr, false},
        {"nats://[::1/x", false, "closing ']'", nullptr, false},
        {"nats://h:99999/x", false, "port '99999'", nullptr, false},
        {"nats://h:/x", false, "empty port", nullptr, false},
        {"nats://@h/x", false, "user part", nullptr, false},
        {"nats://h/x?colour=red", false, "unknown option 'colour'", nullptr, false},
        {"nats://h/x?ca=", false, "option 'ca' needs a value", nullptr, false},
        {"nats://h/x?reconnect_buf=0", false, "'reconnect_buf' needs a byte count", nullptr, false},
        {"nats://h/x?reconnect_buf=3G", false, "'reconnect_buf' needs a byte count", nullptr,
         false},
        {"nats://h\r\n:4222/x", false, "'h\\r\\n:4222'", nullptr, false},
    };
    for (const auto &c : cases) {
        // A fresh configuration for each row, so no option or user part of an earlier endpoint can
        // make a later row pass.
        qv::EndpointConfig cfg;
        char why[512] = "";
        // ASSERT rather than EXPECT: with the wrong verdict the columns below mean something else
        // (servers is a reason, name may be null), so the test ends here.
        ASSERT_EQ(qv::parse_endpoint(c.endpoint, &cfg, why, sizeof why), c.ok) << c.endpoint;
        if (!c.ok) {
            EXPECT_NE(std::string(why).find(c.servers), std::string::npos)
                << c.endpoint << ": " << why;
            continue;
        }
        std::string servers;
        for (const auto &s : cfg.servers) servers += (servers.empty() ? "" : ",") + s;
        EXPECT_EQ(servers, c.servers) << c.endpoint;
        EXPECT_EQ(cfg.name, c.name) << c.endpoint;
        // bare has to agree with the server list: it is set exactly when the endpoint named no
        // server, as for "rx1" or "?queue=1M".
        EXPECT_EQ(cfg.bare, cfg.servers.empty()) << c.endpoint;
        EXPECT_EQ(cfg.tls, c.tls) << c.endpoint;
        EXPECT_EQ(cfg.url_user, c.user) << c.endpoint;
        EXPECT_EQ(cfg.url_password, c.password) << c.endpoint;
        EXPECT_EQ(cfg.url_token, c.token) << c.endpoint;
    }
    qv::EndpointConfig cfg;
    char why[512];
    // A null endpoint is refused with a plain false, not dereferenced.
    EXPECT_FALSE(qv::parse_endpoint(nullptr, &cfg, why, sizeof why));
    // A server URL holds at most 511 characters: "nats://" + 504 address characters.
    EXPECT_TRUE(qv::parse_endpoint(("nats://" + std::string(504, 'h') + "/n").c_str(), &cfg, why,
                                   sizeof why));
    // One character more makes 7 + 505 = 512, and the address is refused rather than cut, since a
    // shortened host would be another host.
    EXPECT_FALSE(qv::parse_endpoint(("nats://" + std::string(505, 'h') + "/n").c_str(), &cfg, why,
                                    sizeof why));
    ASSERT_TRUE(
        qv::parse_endpoint("nats://h/x?ca=/e/c%20a.pem&reconnect_buf=16M", &cfg, why, sizeof why));
    // Option values are percent-decoded (%20 becomes a space), and a byte count with a suffix is
    // also kept as a number: 16M is 16 * 1024 * 1024 = 16777216.
    EXPECT_TRUE(cfg.option_set[qv::kOptCa]);
    EXPECT_EQ(cfg.option[qv::kOptCa], "/e/c a.pem");
    EXPECT_EQ(cfg.option_bytes[qv::kOptReconnectBuf], 16 * 1024 * 1024);
}

// The user part never shows: every form that carries a secret is masked, the rest is kept.
TEST(Endpoint, Masking) {
    // want is the whole masked text. A password is replaced and its user name kept; a user part
    // without ':' is a token, so all of it is replaced.
    struct Case {
        const char *endpoint, *want;
    };
    const Case cases[] = {
        {"nats://alice:s3cret@h:4222/x", "nats://alice:***@h:4222/x"},
        {"nats://tok123@h1:4222,h2:4222/x?ca=/c.pem", "nats://***@h1:4222,h2:4222/x?ca=/c.pem"},
        {"tls://alice:p%40ss@h/x", "tls://alice:***@h/x"},
        {"nats://h:4222/x", "nats://h:4222/x"},
        {"nats://alice:pa/ss@h/x", "nats://alice:***@h/x"},  // an unencoded '/' in the password
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[256];
        // The result is the length of the masked text without its terminator, so the stars count
        // and the hidden secret does not.
        EXPECT_EQ(qv_endpoint_mask(c.endpoint, out, sizeof out), std::strlen(c.want));
        EXPECT_STREQ(out, c.want);
    }
    char small[8];
    EXPECT_EQ(qv_endpoint_mask("nats://alice:s3cret@h/x", small, sizeof small), 20u);
    EXPECT_STREQ(small, "nats://");
    EXPECT_EQ(qv_endpoint_mask(nullptr, small, sizeof small), 0u);
    EXPECT_EQ(qv_endpoint_mask("nats://h/x", nullptr, 0), 10u);
}

// A space, '.', '*' and '>' in the name each become '_', because JetStream takes none of them in a
// stream or consumer name. Two different names can therefore meet: "rx band.1" and "rx_band_1"
// both give QV_WORK_rx_band_1.
TEST(Endpoint, JetStreamNames) {
    struct Case {
        const char *prefix, *name, *want;
    };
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
    // The prefix has 8 characters and the name 400, so 408 are asked for.
    qv::jetstream_name(out, sizeof out, "QV_WORK_", std::string(400, 'x').c_str());
    EXPECT_EQ(std::strlen(out), 255u);  // cut to the capacity
}

// Long names are cut silently at each text's capacity: publish subject 639, subscriber subject
// 599, the producer's stream name and work subject 255 characters. The cut subjects no longer
// match each other, so nothing published reaches the other side.
TEST(Endpoint, LongNamesAreCutAtEachCapacity) {
    auto &srv = server();
    // More than 700 characters, so each text built from the name overflows, the longest limit
    // being 639.
    const std::string name = unique_name("long") + std::string(700, 'n');
    const std::string ep = srv.endpoint(name);
    // The wildcard catches the frame whatever its subject was cut to. It has to listen before the
    // send, since core NATS keeps nothing for a late subscriber.
    RawPeer all(srv.url(), "iq.>");
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    Sub sub(qv_sub_create(ep.c_str()));
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub && sub && push);
    EXPECT_EQ(std::strlen(natsSubscription_GetSubject(sub->sub)), 599u);
    auto iq = ramp(8);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    const auto got = all.next();
    // The cut falls inside the name, so the ".CF32" at the end is lost along with the tail of the
    // name.
    EXPECT_EQ(got.first, ("iq." + name + ".CF32").substr(0, 639));
    // The name is rebuilt here with the same cut, because the stream can be looked up only under
    // the name it was really given.
    std::string stream = ("QV_WORK_" + name).substr(0, 255);
    RawPeer peer(srv.url());
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    // The final ".*" is cut off too. What remains is a literal subject that matches only itself,
    // no longer a pattern for the types.
    EXPECT_EQ(std::string(si->Config->Subjects[0]), ("work." + name + ".*").substr(0, 255));
    jsStreamInfo_Destroy(si);
    // The producer's 639-character subject lies outside its own 255-character stream subject.
    EXPECT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_ERR_SEND);
    // The frame is not coming, so the wait is kept to 200 ms; a timeout is the expected result.
    qv_sub_set_timeout(sub.get(), 200);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_TIMEOUT);
}

TEST(Endpoint, CreationFailuresReturnNull) {
    auto &srv = server();
    const std::string unreachable = "nats://127.0.0.1:" + std::to_string(unused_port()) + "/x";
    const std::string long_url = "nats://" + std::string(600, 'h') + "/x";
    // The cast gives the braced list a single element type; a bare nullptr would have a type of
    // its own and the list would not compile. The strings behind the c_str() pointers are declared
    // outside the loop and outlive it.
    for (const char *ep : {static_cast<const char *>(nullptr), "", "tcp://127.0.0.1:4222/x",
                           "NATS://127.0.0.1/x", long_url.c_str(), unreachable.c_str()}) {
        // A std::string must not be built from a null pointer, so the null endpoint gets a
        // printable label for the messages.
        const std::string what = ep ? ep : "(null)";
        EXPECT_EQ(qv_pub_create(ep, QV_SAMPLE_CF32), nullptr) << what;
        EXPECT_EQ(qv_pub_create_tlm(ep), nullptr) << what;
        EXPECT_EQ(qv_sub_create(ep), nullptr) << what;
        EXPECT_EQ(qv_push_create(ep, QV_SAMPLE_CF32), nullptr) << what;
        EXPECT_EQ(qv_pull_create(ep), nullptr) << what;
        EXPECT_EQ(qv_req_create(ep), nullptr) << what;
        EXPECT_EQ(qv_rep_create(ep), nullptr) << what;
        // The general constructor must refuse the same endpoints for pattern numbers 0 to 6, not
        // just through the named functions above.
        for (int pattern = 0; pattern < 7; ++pattern)
            EXPECT_EQ(nats_ctx_create(pattern, ep, QV_KIND_SAMPLES, 0), nullptr) << what;
    }
    // This endpoint is reachable, so a null result below can only be due to the sample type.
    const std::string ep = srv.endpoint(unique_name("types"));
    // The last value is CF32 with a bit set above the low 16: a check that looked at those 16 bits
    // alone could not tell it from CF32.
    for (uint32_t bad : {0u, 0x1234u, 0x4344u, QV_SAMPLE_CF32 | 0x10000u}) {
        EXPECT_EQ(qv_pub_create(ep.c_str(), bad), nullptr) << bad;
        EXPECT_EQ(qv_push_create(ep.c_str(), bad), nullptr) << bad;
    }
    // The counterpart of the refusals: a real scalar type on the same endpoint is accepted.
    Pub scalar(qv_pub_create(ep.c_str(), QV_SAMPLE_F32));
    EXPECT_TRUE(scalar);

    // A pull context made before any producer makes the stream; the producer then uses it.
    const std::string work = srv.endpoint(unique_name("late"));
    Pull pull(qv_pull_create(work.c_str()));
    EXPECT_TRUE(pull) << qv_last_error();
    Push push(qv_push_create(work.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    // Without JetStream on the server neither work-queue pattern can be made.
    NatsServer plain(ServerOptions{0, false});
    EXPECT_EQ(qv_push_create(plain.endpoint("x").c_str(), QV_SAMPLE_CF32), nullptr);
    EXPECT_EQ(qv_pull_create(plain.endpoint("x").c_str()), nullptr);
    // An unknown pattern owns only its connection.
    qv_ctx *odd = nats_ctx_create(9, ep.c_str(), QV_KIND_SAMPLES, 0);
    // ASSERT, because the next lines read through the pointer.
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->sub, nullptr);
    auto iq = ramp(8);
    EXPECT_EQ(qv_pub_send_cf32(odd, iq.data(), 4, 1, 2), QV_ERR_INVALID);
    // odd is a raw pointer with no owning wrapper, so it is destroyed by hand.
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
    // No receive timeout has been set yet, and -1 is the value a context starts with.
    EXPECT_EQ(tlm->recv_timeout_ms, -1);
    // 1048576 bytes is 1 MiB, the default limit of a NATS server.
    EXPECT_EQ(tlm->max_payload, 1048576);
    EXPECT_EQ(tlm->seq, 0u);
    // The URL alone is a valid endpoint, and the name then falls back to "default". A requester
    // has its inbox and its subscription from creation, before any request is sent.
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
    // A complex sample takes two values, so 1000 samples need 2000.
    auto iq = ramp(2 * 1000);
    // These 50 frames are never read, so the subscriber's drain below meets a full queue.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 1000, 1, 2), QV_OK);
    ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 10, 1, 2), QV_OK);
    ASSERT_EQ(qv_req_send_cf32(req.get(), iq.data(), 10, 1, 2), QV_OK);
    // A timeout of 0 does not mean expire at once: the flush still completes and reports success.
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    ASSERT_EQ(qv_pub_flush(sub.get(), 1000), QV_OK);  // flush works on any pattern
    qv_msg *m = nullptr;
    qv_pull_set_timeout(pull.get(), 5000);
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK);  // left unacknowledged
    qv_msg_free(m);

    // Each context has a connection of its own, so draining one leaves the next usable. The pull
    // context goes in with a message unacknowledged and the replier with a request it has not
    // read.
    for (qv_ctx *c : {pub.get(), sub.get(), pull.get(), req.get(), rep.get(), push.get()}) {
        EXPECT_EQ(qv_stream_drain(c, 10000), QV_OK) << "pattern " << c->pattern;
        // Checked without a wait: when drain returns QV_OK the connection is already closed, not
        // merely closing.
        EXPECT_TRUE(natsConnection_IsClosed(c->conn));
    }
    // After the close the code depends on the call: sends give QV_ERR_CLOSED, flush and drain
    // QV_ERR_SEND, receives QV_ERR_RECV.
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_pub_send_eos(pub.get()), QV_ERR_CLOSED);
    EXPECT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_req_send_cf32(req.get(), iq.data(), 4, 1, 2), QV_ERR_CLOSED);
    EXPECT_EQ(qv_req_send(req.get(), iq.data(), 8), QV_ERR_CLOSED);
    EXPECT_EQ(qv_pub_flush(pub.get(), 100), QV_ERR_SEND);
    EXPECT_EQ(qv_stream_drain(pub.get(), 100), QV_ERR_SEND);  // cannot be undone or repeated
    qv_sub_set_timeout(sub.get(), 100);
    // Not QV_ERR_TIMEOUT, although a timeout is set: a caller can tell a closed context from a
    // quiet one. The frames left unread before the drain cannot be fetched any more.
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
    // The subscriber comes first, since frames published before it exists would not be kept for
    // it.
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    auto iq = ramp(2 * 8192);
    // 100 frames of 8192 samples at 8 bytes each are about 6.5 MB, sent without a flush, so it is
    // left to the drain to get the rest out.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 8192, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_stream_drain(pub.get(), 0), QV_OK);
    qv_sub_set_timeout(sub.get(), 5000);
    int frames = 0;
    qv_msg *m = nullptr;
    int rc;
    // A message is owned, and freed, only when the receive returns QV_OK.
    while ((rc = qv_sub_recv(sub.get(), &m, nullptr)) == QV_OK) {
        ++frames;
        qv_msg_free(m);
    }
    // Ending on the end-of-stream mark rather than a timeout shows that the last thing published
    // arrived too; the count then shows that no frame before it was lost.
    EXPECT_EQ(rc, QV_ERR_EOS);
    EXPECT_EQ(frames, 100);
}

// Destroying subscriptions while frames pour in (a 3.4.1 read-loop crash without the
// close-first order).
TEST(Endpoint, DestroyUnderTraffic) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("churn"));
    std::atomic<bool> stop{false};
    // The thread uses stop and ep by reference, so it has to be joined before they go out of
    // scope. Its publisher is created and destroyed on the thread itself.
    std::thread sender([&] {
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
        auto iq = ramp(2 * 256);
        while (!stop.load()) {
            (void)qv_pub_send_cf32(pub.get(), iq.data(), 256, 1, 2);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; ++i) {
        // Destroyed at the end of each round while the sender is still publishing, which is the
        // moment under test.
        Sub sub(qv_sub_create(ep.c_str()));
        ASSERT_TRUE(sub);
        qv_sub_set_timeout(sub.get(), 2000);
        qv_msg *m = nullptr;
        // Waiting for a frame makes it likely that traffic is flowing when the destruction starts.
        // A timeout is let pass, as delivery is not what is checked here.
        if (qv_sub_recv(sub.get(), &m, nullptr) == QV_OK) qv_msg_free(m);
    }
    stop = true;
    sender.join();
}

// Contexts outlive a server restart: the client reconnects by itself and resubscribes.
TEST(Endpoint, ReconnectAfterServerRestart) {
    // A server of its own, because a restart would disturb the tests that share the common one.
    // With no other users on it, a fixed name is enough.
    NatsServer own;
    const std::string ep = own.endpoint("again");
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    own.restart();
    qv_sub_set_timeout(sub.get(), 100);
    auto iq = ramp(8);
    qv_msg *m = nullptr;
    // Starts as a timeout so that the loop is entered.
    int rc = QV_ERR_TIMEOUT;
    // Each round publishes again, because a frame sent before the subscription is back may reach
    // nobody. Errors in between are expected, and the first frame received ends the loop.
    for (int i = 0; i < 150 && rc != QV_OK; ++i) {  // up to 15 s on a loaded machine
        (void)qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2);
        rc = qv_sub_recv(sub.get(), &m, nullptr);
    }
    ASSERT_EQ(rc, QV_OK);
    // Every round sends the same 4 samples, so it does not matter which of the frames got through.
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    qv_msg_free(m);
}

}  // namespace
