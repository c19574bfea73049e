// The stream directory against real servers: what sending contexts announce, what a listing
// returns, when entries go away, and hostile announcements. The JSON text helpers are pure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "native/directory_listing.hpp"
#include "native/endpoint_helpers.hpp"
#include "qv/directory.h"
#include "stream/json_text.hpp"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;
// Any context: the six destroy functions do the same.
using Ctx = Pub;

// Lists until pred holds, for at most bound; the last listing either way.
Listed list_until(const std::string &url, const std::function<bool(const Listed &)> &pred,
                  std::chrono::milliseconds bound, int wait_ms = -1) {
    // The deadline is fixed once and tested after a listing, so at least one listing is made even
    // with a bound of zero, and the call can overrun by the length of the last one. The caller
    // must check the result, because a timeout returns a listing that failed pred.
    const auto end = Clock::now() + bound;
    for (;;) {
        Listed l = list(url, wait_ms);
        if (pred(l) || Clock::now() >= end) return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The first listing on a server makes the last-value bucket; senders only publish into it.
// Tests that expect a stream at once make it first.
void make_bucket(NatsServer &srv) {
    // A wait of 0 reads the stored last values without listening. rc is the number of streams or a
    // negative error, so an empty server passes with 0. A failed ASSERT leaves this helper but not
    // the test that called it.
    const Listed l = list(srv.url(), 0);
    ASSERT_GE(l.rc, 0);
}

// The array starts zeroed and one byte is held back, so the name is terminated even if it had to
// be cut short.
std::string host_name() {
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return h;
}

// A server of its own, so that its bucket's time to live and its entries belong to one test.
struct OwnServer {
    NatsServer server;
    explicit OwnServer(ServerOptions o = {}) : server(o) {}
};

TEST(Directory, PublisherIsListedAtOnceWithItsFieldsAndMetadata) {
    make_bucket(server());
    const std::string name = unique_name("dir");
    Ctx pub(qv_pub_create(server().endpoint(name).c_str(), QV_SAMPLE_CI16));
    ASSERT_TRUE(pub);
    // Announced at creation: listed before any frame went out.
    Listed first = list(server().endpoint(name));
    // The count is asserted before streams[0] is read, since indexing an empty list would be
    // undefined. last_values of 1 shows that the entry came from the bucket and not from the live
    // subject.
    ASSERT_EQ(first.rc, 1);
    EXPECT_EQ(first.report.last_values, 1u);
    EXPECT_EQ(first.streams[0].frames, 0u);
    EXPECT_EQ(first.streams[0].type, "ci16");

    // Five calls leave two entries: the second core:hw overwrites the first in its place, and a
    // null value removes gone:soon. The order checked below is the order of first setting.
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "core:description", "roof \"antenna\"\tA"), QV_OK);
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "core:hw", "rtl-sdr v3"), QV_OK);
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "core:hw", "airspy r2"), QV_OK);  // replaced in place
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "gone:soon", "x"), QV_OK);
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "gone:soon", nullptr), QV_OK);
    std::vector<int16_t> iq(2 * 256, 7);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qv_pub_send_ci16(pub.get(), iq.data(), 256, 2.4e6, 433.92e6), QV_OK);
    // Metadata changes and the first frame are announced at once, later counts by period.
    Listed l = list_until(
        server().endpoint(name),
        [](const Listed &x) { return x.rc == 1 && x.streams[0].frames == 1; },
        std::chrono::milliseconds(2000));
    ASSERT_EQ(l.rc, 1);
    // s refers into l, so the checks after the second listing still look at the first-frame
    // announcement and not at counted.
    const Seen &s = l.streams[0];
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.pattern, "pub");
    EXPECT_EQ(s.type, "ci16");
    EXPECT_EQ(s.fs, 2.4e6);
    EXPECT_EQ(s.fc, 433.92e6);
    EXPECT_EQ(s.frames, 1u);  // the first frame is announced at once, the next ones by period
    EXPECT_EQ(s.samples, 256u);
    // Announcing by hand brings the counts up to date without waiting for the period: 3 frames of
    // 256 samples are 768.
    ASSERT_EQ(qv_ctx_announce(pub.get()), QV_OK);
    Listed counted = list(server().endpoint(name));
    ASSERT_EQ(counted.rc, 1);
    EXPECT_EQ(counted.streams[0].frames, 3u);
    EXPECT_EQ(counted.streams[0].samples, 768u);
    EXPECT_EQ(s.host, host_name());
    EXPECT_EQ(s.pid, getpid());
    EXPECT_EQ(s.version, "0.1.0");
    EXPECT_EQ(s.id.size(), 16u);
    // The id stays the same across announcements of one context, which ties the later listing to
    // the one made at creation.
    EXPECT_EQ(s.id, first.streams[0].id);
    EXPECT_GT(s.start_ns, 0u);
    EXPECT_GE(s.time_ns, s.start_ns);
    ASSERT_EQ(s.meta.size(), 2u);
    EXPECT_EQ(s.meta[0],
              (std::pair<std::string, std::string>{"core:description", "roof \"antenna\"\tA"}));
    EXPECT_EQ(s.meta[1], (std::pair<std::string, std::string>{"core:hw", "airspy r2"}));
    // In the JSON the quotes appear as \" and the tab as \t. The raw tab is looked for separately,
    // since it would make the text invalid JSON.
    EXPECT_NE(s.json.find("\"core:description\":\"roof \\\"antenna\\\"\\tA\""), std::string::npos)
        << s.json;
    EXPECT_EQ(s.json.find('\t'), std::string::npos);
}

