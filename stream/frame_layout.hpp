// Compile-time checks of the wire layout: a change here changes what peers and stored
// frames rely on.
#pragma once

#include <cstddef>

#include "qv/stream.h"

// Offsets are pinned as well as the size, because swapping two fields of equal width would keep
// sizeof the same and still change what each byte means.
static_assert(sizeof(qv_frame_header) == QV_HEADER_SIZE);
static_assert(offsetof(qv_frame_header, magic) == 0);
static_assert(offsetof(qv_frame_header, rep) == 8);
static_assert(offsetof(qv_frame_header, sample_type) == 12);
static_assert(offsetof(qv_frame_header, kind) == 14);
static_assert(offsetof(qv_frame_header, version) == 16);
static_assert(offsetof(qv_frame_header, flags) == 18);
static_assert(offsetof(qv_frame_header, payload_len) == 20);
static_assert(offsetof(qv_frame_header, seq) == 24);
static_assert(offsetof(qv_frame_header, timestamp_ns) == 32);
static_assert(offsetof(qv_frame_header, sample_rate) == 40);
static_assert(offsetof(qv_frame_header, center_freq) == 48);
static_assert(offsetof(qv_frame_header, num_samples) == 56);

// The size is a difference of two constants, so the fragment header has to be the common header
// plus exactly this extension.
static_assert(sizeof(qv_fragment_ext) == QV_FRAGMENT_HEADER_SIZE - QV_HEADER_SIZE);
static_assert(offsetof(qv_fragment_ext, frag_index) == 0);
static_assert(offsetof(qv_fragment_ext, frag_count) == 4);
static_assert(offsetof(qv_fragment_ext, total_len) == 8);
static_assert(offsetof(qv_fragment_ext, frag_offset) == 16);

// With probe_id at 12 and reserved at 14 in a 16-byte record, neither can grow past two bytes
// without breaking an assert.
static_assert(sizeof(qv_tlm_record) == 16);
static_assert(offsetof(qv_tlm_record, stamp) == 0);
static_assert(offsetof(qv_tlm_record, value) == 8);
static_assert(offsetof(qv_tlm_record, probe_id) == 12);
static_assert(offsetof(qv_tlm_record, reserved) == 14);
