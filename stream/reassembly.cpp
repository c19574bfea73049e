// Reassembly of fragmented frames: bounds checks, duplicate suppression, one copy per fragment
// into a buffer that grows with what arrived, and the routing of a stream's fragments to two
// frames in progress.
#include "stream/reassembly.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

uint64_t page_rounded(uint64_t n) noexcept {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Resizes a frame buffer from cap to want bytes (contents up to min of both kept): malloc'd
// below kMappedBufferBytes, a mapping of its own from there on. Null when memory is refused;
// the old buffer is then untouched.
unsigned char *resize_buffer(unsigned char *old, uint64_t cap, uint64_t want) noexcept {
    const bool was_mapped = old && cap >= kMappedBufferBytes;
    if (want < kMappedBufferBytes)
        return static_cast<unsigned char *>(std::realloc(old, want ? want : 1));
    if (was_mapped) {
        void *p = mremap(old, page_rounded(cap), page_rounded(want), MREMAP_MAYMOVE);
        return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
    }
    void *p = mmap(nullptr, page_rounded(want), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (old) {
        std::memcpy(p, old, cap);
        std::free(old);
    }
    return static_cast<unsigned char *>(p);
}

}  // namespace

void free_frame_buffer(void *buffer, uint64_t len) noexcept {
    if (!buffer) return;
    if (len >= kMappedBufferBytes)
        munmap(buffer, page_rounded(len));
    else
        std::free(buffer);
}

Reassembly::~Reassembly() { clear(); }

void Reassembly::clear() noexcept {
    free_frame_buffer(buffer_, cap_);
    std::free(indices_);
    for (uint32_t i = 0; i < n_held_; ++i) std::free(held_[i].bytes);
    std::free(held_);
    const uint64_t limit = max_total_;
    buffer_ = nullptr;
    cap_ = hi_ = received_bytes_ = 0;
    indices_ = nullptr;
    n_indices_ = cap_indices_ = 0;
    held_ = nullptr;
    n_held_ = cap_held_ = 0;
    held_end_ = 0;
    seq_ = total_ = 0;
    count_ = 0;
    elem_ = 0;
    first_ = qv_frame_header{};
    started_ = complete_ = failed_ = false;
    max_total_ = limit;
}

int Reassembly::fail(int status) noexcept {
    clear();
    failed_ = true;
    return status;
}

uint64_t Reassembly::committed() const noexcept {
    uint64_t n = cap_ + static_cast<uint64_t>(cap_indices_) * sizeof(uint32_t) +
                 static_cast<uint64_t>(cap_held_) * sizeof(Held);
    for (uint32_t i = 0; i < n_held_; ++i) n += held_[i].len;
    return n;
}

// How far the buffer may reach with the bytes received so far.
uint64_t Reassembly::allowed() const noexcept {
    const uint64_t a = kGrowthSlack + 2 * received_bytes_;
    const uint64_t whole = total_ ? total_ : 1;  // an empty frame still gets one byte
    return a < whole ? a : whole;
}

bool Reassembly::acceptable_first(const qv_frame_header &hdr, const qv_fragment_ext &ext, size_t n,
                                  uint64_t max_total) noexcept {
    const size_t e = qv_element_size(hdr.kind, hdr.sample_type);
    if (e == 0 || ext.frag_count == 0 || ext.total_len % e != 0) return false;
    // A reassembled frame is described by a 32-bit payload_len, and every fragment holds at
    // least one element (only an empty frame travels as one empty fragment). Claims beyond
    // either, or beyond the receiver's limit, are refused before anything is reserved.
    if (ext.total_len > UINT32_MAX || ext.total_len > max_total) return false;
    const uint64_t max_count = ext.total_len / e > 0 ? ext.total_len / e : 1;
    if (ext.frag_count > max_count) return false;
    // A frame of one fragment is complete with it: it must cover what it claims (up to the
    // growth allowance), or it is refused before it takes a slot.
    if (ext.frag_count == 1 && ext.total_len > kGrowthSlack + 2 * static_cast<uint64_t>(n))
        return false;
    return ext.frag_index < ext.frag_count && ext.frag_offset <= ext.total_len &&
           n <= ext.total_len - ext.frag_offset;
}

int Reassembly::feed(const void *data, size_t len) noexcept {
    if (failed_ || !data) return fail(QV_ERR_INVALID);
    qv_frame_header hdr;
    qv_fragment_ext ext;
    int fragmented = 0;
    const void *payload = nullptr;
    size_t n = 0;
    if (qv_frame_parse(data, len, &hdr, &ext, &fragmented, &payload, &n) != QV_OK || !fragmented)
        return fail(QV_ERR_INVALID);
    return feed(hdr, ext, payload, n);
}

int Reassembly::feed(const qv_frame_header &hdr, const qv_fragment_ext &ext, const void *payload,
                     size_t n) noexcept {
    if (failed_ || complete_) return fail(QV_ERR_INVALID);
    if (!(hdr.flags & QV_FLAG_FRAGMENT)) return fail(QV_ERR_INVALID);
    if (!started_) {
        if (!acceptable_first(hdr, ext, n, max_total_)) return fail(QV_ERR_INVALID);
        first_ = hdr;
        seq_ = hdr.seq;
        count_ = ext.frag_count;
        total_ = ext.total_len;
        elem_ = qv_element_size(hdr.kind, hdr.sample_type);
        started_ = true;
    }
    if (hdr.seq != seq_ || ext.frag_count != count_ || ext.frag_index >= count_ ||
        ext.frag_offset > total_ || n > total_ - ext.frag_offset)
        return fail(QV_ERR_INVALID);
    const int added = add_index(ext.frag_index);
    if (added < 0) return fail(QV_ERR_NOMEM);
    if (added == 0) return QV_OK;  // a repeated index
    received_bytes_ += n;
    int status = QV_OK;
    if (n) {
        const uint64_t end = ext.frag_offset + n;
        // A fragment that overlaps one held apart is held too, so bytes are written in the
        // order the fragments came whatever the buffer's size did meanwhile.
        if (!overlaps_held(ext.frag_offset, n) && grow_to(end, status)) {
            write(ext.frag_offset, payload, n);
        } else {
            if (status != QV_OK) return fail(status);
            if (n_held_ == kMaxHeldApart) return fail(QV_ERR_INVALID);
            if (n_held_ == cap_held_) {
                const uint32_t c = cap_held_ ? 2 * cap_held_ : 4;
                auto *p = static_cast<Held *>(std::realloc(held_, c * sizeof(Held)));
                if (!p) return fail(QV_ERR_NOMEM);
                held_ = p;
                cap_held_ = c;
            }
            auto *copy = static_cast<unsigned char *>(std::malloc(n));
            if (!copy) return fail(QV_ERR_NOMEM);
            std::memcpy(copy, payload, n);
            held_[n_held_++] = Held{ext.frag_offset, n, copy};
            if (end > held_end_) held_end_ = end;
        }
    }
    if ((status = place_held()) != QV_OK) return fail(status);
    if (n_indices_ == count_) {
        if ((status = finish()) != QV_OK) return fail(status);
        complete_ = true;
    }
    return QV_OK;
}

// Makes the buffer reach end, if the bytes received allow it. False with status QV_OK when
// they do not (the caller holds the fragment apart), or with QV_ERR_NOMEM.
bool Reassembly::grow_to(uint64_t end, int &status) noexcept {
    status = QV_OK;
    if (end <= cap_) return true;
    const uint64_t limit = allowed();
    if (end > limit) return false;
    uint64_t want = cap_ * 2;
    if (want < end) want = end;
    if (want > limit) want = limit;
    auto *p = resize_buffer(buffer_, cap_, want);
    if (!p) {
        status = QV_ERR_NOMEM;
        return false;
    }
    buffer_ = p;
    cap_ = want;
    return true;
}

// Copies n bytes to offset (inside the buffer). Bytes between what was written before and
// offset are zeroed first, so no byte below hi_ is ever left as the allocator gave it.
void Reassembly::write(uint64_t offset, const void *p, uint64_t n) noexcept {
    if (offset > hi_) std::memset(buffer_ + hi_, 0, offset - hi_);
    std::memcpy(buffer_ + offset, p, n);
    if (offset + n > hi_) hi_ = offset + n;
}

bool Reassembly::overlaps_held(uint64_t offset, uint64_t n) const noexcept {
    for (uint32_t i = 0; i < n_held_; ++i)
        if (offset < held_[i].offset + held_[i].len && held_[i].offset < offset + n) return true;
    return false;
}

// Writes every fragment held apart, in arrival order, once the buffer may reach them all.
int Reassembly::place_held() noexcept {
    if (n_held_ == 0) return QV_OK;
    int status = QV_OK;
    if (!grow_to(held_end_, status)) return status;
    for (uint32_t i = 0; i < n_held_; ++i) {
        write(held_[i].offset, held_[i].bytes, held_[i].len);
        std::free(held_[i].bytes);
    }
    n_held_ = 0;
    held_end_ = 0;
    return QV_OK;
}

// Every index arrived: the buffer must reach the whole frame. Where the fragments left holes
// the rest reads as zero; a frame whose fragments cover too little of what it claims (more
// than the growth allowance) is not a frame any sender makes and is refused.
int Reassembly::finish() noexcept {
    int status = QV_OK;
    if (n_held_ != 0) return QV_ERR_INVALID;  // place_held could not reach them
    if (!grow_to(total_ ? total_ : 1, status)) return status != QV_OK ? status : QV_ERR_INVALID;
    if (total_ > hi_) std::memset(buffer_ + hi_, 0, total_ - hi_);
    hi_ = total_;
    return QV_OK;
}

int Reassembly::add_index(uint32_t index) noexcept {
    uint32_t lo = 0, hi = n_indices_;
    if (n_indices_ && indices_[n_indices_ - 1] < index) {
        lo = n_indices_;  // the usual case: fragments in order
    } else {
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (indices_[mid] < index)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < n_indices_ && indices_[lo] == index) return 0;
    }
    if (n_indices_ == cap_indices_) {
        const uint32_t c = cap_indices_ ? 2 * cap_indices_ : 8;
        auto *p = static_cast<uint32_t *>(std::realloc(indices_, c * sizeof(uint32_t)));
        if (!p) return -1;
        indices_ = p;
        cap_indices_ = c;
    }
    std::memmove(indices_ + lo + 1, indices_ + lo, (n_indices_ - lo) * sizeof(uint32_t));
    indices_[lo] = index;
    ++n_indices_;
    return 1;
}

