// Reassembly of fragmented frames from the bytes of their fragments. Pure: it knows nothing of
// the transport, so it is exercised (and fuzzed) without a server; the transport feeds it one
// received message at a time.
//
// Two levels: Reassembly puts one frame together; Reassembler routes a stream's fragments to
// at most two frames in progress, so that fragments of two frames that interleave (two
// publishers on one name, a reordering) both complete, and a message that belongs to another
// frame than the one in progress starts that frame instead of being lost with it.
//
// Memory follows what was received, never what a fragment claims: the buffer grows as
// fragments arrive (to at most kGrowthSlack + 2 x the bytes received), a fragment lying beyond
// that is held on its own until the frame has caught up with it, and a claim above the limit
// (max_total) is refused before anything is reserved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/stream.h"

namespace qv {

// Default largest frame a receiver reassembles: 256 MiB. Far above what radios send per frame
// (a second of 32 MS/s CF32 is 256 MiB), and with buffers that grow with the bytes received it
// only bounds what one peer can make a receiver hold for one frame (two frames in progress:
// 512 MiB, and only once that much has arrived).
constexpr uint64_t kDefaultMaxFrameBytes = 256ull << 20;

// Buffers of this size and more are mappings of their own, grown with mremap: no copy and no
// second buffer resident while a large frame grows, and their memory goes back to the system
// when freed instead of staying in the heap. Smaller ones come from malloc.
constexpr uint64_t kMappedBufferBytes = 1u << 20;
// Frees a buffer that Reassembly::release or Reassembler::take handed out, of len bytes (the
// frame's payload length).
void free_frame_buffer(void *buffer, uint64_t len) noexcept;

class Reassembly {
public:
    // Bytes the buffer may run ahead of twice the bytes received: room for small frames with
    // holes and for the first fragments of a frame arriving out of order.
    static constexpr uint64_t kGrowthSlack = 64u << 10;
    // Fragments held apart because they lie too far ahead; more than this means a layout no
    // sender makes, and the frame is given up.
    static constexpr uint32_t kMaxHeldApart = 1024;

    explicit Reassembly(uint64_t max_total = kDefaultMaxFrameBytes) noexcept
        : max_total_(max_total) {}
    ~Reassembly();
    Reassembly(const Reassembly &) = delete;
    Reassembly &operator=(const Reassembly &) = delete;

    // Feeds one received message. The first message fixes the frame (its seq, frag_count and
    // total_len); every message, the first included, must be a fragment of that frame lying
    // inside it. A fragment whose index was already copied is ignored. Returns QV_OK (check
    // complete()), QV_ERR_INVALID or QV_ERR_NOMEM; after a failure the state is spent and every
    // later feed fails until clear().
    int feed(const void *data, size_t len) noexcept;
    // The same for a message already checked with qv_frame_parse (and known to be a fragment).
    int feed(const qv_frame_header &hdr, const qv_fragment_ext &ext, const void *payload,
             size_t n) noexcept;

    // Back to a fresh state (whatever was held is freed); the limit stays.
    void clear() noexcept;
    void set_max_total(uint64_t max_total) noexcept { max_total_ = max_total; }
    uint64_t max_total() const noexcept { return max_total_; }
    // Whether a fragment's claims are ones a frame of at most max_total bytes can make, and the
    // fragment lies inside them.
    static bool acceptable_first(const qv_frame_header &hdr, const qv_fragment_ext &ext, size_t n,
                                 uint64_t max_total) noexcept;

    bool started() const noexcept { return started_; }
    bool complete() const noexcept { return started_ && complete_; }
    uint64_t seq() const noexcept { return seq_; }

    // Header describing the reassembled frame: the first fragment's header with the fragment
    // flag cleared, payload_len = total_len and num_samples = total_len / element size.
    qv_frame_header header() const noexcept;
    // Heap bytes held for this frame (buffer capacity, fragments held apart, index list).
    uint64_t committed() const noexcept;

    // Hands the buffer (total_len bytes, at least 1 allocated) to the caller, who frees it with
    // free_frame_buffer(buffer, total_len), and clears the state. Only valid once complete(). Every
    // byte holds what the last fragment written over it supplied, or zero where no fragment
    // reached.
    void *release() noexcept;

private:
    struct Held {
        uint64_t offset;
        uint64_t len;
        unsigned char *bytes;
    };

