// Internal entry points of the NATS transport, shared with the pattern layer and the tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "stream/endpoint_url.hpp"
#include "stream/stream_internal.hpp"
#include "stream/subject_caps.hpp"

// Publishes len bytes on the subject the context's pattern gives; token null is a raw send.
int nats_publish(qv_ctx *ctx, const char *token, const void *data, int len) noexcept;
// Waits for one transport message within the context's timeout, honouring the interrupt flag.
int nats_next(qv_ctx *ctx, natsMsg **out) noexcept;
