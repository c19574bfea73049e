// Names checked before they reach the wire, one-level subscriptions, existing work-queue
// streams and durables used unchanged, and failures that say why.
#include <functional>

#include "native/endpoint_helpers.hpp"

namespace {

using namespace qvtest;

using Create = std::function<qv_ctx *(const char *)>;
// The table gives the seven creates one signature, with the sample format of pub and push fixed to
// CF32. The order matters: ACreateSaysWhy picks entries by index, 0 for pub, 1 for pub_tlm, 2 for
// sub, 3 for push and 4 for pull.
const std::pair<const char *, Create> kCreates[] = {
    {"pub", [](const char *e) { return qv_pub_create(e, QV_SAMPLE_CF32); }},
    {"pub_tlm", [](const char *e) { return qv_pub_create_tlm(e); }},
    {"sub", [](const char *e) { return qv_sub_create(e); }},
    {"push", [](const char *e) { return qv_push_create(e, QV_SAMPLE_CF32); }},
    {"pull", [](const char *e) { return qv_pull_create(e); }},
    {"req", [](const char *e) { return qv_req_create(e); }},
    {"rep", [](const char *e) { return qv_rep_create(e); }},
};

// Copies the text, so a message held by a test stays as it was through later library calls.
std::string last_error() { return qv_last_error(); }

// Names that cannot be subject tokens are refused by every create, before connecting, with a
// reason that shows the offending byte escaped. The CR LF name once injected a PUB of its own.
TEST(Names, RefusedAtEveryCreate) {
    auto &srv = server();
    // This peer listens on evil.> before the first create runs, so a PUB smuggled in by a name
    // would reach it.
    RawPeer evil(srv.url(), "evil.>");
    struct Case {
        std::string name;
        const char *why;
    };
    // why is a part of the message, not the whole. Bytes count from 0 and the first offending one
    // is reported: "x 5\r\n..." has its space at byte 1, ahead of the CR, so it fails for a space.
    // The literal "a\x01" is split from "b" because b would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"x 5\r\nHELLO\r\nPUB evil.injected 13\r\nINJECTED-DATA\r\nPUB iq.x", "a space"},
        {"x\r\nPUB evil.injected 2\r\nhi", "a line break ('\\r' at byte 1)"},
        {"a b", "a space (' ' at byte 1)"},
        {"a\nb", "a line break ('\\n' at byte 1)"},
        {"a\tb", "a tab"},
        {"*", "a wildcard ('*' at byte 0)"},
        {">", "a wildcard ('>' at byte 0)"},
        {"rx1.>", "a wildcard"},
        {"rx band.1", "a space (' ' at byte 2)"},
        {".rx1", "empty subject token"},
        {"rx1.", "empty subject token"},
        {"rx..1", "empty subject token"},
        {std::string("a\x01"
                     "b"),
         "a control character ('\\x01' at byte 1)"},
        {"caf\xc3\xa9", "a non-ASCII byte ('\\xc3' at byte 3)"},
    };
    for (const auto &c : cases) {
        const std::string ep = srv.endpoint(c.name);
        // Each of the 14 names goes through all seven creates, since a check missing from a single
        // one would be enough to let a name onto the wire.
        for (const auto &[what, create] : kCreates) {
            EXPECT_EQ(create(ep.c_str()), nullptr) << what;
            const std::string err = last_error();
            EXPECT_NE(err.find("bad name"), std::string::npos) << what << ": " << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << what << ": " << err;
            // The message quotes the offending byte, so a raw CR or LF in it would show that the
            // escaping was skipped.
            EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << "unescaped: " << err;
        }
    }
    evil.flush();
    EXPECT_TRUE(evil.next(200).first.empty());  // nothing was injected
    // Dotted hierarchies and other printable names stay allowed.
    for (const std::string &name : {unique_name("rx1") + ".ch0", unique_name("a") + "/b-c_d"}) {
        Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
        EXPECT_TRUE(sub) << name << ": " << last_error();
    }
}

