// Retention against real servers: what the retention stream holds of a publisher's frames,
// whole and fragmented, how its limits bound it, updates and removal, streams of the name made
// by someone else, a server without JetStream, and replicas on a cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/endpoint_helpers.hpp"
#include "qv/retain.h"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

// Only max_age_s has to be chosen; a plain call gives no byte limit, one replica and file storage.
// The struct's size is filled in here, so a test that needs a wrong size must build the struct by
// hand.
qv_retain_config config(double max_age_s, uint64_t max_bytes = 0, int replicas = 1,
                        int storage = QV_RETAIN_FILE) {
    return {sizeof(qv_retain_config), max_age_s, max_bytes, replicas, storage};
}

// rc is 1 when a usable stream exists, 0 when there is none, and otherwise the error code. st
// means something only when rc is 1, apart from the stream name, which is also read for an
// endpoint that has no stream.
struct Info {
    int rc = 0;
    qv_retain_state st{};
};

// st.size must be set before the call, since qv_retain_info refuses a state whose size is too
// small.
Info info(const std::string &ep) {
    Info i;
    i.st.size = sizeof i.st;
    i.rc = qv_retain_info(ep.c_str(), &i.st);
    return i;
}

// The state once pred holds, or the last one after bound: the server stores what it captured
// a little after the publisher's flush returned.
Info info_until(const std::string &ep, const std::function<bool(const Info &)> &pred,
                std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    // The deadline is fixed once, and pred is tried before the clock, so even a zero bound makes
    // one query. A timeout is not reported: the caller gets the last state and must assert on it
    // again.
    const auto end = Clock::now() + bound;
    for (;;) {
        Info i = info(ep);
        if (pred(i) || Clock::now() >= end) return i;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Sends one ci16 frame of n samples with the given timestamp.
void send(qv_ctx *pub, size_t n, uint64_t ts) {
    const std::vector<int16_t> iq = ramp<int16_t>(2 * n);
    qv_ctx_set_timestamp_ns(pub, ts);
    ASSERT_EQ(qv_pub_send_ci16(pub, iq.data(), n, 1e6, 100e6), QV_OK);
}

// Takes a reference, so tests of a null endpoint or null config call qv_retain_set directly.
int set(const std::string &ep, const qv_retain_config &cfg) {
    return qv_retain_set(ep.c_str(), &cfg);
}

std::string last_error() { return qv_last_error(); }

TEST(Retain, KeepsWholeFramesAndFragmentsWithTheWindowShown) {
    // A server of its own, because the 4096-byte payload limit that forces fragmentation must not
    // reach the other tests.
    NatsServer srv(ServerOptions{4096});
    const std::string ep = srv.url() + "/" + unique_name("keep");
    Info none = info(ep);
    ASSERT_EQ(none.rc, 0) << last_error();
    EXPECT_EQ(none.st.messages, 0u);

    // Retention has to be set before anything is published: the stream captures from its creation
    // on, and the counts and first_seq below rely on it seeing every message.
    ASSERT_EQ(set(ep, config(30, 0, 1, QV_RETAIN_MEMORY)), QV_OK) << last_error();
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(pub) << last_error();
    // 100 samples fit one message; 2500 (10000 bytes) go as fragments within the 4096 bytes.
    send(pub.get(), 100, 1000);
    send(pub.get(), 2500, 2000);
    send(pub.get(), 100, 3000);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 2000), QV_OK);

    // Waiting for at least six, not exactly six, lets a surplus message end the wait and fail the
    // exact check below.
    const Info i = info_until(ep, [](const Info &x) { return x.st.messages >= 6; });
    ASSERT_EQ(i.rc, 1) << last_error();
    // Two whole frames, three fragments, the end of stream.
    EXPECT_EQ(i.st.messages, 6u);
    // The samples alone are 400 + 10000 + 400 = 10800 bytes, before any headers.
    EXPECT_GT(i.st.bytes, 10000u);
    EXPECT_EQ(i.st.first_seq, 1u);
    EXPECT_GT(i.st.oldest_ns, 0u);
    // This is the timestamp the publisher gave its first frame, so it is exact, while oldest_ns is
    // not chosen by the test and is only checked to be set.
    EXPECT_EQ(i.st.oldest_frame_ns, 1000u);
    EXPECT_EQ(i.st.max_age_s, 30.0);
    EXPECT_EQ(i.st.max_bytes, 0u);
    EXPECT_EQ(i.st.storage, QV_RETAIN_MEMORY);
    EXPECT_EQ(i.st.replicas, 1);
    EXPECT_EQ(i.st.foreign, 0);
    // The stream is named after the last part of the endpoint.
    EXPECT_EQ(std::string(i.st.stream), "QV_RETAIN_" + ep.substr(ep.rfind('/') + 1));

    // Each message the stream holds is one the server's max_payload allowed.
    RawPeer peer(srv.url());
    // Stream sequences start at 1 and nothing has been dropped yet, so 1 to messages covers all
    // that is held.
    for (uint64_t seq = 1; seq <= i.st.messages; ++seq) {
        natsMsg *raw = nullptr;
        ASSERT_EQ(js_GetMsg(&raw, peer.js(), i.st.stream, seq, nullptr, nullptr), NATS_OK);
        EXPECT_LE(natsMsg_GetDataLength(raw), 4096);
        // js_GetMsg hands the message over to the caller, who must destroy it.
        natsMsg_Destroy(raw);
    }
}

