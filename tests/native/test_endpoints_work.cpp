// Producer and pull contexts on a JetStream work queue: acknowledgement, the shared durable,
// redelivery, fragments delivered alone, end of stream; the work-queue watch beside them.
#include <algorithm>
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "qv/transport.h"
#include "support/frames.hpp"

namespace {

using namespace qvtest;

// Messages the stream still holds; a work queue drops each once it is acknowledged.
uint64_t stream_msgs(RawPeer &peer, const std::string &stream) {
    jsStreamInfo *si = nullptr;
    // A failed lookup returns ~0ull, a count that none of these tests expects, so stream_reaches
    // keeps polling instead of taking the failure for an empty stream.
    if (js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr) != NATS_OK) return ~0ull;
    const uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
}

// Polls until the stream holds `want` messages (acknowledgements travel asynchronously).
bool stream_reaches(RawPeer &peer, const std::string &stream, uint64_t want) {
    // 250 rounds with a 20 ms sleep give about 5 s, plus the time the lookups take.
    for (int i = 0; i < 250; ++i) {
        if (stream_msgs(peer, stream) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Work, ProducerAndPullWithAck) {
    auto &srv = server();
    const std::string name = unique_name("wq");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(push);
    Pull pull(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(pull);
    qv_pull_set_timeout(pull.get(), 5000);
    RawPeer peer(srv.url());
    auto iq = ramp<int16_t>(2 * 32);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qv_push_send_ci16(push.get(), iq.data(), 32, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(push.get()), QV_OK);
    EXPECT_EQ(stream_msgs(peer, "QV_WORK_" + name), 4u);  // stored before the send returned

    for (uint64_t i = 0; i < 3; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        ASSERT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_OK);
        Msg msg(m);
        EXPECT_EQ(h.seq, i);
        EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CI16);
        EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 128), 0);
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
    }
    // End of stream is acknowledged by the receive itself.
    qv_msg *m = reinterpret_cast<qv_msg *>(0x1);
    qv_frame_header h{};
    EXPECT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_ERR_EOS);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(h.kind, QV_KIND_EOS);
    EXPECT_EQ(h.seq, 3u);
    EXPECT_TRUE(stream_reaches(peer, "QV_WORK_" + name, 0));
}

// Both pull contexts bind to the one durable; neither one's exit removes it.
TEST(Work, PullContextsShareTheDurable) {
    auto &srv = server();
    const std::string name = unique_name("share");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    Pull a(qv_pull_create(ep.c_str())), b(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(a && b);
    qv_pull_set_timeout(a.get(), 5000);
    qv_pull_set_timeout(b.get(), 5000);
    auto iq = ramp(8);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_OK);
    std::vector<uint64_t> seqs;
    // A failed ASSERT leaves only this lambda and the test runs on; the missing seq then shows up
    // in the comparison at the end.
    auto take = [&](qv_ctx *c) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        ASSERT_EQ(qv_pull_recv(c, &m, &h), QV_OK);
        seqs.push_back(h.seq);
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
    };
    take(a.get());
    take(b.get());
    // One frame each has been taken and acknowledged by a and b, so four of the six are left: two
    // for b now and two after c has been drained.
    a.reset();  // destroyed while b goes on
    for (int i = 0; i < 2; ++i) take(b.get());
    // Draining a pull context does not remove the durable either.
    Pull c(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(c);
    EXPECT_EQ(qv_stream_drain(c.get(), 0), QV_OK);
    for (int i = 0; i < 2; ++i) take(b.get());
    // The order depends on how the server shared the work out, so it is sorted away. Equality with
    // 0 to 5 then rules out a lost frame and a repeated one alike.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
    RawPeer peer(srv.url());
    jsConsumerInfo *ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, peer.js(), ("QV_WORK_" + name).c_str(),
                                 ("QV_PULL_" + name).c_str(), nullptr, nullptr),
              NATS_OK);
    // JetStream counts this in nanoseconds, so the value is 5 s.
    EXPECT_EQ(ci->Config->AckWait, 5000000000LL);
    EXPECT_EQ(ci->Config->MaxAckPending, 1000);
    EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
    EXPECT_STREQ(ci->Config->FilterSubject, ("work." + name + ".*").c_str());
    jsConsumerInfo_Destroy(ci);
}

