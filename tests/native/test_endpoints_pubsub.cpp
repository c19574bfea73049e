// Publisher and subscriber against a real server: headers as a plain nats.c subscriber sees
// them, whole frames, telemetry, end of stream, fragmentation and reassembly.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "qv/endpoint.h"
#include "qv/interrupt.h"
#include "qv/message.h"
#include "support/nats_server.hpp"

namespace {

struct CtxDel { void operator()(qv_ctx *c) const { qv_pub_destroy(c); } };
using Ctx = std::unique_ptr<qv_ctx, CtxDel>;
struct MsgDel { void operator()(qv_msg *m) const { qv_msg_free(m); } };
using Msg = std::unique_ptr<qv_msg, MsgDel>;

// A plain nats.c subscriber, to see exactly what went on the wire.
class RawSub {
public:
    RawSub(const std::string &url, const std::string &subject) {
        EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()), NATS_OK);
        EXPECT_EQ(natsSubscription_SetPendingLimits(sub_, -1, -1), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
    }
    ~RawSub() {
        natsSubscription_Destroy(sub_);
        natsConnection_Destroy(nc_);
    }
    // Next message's subject and bytes; empty subject on timeout.
    std::pair<std::string, std::vector<unsigned char>> next(int timeout_ms = 5000) {
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, sub_, timeout_ms) != NATS_OK) return {};
        std::string subj = natsMsg_GetSubject(m);
        const auto *d = reinterpret_cast<const unsigned char *>(natsMsg_GetData(m));
        std::vector<unsigned char> bytes(d, d + natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
        return {subj, bytes};
    }
    natsConnection *conn() { return nc_; }

private:
    natsConnection   *nc_ = nullptr;
    natsSubscription *sub_ = nullptr;
};

qv_frame_header header_of(const std::vector<unsigned char> &b) {
    qv_frame_header h{};
    if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
    return h;
}

std::vector<float> ramp(size_t n_floats, float start = 0.0f) {
    std::vector<float> v(n_floats);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(PubSub, WholeFrameHeadersOnTheWire) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("hdr");
    RawSub raw(srv.url(), "iq." + name + ".>");
    Ctx pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);

    auto samples = ramp(20);
    const uint64_t before = qv_get_timestamp_ns();
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 10, 1.0e6, 100.0e6), QV_OK);
    qv_ctx_set_timestamp_ns(pub.get(), 5);
    qv_ctx_set_timestamp_ns(pub.get(), 7);  // replaces the pending value
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 3, 2.0e6, 200.0e6), QV_OK);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 1, 3.0e6, 300.0e6), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);

    struct Expect { const char *token; uint16_t type; uint16_t kind; uint64_t n; double fs, fc; };
    const Expect expect[] = {{"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 10, 1e6, 100e6},
                             {"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 3, 2e6, 200e6},
                             {"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 1, 3e6, 300e6},
                             {"EOS", 0, QV_KIND_EOS, 0, 0.0, 0.0}};
    for (uint64_t i = 0; i < 4; ++i) {
        auto [subj, bytes] = raw.next();
        ASSERT_EQ(subj, "iq." + name + "." + expect[i].token);
        ASSERT_EQ(bytes.size(), 64 + expect[i].n * 8);
        const qv_frame_header h = header_of(bytes);
        EXPECT_EQ(std::memcmp(h.magic, "QVSTREAM", 8), 0);
        EXPECT_EQ(std::memcmp(h.rep, "EEEI", 4), 0);
        EXPECT_EQ(h.version, 2);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.sample_type, expect[i].type);
        EXPECT_EQ(h.kind, expect[i].kind);
        EXPECT_EQ(h.seq, i);
        EXPECT_EQ(h.payload_len, expect[i].n * 8);
        EXPECT_EQ(h.num_samples, expect[i].n);
        EXPECT_EQ(h.sample_rate, expect[i].fs);
        EXPECT_EQ(h.center_freq, expect[i].fc);
        if (i == 1)
            EXPECT_EQ(h.timestamp_ns, 7u);
        else
            EXPECT_GE(h.timestamp_ns, before);  // the clock, not the override
        EXPECT_EQ(std::memcmp(bytes.data() + 64, samples.data(), expect[i].n * 8), 0);
    }
}

TEST(PubSub, SubscriberReceivesWholeFrames) {
    auto &srv = qvtest::server();
    const std::string ep = srv.endpoint(qvtest::unique_name("whole"));
    Ctx sub(qv_sub_create(ep.c_str()));
    Ctx pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    qv_sub_set_timeout(sub.get(), 5000);

    auto samples = ramp(200);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 100, 1e6, 2e6), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);

    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg msg(m);
    EXPECT_EQ(qv_msg_size(m), 800u);
    EXPECT_EQ(qv_msg_num_samples(m), 100u);
    EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CF32);
    EXPECT_EQ(qv_msg_kind(m), 0u);
    EXPECT_EQ(std::memcmp(qv_msg_data(m), samples.data(), 800), 0);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.num_samples, 100u);
    EXPECT_EQ(qv_msg_ack(m), QV_ERR_SEND);  // a subscriber's message cannot be acknowledged

    qv_msg *eos = reinterpret_cast<qv_msg *>(0x1);
    qv_frame_header eh{};
    EXPECT_EQ(qv_sub_recv(sub.get(), &eos, &eh), QV_ERR_EOS);
    EXPECT_EQ(eos, nullptr);
    EXPECT_EQ(eh.kind, QV_KIND_EOS);
    EXPECT_EQ(eh.seq, 1u);
}

TEST(PubSub, AllPatternsCreate) {
    auto &srv = qvtest::server();
    const std::string ep = srv.endpoint(qvtest::unique_name("all"));
    Ctx pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
    Ctx tlm(qv_pub_create_tlm(ep.c_str()));
    Ctx sub(qv_sub_create(ep.c_str()));
    Ctx push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    Ctx pull(qv_pull_create(ep.c_str()));
    Ctx req(qv_req_create(ep.c_str()));
    Ctx rep(qv_rep_create(ep.c_str()));
    EXPECT_TRUE(pub && tlm && sub && push && pull && req && rep);
}

}  // namespace