// A subscriber of rx1 takes rx1's frames only: rx1.b's frames and end of stream are not its.
TEST(Names, NoCrossTalkBetweenALevelAndTheOneBelow) {
    auto &srv = server();
    const std::string top = unique_name("rx1");
    // The subscriber exists before either publisher, so it is in place for the first frame of
    // both.
    Sub sub(qv_sub_create(srv.endpoint(top).c_str()));
    Pub below(qv_pub_create(srv.endpoint(top + ".b").c_str(), QV_SAMPLE_CF32));
    Pub pub(qv_pub_create(srv.endpoint(top).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && below && pub);
    auto iq = ramp(8);
    // The two publishers send different sizes, 4 samples here and 2 from the parent level, so the
    // sample count alone tells whose frame arrived.
    ASSERT_EQ(qv_pub_send_cf32(below.get(), iq.data(), 4, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(below.get()), QV_OK);
    // Flushing here puts rx1.b's frame and end of stream ahead of rx1's on the way to the server.
    // If the subscription were too wide, the 4-sample frame would be received first.
    ASSERT_EQ(qv_pub_flush(below.get(), 0), QV_OK);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 2, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    qv_sub_set_timeout(sub.get(), 5000);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    EXPECT_EQ(qv_msg_num_samples(m), 2u);
    qv_msg_free(m);
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_ERR_EOS);
    qv_rx_stats st{};
    st.size = sizeof st;
    ASSERT_EQ(qv_ctx_rx_stats(sub.get(), &st), QV_OK);
    // The end of stream is not counted as a frame, so the count stays at 1 after both receives.
    EXPECT_EQ(st.frames, 1u);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.restarts, 0u);
}

// A stream and a durable that an earlier version made on work.{name}.> are used as they are.
TEST(Work, StreamAndDurableOnTheOldSubjectAreStillUsed) {
    auto &srv = server();
    const std::string name = unique_name("old");
    // These are the names the library itself derives from the endpoint's name, so the creates
    // below meet this stream and this durable.
    const std::string stream = "QV_WORK_" + name, durable = "QV_PULL_" + name;
    const std::string subject = "work." + name + ".>";
    RawPeer peer(srv.url());
    // The configurations hold pointers, not copies, so the array and the strings have to outlive
    // the calls that add the stream and the consumer.
    const char *subjects[] = {subject.c_str()};
    // Init fills in the defaults and has to come before the fields are set, or it would wipe them.
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    // Under work-queue retention a message leaves the stream once it is acknowledged.
    sc.Retention = js_WorkQueuePolicy;
    ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = subject.c_str();
    ASSERT_EQ(js_AddConsumer(nullptr, peer.js(), stream.c_str(), &cc, nullptr, nullptr), NATS_OK);
    // Both endpoints are created after the stream and the durable exist, which makes this the
    // reuse path and not the creating one.
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(push && pull) << last_error();
    auto iq = ramp(8);
    ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK) << qv_ctx_last_error(pull.get());
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
    qv_msg_free(m);
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    // The subject still ends in ".>", so neither create rewrote the stream. The filter check
    // further down shows the same for the durable.
    EXPECT_STREQ(si->Config->Subjects[0], subject.c_str());
    jsStreamInfo_Destroy(si);
    jsConsumerInfo *ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, peer.js(), stream.c_str(), durable.c_str(), nullptr, nullptr),
              NATS_OK);
    EXPECT_STREQ(ci->Config->FilterSubject, subject.c_str());
    jsConsumerInfo_Destroy(ci);
}

