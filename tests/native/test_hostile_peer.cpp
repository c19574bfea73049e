// A hostile peer on the endpoints' own subjects: garbage, truncated and foreign frames and
// absurd fragment claims, published over a raw NATS connection while a real subscriber,
// puller and replier receive. Each bad message must give QV_ERR_INVALID and leave the
// receiver able to take the next good frame intact, with memory staying bounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "stream/stream_internal.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

namespace {

using qvtest::Bytes;
using qvtest::FrameFields;

constexpr size_t kGoodSamples = 64;  // CF32: 512 payload bytes
constexpr int kRecvTimeoutMs = 15000;

Bytes good_payload(uint64_t seq) { return qvtest::pattern_payload(kGoodSamples * 8, seq); }

Bytes good_frame(uint64_t seq) {
    FrameFields s;
    s.seq = seq;
    return qvtest::build_frame(s, good_payload(seq));
}

using qvtest::fragment_ext;

// What a receiver must make of one hostile message.
enum class Effect {
    Invalid,         // refused by itself: QV_ERR_INVALID, the next frame is received intact
    FragmentOnPull,  // a well-formed fragment: refused by reassembling receivers, delivered as
                     // a fragment of its own by a puller (which never reassembles)
};

struct Hostile {
    std::string name;
    Bytes data;
    Effect effect = Effect::Invalid;
};

std::vector<Hostile> hostile_messages() {
    std::vector<Hostile> v;
    const Bytes good = good_frame(1000);
    const Bytes eight = qvtest::pattern_payload(8, 1);

    v.push_back({"empty message", {}});
    v.push_back({"one byte", {0x51}});
    v.push_back({"63 bytes of a header", Bytes(good.begin(), good.begin() + 63)});
    {
        Bytes g(4096);
        for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        v.push_back({"garbage", g});
    }
    v.push_back({"garbage of 512 KiB", qvtest::pattern_payload(512 * 1024, 9)});
    v.push_back({"truncated frame", Bytes(good.begin(), good.end() - 100)});
    {
        Bytes longer = good;
        longer.push_back(0);
        v.push_back({"one byte too many", longer});
    }
    {
        FrameFields s;
        std::memcpy(s.rep, "IEEE", 4);
        v.push_back({"foreign rep IEEE", qvtest::build_frame(s, good_payload(1))});
    }
    for (uint16_t ver : {uint16_t{0}, uint16_t{1}, uint16_t{3}, uint16_t{0xFFFF}}) {
        FrameFields s;
        s.version = ver;
        v.push_back({"version " + std::to_string(ver), qvtest::build_frame(s, good_payload(1))});
    }
    for (uint16_t f : {uint16_t{2}, uint16_t{3}, uint16_t{0x8000}}) {
        FrameFields s;
        s.flags = f;
        v.push_back({"flags " + std::to_string(f), qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.magic[0] = 'X';
        v.push_back({"bad magic", qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.kind = 3;
        s.num_samples = static_cast<int64_t>(kGoodSamples);
        v.push_back({"kind 3", qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.sample_type = 0x1234;
        s.num_samples = static_cast<int64_t>(kGoodSamples);
        v.push_back({"unknown sample type", qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.payload_len = 1u << 20;
        v.push_back({"payload_len claims 1 MiB", qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.num_samples = static_cast<int64_t>((UINT64_MAX / 8) + 1 + kGoodSamples);  // wraps to 512
        v.push_back({"num_samples product wraps", qvtest::build_frame(s, good_payload(1))});
    }
    {
        FrameFields s;
        s.kind = QV_KIND_EOS;
        s.sample_type = 0;
        s.num_samples = 0;
        v.push_back({"end of stream with payload", qvtest::build_frame(s, eight)});
    }
    // Fragments the first check already refuses.
    {
        FrameFields s;
        s.flags = QV_FLAG_FRAGMENT;
        Bytes h = qvtest::build_header(s, 0);
        h.resize(87, 0);
        v.push_back({"fragment of 87 bytes", h});
    }
    // Fragments whose claims the reassembler refuses at the first fragment.
    const uint64_t five_gib = 5ull << 30;
    v.push_back({"fragment count 0", qvtest::build_fragment({}, fragment_ext(0, 0, 8, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"fragment total not a multiple of the element",
                 qvtest::build_fragment({}, fragment_ext(0, 2, 12, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"fragment index beyond count",
                 qvtest::build_fragment({}, fragment_ext(2, 2, 16, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"fragment offset beyond total",
                 qvtest::build_fragment({}, fragment_ext(0, 2, 16, 64), eight),
                 Effect::FragmentOnPull});
    v.push_back({"fragment slice past the end",
                 qvtest::build_fragment({}, fragment_ext(1, 2, 16, 12), eight),
                 Effect::FragmentOnPull});
    v.push_back({"fragment offset wraps",
                 qvtest::build_fragment({}, fragment_ext(1, 2, 16, UINT64_MAX - 3), eight),
                 Effect::FragmentOnPull});
    // Oversized claims: no sender makes a frame of 4 GiB or more (its header could not even
    // state the size) nor more fragments than elements; such a claim must not reserve memory.
    v.push_back({"total_len 5 GiB, 2 fragments",
                 qvtest::build_fragment({}, fragment_ext(0, 2, five_gib, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"total_len 2^63",
                 qvtest::build_fragment({}, fragment_ext(0, 2, 1ull << 63, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"frag_count 2^32-1 for 16 bytes",
                 qvtest::build_fragment({}, fragment_ext(0, UINT32_MAX, 16, 0), eight),
                 Effect::FragmentOnPull});
    v.push_back({"frag_count 2^32-1, total_len 5 GiB",
                 qvtest::build_fragment({}, fragment_ext(0, UINT32_MAX, five_gib, 0), eight),
                 Effect::FragmentOnPull});
    return v;
}

using RecvFn = int (*)(qv_ctx *, qv_msg **, qv_frame_header *);

void check_good(qv_msg *m, const qv_frame_header &h, uint64_t seq, const std::string &after) {
    EXPECT_EQ(h.seq, seq) << after;
    EXPECT_EQ(h.flags, 0) << after;
    EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CF32);
    EXPECT_EQ(qv_msg_num_samples(m), kGoodSamples);
    const Bytes want = good_payload(seq);
    ASSERT_EQ(qv_msg_size(m), want.size()) << after;
    EXPECT_EQ(std::memcmp(qv_msg_data(m), want.data(), want.size()), 0)
        << "payload corrupted after: " << after;
}

void expect_good(RecvFn recv, qv_ctx *ctx, uint64_t seq, const std::string &after) {
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(recv(ctx, &m, &h), QV_OK) << "good frame " << seq << " after: " << after;
    ASSERT_NE(m, nullptr);
    check_good(m, h, seq, after);
    qv_msg_free(m);
}

// The handle must stay untouched on a failure.
void expect_invalid(RecvFn recv, qv_ctx *ctx, const std::string &what) {
    qv_msg *sentinel = reinterpret_cast<qv_msg *>(uintptr_t{0x1});
    qv_msg *m = sentinel;
    qv_frame_header h{};
    EXPECT_EQ(recv(ctx, &m, &h), QV_ERR_INVALID) << what;
    EXPECT_EQ(m, sentinel) << "handle written on failure: " << what;
    if (m != sentinel && m != nullptr) qv_msg_free(m);
}

// Puller: refused messages come back after the acknowledgement wait and may interleave with
// later ones, so it takes messages until the good frame, counting refusals and fragments
// (acknowledged, so they do not come back).
void pull_until_good(qv_ctx *ctx, uint64_t seq, const std::string &after, size_t &refused,
                     size_t &fragments) {
    for (int guard = 0; guard < 10000; ++guard) {
        qv_msg *sentinel = reinterpret_cast<qv_msg *>(uintptr_t{0x1});
        qv_msg *m = sentinel;
        qv_frame_header h{};
        const int rc = qv_pull_recv(ctx, &m, &h);
        if (rc == QV_ERR_INVALID) {
            EXPECT_EQ(m, sentinel) << "handle written on failure: " << after;
            ++refused;
            continue;
        }
        ASSERT_EQ(rc, QV_OK) << "waiting for good frame " << seq << " after: " << after;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        if (h.flags & QV_FLAG_FRAGMENT) {
            ++fragments;
            qv_msg_free(m);
            continue;
        }
        check_good(m, h, seq, after);
        qv_msg_free(m);
        return;
    }
    FAIL() << "no good frame " << seq;
}

// Every hostile message once, each followed by a good frame, on one subject; then the whole
// table `rounds` more times to see that memory does not grow with what was refused.
void run_hostile(RecvFn recv, qv_ctx *ctx, const std::string &subject, bool pull, int rounds) {
    qvtest::RawPeer peer(qvtest::server().url());
    const auto table = hostile_messages();
    uint64_t seq = 0;
    size_t refused = 0, fragments = 0, expect_refused = 0, expect_fragments = 0;

    auto one_pass = [&] {
        for (const auto &h : table) {
            peer.publish(subject, h.data, "peer.reply.nowhere");
            peer.publish(subject, good_frame(seq), "peer.reply.nowhere");
            peer.flush();
            if (pull) {
                (h.effect == Effect::FragmentOnPull ? expect_fragments : expect_refused)++;
                pull_until_good(ctx, seq, h.name, refused, fragments);
            } else {
                expect_invalid(recv, ctx, h.name);
                expect_good(recv, ctx, seq, h.name);
            }
            ++seq;
            if (::testing::Test::HasFailure()) return;
        }
    };

    one_pass();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const size_t rss0 = qvtest::rss_bytes();
    const size_t peak0 = qvtest::peak_rss_bytes();
    for (int r = 0; r < rounds && !::testing::Test::HasFailure(); ++r) one_pass();
    const size_t rss1 = qvtest::rss_bytes();
    const size_t peak1 = qvtest::peak_rss_bytes();
    if (pull) {
        // Every refused message was seen at least once (redeliveries may add more).
        EXPECT_GE(refused, expect_refused);
        EXPECT_EQ(fragments, expect_fragments);
    }
    // Loose bounds: refused messages leave nothing behind, and no claim makes the receiver
    // touch memory it was only promised.
    EXPECT_LT(rss1, rss0 + (64u << 20)) << "RSS grew from " << rss0 << " to " << rss1;
    EXPECT_LT(peak1, peak0 + (256u << 20)) << "peak RSS grew from " << peak0 << " to " << peak1;
    if (!pull) refused = table.size() * static_cast<size_t>(rounds + 1);
    std::printf("[figures] hostile %s: %zu hostile messages sent, %zu refused (redeliveries "
                "included), %zu delivered as lone fragments, %llu good frames intact, RSS %zu -> "
                "%zu KiB, peak %zu -> %zu KiB\n",
                subject.c_str(), table.size() * static_cast<size_t>(rounds + 1), refused, fragments,
                static_cast<unsigned long long>(seq), rss0 >> 10, rss1 >> 10, peak0 >> 10,
                peak1 >> 10);
}

TEST(HostilePeer, SubscriberRefusesEachBadMessageAndKeepsTheNextFrame) {
    const std::string name = qvtest::unique_name("hostile_sub");
    qv_ctx *sub = qv_sub_create(qvtest::server().endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    qv_sub_set_timeout(sub, kRecvTimeoutMs);
    run_hostile(qv_sub_recv, sub, "iq." + name + ".CF32", false, 20);
    qv_sub_destroy(sub);
}

TEST(HostilePeer, ReplierRefusesEachBadMessageAndKeepsTheNextFrame) {
    const std::string name = qvtest::unique_name("hostile_rep");
    qv_ctx *rep = qv_rep_create(qvtest::server().endpoint(name).c_str());
    ASSERT_NE(rep, nullptr);
    qv_rep_set_timeout(rep, kRecvTimeoutMs);
    run_hostile(qv_rep_recv_signal, rep, name, false, 20);
    qv_rep_destroy(rep);
}

// A requester's answers arrive on its inbox: a peer that learns the inbox can answer garbage.
TEST(HostilePeer, RequesterRefusesEachBadReplyAndKeepsTheNextFrame) {
    const std::string name = qvtest::unique_name("hostile_req");
    qv_ctx *req = qv_req_create(qvtest::server().endpoint(name).c_str());
    ASSERT_NE(req, nullptr);
    ASSERT_NE(req->inbox, nullptr);
    qv_req_set_timeout(req, kRecvTimeoutMs);
    run_hostile(qv_req_recv_signal, req, req->inbox, false, 5);
    qv_req_destroy(req);
}

TEST(HostilePeer, PullerRefusesEachBadMessageAndKeepsTheNextFrame) {
    const std::string name = qvtest::unique_name("hostile_pull");
    const std::string ep = qvtest::server().endpoint(name);
    qv_ctx *push = qv_push_create(ep.c_str(), QV_SAMPLE_CF32);  // creates the work stream
    ASSERT_NE(push, nullptr);
    qv_ctx *pull = qv_pull_create(ep.c_str());
    ASSERT_NE(pull, nullptr);
    qv_pull_set_timeout(pull, kRecvTimeoutMs);
    // Fewer rounds: refused messages stay unacknowledged in the work queue (up to the
    // consumer's 1000 pending) until their redelivery.
    run_hostile(qv_pull_recv, pull, "work." + name + ".CF32", true, 2);

    qv_pull_destroy(pull);
    qv_push_destroy(push);
}

// A plausible first fragment whose frame never completes starts a reassembly that stays in
// progress; the good frames that follow are delivered all the same.
TEST(HostilePeer, StrayFragmentCostsNoOtherFrame) {
    const std::string name = qvtest::unique_name("hostile_frag");
    qv_ctx *sub = qv_sub_create(qvtest::server().endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    qv_sub_set_timeout(sub, kRecvTimeoutMs);
    qvtest::RawPeer peer(qvtest::server().url());
    const std::string subject = "iq." + name + ".CF32";
    FrameFields s;
    s.seq = 77;
    peer.publish(subject, qvtest::build_fragment(s, fragment_ext(0, 3, 24, 0),
                                                 qvtest::pattern_payload(8, 5)));
    peer.publish(subject, good_frame(1));
    peer.publish(subject, good_frame(2));
    peer.flush();
    expect_good(qv_sub_recv, sub, 1, "stray fragment");
    expect_good(qv_sub_recv, sub, 2, "stray fragment");
    qv_sub_destroy(sub);
}

}  // namespace

namespace {

// Fragments whose slices leave a hole in the frame still complete it once frag_count distinct
// indices arrived. The hole must not show what the receiver's memory held before (here: the
// previous frame's bytes in a reused buffer); it reads as zero or the frame is refused.
// Found by fuzz_reassembly; reproducer fuzz/corpus/reassembly/regress_fragment_hole.
TEST(HostilePeer, FragmentsWithAHoleExposeNoStaleMemory) {
    const std::string name = qvtest::unique_name("hostile_hole");
    qv_ctx *sub = qv_sub_create(qvtest::server().endpoint(name).c_str());
    ASSERT_NE(sub, nullptr);
    qv_sub_set_timeout(sub, kRecvTimeoutMs);
    qvtest::RawPeer peer(qvtest::server().url());
    const std::string subject = "iq." + name + ".CF32";
    constexpr size_t kTotal = 1024, kPart = 256;
    const Bytes secret(kTotal, 0xC5);
    for (int round = 0; round < 20; ++round) {
        FrameFields s;
        s.seq = 2 * static_cast<uint64_t>(round);
        // A complete frame full of 0xC5, then one whose two fragments cover only its ends.
        for (uint32_t i = 0; i < 4; ++i)
            peer.publish(subject,
                         qvtest::build_fragment(s, fragment_ext(i, 4, kTotal, i * kPart),
                                                Bytes(secret.begin(), secret.begin() + kPart)));
        s.seq += 1;
        const Bytes part(kPart, 0x11);
        peer.publish(subject, qvtest::build_fragment(s, fragment_ext(0, 2, kTotal, 0), part));
        peer.publish(subject,
                     qvtest::build_fragment(s, fragment_ext(1, 2, kTotal, kTotal - kPart), part));
        peer.flush();

        qv_msg *m = nullptr;
        ASSERT_EQ(qv_sub_recv(sub, &m, nullptr), QV_OK);
        qv_msg_free(m);
        m = nullptr;
        const int rc = qv_sub_recv(sub, &m, nullptr);
        if (rc == QV_ERR_INVALID) continue;  // refusing an incomplete cover is sound too
        ASSERT_EQ(rc, QV_OK);
        ASSERT_EQ(qv_msg_size(m), kTotal);
        const auto *b = static_cast<const uint8_t *>(qv_msg_data(m));
        size_t stale = 0, previous_frame = 0;
        for (size_t i = kPart; i < kTotal - kPart; ++i) {
            stale += b[i] != 0;
            previous_frame += b[i] == 0xC5;
        }
        qv_msg_free(m);
        ASSERT_EQ(stale, 0u) << "round " << round << ": the hole of " << kTotal - 2 * kPart
                             << " bytes shows memory the receiver held before (" << previous_frame
                             << " bytes of the previous frame)";
    }
    qv_sub_destroy(sub);
}

}  // namespace

namespace {

// A refused message left unacknowledged on a work queue would come back after every 5 s
// acknowledgement wait, without limit; once 1000 of them (the consumer's max_ack_pending) were
// outstanding, nothing else would ever be delivered to any worker. Pull contexts terminate
// refused messages, so 1000 garbage messages on the work subject are refused once each and the
// good frame behind them still arrives.
TEST(HostilePeer, GarbageOnTheWorkSubjectDoesNotStallThePullWorkers) {
    const std::string name = qvtest::unique_name("hostile_poison");
    const std::string ep = qvtest::server().endpoint(name);
    qv_ctx *push = qv_push_create(ep.c_str(), QV_SAMPLE_CF32);
    ASSERT_NE(push, nullptr);
    qv_ctx *pull = qv_pull_create(ep.c_str());
    ASSERT_NE(pull, nullptr);
    qvtest::RawPeer peer(qvtest::server().url());
    for (int i = 0; i < 1000; ++i) peer.publish("work." + name + ".CF32", Bytes(100, 0x42));
    peer.flush();
    const auto good = good_payload(7);
    ASSERT_EQ(qv_push_send_cf32(push, reinterpret_cast<const float *>(good.data()), kGoodSamples,
                                1e6, 1e8),
              QV_OK);
    qv_pull_set_timeout(pull, 10000);
    size_t refused = 0;
    bool got = false;
    for (int i = 0; i < 1500 && !got; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_pull_recv(pull, &m, &h);
        if (rc == QV_ERR_INVALID) {
            ++refused;
            continue;
        }
        ASSERT_EQ(rc, QV_OK) << "after " << refused << " refusals";
        got = true;
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
    }
    EXPECT_TRUE(got) << refused << " refusals and no good frame";
    EXPECT_EQ(refused, 1000u) << "refused messages came back";
    qv_pull_destroy(pull);
    qv_push_destroy(push);
}

}  // namespace
