// The stream directory against peers that try to make it lie: floods of fake streams in the
// bucket and on the subject, buckets made by someone else with settings that keep
// announcements out or keep dead ones for ever, names no create accepts, invisible Unicode
// characters, and a reader whose permissions leave out the announcement subject. Real
// nats-servers throughout; the hostile peer is a plain nats.c client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A well-formed live announcement as a peer following docs/wire-format.md writes it.
std::string announcement(const std::string &name, const std::string &id,
                         const std::string &host = "fake", int64_t pid = 1,
                         const std::string &extra = "") {
    return "{\"qv\":1,\"state\":\"live\",\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"pattern\":\"pub\",\"type\":\"cf32\",\"fs\":1000000,\"fc\":1e8,\"frames\":5,"
           "\"samples\":10,\"rate\":0,\"host\":\"" +
           host + "\",\"pid\":" + std::to_string(pid) +
           ",\"version\":\"0.1.0\",\"start_ns\":1,\"time_ns\":2" + extra + "}";
}

std::string hex_id(const char *prefix, int i) {
    char b[33];
    std::snprintf(b, sizeof b, "%s%08x", prefix, static_cast<unsigned>(i));
    return b;
}

// A publisher that keeps sending, as a live stream does: its announcements ride on the sends.
class LiveSender {
public:
    explicit LiveSender(const std::string &endpoint)
        : pub_(qv_pub_create(endpoint.c_str(), QV_SAMPLE_CF32)) {
        if (!pub_) return;
        thread_ = std::thread([this] {
            std::vector<float> iq(64, 0.25f);
            while (running_) {
                (void)qv_pub_send_cf32(pub_.get(), iq.data(), 32, 1e6, 1e8);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~LiveSender() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    explicit operator bool() const { return static_cast<bool>(pub_); }
    qv_ctx *get() { return pub_.get(); }

private:
    Pub pub_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Ten thousand fake entries put into the bucket at once, after the live stream's own last value:
// the reader no longer keeps the first ids it meets, it says that it ran out of room, and what
// it hears live on the subject wins over bucket entries.
TEST(DirectoryHostile, BucketFloodDoesNotHideALiveStream) {
    NatsServer own;
    ASSERT_GE(list(own.url(), 0).rc, 0);  // makes the bucket
    RawPeer peer(own.url());
    for (int i = 0; i < 10000; ++i) {
        // Every fake claims a sender of its own: no bound per sender catches them.
        const std::string id = hex_id("f", i);
        peer.publish("$KV.QV_ANNOUNCE." + id,
                     bytes(announcement("fake" + std::to_string(i), id, "h" + std::to_string(i))));
    }
    peer.flush();
    const std::string name = unique_name("real");
    LiveSender real(own.endpoint(name));  // its last value comes after the fakes'
    ASSERT_TRUE(real);
    Listed l = list(own.url());
    ASSERT_GT(l.rc, 0);
    EXPECT_NE(l.find(name), nullptr) << "the live stream is hidden among " << l.rc;
    EXPECT_EQ(l.rc, 4096);  // the bound holds
    // 10,001 streams for 4096 places: 5905 left out, one more when the live stream's own
    // entry was one of them and it took a fake's place.
    EXPECT_GE(l.report.truncated, 10001u - 4096u);
    EXPECT_LE(l.report.truncated, 10001u - 4096u + 1u);
    EXPECT_EQ(l.report.last_values, 1u);
    // Asked for the one name, the listing has room for it.
    Listed one = list(own.endpoint(name));
    EXPECT_EQ(one.rc, 1);
    EXPECT_EQ(one.report.truncated, 0u);
}

// A flood on the subject during the listening window, from one claimed sender: bounded per
// sender, so that it cannot push out the stream beside it.
TEST(DirectoryHostile, SubjectFloodFromOneSenderDoesNotHideALiveStream) {
    NatsServer plain(ServerOptions{0, false});
    const std::string name = unique_name("real");
    setenv("QV_ANNOUNCE_PERIOD_MS", "100", 1);
    LiveSender real(plain.endpoint(name));
    unsetenv("QV_ANNOUNCE_PERIOD_MS");
    ASSERT_TRUE(real);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        RawPeer p(plain.url());
        for (int i = 0; flooding && i < 200000; ++i) {
            const std::string n = "flood" + std::to_string(i);
            p.publish("qv.announce." + n, bytes(announcement(n, hex_id("e", i))));
            if (i % 1000 == 999) p.flush();
        }
    });
    // Give the flood a head start: the real stream's first announcement in the window comes
    // after thousands of fakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Listed l = list(plain.url(), 1500);
    flooding = false;
    flood.join();
    ASSERT_GT(l.rc, 0);
    EXPECT_NE(l.find(name), nullptr) << "the live stream is hidden among " << l.rc;
    EXPECT_EQ(l.rc, 1024 + 1);  // one claimed sender's bound, and the real stream
    EXPECT_GT(l.report.truncated, 0u);
}

// Makes the directory's bucket as someone else might: its own limits on value size and age.
void make_foreign_bucket(RawPeer &peer, int32_t max_value_size, int64_t ttl_ms) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = "QV_ANNOUNCE";
    cfg.History = 1;
    cfg.TTL = ttl_ms * 1000000;
    cfg.MaxValueSize = max_value_size;
    cfg.StorageType = js_MemoryStorage;
    kvStore *kv = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&kv, peer.js(), &cfg), NATS_OK);
    kvStore_Destroy(kv);
}