// An operator's durable keeps its own acknowledgement wait, pending limit, delivery limit and
// (narrower) filter, and delivers what its filter takes.
TEST(Work, AnExistingDurableIsUsedUnchanged) {
    auto &srv = server();
    const std::string name = unique_name("opdur");
    const std::string stream = "QV_WORK_" + name, durable = "QV_PULL_" + name;
    // The producer is created first because its create makes the stream, and a consumer can only
    // be added to a stream that exists.
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    RawPeer peer(srv.url());
    // Narrower than the whole of the name's work subjects, yet it still matches what a CF32
    // producer sends, so the messages below can be delivered through it.
    const std::string filter = "work." + name + ".CF32";
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    // JetStream takes this in nanoseconds: 30000 ms times 1000000 is 30 seconds.
    cc.AckWait = 30000LL * 1000000;
    cc.MaxAckPending = 7;
    cc.MaxDeliver = 3;
    cc.FilterSubject = filter.c_str();
    ASSERT_EQ(js_AddConsumer(nullptr, peer.js(), stream.c_str(), &cc, nullptr, nullptr), NATS_OK);
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pull) << last_error();
    // A second create meets the durable while the first context still has it open. It has to
    // succeed too, and the settings are read back after both.
    Pull again(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(again) << last_error();
    jsConsumerInfo *ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, peer.js(), stream.c_str(), durable.c_str(), nullptr, nullptr),
              NATS_OK);
    EXPECT_EQ(ci->Config->AckWait, 30000LL * 1000000);
    EXPECT_EQ(ci->Config->MaxAckPending, 7);
    EXPECT_EQ(ci->Config->MaxDeliver, 3);
    EXPECT_STREQ(ci->Config->FilterSubject, filter.c_str());
    jsConsumerInfo_Destroy(ci);
    auto iq = ramp(8);
    // Two messages stay under the pending limit of 7, so the durable's own limits do not hold up
    // delivery.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    for (int i = 0; i < 2; ++i) {
        qv_msg *m = nullptr;
        ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK) << qv_ctx_last_error(pull.get());
        // The acknowledgement wait is the operator's 30 seconds, and acknowledging at once keeps
        // redelivery out of the test.
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
    }
}

