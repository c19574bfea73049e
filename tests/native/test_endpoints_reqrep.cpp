// Requester and replier: framed and raw round trips, the reply subject, the limits.
#include <thread>

#include "native/endpoint_internals.hpp"
#include "support/frames.hpp"

namespace {

using namespace qvtest;

struct Pair {
    explicit Pair(NatsServer &srv) : name(unique_name("rr")) {
        rep.reset(qv_rep_create(srv.endpoint(name).c_str()));
        req.reset(qv_req_create(srv.endpoint(name).c_str()));
        if (rep) qv_rep_set_timeout(rep.get(), 5000);
        if (req) qv_req_set_timeout(req.get(), 5000);
    }
    std::string name;
    Rep rep;
    Req req;
};

TEST(ReqRep, FramedRoundTrip) {
    Pair p(server());
    ASSERT_TRUE(p.rep && p.req);
    auto iq = ramp<int16_t>(2 * 16);
    ASSERT_EQ(qv_req_send_ci16(p.req.get(), iq.data(), 16, 1e3, 2e3), QV_OK);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_rep_recv_signal(p.rep.get(), &m, &h), QV_OK);
    {
        Msg req_msg(m);
        EXPECT_EQ(h.sample_type, QV_SAMPLE_CI16);
        EXPECT_EQ(qv_msg_num_samples(m), 16u);
        EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 64), 0);
        ASSERT_NE(p.rep->reply_subject, nullptr);
        EXPECT_STREQ(p.rep->reply_subject, p.req->inbox);
        // A replier's request is a core message with a reply subject: the client would crash
        // acknowledging it, so it is refused without calling the client.
        EXPECT_EQ(qv_msg_ack(m), QV_ERR_SEND);
    }
    auto answer = ramp<double>(2 * 4, 100.0);
    ASSERT_EQ(qv_rep_send_cf64(p.rep.get(), answer.data(), 4, 5, 6), QV_OK);
    ASSERT_EQ(qv_req_recv_signal(p.req.get(), &m, &h), QV_OK);
    Msg reply(m);
    EXPECT_EQ(h.sample_type, QV_SAMPLE_CF64);
    EXPECT_EQ(h.seq, 0u);  // the replier's own counter
    EXPECT_EQ(std::memcmp(qv_msg_data(m), answer.data(), 64), 0);
    // An end-of-stream frame on a replier replaces the reply subject too.
    ASSERT_EQ(qv_pub_send_eos(p.req.get()), QV_OK);
    EXPECT_EQ(qv_rep_recv_signal(p.rep.get(), &m, &h), QV_ERR_EOS);
    EXPECT_EQ(h.seq, 1u);
    ASSERT_NE(p.rep->reply_subject, nullptr);
}