// A bucket whose values may be no longer than 100 bytes keeps every real announcement out: the
// reader does not take its (empty) last values for the whole directory and listens.
TEST(DirectoryHostile, BucketTooSmallForAnnouncementsIsNotReliedOn) {
    NatsServer own;
    RawPeer peer(own.url());
    make_foreign_bucket(peer, 100, 0);
    const std::string name = unique_name("real");
    LiveSender real(own.endpoint(name));
    ASSERT_TRUE(real);
    Listed l = list(own.url());
    EXPECT_EQ(l.rc, 1);
    EXPECT_NE(l.find(name), nullptr);
    EXPECT_EQ(l.report.bucket_unfit, 1u);
    EXPECT_EQ(l.report.last_values, 0u);
}

// A bucket without a time to live keeps the last value of a sender that died without saying
// so: the reader drops entries older than a few of their sender's periods, whatever the bucket
// keeps.
TEST(DirectoryHostile, DeadSenderInABucketWithoutTimeToLiveIsDropped) {
    NatsServer own;
    RawPeer peer(own.url());
    make_foreign_bucket(peer, 8192, 0);
    const std::string name = unique_name("dead");
    peer.publish("$KV.QV_ANNOUNCE.dead01",
                 bytes(announcement(name, "dead01", "h", 7, ",\"period_ms\":100")));
    peer.flush();
    ASSERT_NE(list(own.url(), 0).find(name), nullptr);  // fresh: listed
    // Five of its 100 ms periods, but never less than the 2 s floor.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    Listed l = list(own.url(), 0);
    EXPECT_EQ(l.find(name), nullptr);
    EXPECT_EQ(l.report.stale, 1u);
    EXPECT_EQ(l.report.bucket_unfit, 1u);  // no time to live
}

// Names that no create accepts are refused in announcements too; Unicode format and
// separator characters in the other texts are listed, and escaped in the reader's JSON as
// control characters are.
TEST(DirectoryHostile, NamesAreCheckedAndInvisibleCharactersEscaped) {
    NatsServer own;
    ASSERT_GE(list(own.url(), 0).rc, 0);
    RawPeer peer(own.url());
    const std::vector<std::string> bad_names = {
        "a b",        "a.*",        "a.>", "a..b", ".a", "rx1\xe2\x80\x8b" /* U+200B */,
        "rx1\\u200b", "caf\xc3\xa9"};
    for (size_t i = 0; i < bad_names.size(); ++i) {
        const std::string id = hex_id("b", static_cast<int>(i));
        peer.publish("$KV.QV_ANNOUNCE." + id, bytes(announcement(bad_names[i], id)));
    }
    const std::string name = unique_name("shown");
    // U+202E (right-to-left override), U+2066 (isolate), U+2028 (line separator), U+FEFF,
    // U+00AD (soft hyphen), U+3000 (ideographic space), U+E0041 (a tag character).
    const std::string host = "ho\xe2\x80\xaest\xe2\x81\xa6x\xe2\x80\xa8y\xef\xbb\xbfz\xc2\xad"
                             "\xe3\x80\x80\xf3\xa0\x81\x81";
    peer.publish("$KV.QV_ANNOUNCE.okay01",
                 bytes(announcement(name, "okay01", host, 1,
                                    ",\"meta\":{\"k\\u202e\":\"v\\u2029\\u200f\"}")));
    peer.flush();
    Listed l = list(own.url(), 0);
    ASSERT_EQ(l.rc, 1);
    EXPECT_EQ(l.report.skipped, bad_names.size());
    const Seen &s = l.streams[0];
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.host, host);  // the text itself is as announced
    for (const char *raw :
         {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xc2\xad",
          "\xe3\x80\x80", "\xf3\xa0\x81\x81", "\xe2\x80\xa9", "\xe2\x80\x8f"})
        EXPECT_EQ(s.json.find(raw), std::string::npos) << s.json;
    for (const char *esc : {"\\u202e", "\\u2066", "\\u2028", "\\ufeff", "\\u00ad", "\\u3000",
                            "\\udb40\\udc41", "\"k\\u202e\":\"v\\u2029\\u200f\""})
        EXPECT_NE(s.json.find(esc), std::string::npos) << esc << " in " << s.json;
}

