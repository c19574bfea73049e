// Internal view of a waveform sink's record, for tests and benchmarks; the record itself is
// private to wfm_sink.cpp.
#pragma once

#include <cstdint>

#include "qv/wfm_sink.h"

namespace qv::wfm {

struct SinkView {
    qv_ctx *publisher;
    const uint8_t *scratch;
    uint64_t scratch_size;
    uint64_t clip_count;
    uint64_t component_count;
};

SinkView view(const wfm_stream_sink *sink) noexcept;

}  // namespace qv::wfm