TEST(Retain, LimitsBoundTheWindowAndTheOldestGoFirst) {
    auto &srv = server();
    {
        const std::string ep = srv.endpoint(unique_name("bytes"));
        // An hour of age cannot run out during the test, so only the 20000 bytes can remove
        // frames.
        ASSERT_EQ(set(ep, config(3600, 20000)), QV_OK) << last_error();
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
        ASSERT_TRUE(pub);
        // Twenty frames of 4064 bytes each: about four fit.
        for (uint64_t k = 1; k <= 20; ++k) send(pub.get(), 1000, k);
        ASSERT_EQ(qv_pub_flush(pub.get(), 2000), QV_OK);
        // With four frames held, the oldest is 17 only once the twentieth is stored (17 to 20). A
        // different frame size or byte limit needs a different number here.
        const Info i = info_until(ep, [](const Info &x) { return x.st.oldest_frame_ns >= 17; });
        ASSERT_EQ(i.rc, 1) << last_error();
        EXPECT_LE(i.st.bytes, 20000u);
        EXPECT_LT(i.st.messages, 20u);
        EXPECT_GE(i.st.messages, 1u);
        // The last sequence held must be the twentieth: with four held from 17 on, 17 + 4 - 1 =
        // 20. Frames go from the old end only.
        EXPECT_EQ(i.st.first_seq + i.st.messages - 1, 20u);
        // Frame k carries timestamp k and is one message in a new stream, so timestamp and stream
        // sequence agree.
        EXPECT_EQ(i.st.oldest_frame_ns, i.st.first_seq) << "the oldest held is frame first_seq";
    }
    {
        const std::string ep = srv.endpoint(unique_name("age"));
        ASSERT_EQ(set(ep, config(0.5)), QV_OK) << last_error();
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
        ASSERT_TRUE(pub);
        for (uint64_t k = 1; k <= 3; ++k) send(pub.get(), 10, k);
        ASSERT_EQ(qv_pub_flush(pub.get(), 2000), QV_OK);
        // All three must be seen together before the 0.5 s window closes, which the 50 ms polling
        // leaves room for.
        const Info held = info_until(ep, [](const Info &x) { return x.st.messages == 3; });
        ASSERT_EQ(held.st.messages, 3u);
        // Past the window the server removes them all.
        const Info aged = info_until(ep, [](const Info &x) { return x.st.messages == 0; });
        // An emptied stream still exists, so rc stays 1 and the oldest frame time reads 0.
        EXPECT_EQ(aged.rc, 1);
        EXPECT_EQ(aged.st.messages, 0u);
        EXPECT_EQ(aged.st.oldest_frame_ns, 0u);
    }
}

TEST(Retain, UpdateAndRemove) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("upd"));
    ASSERT_EQ(set(ep, config(60)), QV_OK) << last_error();
    EXPECT_EQ(info(ep).st.max_age_s, 60.0);
    // A second set on the same endpoint changes the existing stream's limits in place.
    ASSERT_EQ(set(ep, config(300, 1000000)), QV_OK) << last_error();
    const Info i = info(ep);
    EXPECT_EQ(i.rc, 1);
    EXPECT_EQ(i.st.max_age_s, 300.0);
    EXPECT_EQ(i.st.max_bytes, 1000000u);
    // The storage of a stream stays what it was made with: the server says so.
    EXPECT_EQ(set(ep, config(300, 0, 1, QV_RETAIN_MEMORY)), QV_ERR_SEND);
    EXPECT_NE(last_error().find("could not be updated"), std::string::npos) << last_error();

    ASSERT_EQ(qv_retain_remove(ep.c_str()), QV_OK) << last_error();
    EXPECT_EQ(info(ep).rc, 0);
    EXPECT_EQ(qv_retain_remove(ep.c_str()), QV_OK) << "nothing to remove is no failure";
}