qv_frame_header Reassembly::header() const noexcept {
    qv_frame_header h = first_;
    h.flags = static_cast<uint16_t>(h.flags & ~QV_FLAG_FRAGMENT);
    h.payload_len = static_cast<uint32_t>(total_);
    h.num_samples = elem_ ? total_ / elem_ : 0;
    return h;
}

void *Reassembly::release() noexcept {
    if (!complete()) return nullptr;
    void *b = buffer_;
    buffer_ = nullptr;
    cap_ = 0;
    clear();
    return b;
}

// ---- Reassembler ----

Reassembler::Reassembler(uint64_t max_total) noexcept {
    slot_[0].set_max_total(max_total);
    slot_[1].set_max_total(max_total);
}

void Reassembler::set_max_total(uint64_t max_total) noexcept {
    slot_[0].set_max_total(max_total);
    slot_[1].set_max_total(max_total);
}

uint32_t Reassembler::in_progress() const noexcept {
    return (slot_[0].started() ? 1u : 0u) + (slot_[1].started() ? 1u : 0u);
}

Reassembler::Key Reassembler::key_of(const qv_frame_header &h, const qv_fragment_ext &x) noexcept {
    return Key{h.seq, h.timestamp_ns, x.total_len, x.frag_count, h.kind, h.sample_type};
}

