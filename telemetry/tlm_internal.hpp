// Internal entry points of the telemetry sources, for the library's own tests and benchmarks.
// None of these is exported.
#pragma once

#include <cstddef>

#include "qv/telemetry.h"

struct qv_ctx;

// The telemetry sink record; fields in their documented order.
struct qv_tlm_sink {
    qv_ctx *publisher;  // owned: made by qv_pub_create_tlm
    uint64_t sent;      // records of the batches whose publish succeeded
};

namespace qv::tlm {

// Start of the ring's double mapping (the first view) and its byte size (one view); null and 0
// for a null handle. The second view starts at base + bytes.
void *ring_base(const qv_tlm *tlm) noexcept;
size_t ring_bytes(const qv_tlm *tlm) noexcept;

}  // namespace qv::tlm