TEST(Retain, StreamsMadeBySomeoneElse) {
    auto &srv = server();
    struct Case {
        const char *subject;  // "%s" is the name
        bool captures;
    };
    // A stream must capture everything below iq.<name> to be usable. The last case takes the CI16
    // subject alone, so frames of another format, such as CF32, would be missed.
    const Case cases[] = {
        {"iq.%s.>", true},
        {"other.%s", false},
        {"iq.%s.CI16", false},
    };
    RawPeer peer(srv.url());
    for (const Case &c : cases) {
        const std::string name = unique_name("foreign");
        const std::string ep = srv.endpoint(name);
        // The very name the library would use, so that set meets this stream instead of making its
        // own.
        const std::string stream = "QV_RETAIN_" + name;
        char subject[256];
        std::snprintf(subject, sizeof subject, c.subject, name.c_str());
        const char *subjects[] = {subject};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = stream.c_str();
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        // Seven seconds in nanoseconds, different from the 60 s asked for below, so any overwrite
        // would show.
        sc.MaxAge = 7 * 1000000000LL;
        ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK) << subject;
        const int made = set(ep, config(60));
        const Info i = info(ep);
        if (c.captures) {
            EXPECT_EQ(made, QV_OK) << subject;
            EXPECT_EQ(i.rc, 1) << subject;
            EXPECT_EQ(i.st.foreign, 1) << subject;
            EXPECT_EQ(i.st.max_age_s, 7.0) << subject << ": used as it is";
            EXPECT_EQ(qv_retain_remove(ep.c_str()), QV_ERR_INVALID) << subject;
            EXPECT_NE(last_error().find("left as it is"), std::string::npos) << last_error();
        } else {
            EXPECT_EQ(made, QV_ERR_INVALID) << subject;
            EXPECT_NE(last_error().find("does not capture"), std::string::npos) << last_error();
            EXPECT_EQ(i.rc, QV_ERR_INVALID) << subject;
            EXPECT_EQ(qv_retain_remove(ep.c_str()), QV_ERR_INVALID) << subject;
        }
        // Still there, unchanged.
        jsStreamInfo *si = nullptr;
        // Read through nats.c directly, so the check does not depend on the library under test.
        ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
        EXPECT_EQ(si->Config->MaxAge, 7 * 1000000000LL) << subject;
        jsStreamInfo_Destroy(si);
        (void)js_DeleteStream(peer.js(), stream.c_str(), nullptr, nullptr);
    }
}

// A stream of another name already capturing the subjects: the server refuses the overlap, and
// its reason is the call's.
TEST(Retain, AnotherStreamOnTheSubjectsIsTheServersRefusal) {
    auto &srv = server();
    const std::string name = unique_name("overlap");
    // Only the subjects collide, not the stream name, so set tries to make a new stream and not to
    // update one.
    const std::string other = "ARCHIVE_" + name, subject = "iq." + name + ".>";
    RawPeer peer(srv.url());
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = other.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK);
    EXPECT_EQ(set(srv.endpoint(name), config(60)), QV_ERR_SEND);
    // The first text is the library's own wording, the second the reason passed on from the
    // server.
    EXPECT_NE(last_error().find("could not be made"), std::string::npos) << last_error();
    EXPECT_NE(last_error().find("overlap"), std::string::npos) << last_error();
    (void)js_DeleteStream(peer.js(), other.c_str(), nullptr, nullptr);
}

TEST(Retain, ListingFindsEveryRetainedName) {
    // The listing covers the whole server, so the exact count of 3 needs one that no other test
    // uses.
    NatsServer srv;
    // The dot in the name becomes an underscore in the stream name (QV_RETAIN_a_b), yet the
    // listing must still give back "a.b".
    ASSERT_EQ(set(srv.endpoint("a.b"), config(60)), QV_OK) << last_error();
    ASSERT_EQ(set(srv.endpoint("c"), config(120, 5000000)), QV_OK) << last_error();
    RawPeer peer(srv.url());
    // Someone else's: one that keeps "d" is listed, the others are not.
    for (const auto &[stream, subject] :
         {std::pair{"QV_RETAIN_d", "iq.d.>"}, std::pair{"QV_RETAIN_e", "other.e"},
          std::pair{"QV_RETAIN_f", "iq.g.*"}, std::pair{"UNRELATED", "iq.h.*"}}) {
        const char *subjects[] = {subject};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = stream;
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        ASSERT_EQ(js_AddStream(nullptr, peer.js(), &sc, nullptr, nullptr), NATS_OK) << stream;
    }
    std::vector<std::string> seen;
    // The callback is a plain C function pointer, so the lambda captures nothing and the vector
    // travels through user. Returning 0 goes on, nonzero stops, and the result is the number of
    // names handed out.
    const int n = qv_retain_list(
        srv.url().c_str(),
        [](const char *name, const qv_retain_state *st, void *user) {
            auto &out = *static_cast<std::vector<std::string> *>(user);
            out.push_back(std::string(name) + " " + st->stream + " " +
                          std::to_string(st->max_age_s) + " " + std::to_string(st->foreign));
            return 0;
        },
        &seen);
    ASSERT_EQ(n, 3) << last_error();
    // Sorted so that the comparison does not depend on the order in which the server lists its
    // streams.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"a.b QV_RETAIN_a_b 60.000000 0",
                                        "c QV_RETAIN_c 120.000000 0", "d QV_RETAIN_d 0.000000 1"}));
    // Stopped by the callback after the first.
    EXPECT_EQ(qv_retain_list(
                  srv.url().c_str(),
                  [](const char *, const qv_retain_state *, void *) { return 1; }, nullptr),
              1);
    EXPECT_EQ(qv_retain_list(nullptr, nullptr, nullptr), QV_ERR_INVALID);
    NatsServer plain(ServerOptions{0, false});
    EXPECT_EQ(qv_retain_list(
                  plain.url().c_str(),
                  [](const char *, const qv_retain_state *, void *) { return 0; }, nullptr),
              QV_ERR_INIT);
}

