// Helpers of the endpoint tests: owning handles and a plain nats.c peer that sees and sends
// exactly what is on the wire.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "qv/endpoint.h"
#include "qv/interrupt.h"
#include "qv/message.h"
#include "stream/stream_internal.hpp"
#include "support/nats_server.hpp"

namespace qvtest {

struct CtxDel { void operator()(qv_ctx *c) const { qv_pub_destroy(c); } };
using Ctx = std::unique_ptr<qv_ctx, CtxDel>;
struct MsgDel { void operator()(qv_msg *m) const { qv_msg_free(m); } };
using Msg = std::unique_ptr<qv_msg, MsgDel>;

class RawPeer {
public:
    explicit RawPeer(const std::string &url) {
        EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    }
    RawPeer(const std::string &url, const std::string &subject) : RawPeer(url) { subscribe(subject); }
    ~RawPeer() {
        natsSubscription_Destroy(sub_);
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }
    void subscribe(const std::string &subject) {
        ASSERT_EQ(natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()), NATS_OK);
        ASSERT_EQ(natsSubscription_SetPendingLimits(sub_, -1, -1), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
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
    void publish(const std::string &subject, const std::vector<unsigned char> &bytes,
                 const char *reply = nullptr) {
        const int n = static_cast<int>(bytes.size());
        ASSERT_EQ(reply ? natsConnection_PublishRequest(nc_, subject.c_str(), reply, bytes.data(), n)
                        : natsConnection_Publish(nc_, subject.c_str(), bytes.data(), n),
                  NATS_OK);
    }
    void flush() { ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK); }
    jsCtx *js() {
        if (!js_) EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
        return js_;
    }
    natsConnection *conn() { return nc_; }

private:
    natsConnection   *nc_ = nullptr;
    natsSubscription *sub_ = nullptr;
    jsCtx            *js_ = nullptr;
};

inline qv_frame_header header_of(const std::vector<unsigned char> &b) {
    qv_frame_header h{};
    if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
    return h;
}

inline qv_fragment_ext ext_of(const std::vector<unsigned char> &b) {
    qv_fragment_ext x{};
    if (b.size() >= QV_FRAGMENT_HEADER_SIZE) std::memcpy(&x, b.data() + QV_HEADER_SIZE, sizeof x);
    return x;
}

template <typename T = float>
std::vector<T> ramp(size_t n, T start = T(1)) {
    std::vector<T> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qvtest