// A pull context never reassembles: a fragment that reaches it is a message of its own.
TEST(Work, PullDeliversFragmentsAlone) {
    auto &srv = server();
    const std::string name = unique_name("pfrag");
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(push && pull);
    qv_pull_set_timeout(pull.get(), 5000);
    RawPeer peer(srv.url());
    auto iq = ramp(2 * 6);
    // Six CF32 samples are 48 bytes, cut at 32: the first piece holds four samples and the second
    // the remaining 16 bytes, which are two samples.
    auto frags = cut(9, iq.data(), 48, 32);
    // Only the second piece is published, through the raw peer, so the pull context has nothing to
    // join it with.
    ASSERT_EQ(js_Publish(nullptr, peer.js(), ("work." + name + ".CF32").c_str(), frags[1].data(),
                         static_cast<int>(frags[1].size()), nullptr, nullptr),
              NATS_OK);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_OK);
    Msg msg(m);
    EXPECT_EQ(h.flags, QV_FLAG_FRAGMENT);
    EXPECT_EQ(h.num_samples, 2u);
    EXPECT_EQ(qv_msg_num_samples(m), 2u);
    EXPECT_EQ(qv_msg_size(m), 16u);
    // Eight floats are the 32 bytes of the first piece, so the second piece starts there.
    EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data() + 8, 16), 0);
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
}

// Unacknowledged work comes again after the consumer's 5 s acknowledgement wait.
TEST(Work, RedeliveryAfterTheAckWait) {
    auto &srv = server();
    const std::string name = unique_name("redeliver");
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(push && pull);
    auto iq = ramp(8);
    ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_OK);
    qv_msg_free(m);  // not acknowledged
    // One second lies well inside the 5 s wait, so the message must still be withheld and the
    // receive must time out. The 15 s set next outlast the rest of that wait.
    qv_pull_set_timeout(pull.get(), 1000);
    EXPECT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_ERR_TIMEOUT);
    qv_pull_set_timeout(pull.get(), 15000);
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_OK);
    // Redelivery brings the stored frame back with its first number; it is not counted as a new
    // frame.
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
    qv_msg_free(m);
    RawPeer peer(srv.url());
    EXPECT_TRUE(stream_reaches(peer, "QV_WORK_" + name, 0));
}