// A request nothing is subscribed to: the server says so at once, and the receive says so,
// framed or raw, well within a budget that would otherwise be waited out; the requester stays
// usable for the next request, which a replier started meanwhile answers.
TEST(ReqRep, NoRespondersIsAnErrorAtOnce) {
    auto &srv = server();
    const std::string name = unique_name("nobody");
    Req req(qv_req_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(req) << qv_last_error();
    qv_req_set_timeout(req.get(), 60000);
    auto iq = ramp<int16_t>(8);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_req_send_ci16(req.get(), iq.data(), 4, 1, 2), QV_OK);
    EXPECT_EQ(qv_req_recv_signal(req.get(), &m, &h), QV_ERR_SEND);
    EXPECT_EQ(std::string(qv_ctx_last_error(req.get())),
              "no responders: nothing is subscribed to '" + name + "'");
    const char question[] = "anyone?";
    ASSERT_EQ(qv_req_send(req.get(), question, sizeof question), QV_OK);
    size_t len = 0;
    EXPECT_EQ(qv_req_recv(req.get(), &m, &len), QV_ERR_SEND);
    EXPECT_NE(std::string(qv_ctx_last_error(req.get())).find("no responders"), std::string::npos);
    qv_rx_stats st{};
    st.size = sizeof st;
    ASSERT_EQ(qv_ctx_rx_stats(req.get(), &st), QV_OK);
    EXPECT_EQ(st.refused, 0u);  // a status message is not a frame that failed its check

    Rep rep(qv_rep_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(rep);
    qv_rep_set_timeout(rep.get(), 60000);
    ASSERT_EQ(qv_req_send_ci16(req.get(), iq.data(), 4, 1, 2), QV_OK);
    ASSERT_EQ(qv_rep_recv_signal(rep.get(), &m, &h), QV_OK);
    qv_msg_free(m);
    ASSERT_EQ(qv_rep_send_ci16(rep.get(), iq.data(), 2, 1, 2), QV_OK);
    ASSERT_EQ(qv_req_recv_signal(req.get(), &m, &h), QV_OK);
    EXPECT_EQ(qv_msg_num_samples(m), 2u);
    qv_msg_free(m);
}

TEST(ReqRep, RawRoundTrip) {
    Pair p(server());
    ASSERT_TRUE(p.rep && p.req);
    const char question[] = "how many samples?";
    ASSERT_EQ(qv_req_send(p.req.get(), question, sizeof question), QV_OK);
    qv_msg *m = nullptr;
    size_t len = 0;
    ASSERT_EQ(qv_rep_recv(p.rep.get(), &m, &len), QV_OK);
    {
        Msg q(m);
        EXPECT_EQ(len, sizeof question);
        EXPECT_EQ(qv_msg_size(m), sizeof question);
        EXPECT_STREQ(static_cast<const char *>(qv_msg_data(m)), question);
        EXPECT_EQ(qv_msg_num_samples(m), 0u);
        EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CF64);
        EXPECT_EQ(qv_msg_ack(m), QV_ERR_SEND);
    }
    const char answer[] = "forty-two";
    ASSERT_EQ(qv_rep_send(p.rep.get(), answer, sizeof answer), QV_OK);
    ASSERT_EQ(qv_req_recv(p.req.get(), &m, &len), QV_OK);
    Msg a(m);
    EXPECT_EQ(len, sizeof answer);
    EXPECT_STREQ(static_cast<const char *>(qv_msg_data(m)), answer);

    // A raw receive of a framed message gives the whole message, header included.
    auto iq = ramp(8);
    ASSERT_EQ(qv_req_send_cf32(p.req.get(), iq.data(), 4, 1, 2), QV_OK);
    ASSERT_EQ(qv_rep_recv(p.rep.get(), &m, &len), QV_OK);
    Msg framed(m);
    EXPECT_EQ(len, 64u + 32u);
    EXPECT_EQ(qv_msg_size(m), 96u);
    EXPECT_EQ(std::memcmp(qv_msg_data(m), "QVSTREAM", 8), 0);
    EXPECT_EQ(qv_msg_num_samples(m), 0u);

    EXPECT_EQ(qv_req_send(p.req.get(), nullptr, 4), QV_ERR_INVALID);
    EXPECT_EQ(qv_req_send(p.req.get(), answer, 0), QV_ERR_INVALID);
    EXPECT_EQ(qv_rep_send(nullptr, answer, 4), QV_ERR_INVALID);
    // A length the transport's int cannot hold is refused before it could be truncated.
    EXPECT_EQ(qv_req_send(p.req.get(), answer, size_t{1} << 31), QV_ERR_TOO_BIG);
    EXPECT_EQ(qv_rep_send(p.rep.get(), answer, (size_t{1} << 32) + 4), QV_ERR_TOO_BIG);
}