TEST(Retain, RefusalsNameTheirReason) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("bad"));
    struct Case {
        qv_retain_config cfg;
        const char *why;
    };
    // Each case breaks one field, and the error text must name it. 1e12 s is 1e21 ns, more than a
    // signed 64-bit count holds; 2^63 bytes is one past its maximum; JetStream allows at most 5
    // replicas.
    const Case cases[] = {
        {config(0), "max_age_s"},         {config(-1), "max_age_s"},
        {config(1e12), "max_age_s"},      {config(60, uint64_t(1) << 63), "max_bytes"},
        {config(60, 0, 6), "replicas"},   {config(60, 0, -1), "replicas"},
        {config(60, 0, 1, 7), "storage"}, {qv_retain_config{4, 60, 0, 1, 0}, "size"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv_retain_set(ep.c_str(), &c.cfg), QV_ERR_INVALID) << c.why;
        EXPECT_NE(last_error().find(c.why), std::string::npos) << last_error();
    }
    EXPECT_EQ(qv_retain_set(ep.c_str(), nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_retain_set(nullptr, &cases[0].cfg), QV_ERR_INVALID);
    EXPECT_EQ(qv_retain_remove(nullptr), QV_ERR_INVALID);
    qv_retain_state st{};
    st.size = 8;
    EXPECT_EQ(qv_retain_info(ep.c_str(), &st), QV_ERR_INVALID);
    EXPECT_EQ(qv_retain_info(ep.c_str(), nullptr), QV_ERR_INVALID);
    // An endpoint without a name names "default", as for every context.
    EXPECT_EQ(std::string(info(srv.url()).st.stream), "QV_RETAIN_default");
    // None of the refused calls above may leave a stream behind.
    EXPECT_EQ(info(ep).rc, 0) << "nothing was made";
}

TEST(Retain, NoJetStreamNamesTheFix) {
    NatsServer plain(ServerOptions{0, false});
    const std::string ep = plain.url() + "/nojs";
    // A valid config, so the refusal can only come from the missing JetStream.
    const qv_retain_config cfg = config(60);
    for (int rc : {qv_retain_set(ep.c_str(), &cfg), info(ep).rc, qv_retain_remove(ep.c_str())}) {
        EXPECT_EQ(rc, QV_ERR_INIT);
        EXPECT_NE(last_error().find("start it with -js"), std::string::npos) << last_error();
    }
}

TEST(Retain, ThreeReplicasOnACluster) {
    Cluster cluster(3);
    const std::string ep = cluster.endpoint(0, unique_name("r3"));
    const qv_retain_config cfg = config(60, 0, 3);
    // A new cluster elects its JetStream leader first; until then the request is refused.
    int rc = QV_ERR_SEND;
    // Any failure is retried every 200 ms for up to 30 s, and the last result is what the
    // assertion after the loop sees.
    for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        if ((rc = qv_retain_set(ep.c_str(), &cfg)) == QV_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(rc, QV_OK) << last_error();
    // Set through server 0, published through server 1 and read through server 2: the same name
    // taken from ep leads all three to one stream.
    Pub pub(
        qv_pub_create(cluster.endpoint(1, ep.substr(ep.rfind('/') + 1)).c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(pub);
    send(pub.get(), 10, 42);
    ASSERT_EQ(qv_pub_flush(pub.get(), 2000), QV_OK);
    const std::string other = cluster.endpoint(2, ep.substr(ep.rfind('/') + 1));
    const Info i = info_until(other, [](const Info &x) { return x.st.messages == 1; });
    ASSERT_EQ(i.rc, 1) << last_error();
    EXPECT_EQ(i.st.replicas, 3);
    EXPECT_EQ(i.st.messages, 1u);
    EXPECT_EQ(i.st.oldest_frame_ns, 42u);
}

}  // namespace