// A reader whose permissions leave out the announcement subject is told so, with the reason,
// instead of an empty listing.
TEST(DirectoryHostile, RefusedSubscriptionIsReported) {
    const std::string users =
        "authorization { users = ["
        " {user: blind, password: pw1, permissions: {subscribe: {deny: [\"qv.announce.>\"]}}},"
        " {user: all, password: pw2}"
        "] }";
    NatsServer srv(ServerOptions{0, true, users, unused_port()});
    auto at = [&](const char *user, const std::string &tail = "") {
        return "nats://" + std::string(user) + "@127.0.0.1:" + std::to_string(srv.port()) + tail;
    };
    ASSERT_GE(list(at("all:pw2"), 0).rc, 0);  // makes the bucket
    const std::string name = unique_name("seen");
    Pub pub(qv_pub_create(at("all:pw2", "/" + name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    EXPECT_EQ(list(at("all:pw2"), 300).rc, 1);
    for (const std::string &url : {at("blind:pw1"), at("blind:pw1", "/" + name)}) {
        SCOPED_TRACE(url);
        const Listed l = list(url, 300);
        EXPECT_EQ(l.rc, QV_ERR_RECV);
        const std::string why = qv_last_error();
        EXPECT_NE(why.find("permission"), std::string::npos) << why;
        EXPECT_NE(why.find("qv.announce."), std::string::npos) << why;
        EXPECT_EQ(why.find("pw1"), std::string::npos) << why;
    }
}

}  // namespace

namespace {

// What a sender writes keeps its bytes; the reader's re-writing escapes what would hide or turn
// text around when printed, and the escapes decode back to the same text.
TEST(DirectoryHostileJson, InvisibleCharactersEscapedOnlyWhenAsked) {
    struct Case {
        const char *what;
        std::string text;
        std::string escaped;  // as the reader writes it, quotes included
    };
    const std::vector<Case> cases = {
        {"plain", "rx1", "\"rx1\""},
        {"zero-width space", "rx1\xe2\x80\x8b", "\"rx1\\u200b\""},
        {"right-to-left override",
         "a\xe2\x80\xae"
         "b",
         "\"a\\u202eb\""},
        {"no-break space",
         "a\xc2\xa0"
         "b",
         "\"a\\u00a0b\""},
        {"paragraph separator", "\xe2\x80\xa9", "\"\\u2029\""},
        {"tag character", "\xf3\xa0\x80\x81", "\"\\udb40\\udc01\""},
        {"letters stay", "Jos\xc3\xa9 \xe2\x82\xac", "\"Jos\xc3\xa9 \xe2\x82\xac\""},
        {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[128];
        qv::json::Writer reader(buf, sizeof buf, true);
        reader.string(c.text);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(std::string(buf, reader.size()), c.escaped);
        qv::json::Value v;
        ASSERT_TRUE(qv::json::parse(std::string(buf, reader.size()), &v, 1));
        EXPECT_EQ(v.text, c.text);
        qv::json::Writer sender(buf, sizeof buf);
        sender.string(c.text);
        ASSERT_TRUE(sender.ok());
        EXPECT_EQ(std::string(buf, sender.size()), "\"" + c.text + "\"");
        EXPECT_EQ(sender.size(), qv::json::escaped_size(c.text));
    }
}

}  // namespace