// A durable of the name whose filter lies outside the name's work subjects fails the create,
// saying so.
TEST(Work, ADurableWithAConflictingFilterFailsTheCreate) {
    auto &srv = server();
    const std::string name = unique_name("conflict");
    const std::string stream = "QV_WORK_" + name, durable = "QV_PULL_" + name;
    // The stream covers a second subject because the server takes a consumer's filter only if it
    // lies within the stream's subjects. That lets the foreign filter be set up at all.
    const std::string work = "work." + name + ".*", other = "elsewhere." + name;
    RawPeer peer(srv.url());
    const char *subjects[] = {work.c_str(), other.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 2;
    sc.Retention = js_WorkQueuePolicy;
    ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = other.c_str();
    ASSERT_EQ(js_AddConsumer(nullptr, peer.js(), stream.c_str(), &cc, nullptr, nullptr), NATS_OK);
    // The durable has the expected name but listens on elsewhere.{name}, so using it would leave
    // the work messages undelivered. The create returns null, and the message names the filter it
    // found.
    EXPECT_EQ(qv_pull_create(srv.endpoint(name).c_str()), nullptr);
    const std::string err = last_error();
    EXPECT_NE(err.find("consumer configuration conflict"), std::string::npos) << err;
    EXPECT_NE(err.find(other), std::string::npos) << err;
}

// Each way a create can fail gives its own reason, after the endpoint.
TEST(Errors, ACreateSaysWhy) {
    auto &srv = server();
    // A server with JetStream turned off, on which push and pull have nowhere to keep their work.
    // Being static, it runs until the process ends.
    static NatsServer no_js(ServerOptions{0, false});
    // Nothing listens on this port, so the connection attempt is refused at once instead of timing
    // out.
    const std::string refused = "nats://127.0.0.1:" + std::to_string(unused_port()) + "/x";
    // The status beside the text: the endpoint string's own faults are QV_ERR_INVALID, the
    // rest (the server, the files the connection needs) QV_ERR_INIT.
    struct Case {
        std::string endpoint;
        Create create;
        const char *why;
        int status;
    };
    // These endpoints point at a server that works, so a failure comes from the name or the
    // options after it.
    const std::string local = "nats://127.0.0.1:" + std::to_string(srv.port());
    // An empty why matches any message, as find returns 0 for an empty string. Those rows check
    // just the null result, the status and how the message begins.
    const Case cases[] = {
        {"tcp://h:1/x", kCreates[0].second, "malformed endpoint: scheme 'tcp'", QV_ERR_INVALID},
        {"nats://h:1:2/x", kCreates[2].second, "IPv6 address goes in brackets", QV_ERR_INVALID},
        {local + "/a..b", kCreates[1].second, "", QV_ERR_INVALID},
        {local + "/rx*", kCreates[4].second, "", QV_ERR_INVALID},
        {local + "/x?max_frame=lots", kCreates[1].second, "", QV_ERR_INVALID},
        {"nats://nosuch.invalid:4222/x", kCreates[2].second, "host 'nosuch.invalid' not resolved",
         QV_ERR_INIT},
        {refused, kCreates[0].second, "connection refused by 127.0.0.1:", QV_ERR_INIT},
        {no_js.endpoint(unique_name("nojs")), kCreates[3].second, "no JetStream on the server",
         QV_ERR_INIT},
        {no_js.endpoint(unique_name("nojs")), kCreates[4].second, "no JetStream on the server",
         QV_ERR_INIT},
        {local + "/x?ca=/nonexistent/ca.pem", kCreates[0].second,
         "CA file '/nonexistent/ca.pem' (from ?ca=) cannot be read: No such file or directory",
         QV_ERR_INIT},
        {local + "/x?cert=/c.pem", kCreates[0].second, "needs both cert and key", QV_ERR_INIT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.create(c.endpoint.c_str()), nullptr) << c.endpoint;
        const std::string err = last_error();
        EXPECT_NE(err.find(c.why), std::string::npos) << c.endpoint << ": " << err;
        EXPECT_EQ(err.rfind(c.endpoint.substr(0, 8), 0), 0u) << err;  // begins with the endpoint
        EXPECT_EQ(qv_last_status(), c.status) << c.endpoint << ": " << err;
    }
    // Arguments that are wrong in themselves, a null endpoint and an unknown sample format, count
    // as invalid in the same way as a malformed endpoint.
    EXPECT_EQ(qv_pub_create(nullptr, QV_SAMPLE_CF32), nullptr);
    EXPECT_EQ(qv_last_status(), QV_ERR_INVALID);
    EXPECT_EQ(qv_pub_create(srv.endpoint("x").c_str(), 0x7777), nullptr);
    EXPECT_EQ(qv_last_status(), QV_ERR_INVALID);
    // The environment's settings are checked as the endpoint's are.
    setenv("QV_RECONNECT_BUF", "lots", 1);
    // The endpoint is good here, so the failure can come only from the variable, and the message
    // has to name it.
    EXPECT_EQ(qv_pub_create(srv.endpoint("x").c_str(), QV_SAMPLE_CF32), nullptr);
    EXPECT_NE(last_error().find("QV_RECONNECT_BUF needs a byte count"), std::string::npos)
        << last_error();
    // A byte count may carry a suffix: "64k" is accepted where "lots" was not.
    setenv("QV_RECONNECT_BUF", "64k", 1);
    Pub buffered(qv_pub_create(srv.endpoint("x").c_str(), QV_SAMPLE_CF32));
    EXPECT_TRUE(buffered) << last_error();
    // The variable belongs to the whole process, so it is removed before the next create can read
    // it.
    unsetenv("QV_RECONNECT_BUF");
    // A success leaves the thread's text alone only until the next create: it starts empty.
    Pub ok(qv_pub_create(srv.endpoint("fine").c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(ok);
    // The earlier failures left text and a status for this thread; the successful create cleared
    // both. The context has its own text, also empty, and a null context reads as empty too.
    EXPECT_STREQ(qv_last_error(), "");
    EXPECT_EQ(qv_last_status(), QV_OK);
    EXPECT_STREQ(qv_ctx_last_error(ok.get()), "");
    EXPECT_STREQ(qv_ctx_last_error(nullptr), "");
}

}  // namespace
