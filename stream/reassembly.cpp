// Reassembly of fragmented frames: bounds checks, duplicate suppression, one copy per fragment.
#include "stream/reassembly.hpp"

#include <cstdlib>
#include <cstring>

namespace qv {

Reassembly::~Reassembly() { reset(); }

void Reassembly::reset() noexcept {
    std::free(buffer_);
    std::free(bitmap_);
    buffer_ = nullptr;
    bitmap_ = nullptr;
}

int Reassembly::fail() noexcept {
    reset();
    failed_ = true;
    return QV_ERR_INVALID;
}

int Reassembly::feed(const void *data, size_t len) noexcept {
    if (failed_ || !data) return fail();
    qv_frame_header hdr;
    qv_fragment_ext ext;
    int fragmented = 0;
    const void *payload = nullptr;
    size_t n = 0;
    if (qv_frame_parse(data, len, &hdr, &ext, &fragmented, &payload, &n) != QV_OK || !fragmented)
        return fail();

    if (!buffer_) {
        const size_t e = qv_element_size(hdr.kind, hdr.sample_type);
        if (e == 0 || ext.frag_count == 0 || ext.total_len % e != 0) return fail();
        // A reassembled frame is described by a 32-bit payload_len, and every fragment holds at
        // least one element (only an empty frame travels as one empty fragment). Claims beyond
        // either cannot come from a conforming sender and would make us allocate on a
        // stranger's word, so they are refused before anything is allocated.
        if (ext.total_len > UINT32_MAX) return fail();
        const uint64_t max_count = ext.total_len / e > 0 ? ext.total_len / e : 1;
        if (ext.frag_count > max_count) return fail();
        buffer_ = static_cast<unsigned char *>(std::malloc(ext.total_len ? ext.total_len : 1));
        bitmap_ = static_cast<unsigned char *>(std::calloc(ext.frag_count, 1));
        if (!buffer_ || !bitmap_) {
            reset();
            failed_ = true;
            return QV_ERR_NOMEM;
        }
        first_ = hdr;
        seq_ = hdr.seq;
        count_ = ext.frag_count;
        total_ = ext.total_len;
        elem_ = e;
        received_ = 0;
        unit_ = 0;
        regular_ = true;
    }

    if (hdr.seq != seq_ || ext.frag_count != count_ || ext.frag_index >= count_ ||
        ext.frag_offset > total_ || n > total_ - ext.frag_offset)
        return fail();
    if (!bitmap_[ext.frag_index]) {
        if (regular_ && !fits_regular_layout(ext.frag_index, ext.frag_offset, n)) {
            zero_missing();
            regular_ = false;
        }
        if (n) std::memcpy(buffer_ + ext.frag_offset, payload, n);
        bitmap_[ext.frag_index] = 1;
        ++received_;
    }
    return QV_OK;
}

// Whether fragment index of n bytes at offset lies where a conforming sender puts it: every
// fragment but the last holds unit_ bytes at index * unit_, and the last one runs from
// (count - 1) * unit_ to the end of the frame. The first regular fragment fixes unit_.
bool Reassembly::fits_regular_layout(uint32_t index, uint64_t offset, uint64_t n) noexcept {
    if (count_ == 1) return offset == 0 && n == total_;
    uint64_t unit;
    if (index + 1u < count_) {
        unit = n;
        if (unit == 0 || offset / unit != index || offset % unit != 0) return false;
    } else {
        const uint64_t before = count_ - 1u;
        unit = offset / before;
        if (unit == 0 || offset % before != 0 || n != total_ - offset) return false;
    }
    if (unit_ != 0 && unit != unit_) return false;
    unit_ = unit;
    return true;
}

// Zeroes the slots of the regular layout whose fragments have not been received. Their union
// with the received slots is the whole frame, so afterwards no byte is left unwritten.
void Reassembly::zero_missing() noexcept {
    if (unit_ == 0) {
        if (total_) std::memset(buffer_, 0, total_);
        return;
    }
    for (uint32_t i = 0; i < count_; ++i) {
        if (bitmap_[i]) continue;
        const uint64_t start = static_cast<uint64_t>(i) * unit_;
        if (start >= total_) break;
        uint64_t end = i + 1u < count_ ? start + unit_ : total_;
        if (end > total_) end = total_;
        std::memset(buffer_ + start, 0, end - start);
    }
}

qv_frame_header Reassembly::header() const noexcept {
    qv_frame_header h = first_;
    h.flags = static_cast<uint16_t>(h.flags & ~QV_FLAG_FRAGMENT);
    h.payload_len = static_cast<uint32_t>(total_);
    h.num_samples = elem_ ? total_ / elem_ : 0;
    return h;
}

void *Reassembly::release() noexcept {
    void *b = buffer_;
    buffer_ = nullptr;
    std::free(bitmap_);
    bitmap_ = nullptr;
    return b;
}

}  // namespace qv