// An existing stream of the name is used unchanged; the JetStream names replace ' ', '*', '.'
// and '>' while subjects keep the name.
TEST(Work, NamesWithDotsAndExistingStreams) {
    auto &srv = server();
    const std::string name = unique_name("rx") + ".band";
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    // The first create made the stream, so this one meets it already there and must still succeed.
    Push again(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(again);
    RawPeer peer(srv.url());
    std::string stream = "QV_WORK_" + name;
    // Replaces one character, the dot before "band", so the stream name ends in "_band". The
    // subject checked below keeps the dot.
    stream.replace(stream.find(".band"), 1, "_");
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
    EXPECT_EQ(si->Config->Storage, js_FileStorage);
    // Asserted rather than expected, because the next line reads Subjects[0].
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_STREQ(si->Config->Subjects[0], ("work." + name + ".*").c_str());
    jsStreamInfo_Destroy(si);
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pull);
    auto iq = ramp(8);
    // Sent through the second context, which shows that it can publish to the stream it did not
    // create.
    ASSERT_EQ(qv_push_send_cf32(again.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    qv_msg *m = nullptr;
    // The header argument may be null when the caller wants just the message.
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK);
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
    qv_msg_free(m);
}

// A worker started before any producer makes the work queue as the producer would (the same
// settings); the producer started later finds it and uses it. A stream made beforehand by an
// operator, with settings of its own, is used unchanged by the worker as by the producer.
TEST(Work, AWorkerStartedFirstMakesTheQueueAsAProducerWould) {
    auto &srv = server();
    RawPeer peer(srv.url());
    const std::string name = unique_name("early");
    Pull pull(qv_pull_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pull) << qv_last_error();
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), ("QV_WORK_" + name).c_str(), nullptr, nullptr),
              NATS_OK);
    EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
    EXPECT_EQ(si->Config->Storage, js_FileStorage);
    EXPECT_EQ(si->Config->Replicas, 1);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_STREQ(si->Config->Subjects[0], ("work." + name + ".*").c_str());
    jsStreamInfo_Destroy(si);
    Push push(qv_push_create(srv.endpoint(name).c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(push) << qv_last_error();
    auto iq = ramp<int16_t>(8);
    ASSERT_EQ(qv_push_send_ci16(push.get(), iq.data(), 4, 1, 2), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK);
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    EXPECT_EQ(qv_msg_ack(m), QV_OK);
    qv_msg_free(m);

    // The operator's stream: memory storage, a message limit, on the same subjects.
    const std::string own = unique_name("operator");
    const std::string stream = "QV_WORK_" + own, subject = "work." + own + ".*";
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = stream.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_WorkQueuePolicy;
    sc.Storage = js_MemoryStorage;
    sc.MaxMsgs = 77;
    ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK);
    Pull kept(qv_pull_create(srv.endpoint(own).c_str()));
    ASSERT_TRUE(kept) << qv_last_error();
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->Config->Storage, js_MemoryStorage);
    EXPECT_EQ(si->Config->MaxMsgs, 77);
    jsStreamInfo_Destroy(si);
}

// A watch sees what producers put into the queue from its creation on, and nothing of the
// name's publisher; it takes nothing, so the worker still gets every frame; it sends nothing.
TEST(Work, AWatchSeesTheQueueWithoutTakingFromIt) {
    auto &srv = server();
    const std::string name = unique_name("watch");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CI16));
    Pull pull(qv_pull_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(push && pull && pub) << qv_last_error();
    auto iq = ramp<int16_t>(2 * 16);
    ASSERT_EQ(qv_push_send_ci16(push.get(), iq.data(), 16, 1, 2), QV_OK);  // before the watch
    Sub watch(nats_ctx_create(QV_WORK_WATCH, ep.c_str(), QV_KIND_SAMPLES, 0));
    ASSERT_TRUE(watch) << qv_last_error();
    for (uint64_t n = 0; n < 3; ++n) {
        ASSERT_EQ(qv_pub_send_ci16(pub.get(), iq.data(), 8, 1, 2), QV_OK);
        ASSERT_EQ(qv_push_send_ci16(push.get(), iq.data(), 16, 1, 2), QV_OK);
    }
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    qv_sub_set_timeout(watch.get(), 5000);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        ASSERT_EQ(qv_sub_recv(watch.get(), &m, &h), QV_OK) << qv_ctx_last_error(watch.get());
        Msg msg(m);
        EXPECT_EQ(h.seq, seq);
        EXPECT_EQ(qv_msg_num_samples(m), 16u) << "a publisher's frame reached the watch";
    }
    qv_sub_set_timeout(watch.get(), 200);
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(watch.get(), &m, nullptr), QV_ERR_TIMEOUT);
    EXPECT_EQ(qv_pub_send_ci16(watch.get(), iq.data(), 16, 1, 2), QV_ERR_INVALID);
    EXPECT_EQ(qv_req_send(watch.get(), iq.data(), 8), QV_ERR_INVALID);

    qv_pull_set_timeout(pull.get(), 5000);
    for (uint64_t seq = 0; seq <= 3; ++seq) {
        qv_frame_header h{};
        ASSERT_EQ(qv_pull_recv(pull.get(), &m, &h), QV_OK) << qv_ctx_last_error(pull.get());
        Msg msg(m);
        EXPECT_EQ(h.seq, seq);
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
    }
}

}  // namespace
