// Helpers of the endpoint tests: sample ramps, timing and receive statistics, beside the shared
// support (owning handles in support/handles.hpp, the plain nats.c peer in support/raw_peer.hpp).
// Public headers only, so a test that includes this alone tests what a user sees; the few that
// look inside a context include endpoint_internals.hpp instead.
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
#include "support/handles.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

namespace qvtest {

template <typename T = float>
std::vector<T> ramp(size_t n, T start = T(1)) {
    std::vector<T> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The context's receive statistics, read in full.
inline qv_rx_stats stats_of(const qv_ctx *ctx) {
    qv_rx_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(qv_ctx_rx_stats(ctx, &s), QV_OK);
    EXPECT_EQ(s.size, sizeof s);
    return s;
}

// Frames go from a publisher to a subscriber on these endpoints.
inline void expect_delivery(const std::string &pub_ep, const std::string &sub_ep) {
    Sub sub(qv_sub_create(sub_ep.c_str()));
    ASSERT_TRUE(sub) << qv_last_error();
    Pub pub(qv_pub_create(pub_ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub) << qv_last_error();
    auto iq = ramp(8);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK) << qv_ctx_last_error(pub.get());
    qv_sub_set_timeout(sub.get(), 5000);
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_OK) << qv_ctx_last_error(sub.get());
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    qv_msg_free(m);
}

}  // namespace qvtest