TEST(ReqRep, ReplyNeedsAReplySubject) {
    auto &srv = server();
    Pair p(srv);
    ASSERT_TRUE(p.rep && p.req);
    auto iq = ramp(8);
    // Nothing received yet.
    EXPECT_EQ(qv_rep_send_cf32(p.rep.get(), iq.data(), 4, 1, 2), QV_ERR_SEND);
    EXPECT_EQ(qv_rep_send(p.rep.get(), iq.data(), 8), QV_ERR_SEND);
    // A message published without reply subject clears the one before.
    ASSERT_EQ(qv_req_send_cf32(p.req.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_rep_recv_signal(p.rep.get(), &m, nullptr), QV_OK);
    qv_msg_free(m);
    ASSERT_NE(p.rep->reply_subject, nullptr);
    RawPeer peer(srv.url());
    peer.publish(p.name, whole_frame(0, ramp(4)));
    peer.flush();
    ASSERT_EQ(qv_rep_recv_signal(p.rep.get(), &m, nullptr), QV_OK);
    qv_msg_free(m);
    EXPECT_EQ(p.rep->reply_subject, nullptr);
    EXPECT_EQ(qv_rep_send_cf32(p.rep.get(), iq.data(), 4, 1, 2), QV_ERR_SEND);
    // A frame that fails the check leaves the reply subject alone.
    peer.publish(p.name, std::vector<unsigned char>(70, 1), "some.reply");
    peer.flush();
    EXPECT_EQ(qv_rep_recv_signal(p.rep.get(), &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(p.rep->reply_subject, nullptr);
    // A raw receive takes any message's reply subject.
    peer.publish(p.name, std::vector<unsigned char>(70, 1), "some.reply");
    peer.flush();
    size_t len = 0;
    ASSERT_EQ(qv_rep_recv(p.rep.get(), &m, &len), QV_OK);
    qv_msg_free(m);
    ASSERT_NE(p.rep->reply_subject, nullptr);
    EXPECT_STREQ(p.rep->reply_subject, "some.reply");
}

// Only publishers fragment: the other sending patterns refuse a frame above the limit.
TEST(ReqRep, FramesAboveTheLimitAreTooBig) {
    auto &srv = small_server(4096);
    Pair p(srv);
    Push push(qv_push_create(srv.endpoint(p.name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(p.rep && p.req && push);
    RawPeer watch(srv.url(), p.name);
    auto iq = ramp(2 * 600);
    EXPECT_EQ(qv_req_send_cf32(p.req.get(), iq.data(), 504, 1, 2), QV_OK);  // 4096 exactly
    EXPECT_EQ(qv_req_send_cf32(p.req.get(), iq.data(), 505, 1, 2), QV_ERR_TOO_BIG);
    EXPECT_EQ(qv_push_send_cf32(push.get(), iq.data(), 505, 1, 2), QV_ERR_TOO_BIG);
    EXPECT_EQ(p.req->seq, 2u);  // the refused frame used its number
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_rep_recv_signal(p.rep.get(), &m, nullptr), QV_OK);
    qv_msg_free(m);
    EXPECT_EQ(qv_rep_send_cf32(p.rep.get(), iq.data(), 505, 1, 2), QV_ERR_TOO_BIG);
    EXPECT_EQ(watch.next().second.size(), 4096u);
    EXPECT_TRUE(watch.next(200).first.empty());  // nothing else was sent
}

// Raw sends on a publisher or producer go to the token RAW of their subject space.
TEST(ReqRep, RawSendsOnPublisherAndProducer) {
    auto &srv = server();
    const std::string name = unique_name("raw");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub && push);
    RawPeer iq(srv.url(), "iq." + name + ".>");
    RawPeer work(srv.url(), "work." + name + ".>");
    const char bytes[] = "raw bytes";
    ASSERT_EQ(qv_req_send(pub.get(), bytes, sizeof bytes), QV_OK);
    ASSERT_EQ(qv_rep_send(push.get(), bytes, sizeof bytes), QV_OK);
    auto a = iq.next();
    EXPECT_EQ(a.first, "iq." + name + ".RAW");
    EXPECT_EQ(a.second.size(), sizeof bytes);
    auto b = work.next();
    EXPECT_EQ(b.first, "work." + name + ".RAW");
}

}  // namespace
