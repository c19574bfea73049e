// Internal entry points of the NATS transport, shared with the pattern layer and the tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "stream/endpoint_url.hpp"
#include "stream/stream_internal.hpp"

namespace qv {

constexpr size_t kPublishSubjectCap = 640;   // "iq.%s.%s", "work.%s.%s"
constexpr size_t kSubscribeSubjectCap = 600; // "iq.%s.*"
constexpr size_t kWorkSubjectCap = 256;      // "work.%s.*"
constexpr size_t kJetStreamNameCap = 256;    // "QV_WORK_%s", "QV_PULL_%s"


}  // namespace qv

// Publishes len bytes on the subject the context's pattern gives; token null is a raw send.
int nats_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept;
// Waits for one transport message within the context's timeout, honouring the interrupt flag.
int nats_next(qv_ctx *ctx, natsMsg **out) noexcept;