// The endpoint's user part never reaches an announcement (the server has no users: it takes
// any).
TEST(Directory, AnnouncementCarriesNoCredentials) {
    const std::string name = unique_name("cred");
    const std::string url = server().url();
    const std::string secret_ep =
        "nats://alice:s3cret@" + url.substr(std::strlen("nats://")) + "/" + name;
    // What goes on the wire, on the subject and into the bucket, not the reader's re-writing.
    RawPeer wire(url, "qv.announce." + name);
    // A key-value bucket stores each key under $KV.{bucket}.{key}, so this peer sees writes to it
    // as plain messages. Both peers listen before the publisher is created, or the creation
    // announcement would be missed.
    RawPeer bucket(url, "$KV.QV_ANNOUNCE.*");
    Ctx pub(qv_pub_create(secret_ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    ASSERT_EQ(qv_ctx_set_meta(pub.get(), "core:hw", "x"), QV_OK);
    for (RawPeer *peer : {&wire, &bucket}) {
        for (int i = 0; i < 2; ++i) {  // at creation, and the metadata change
            const auto [subject, data] = peer->next(5000);
            // A timeout gives an empty subject and ends the test here, so the loop that steps over
            // other tests' messages cannot run for ever.
            ASSERT_FALSE(subject.empty());
            const std::string text(data.begin(), data.end());
            if (peer == &bucket && text.find("\"name\":\"" + name + "\"") == std::string::npos) {
                // Cancels the loop's own increment, so a foreign message does not use up one of
                // the two expected announcements.
                --i;  // another test's stream in the shared bucket
                continue;
            }
            EXPECT_NE(text.find("\"name\":\"" + name + "\""), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.find("alice"), std::string::npos) << text;
            // Even the address without its user part must be absent, so no piece of the endpoint
            // beyond the stream's name is published.
            EXPECT_EQ(text.find(url.substr(std::strlen("nats://"))), std::string::npos) << text;
        }
    }
}

// Permissions that leave out the directory's subjects cost the stream nothing: its frames go
// out and are reported as before, it is just not listed. With them, it is.
TEST(Directory, PermissionsWithoutTheDirectory) {
    // The first user may publish frames and receive replies, but neither the announce subject nor
    // the bucket is in its list. The second has no permissions block and so is unrestricted.
    const std::string users = "authorization { users = ["
                              " {user: frames, password: pw1, permissions: {publish: [\"iq.>\"], "
                              "subscribe: [\"_INBOX.>\"]}},"
                              " {user: all, password: pw2}"
                              "] }";
    NatsServer srv(ServerOptions{0, true, users, unused_port()});
    const std::string name = unique_name("perm");
    auto at = [&](const char *user) {
        return "nats://" + std::string(user) + "@127.0.0.1:" + std::to_string(srv.port()) + "/" +
               name;
    };
    // Made by the unrestricted user, since the restricted one could not create the bucket. Without
    // it, the empty listing below could just mean that there was nothing to read.
    const Listed first = list(at("all:pw2"), 0);  // makes the bucket
    ASSERT_GE(first.rc, 0);
    Sub sub(qv_sub_create(at("all:pw2").c_str()));
    ASSERT_TRUE(sub);
    Ctx pub(qv_pub_create(at("frames:pw1").c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    EXPECT_EQ(qv_ctx_set_meta(pub.get(), "core:hw", "x"), QV_OK);
    // The refusal at creation has already turned announcing off for this context. Setting metadata
    // still succeeds, so an application need not treat the missing permission as an error.
    EXPECT_EQ(qv_ctx_announce(pub.get()), QV_ERR_CLOSED);  // it found out at creation
    std::vector<float> iq(16, 0.5f);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 8, 1e6, 1e8), QV_OK);
    // The refused announcement must not surface as a failure of the stream: the flush succeeds and
    // the subscriber gets all three frames.
    EXPECT_EQ(qv_pub_flush(pub.get(), 0), QV_OK) << qv_ctx_last_error(pub.get());
    qv_sub_set_timeout(sub.get(), 5000);
    for (int i = 0; i < 3; ++i) {
        qv_msg *m = nullptr;
        ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_OK);
        qv_msg_free(m);
    }
    EXPECT_EQ(list(at("all:pw2"), 0).rc, 0);
    Ctx allowed(qv_pub_create(at("all:pw2").c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(allowed);
    // Same server and same name, but a user with the permissions: the count goes from 0 to 1 while
    // the first publisher is still alive and unlisted.
    EXPECT_EQ(list(at("all:pw2"), 0).rc, 1);
}

// Which contexts announce, and as what.
TEST(Directory, SendingPatternsAnnounceReceivingOnesDoNot) {
    make_bucket(server());
    // make receives a complete endpoint and returns a new context, which the loop hands to Ctx to
    // be destroyed at the end of its round.
    struct Case {
        const char *what;
        std::function<qv_ctx *(const std::string &)> make;
        const char *pattern;  // nullptr: not announced
        const char *type;
    };
    const std::vector<Case> cases = {
        {"publisher", [](const std::string &e) { return qv_pub_create(e.c_str(), QV_SAMPLE_CF32); },
         "pub", "cf32"},
        {"telemetry", [](const std::string &e) { return qv_pub_create_tlm(e.c_str()); }, "pub",
         "tlm16"},
        {"producer", [](const std::string &e) { return qv_push_create(e.c_str(), QV_SAMPLE_CI8); },
         "push", "ci8"},
        {"subscriber", [](const std::string &e) { return qv_sub_create(e.c_str()); }, nullptr,
         nullptr},
        {"replier", [](const std::string &e) { return qv_rep_create(e.c_str()); }, nullptr,
         nullptr},
        {"requester", [](const std::string &e) { return qv_req_create(e.c_str()); }, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("pat");
        Ctx ctx(c.make(server().endpoint(name)));
        ASSERT_TRUE(ctx);
        Listed l = list(server().endpoint(name));
        // A receiving context has nothing to announce, so metadata and announcing are refused as
        // invalid, unlike a sender with announcements off, which gets QV_ERR_CLOSED. The continue
        // keeps the empty list from being indexed.
        if (!c.pattern) {
            EXPECT_EQ(l.rc, 0);
            EXPECT_EQ(qv_ctx_set_meta(ctx.get(), "core:hw", "x"), QV_ERR_INVALID);
            EXPECT_EQ(qv_ctx_announce(ctx.get()), QV_ERR_INVALID);
            continue;
        }
        ASSERT_EQ(l.rc, 1);
        EXPECT_EQ(l.streams[0].pattern, c.pattern);
        EXPECT_EQ(l.streams[0].type, c.type);
    }
}

// Every way a stream stops announcing, with and without JetStream (the subject alone then).
TEST(Directory, EntryGoesAwayWhenTheContextStops) {
    // The server without JetStream has no bucket to remember anything, so a stream shows up there
    // only if it is heard during the listing.
    static OwnServer plain(ServerOptions{0, false});
    struct Server {
        const char *what;
        NatsServer *srv;
        int wait_ms;
    };
    struct Stop {
        const char *what;
        std::function<void(Ctx &)> stop;
    };
    // The waits differ for that reason: -1 leaves the choice to the library, while the plain
    // server gets a fixed 300 ms of listening.
    const std::vector<Server> servers = {{"jetstream", &server(), -1},
                                         {"plain", &plain.server, 300}};
    for (const auto &sv : servers) make_bucket(*sv.srv);  // none on the plain one
    const std::vector<Stop> stops = {
        {"destroy", [](Ctx &c) { c.reset(); }},
        {"drain then destroy",
         [](Ctx &c) {
             // Draining comes first and must succeed on its own; the destroy that follows then
             // acts on a context already drained.
             EXPECT_EQ(qv_stream_drain(c.get(), 2000), QV_OK);
             c.reset();
         }},
        {"announcements off", [](Ctx &c) { EXPECT_EQ(qv_ctx_set_announce(c.get(), 0), QV_OK); }},
    };
    for (const auto &sv : servers) {
        for (const auto &st : stops) {
            SCOPED_TRACE(std::string(sv.what) + ", " + st.what);
            const std::string name = unique_name("stop");
            const std::string ep = sv.srv->endpoint(name);
            // The period is taken up when the context is created, so the variable is set around
            // that call alone and other contexts keep the default.
            setenv("QV_ANNOUNCE_PERIOD_MS", "100", 1);
            Ctx pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
            unsetenv("QV_ANNOUNCE_PERIOD_MS");
            ASSERT_TRUE(pub);
            // Without a bucket only a sender that keeps sending is heard: announcements ride
            // on its sends.
            std::atomic<bool> sending{true};
            // The thread uses pub by reference, so it has to be joined before the stop action
            // destroys the context.
            std::thread sender([&] {
                std::vector<float> iq(64, 0.25f);
                while (sending) {
                    (void)qv_pub_send_cf32(pub.get(), iq.data(), 32, 1e6, 1e8);
                    // A send each 20 ms against a period of 100 ms gives about five chances per
                    // period for an announcement to go out.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            Listed before = list_until(
                ep, [](const Listed &x) { return x.rc == 1; }, std::chrono::milliseconds(3000),
                500);
            sending = false;
            // The join also comes before the ASSERT: leaving the function with a running thread
            // still attached would terminate the process.
            sender.join();
            ASSERT_EQ(before.rc, 1);
            // Shows which path was exercised: the stored value on the JetStream server, and the
            // live subject on the plain one.
            EXPECT_EQ(before.report.last_values, sv.srv == &server() ? 1u : 0u);
            st.stop(pub);
            Listed after = list(ep, sv.wait_ms);
            // The same result is required for every stop action on both servers, although on one
            // an entry has to leave the bucket and on the other it is simply no longer heard.
            EXPECT_EQ(after.rc, 0);
        }
    }
}

// Heard on the subject within one listening window: live announcements, then the gone one,
// which removes the stream again.
TEST(Directory, GoneHeardAfterLiveRemovesTheStream) {
    static OwnServer plain(ServerOptions{0, false});
    const std::string name = unique_name("gone");
    setenv("QV_ANNOUNCE_PERIOD_MS", "100", 1);
    Ctx pub(qv_pub_create(plain.server.endpoint(name).c_str(), QV_SAMPLE_CF32));
    unsetenv("QV_ANNOUNCE_PERIOD_MS");
    ASSERT_TRUE(pub);
    Listed l;
    // The window of 3 seconds outlasts the 1 second of sending below, so the live announcements
    // and the final one fall within the same listing. l belongs to this thread until the join.
    std::thread reader([&] { l = list(plain.server.endpoint(name), 3000); });
    // A second of live announcements inside the window, then destruction.
    std::vector<float> iq(64, 0.25f);
    const auto until_t = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < until_t) {
        (void)qv_pub_send_cf32(pub.get(), iq.data(), 32, 1e6, 1e8);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Destroying the context sends the gone announcement while the reader is still listening.
    pub.reset();
    reader.join();
    EXPECT_EQ(l.rc, 0);
    // One second at a period of 100 ms allows about ten announcements, so three leaves room for a
    // slow start. One of those received is the gone message, which outweighs the live ones before
    // it and brings the result to zero.
    EXPECT_GE(l.report.received, 3u);
    EXPECT_EQ(l.report.gone, 1u);
    EXPECT_EQ(l.report.skipped, 0u);
}

// The switch starts off through the environment and is turned on later by call, so the test covers
// both states of one context.
TEST(Directory, OffSwitchAndAnnouncingAgain) {
    make_bucket(server());
    const std::string name = unique_name("off");
    const std::string ep = server().endpoint(name);
    setenv("QV_ANNOUNCE", "0", 1);
    Ctx pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    unsetenv("QV_ANNOUNCE");
    ASSERT_TRUE(pub);
    std::vector<float> iq(64, 0.5f);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 32, 1e6, 1e8), QV_OK);
    // With announcements off, an explicit request is refused too and does not override the switch.
    EXPECT_EQ(qv_ctx_announce(pub.get()), QV_ERR_CLOSED);
    EXPECT_EQ(list(ep, 300).rc, 0);
    // Frames sent while off are counted all the same.
    ASSERT_EQ(qv_ctx_set_announce(pub.get(), 1), QV_OK);
    // No frame is sent between switching on and listing, so the entry must come from the switch
    // itself announcing at once. Its count of 1 is the frame sent while off.
    Listed l = list(ep);
    ASSERT_EQ(l.rc, 1);
    EXPECT_EQ(l.streams[0].frames, 1u);
    EXPECT_EQ(qv_ctx_announce(pub.get()), QV_OK);
    EXPECT_EQ(qv_ctx_set_announce(nullptr, 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_ctx_announce(nullptr), QV_ERR_INVALID);
}

// Where the switch comes from: the endpoint's option wins over the environment.
TEST(Directory, OffSwitchFromTheEndpointOrTheEnvironment) {
    make_bucket(server());
    // The variable and the option are separate columns, so the last two rows can set them against
    // each other and show that the option wins in both directions.
    struct Case {
        const char *what;
        const char *query;  // appended to the endpoint
        const char *env;    // QV_ANNOUNCE, or null
        bool listed;
    };
    const std::vector<Case> cases = {
        {"default", "", nullptr, true},
        {"option 0", "?announce=0", nullptr, false},
        {"option off", "?announce=off", nullptr, false},
        {"option false", "?announce=false", nullptr, false},
        {"environment off", "", "off", false},
        {"environment on", "", "1", true},
        {"option on beats environment off", "?announce=1", "0", true},
        {"option off beats environment on", "?announce=no", "1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("sw");
        if (c.env) setenv("QV_ANNOUNCE", c.env, 1);
        Ctx pub(qv_pub_create((server().endpoint(name) + c.query).c_str(), QV_SAMPLE_CF32));
        // Removed in every round, also when it was not set, so that a row with a null env is
        // tested against a truly absent variable.
        unsetenv("QV_ANNOUNCE");
        ASSERT_TRUE(pub);
        // A wait of 0 is enough because the switch is settled at creation: a stream that announces
        // has already left its last value.
        EXPECT_EQ(list(server().endpoint(name), 0).rc, c.listed ? 1 : 0);
    }
}

// One context serves the whole test, so entries accepted early count towards the total and number
// limits tried later. Changing the table changes the arithmetic further down.
TEST(Directory, MetadataBounds) {
    make_bucket(server());
    Ctx pub(qv_pub_create(server().endpoint(unique_name("meta")).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    // The pairs sit on both sides of each limit: the exact maximum has to be accepted, and one
    // byte more refused as too big, not as invalid.
    const std::string long_key(QV_META_KEY_MAX + 1, 'k');
    const std::string max_key(QV_META_KEY_MAX, 'k');
    const std::string long_value(QV_META_VALUE_MAX + 1, 'v');
    const std::string max_value(QV_META_VALUE_MAX, 'v');
    struct Case {
        const char *what;
        const char *key;
        const char *value;
        int rc;
    };
    // The rows that succeed leave three entries behind: the longest key, "k" with the longest
    // value, and core:author. A tab is allowed in a value but not in a key. "\x9b" is split from
    // "2J" because the 2 would be read as another hex digit.
    const std::vector<Case> cases = {
        {"null key", nullptr, "v", QV_ERR_INVALID},
        {"empty key", "", "v", QV_ERR_INVALID},
        {"control character in key", "a\x1b", "v", QV_ERR_INVALID},
        {"tab in key", "a\tb", "v", QV_ERR_INVALID},
        {"control character in value", "k", "v\x07", QV_ERR_INVALID},
        {"C1 control character in value", "k",
         "v\xc2\x9b"
         "2J",
         QV_ERR_INVALID},
        {"C1 control character in key", "k\xc2\x80", "v", QV_ERR_INVALID},
        {"invalid UTF-8", "k", "\xc3\x28", QV_ERR_INVALID},
        {"key too long", long_key.c_str(), "v", QV_ERR_TOO_BIG},
        {"value too long", "k", long_value.c_str(), QV_ERR_TOO_BIG},
        {"longest key", max_key.c_str(), "v", QV_OK},
        {"longest value", "k", max_value.c_str(), QV_OK},
        {"tab and UTF-8 in value", "core:author", "Jos\xc3\xa9\tM.", QV_OK},
        {"removing what is not there", "nothing", nullptr, QV_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv_ctx_set_meta(pub.get(), c.key, c.value), c.rc);
    }
    EXPECT_EQ(qv_ctx_set_meta(nullptr, "k", "v"), QV_ERR_INVALID);
    // The total bound: four more values of 1024 bytes pass 4096 escaped bytes.
    int rc = QV_OK;
    for (int i = 0; i < 4 && rc == QV_OK; ++i)
        rc = qv_ctx_set_meta(pub.get(), ("big" + std::to_string(i)).c_str(), max_value.c_str());
    // "k" still holds a value of full length, so the total is passed before the loop runs out. The
    // loop stops at the first refusal and leaves its code in rc.
    EXPECT_EQ(rc, QV_ERR_TOO_BIG);
    // The count bound, with small entries once the big ones are gone.
    for (int i = 0; i < 4; ++i)
        qv_ctx_set_meta(pub.get(), ("big" + std::to_string(i)).c_str(), nullptr);
    // Removing "k" leaves two entries, the longest key and core:author, which are the 2 added to
    // the count below.
    qv_ctx_set_meta(pub.get(), "k", nullptr);
    rc = QV_OK;
    int added = 0;
    // 40 is just a ceiling that keeps the loop finite; it ends at the first refusal, and added
    // holds how many entries fitted before that.
    for (int i = 0; i < 40 && rc == QV_OK; ++i) {
        rc = qv_ctx_set_meta(pub.get(), ("n" + std::to_string(i)).c_str(), "1");
        if (rc == QV_OK) ++added;
    }
    EXPECT_EQ(rc, QV_ERR_TOO_BIG);
    EXPECT_EQ(added + 2,
              static_cast<int>(QV_META_MAX_ENTRIES));  // the longest key and core:author stay
    // A context filled to its limit can still announce, so the largest permitted metadata fits
    // into one announcement.
    EXPECT_EQ(qv_ctx_announce(pub.get()), QV_OK);
}

TEST(Directory, HundredStreamsListedOnceEach) {
    make_bucket(server());
    const std::string prefix = unique_name("many");
    std::vector<Ctx> pubs;
    // Odd numbers are CI16 and even ones CF32, so the type found in the listing can be checked
    // against the number in the name.
    for (int i = 0; i < 100; ++i) {
        pubs.emplace_back(qv_pub_create(server().endpoint(prefix + "_" + std::to_string(i)).c_str(),
                                        i % 2 ? QV_SAMPLE_CI16 : QV_SAMPLE_CF32));
        ASSERT_TRUE(pubs.back());
    }
    // Last values and the subject together: each stream once, whatever both gave.
    for (int wait : {-1, 1200}) {
        SCOPED_TRACE(wait);
        // The whole server is listed, not one name, so streams of other tests may be present. That
        // is why the total is checked as at least 100 and the loop filters by prefix.
        Listed l = list(server().url(), wait);
        ASSERT_GE(l.rc, 100);
        std::vector<int> count(100, 0);
        for (const auto &s : l.streams) {
            if (s.name.rfind(prefix + "_", 0) != 0) continue;
            // The number follows the prefix and its underscore: "{prefix}_42" gives 42. It is
            // checked against the range before it is used as an index.
            const int i = std::stoi(s.name.substr(prefix.size() + 1));
            ASSERT_GE(i, 0);
            ASSERT_LT(i, 100);
            ++count[static_cast<size_t>(i)];
            EXPECT_EQ(s.type, i % 2 ? "ci16" : "cf32");
        }
        // Exactly one each: a 0 is a stream that was lost, and a 2 is one reported from both the
        // bucket and the subject without being merged.
        for (size_t i = 0; i < count.size(); ++i) EXPECT_EQ(count[i], 1) << i;
        EXPECT_EQ(l.report.skipped, 0u);
        // Sorted by name.
        for (size_t i = 1; i < l.streams.size(); ++i)
            EXPECT_LE(l.streams[i - 1].name, l.streams[i].name);
    }
    pubs.clear();
    Listed after = list(server().url());
    // After a hundred destructions in a row none may linger. Only names with this prefix are
    // tested, as other streams can rightly remain.
    for (const auto &s : after.streams) EXPECT_NE(s.name.rfind(prefix + "_", 0), 0u) << s.name;
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An announcement that passes every check, for the hostile rows to be measured against. The
// unknown member "future" must be ignored; with the outer object, its array and the object inside
// it make three levels, the deepest that is accepted. name and id are pasted in without escaping.
std::string good_announcement(const std::string &name, const std::string &id) {
    return "{\"qv\":1,\"state\":\"live\",\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"pattern\":\"pub\",\"type\":\"cf32\",\"fs\":1000000,\"fc\":1e8,\"frames\":5,"
           "\"samples\":10,\"rate\":0,\"host\":\"h\",\"pid\":1,\"version\":\"9.9.9\","
           "\"start_ns\":1,\"time_ns\":2,\"meta\":{\"core:hw\":\"x\"},\"future\":[1,{\"a\":2}]}";
}

// Hostile entries put straight into the bucket (as any client with access to it can) and on
// the subject: every one is refused and counted, the good one beside them is listed.
TEST(Directory, HostileAnnouncementsAreSkippedAndCounted) {
    // The counts below are exact, so no other test may write to this bucket.
    static OwnServer own;
    const std::string name = unique_name("host");
    make_bucket(own.server);
    // A genuine publisher beside the forged entries, whose own entry has to survive them. It
    // accounts for one of the two extra messages in the count of those received.
    Ctx maker(qv_pub_create(own.server.endpoint(name + "_maker").c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(maker);
    struct Case {
        const char *what;
        std::string text;
    };
    // The ids that are given differ from row to row, so a refusal cannot be put down to one entry
    // replacing another. "too deep" nests four levels, one more than the good announcement.
    const std::vector<Case> cases = {
        {"truncated", good_announcement(name, "aa01").substr(0, 60)},
        {"not an object", "[1,2,3]"},
        {"not JSON", "hello"},
        {"empty", ""},
        {"trailing bytes", good_announcement(name, "aa02") + "x"},
        {"raw control character",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa03\",\"name\":\"a\x1b[2Jb\"}"},
        {"escaped control character",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa04\",\"name\":\"a\\u001b[2Jb\"}"},
        // C1 controls (U+0080 to U+009F): U+009B is a terminal's CSI as much as ESC [ is.
        {"raw C1 control character",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa19\",\"name\":\"a\xc2\x9b"
         "2Jb\"}"},
        {"escaped C1 control character",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa20\",\"name\":\"a\\u009b2Jb\"}"},
        {"C1 control character in a meta value", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa21\","
                                                 "\"name\":\"n\",\"meta\":{\"k\":\"v\\u0085\"}}"},
        {"escaped NUL", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa05\",\"name\":\"a\\u0000b\"}"},
        {"tab in a name", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa06\",\"name\":\"a\\tb\"}"},
        {"invalid UTF-8", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa07\",\"name\":\"a\xff\"}"},
        {"lone surrogate", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa08\",\"name\":\"a\\ud800\"}"},
        {"other version", "{\"qv\":2,\"state\":\"live\",\"id\":\"aa09\",\"name\":\"n\"}"},
        {"no version", "{\"state\":\"live\",\"id\":\"aa10\",\"name\":\"n\"}"},
        {"unknown state", "{\"qv\":1,\"state\":\"zombie\",\"id\":\"aa11\",\"name\":\"n\"}"},
        {"id with punctuation", "{\"qv\":1,\"state\":\"live\",\"id\":\"../x\",\"name\":\"n\"}"},
        {"no name", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa12\"}"},
        {"frames as text",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa13\",\"name\":\"n\",\"frames\":\"5\"}"},
        {"negative frames",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa14\",\"name\":\"n\",\"frames\":-5}"},
        {"number out of range",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa15\",\"name\":\"n\",\"fs\":1e999}"},
        {"meta value not text",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa16\",\"name\":\"n\",\"meta\":{\"k\":5}}"},
        {"too deep",
         "{\"qv\":1,\"state\":\"live\",\"id\":\"aa17\",\"name\":\"n\",\"x\":{\"y\":{\"z\":{}}}}"},
        {"long host", "{\"qv\":1,\"state\":\"live\",\"id\":\"aa18\",\"name\":\"n\",\"host\":\"" +
                          std::string(300, 'h') + "\"}"},
    };
    RawPeer peer(own.server.url());
    // Each row gets a key of its own, bad0, bad1 and so on, because the bucket keeps the last
    // value per key and a shared key would leave one entry to read.
    int key = 0;
    for (const auto &c : cases)
        peer.publish("$KV.QV_ANNOUNCE.bad" + std::to_string(key++), bytes(c.text));
    peer.publish("$KV.QV_ANNOUNCE.good", bytes(good_announcement(name, "c0ffee")));
    // Flushed before listing, since with a wait of 0 the listing sees just what is already stored.
    peer.flush();

    Listed l = list(own.server.url(), 0);
    ASSERT_GE(l.rc, 2);  // the maker and the good one
    const Seen *good = l.find(name);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->id, "c0ffee");
    EXPECT_EQ(good->frames, 5u);
    EXPECT_EQ(good->version, "9.9.9");
    // All 25 rows are skipped, and 27 messages are received: those, the good one and the maker's.
    // A row accepted by mistake would lower the first number, and one dropped without being
    // counted would lower the second.
    EXPECT_EQ(l.report.skipped, cases.size());
    EXPECT_EQ(l.report.received, cases.size() + 2);
    for (const auto &s : l.streams)
        EXPECT_TRUE(s.name == name || s.name == name + "_maker") << s.name;

    // On the subject (the bucket itself refuses values above QV_ANNOUNCE_MAX_BYTES): an
    // oversized announcement, and a well-formed one under another stream's subject.
    const std::string big = "{\"qv\":1,\"state\":\"live\",\"id\":\"ab\",\"name\":\"" + name +
                            "_big\",\"pad\":\"" + std::string(QV_ANNOUNCE_MAX_BYTES, 'x') + "\"}";
    // Twenty rounds of 50 ms last about a second, longer than the 800 ms of listening, so messages
    // keep coming however late the listening starts.
    std::thread sender([&] {
        RawPeer p(own.server.url());
        for (int i = 0; i < 20; ++i) {
            p.publish("qv.announce." + name + "_big", bytes(big));
            // Valid in itself, but its name does not match the subject it was sent on. Accepting
            // it would let a client announce under a name other than its subject's.
            p.publish("qv.announce.elsewhere", bytes(good_announcement(name + "_spoof", "beef")));
            p.publish("qv.announce." + name + "_x", bytes("{\"qv\":1"));
            p.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Listed heard = list(own.server.url(), 800);
    sender.join();
    EXPECT_EQ(heard.find(name + "_spoof"), nullptr);
    EXPECT_EQ(heard.find(name + "_x"), nullptr);
    EXPECT_EQ(heard.find(name + "_big"), nullptr);
    // The listing reads the bucket's 25 bad entries again, so anything above that was refused on
    // the subject.
    EXPECT_GT(heard.report.skipped, cases.size());
}

// A sender that dies without destruction leaves its last value to the bucket's time to live
// (the bucket's own setting, made by its first reader).
// The child is a fresh process (exec), so no client state is shared across the fork.
TEST(Directory, KilledSenderDisappearsAfterTheTimeToLive) {
    static OwnServer own;
    const std::string name = unique_name("killed");
    // The bucket takes its time to live from whoever creates it, so this has to be the first
    // listing on the server, hence a server of its own. The variable is removed straight
    // afterwards.
    setenv("QV_ANNOUNCE_TTL_MS", "1500", 1);
    make_bucket(own.server);  // with the short time to live
    unsetenv("QV_ANNOUNCE_TTL_MS");
    const std::string tool = std::string(QV_BINARY_DIR) + "/tools/qvstream";
    // Checked before the fork, so a missing tool skips the test and no child is started.
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "qvstream not built";
    const std::string ep = own.server.endpoint(name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The tool would run for 60 seconds, far beyond the 5 seconds allowed for it to appear, so
        // its end is the kill and not its own. The cast matters: a variadic call needs a null of
        // pointer type to end the list.
        execl(tool.c_str(), tool.c_str(), "tone", ep.c_str(), "--seconds", "60",
              static_cast<char *>(nullptr));
        // Reached only if exec failed. _exit leaves without running the test process's exit
        // handlers or flushing its copied buffers a second time.
        _exit(127);
    }
    Listed alive = list_until(
        own.server.url() + "/" + name, [](const Listed &x) { return x.rc == 1; },
        std::chrono::milliseconds(5000));
    // An EXPECT, not an ASSERT, so that the child is killed and reaped even if it never showed up.
    EXPECT_EQ(alive.rc, 1);
    // SIGKILL cannot be caught, so the sender has no chance to announce that it is gone. The
    // waitpid after it removes the dead child from the process table.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The entry lives 1.5 seconds, and the bound of 15 leaves time for the server to expire it.
    // The loop returns as soon as the stream is gone.
    Listed after = list_until(
        own.server.url() + "/" + name, [](const Listed &x) { return x.rc == 0; },
        std::chrono::milliseconds(15000));
    EXPECT_EQ(after.rc, 0);
}

TEST(Directory, ListingArguments) {
    make_bucket(server());
    qv_streams_report small{};
    // Eight bytes have no room for a count, so the call is refused, and the field is checked
    // afterwards to show that it was left intact.
    small.size = 8;
    // Returning 0 tells the listing to go on.
    auto fn = [](const qv_stream_info *, void *) { return 0; };
    EXPECT_EQ(qv_streams_list(nullptr, 0, fn, nullptr, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_streams_list(server().url().c_str(), 0, nullptr, nullptr, nullptr),
              QV_ERR_INVALID);
    EXPECT_EQ(qv_streams_list(server().url().c_str(), 0, fn, nullptr, &small), QV_ERR_INVALID);
    EXPECT_EQ(small.size, 8u) << "a report too small for a count still gets its size";
    // A refused call fills the report as any other failure does: nothing was met.
    struct Refused {
        const char *what;
        const char *url;
        qv_stream_fn fn;
    };
    const std::string url = server().url();
    for (const Refused &c :
         {Refused{"null url", nullptr, fn}, Refused{"null fn", url.c_str(), nullptr}}) {
        qv_streams_report rep;
        // The fill makes an untouched counter read as a large number instead of 0, so the checks
        // prove that the call wrote the fields. size is set afterwards, or the fill would
        // overwrite it.
        std::memset(&rep, 0x5a, sizeof rep);
        rep.size = sizeof rep;
        EXPECT_EQ(qv_streams_list(c.url, 0, c.fn, nullptr, &rep), QV_ERR_INVALID) << c.what;
        EXPECT_EQ(rep.size, sizeof rep) << c.what;
        EXPECT_EQ(rep.received, 0u) << c.what;
        EXPECT_EQ(rep.skipped, 0u) << c.what;
        EXPECT_EQ(rep.gone, 0u) << c.what;
        EXPECT_EQ(rep.last_values, 0u) << c.what;
    }
    // The listing reports a scheme it does not take as QV_ERR_INIT, the same code as a server that
    // cannot be reached. The creates call a malformed endpoint invalid.
    EXPECT_EQ(qv_streams_list("tcp://127.0.0.1:1", 0, fn, nullptr, nullptr), QV_ERR_INIT);
    const std::string nobody = "nats://127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(qv_streams_list(nobody.c_str(), 0, fn, nullptr, nullptr), QV_ERR_INIT);
    // The callback stops the listing.
    Ctx a(qv_pub_create(server().endpoint(unique_name("stopcb")).c_str(), QV_SAMPLE_CF32));
    Ctx b(qv_pub_create(server().endpoint(unique_name("stopcb")).c_str(), QV_SAMPLE_CF32));
    // At least two streams exist by now, so a listing that ignored the callback's answer would
    // call it again. The first call makes the counter 1 and returns true, and that ends the
    // listing.
    int calls = 0;
    const int rc = qv_streams_list(
        server().url().c_str(), 0,
        [](const qv_stream_info *, void *u) -> int { return ++*static_cast<int *>(u) > 0; }, &calls,
        nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(calls, 1);
}

TEST(DirectoryJson, ParserAcceptsAndRefuses) {
    struct Case {
        const char *text;
        bool ok;
    };
    // An escaped tab is accepted and an escaped newline refused. E0 80 AF is an overlong form of
    // '/', invalid as UTF-8. U+00A0 lies just past the C1 controls and is allowed, both raw and
    // escaped.
    const std::vector<Case> cases = {
        {"{}", true},
        {" {\"a\" : [1, -2.5e3, true, false, null, \"\\u00e9\\ud83d\\ude00\"]} ", true},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{'a':1}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"\"\\x\"", false},
        {"\"abc", false},
        {"[[[[1]]]]", false},
        {"[[[1]]]", true},
        {"\"\\udc00\"", false},
        {"\"\xe0\x80\xaf\"", false},
        {"\"a\\tb\"", true},
        {"\"a\\nb\"", false},
        {"\"\x7f\"", false},
        {"\"\xc2\x9b\"", false},
        {"\"\\u0085\"", false},
        {"\"\xc2\xa0\\u00a0\"", true},
    };
    for (const auto &c : cases) {
        qv::json::Value v;
        // The 3 is the nesting limit: [[[1]]] is just within it and [[[[1]]]] is one level too
        // deep.
        EXPECT_EQ(qv::json::parse(c.text, &v, 3), c.ok) << c.text;
    }
}

TEST(DirectoryJson, WriterEscapesAndStopsAtItsCapacity) {
    char buf[64];
    qv::json::Writer w(buf, sizeof buf);
    w.open();
    w.key("k");
    // The length is given as 9 bytes: a, the quote, the backslash, newline, tab, 0x01, 0x7F and
    // the two bytes of é. The control bytes come out as escapes, 0x7F included, while the UTF-8
    // pair passes through unchanged.
    w.string(std::string_view("a\"\\\n\t\x01\x7f\xc3\xa9", 9));
    w.key("n");
    w.number(0.1);
    w.close();
    ASSERT_TRUE(w.ok());
    EXPECT_STREQ(buf, "{\"k\":\"a\\\"\\\\\\n\\t\\u0001\\u007f\xc3\xa9\",\"n\":0.1}");
    EXPECT_EQ(qv::json::escaped_size(std::string_view("a\"\\\n\t\x01\x7f\xc3\xa9", 9)),
              std::string("\"a\\\"\\\\\\n\\t\\u0001\\u007f\xc3\xa9\"").size());
    char small[8];
    qv::json::Writer s(small, sizeof small);
    // With its quotes this text needs 21 bytes and the buffer has 8. The writer records the
    // failure and does not write past the end, and its size stays below the capacity.
    s.string("far too long for it");
    EXPECT_FALSE(s.ok());
    EXPECT_LT(s.size(), sizeof small);
}

}  // namespace