    int fail(int status) noexcept;
    bool grow_to(uint64_t end, int &status) noexcept;
    void write(uint64_t offset, const void *p, uint64_t n) noexcept;
    bool overlaps_held(uint64_t offset, uint64_t n) const noexcept;
    int place_held() noexcept;
    int finish() noexcept;
    int add_index(uint32_t index) noexcept;  // 1 added, 0 already there, <0 no memory
    uint64_t allowed() const noexcept;

    qv_frame_header first_{};
    uint64_t max_total_;
    unsigned char *buffer_ = nullptr;
    uint64_t cap_ = 0;  // bytes allocated at buffer_
    uint64_t hi_ = 0;   // [0, hi_) holds fragment bytes or zeros; beyond: unwritten
    uint64_t received_bytes_ = 0;
    uint32_t *indices_ = nullptr;  // sorted indices received
    uint32_t n_indices_ = 0;
    uint32_t cap_indices_ = 0;
    Held *held_ = nullptr;  // in arrival order
    uint32_t n_held_ = 0;
    uint32_t cap_held_ = 0;
    uint64_t held_end_ = 0;  // largest end among the held fragments
    uint64_t seq_ = 0;
    uint64_t total_ = 0;
    uint32_t count_ = 0;
    size_t elem_ = 0;
    bool started_ = false;
    bool complete_ = false;
    bool failed_ = false;
};

// What one fragment did to the frames in progress.
struct FeedOutcome {
    int status = QV_OK;        // QV_OK, QV_ERR_INVALID (the message is refused), QV_ERR_NOMEM
    bool started = false;      // the fragment started a frame
    int complete = -1;         // slot whose frame is now complete (take() it), or -1
    uint32_t n_abandoned = 0;  // frames given up by this feed, their seqs below
    uint64_t abandoned_seq[2] = {0, 0};
};

// At most two frames in progress, told apart by everything a sender writes alike into each
// fragment of one frame (seq, timestamp, kind, sample type, fragment count, total length), so
// that two publishers on one name, whose seqs may coincide, keep their frames apart.
//
// A fragment of neither frame starts a new one in a free slot, or in place of the frame that
// was fed least recently, which is abandoned. A frame in progress that received nothing while
// kPassedToAbandon later frames were received whole, the last of them with seq S, is
// abandoned when its seq is below S - 1: its missing fragments would have come before theirs
// (a joiner's first partial frame, a frame whose fragments the client dropped). Until then it
// is kept: its last fragments may still come (two frames interleaved, a second publisher whose
// client flushes its fragments in bursts while the first one's frames pass). A repeated
// fragment of the frame completed last is ignored.
class Reassembler {
public:
    static constexpr uint32_t kPassedToAbandon = 16;

    explicit Reassembler(uint64_t max_total = kDefaultMaxFrameBytes) noexcept;

    FeedOutcome feed(const qv_frame_header &hdr, const qv_fragment_ext &ext, const void *payload,
                     size_t n) noexcept;
    // The completed frame of slot i: its header (as Reassembly::header) and buffer
    // (free_frame_buffer), whose length is the header's payload_len. The slot is free afterwards.
    void *take(int slot, qv_frame_header *whole) noexcept;
    // Gives up every frame in progress; returns how many, their seqs in seqs (ascending).
    uint32_t abandon_all(uint64_t seqs[2]) noexcept;
    void set_max_total(uint64_t max_total) noexcept;
    uint32_t in_progress() const noexcept;
    uint64_t committed() const noexcept { return slot_[0].committed() + slot_[1].committed(); }

private:
    struct Key {
        uint64_t seq, timestamp_ns, total_len;
        uint32_t frag_count;
        uint16_t kind, sample_type;
        bool operator==(const Key &) const = default;
    };
    static Key key_of(const qv_frame_header &h, const qv_fragment_ext &x) noexcept;
    void abandon(int slot, FeedOutcome &out) noexcept;

    Reassembly slot_[2];
    Key key_[2]{};
    uint64_t fed_at_[2] = {0, 0};    // message clock of the slot's last fragment
    uint64_t began_at_[2] = {0, 0};  // message clock of the slot's first fragment
    uint32_t passed_[2] = {0, 0};    // frames completed whole since the slot's last fragment
    uint64_t clock_ = 0;
    Key done_{};
    bool have_done_ = false;
};

}  // namespace qv
