// Helpers of the endpoint tests: owning handles, wire views and sample ramps (the plain nats.c
// peer that sees and sends what is on the wire is support/raw_peer.hpp).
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
#include "support/raw_peer.hpp"

namespace qvtest {

struct CtxDel { void operator()(qv_ctx *c) const { qv_pub_destroy(c); } };
using Ctx = std::unique_ptr<qv_ctx, CtxDel>;
struct MsgDel { void operator()(qv_msg *m) const { qv_msg_free(m); } };
using Msg = std::unique_ptr<qv_msg, MsgDel>;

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
