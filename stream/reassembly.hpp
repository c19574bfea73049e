// Reassembly of a fragmented frame from the bytes of its fragments. Pure: it knows nothing of
// the transport, so it is exercised (and fuzzed) without a server; the transport feeds it one
// received message at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/stream.h"

namespace qv {

class Reassembly {
public:
    Reassembly() noexcept = default;
    ~Reassembly();
    Reassembly(const Reassembly &) = delete;
    Reassembly &operator=(const Reassembly &) = delete;

    // Feeds one received message. The first message fixes the frame (its seq, frag_count and
    // total_len) and allocates the buffer; every message, the first included, must be a
    // fragment of that frame lying inside it. A fragment whose index was already copied is
    // ignored. Returns QV_OK (check complete()), QV_ERR_INVALID or QV_ERR_NOMEM; after a
    // failure the state is spent and every later feed fails.
    int feed(const void *data, size_t len) noexcept;

    bool started() const noexcept { return buffer_ != nullptr; }
    bool complete() const noexcept { return buffer_ && received_ == count_; }

    // Header describing the reassembled frame: the first fragment's header with the fragment
    // flag cleared, payload_len = total_len and num_samples = total_len / element size.
    qv_frame_header header() const noexcept;
    uint64_t total_len() const noexcept { return total_; }
    size_t element_size() const noexcept { return elem_; }

    // Hands the buffer (total_len bytes, at least 1 allocated) to the caller, who frees it with
    // std::free. Only valid once complete(). Every byte holds what the last fragment copied
    // over it, or zero where no fragment reached (fragments that overlap or leave holes).
    void *release() noexcept;

private:
    void reset() noexcept;
    int fail() noexcept;
    bool fits_regular_layout(uint32_t index, uint64_t offset, uint64_t n) noexcept;
    void zero_missing() noexcept;

    qv_frame_header first_{};
    unsigned char  *buffer_ = nullptr;
    unsigned char  *bitmap_ = nullptr;
    uint64_t        seq_ = 0;
    uint64_t        total_ = 0;
    uint32_t        count_ = 0;
    uint32_t        received_ = 0;
    size_t          elem_ = 0;
    // The buffer is not zeroed at allocation. Every byte delivered comes from a fragment as
    // long as the fragments keep the sender's regular layout (fragment i at i * unit_, all
    // unit_ long but the last, which ends the frame); the first fragment that breaks it zeroes
    // whatever no received fragment has supplied yet, so overlapping or short fragments that
    // reach the count can never expose uninitialised memory.
    uint64_t        unit_ = 0;
    bool            regular_ = true;
    bool            failed_ = false;
};

}  // namespace qv
