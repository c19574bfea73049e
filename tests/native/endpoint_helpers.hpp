// Helpers of the endpoint tests: sample ramps and timing, beside the shared support (owning
// handles in support/handles.hpp, the plain nats.c peer in support/raw_peer.hpp).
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

}  // namespace qvtest