void Reassembler::abandon(int slot, FeedOutcome &out) noexcept {
    if (!slot_[slot].started()) return;
    out.abandoned_seq[out.n_abandoned++] = slot_[slot].seq();
    slot_[slot].clear();
}

FeedOutcome Reassembler::feed(const qv_frame_header &hdr, const qv_fragment_ext &ext,
                              const void *payload, size_t n) noexcept {
    FeedOutcome out;
    ++clock_;
    const Key k = key_of(hdr, ext);
    int s = -1;
    for (int i = 0; i < 2; ++i)
        if (slot_[i].started() && key_[i] == k) s = i;
    if (s < 0) {
        if (have_done_ && k == done_) return out;  // a repeat of the frame delivered last
        int free_slot = !slot_[0].started() ? 0 : (!slot_[1].started() ? 1 : -1);
        if (free_slot < 0) {
            // An impossible claim is refused before anything is evicted for it.
            if (!Reassembly::acceptable_first(hdr, ext, n, slot_[0].max_total())) {
                out.status = QV_ERR_INVALID;
                return out;
            }
            free_slot = fed_at_[0] <= fed_at_[1] ? 0 : 1;
            abandon(free_slot, out);
        }
        s = free_slot;
        const int rc = slot_[s].feed(hdr, ext, payload, n);
        if (rc != QV_OK) {
            slot_[s].clear();
            out.status = rc;
            return out;
        }
        key_[s] = k;
        began_at_[s] = clock_;
        out.started = true;
    } else {
        const int rc = slot_[s].feed(hdr, ext, payload, n);
        if (rc != QV_OK) {
            // A fragment that claims to belong to this frame but lies outside it spoils it.
            out.abandoned_seq[out.n_abandoned++] = key_[s].seq;
            slot_[s].clear();
            out.status = rc;
            return out;
        }
    }
    fed_at_[s] = clock_;
    passed_[s] = 0;
    if (slot_[s].complete()) {
        out.complete = s;
        const int o = 1 - s;
        if (slot_[o].started() && fed_at_[o] < began_at_[s] && ++passed_[o] >= kPassedToAbandon &&
            key_[o].seq + 1 < key_[s].seq)
            abandon(o, out);
    }
    return out;
}

void *Reassembler::take(int slot, qv_frame_header *whole) noexcept {
    if (slot < 0 || slot > 1 || !slot_[slot].complete()) return nullptr;
    if (whole) *whole = slot_[slot].header();
    done_ = key_[slot];
    have_done_ = true;
    return slot_[slot].release();
}

uint32_t Reassembler::abandon_all(uint64_t seqs[2]) noexcept {
    FeedOutcome out;
    abandon(0, out);
    abandon(1, out);
    if (out.n_abandoned == 2 && out.abandoned_seq[1] < out.abandoned_seq[0]) {
        const uint64_t t = out.abandoned_seq[0];
        out.abandoned_seq[0] = out.abandoned_seq[1];
        out.abandoned_seq[1] = t;
    }
    for (uint32_t i = 0; i < out.n_abandoned; ++i) seqs[i] = out.abandoned_seq[i];
    return out.n_abandoned;
}

}  // namespace qv
