// Reassembly without a server: bytes in, one frame out, every malformed claim refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "support/frames.hpp"
#include "stream/reassembly.hpp"

namespace {

using qvtest::Fragment;
using qvtest::fragment;

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

int feed(qv::Reassembly &r, const std::vector<unsigned char> &b) {
    return r.feed(b.data(), b.size());
}

TEST(Reassembly, AnyOrderWithDuplicates) {
    const auto iq = ramp(2 * 10);                          // 10 CF32 samples, 80 bytes
    const auto frags = qvtest::cut(7, iq.data(), 80, 32);  // 32 + 32 + 16
    ASSERT_EQ(frags.size(), 3u);
    const int orders[][5] = {{2, 0, 1, -1, -1}, {1, 1, 2, 2, 0}, {0, 2, 0, 1, -1}};
    for (const auto &order : orders) {
        qv::Reassembly r;
        for (int i : order) {
            if (i < 0) break;
            ASSERT_FALSE(r.complete());
            ASSERT_EQ(feed(r, frags[static_cast<size_t>(i)]), QV_OK);
        }
        ASSERT_TRUE(r.complete());
        const qv_frame_header h = r.header();
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.payload_len, 80u);
        EXPECT_EQ(h.num_samples, 10u);
        EXPECT_EQ(h.seq, 7u);
        EXPECT_EQ(h.sample_type, QV_SAMPLE_CF32);
        void *buf = r.release();
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::memcmp(buf, iq.data(), 80), 0);
        std::free(buf);
    }
}

TEST(Reassembly, HeaderComesFromTheFirstFragmentReceived) {
    const auto iq = ramp(8);
    auto a = fragment({3, 1, 2, 32, 16}, iq.data() + 4, 16);
    auto b = fragment({3, 0, 2, 32, 0}, iq.data(), 16);
    reinterpret_cast<qv_frame_header *>(b.data())->timestamp_ns = 99;  // ignored: not first
    qv::Reassembly r;
    ASSERT_EQ(feed(r, a), QV_OK);
    ASSERT_EQ(feed(r, b), QV_OK);
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.header().timestamp_ns, 42u);
}

TEST(Reassembly, EmptyFrameIsOneEmptyFragment) {
    qv::Reassembly r;
    ASSERT_EQ(feed(r, fragment({0, 0, 1, 0, 0}, nullptr, 0)), QV_OK);
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.header().payload_len, 0u);
    EXPECT_EQ(r.header().num_samples, 0u);
    std::free(r.release());
}

// Every malformed first fragment is refused before anything is allocated, and the state is
// spent afterwards.
TEST(Reassembly, RefusedFirstFragments) {
    const auto iq = ramp(8);
    struct Case {
        const char *what;
        Fragment f;
        size_t n;
        int status;
    };
    const Case cases[] = {
        {"count 0", {0, 0, 0, 32, 0}, 16, QV_ERR_INVALID},
        {"total not a multiple of 8", {0, 0, 2, 30, 0}, 16, QV_ERR_INVALID},
        {"index beyond count", {0, 2, 2, 32, 0}, 16, QV_ERR_INVALID},
        {"offset beyond total", {0, 0, 2, 32, 40}, 0, QV_ERR_INVALID},
        {"slice beyond total", {0, 1, 2, 32, 24}, 16, QV_ERR_INVALID},
        {"offset + length wraps", {0, 1, 2, 32, UINT64_MAX - 7}, 16, QV_ERR_INVALID},
        {"total above 32 bits", {0, 0, 2, 4294967296ull, 0}, 16, QV_ERR_INVALID},
        {"total far above 32 bits", {0, 0, 2, UINT64_MAX - 7, 0}, 16, QV_ERR_INVALID},
        {"more fragments than elements", {0, 0, 5, 32, 0}, 16, QV_ERR_INVALID},
        {"many fragments for an empty frame", {0, 0, 2, 0, 0}, 0, QV_ERR_INVALID},
        {"huge count on a small frame", {0, 0, 0xFFFFFFFFu, 32, 0}, 16, QV_ERR_INVALID},
        {"end-of-stream kind", {0, 0, 1, 0, 0, QV_KIND_EOS, 0}, 0, QV_ERR_INVALID},
    };
    for (const auto &c : cases) {
        qv::Reassembly r;
        EXPECT_EQ(feed(r, fragment(c.f, iq.data(), c.n)), c.status) << c.what;
        EXPECT_FALSE(r.started()) << c.what;
        EXPECT_EQ(feed(r, fragment({0, 0, 1, 32, 0}, iq.data(), 32)), QV_ERR_INVALID) << c.what;
    }
}

TEST(Reassembly, LimitsAtTheirEdgesAreAccepted) {
    const auto iq = ramp(8);
    // As many fragments as elements: four CF32 samples in four fragments.
    qv::Reassembly r;
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(feed(r, fragment({1, i, 4, 32, i * 8ull}, iq.data() + 2 * i, 8)), QV_OK);
    ASSERT_TRUE(r.complete());
    std::free(r.release());
}

// Later messages must belong to the frame and lie inside it; the partial frame is then lost.
TEST(Reassembly, RefusedLaterMessages) {
    const auto iq = ramp(12);  // 6 samples, 48 bytes, 3 fragments of 16
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"other seq", fragment({8, 1, 3, 48, 16}, iq.data() + 4, 16)},
        {"other count", fragment({7, 1, 4, 48, 16}, iq.data() + 4, 16)},
        {"index beyond count", fragment({7, 3, 3, 48, 16}, iq.data() + 4, 16)},
        {"slice beyond total", fragment({7, 2, 3, 48, 40}, iq.data() + 4, 16)},
        {"offset wraps", fragment({7, 2, 3, 48, UINT64_MAX - 8}, iq.data() + 4, 16)},
        {"whole frame", qvtest::whole_frame(7, std::vector<float>(iq.begin(), iq.begin() + 4))},
        {"garbage", std::vector<unsigned char>(100, 0xAB)},
        {"short", std::vector<unsigned char>(10, 0)},
    };
    for (const auto &c : cases) {
        qv::Reassembly r;
        ASSERT_EQ(feed(r, fragment({7, 0, 3, 48, 0}, iq.data(), 16)), QV_OK);
        EXPECT_EQ(feed(r, c.bytes), QV_ERR_INVALID) << c.what;
        EXPECT_FALSE(r.started()) << c.what;
        EXPECT_FALSE(r.complete()) << c.what;
    }
    qv::Reassembly r;
    EXPECT_EQ(r.feed(nullptr, 100), QV_ERR_INVALID);
}

TEST(Reassembly, LaterFragmentsNeedNotRepeatTheFirstOnesDescription) {
    // Only seq, count, index, offset and payload of later fragments count.
    const auto iq = ramp(8);
    auto second =
        fragment({2, 1, 2, 9999, 16, QV_KIND_SAMPLES, QV_SAMPLE_CI16}, iq.data() + 4, 16, 4);
    qv::Reassembly r;
    ASSERT_EQ(feed(r, fragment({2, 0, 2, 32, 0}, iq.data(), 16)), QV_OK);
    ASSERT_EQ(feed(r, second), QV_OK);
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.header().sample_type, QV_SAMPLE_CF32);
    void *buf = r.release();
    EXPECT_EQ(std::memcmp(buf, iq.data(), 32), 0);
    std::free(buf);
}

// Random frames cut at random element-aligned chunk sizes, delivered shuffled with
// duplicates, always come back whole; randomly corrupted fragments never do harm.
TEST(Reassembly, RandomOrdersAndCorruptions) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; ++round) {
        const size_t n_samples = 1 + rng() % 200;
        const size_t chunk = 8 * (1 + rng() % 40);
        std::vector<unsigned char> payload(n_samples * 8);
        for (auto &b : payload) b = static_cast<unsigned char>(rng());
        auto frags =
            qvtest::cut(static_cast<uint64_t>(round), payload.data(), payload.size(), chunk);
        std::vector<size_t> order;
        for (size_t i = 0; i < frags.size(); ++i) order.push_back(i);
        for (size_t i = 0; i < frags.size() / 2; ++i) order.push_back(rng() % frags.size());
        std::shuffle(order.begin(), order.end(), rng);

        qv::Reassembly r;
        for (size_t i : order) {
            if (r.complete()) break;  // the transport stops reading here
            ASSERT_EQ(feed(r, frags[i]), QV_OK);
        }
        ASSERT_TRUE(r.complete());
        EXPECT_EQ(r.header().num_samples, n_samples);
        void *buf = r.release();
        EXPECT_EQ(std::memcmp(buf, payload.data(), payload.size()), 0);
        std::free(buf);

        // Flip one byte of the header or extension of one fragment.
        qv::Reassembly bad;
        auto mutated = frags;
        auto &victim = mutated[rng() % mutated.size()];
        victim[rng() % QV_FRAGMENT_HEADER_SIZE] ^= static_cast<unsigned char>(1 + rng() % 255);
        for (const auto &f : mutated) {
            const int rc = feed(bad, f);
            if (rc != QV_OK) {
                // A corrupted total_len may claim up to 4 GiB, which a tight machine refuses.
                EXPECT_TRUE(rc == QV_ERR_INVALID || rc == QV_ERR_NOMEM) << rc;
                break;
            }
        }
        if (bad.complete()) std::free(bad.release());
    }
}

// Fragments of a hostile or careless sender may overlap or leave holes and still reach the
// fragment count. The delivered frame then holds, byte for byte, the last fragment written
// over it, and zero wherever no fragment wrote. Each case runs on a heap first dirtied with
// blocks of the frame's size, so a buffer that were not cleared would show the dirt.
struct Piece {
    uint32_t index;
    uint64_t offset;
    uint64_t len;
};

std::vector<unsigned char> expected_frame(uint64_t total, const std::vector<Piece> &pieces) {
    std::vector<unsigned char> want(total, 0);
    std::vector<bool> seen(4096, false);
    for (const Piece &p : pieces) {
        if (seen[p.index]) continue;  // a repeated index is ignored
        seen[p.index] = true;
        for (uint64_t i = 0; i < p.len; ++i)
            want[p.offset + i] = static_cast<unsigned char>(0x10 + p.index);
    }
    return want;
}

void dirty_heap(size_t n) {
    std::vector<void *> blocks;
    for (int i = 0; i < 8; ++i) {
        void *b = std::malloc(n ? n : 1);
        std::memset(b, 0xA5, n ? n : 1);
        blocks.push_back(b);
    }
    for (void *b : blocks) std::free(b);
}

// Feeds the pieces (CF32, frame seq 5) and returns the delivered bytes; empty on a failure.
std::vector<unsigned char> reassemble(uint64_t total, uint32_t count,
                                      const std::vector<Piece> &pieces) {
    std::vector<std::vector<unsigned char>> frags;
    for (const Piece &p : pieces) {
        std::vector<unsigned char> payload(p.len, static_cast<unsigned char>(0x10 + p.index));
        frags.push_back(fragment({5, p.index, count, total, p.offset}, payload.data(), p.len));
    }
    dirty_heap(total);
    qv::Reassembly r;
    for (const auto &f : frags) {
        if (r.complete()) break;
        if (feed(r, f) != QV_OK) return {};
    }
    if (!r.complete()) return {};
    auto *buf = static_cast<unsigned char *>(r.release());
    std::vector<unsigned char> got(buf, buf + total);
    std::free(buf);
    return got;
}

TEST(Reassembly, OverlapsAndHolesNeverExposeUninitialisedBytes) {
    struct Case {
        const char *what;
        uint64_t total;
        uint32_t count;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"two fragments over the same slice", 4096, 2, {{0, 0, 512}, {1, 0, 512}}},
        {"regular start, then an overlap", 4096, 3, {{0, 0, 1024}, {1, 1024, 1024}, {2, 0, 64}}},
        {"last first, then a short one", 4096, 2, {{1, 3072, 1024}, {0, 0, 512}}},
        {"single fragment off the start", 4096, 1, {{0, 8, 2048}}},
        {"holes between irregular pieces", 4096, 3, {{2, 3000, 96}, {0, 8, 8}, {1, 1000, 16}}},
        {"irregular but covering", 4096, 3, {{1, 8, 4000}, {0, 0, 8}, {2, 4008, 88}}},
        {"regular layout out of order", 4096, 3, {{2, 3072, 1024}, {0, 0, 1536}, {1, 1536, 1536}}},
        {"repeated index with another slice", 4096, 2, {{0, 0, 2048}, {0, 2048, 2048}, {1, 0, 8}}},
    };
    for (const auto &c : cases) {
        const auto got = reassemble(c.total, c.count, c.pieces);
        ASSERT_EQ(got.size(), c.total) << c.what;
        EXPECT_TRUE(got == expected_frame(c.total, c.pieces)) << c.what;
    }
}

// Random slices of random frames (holes, overlaps, repeats, any order) against the same model.
TEST(Reassembly, RandomIrregularLayoutsMatchTheModel) {
    std::mt19937 rng(1222);
    for (int round = 0; round < 500; ++round) {
        const uint64_t total = 8 * (1 + rng() % 512);
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % std::min<uint64_t>(12, total / 8));
        std::vector<Piece> pieces;
        while (pieces.size() < count + rng() % 4) {
            const uint32_t index = pieces.size() < count ? static_cast<uint32_t>(pieces.size())
                                                         : static_cast<uint32_t>(rng() % count);
            const uint64_t offset = 8 * (rng() % (total / 8 + 1));
            const uint64_t len = 8 * (rng() % ((total - offset) / 8 + 1));
            pieces.push_back({index, offset, len});
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        // Pieces after the count is reached are never read; the model must stop there too.
        std::vector<Piece> used;
        std::vector<bool> seen(count, false);
        uint32_t distinct = 0;
        for (const Piece &p : pieces) {
            if (distinct == count) break;
            used.push_back(p);
            if (!seen[p.index]) {
                seen[p.index] = true;
                ++distinct;
            }
        }
        const auto got = reassemble(total, count, pieces);
        ASSERT_EQ(got.size(), total) << "round " << round;
        ASSERT_TRUE(got == expected_frame(total, used)) << "round " << round;
    }
}

}  // namespace

namespace {

// A frame's memory follows the bytes that came, never the claim: a 64-byte first fragment
// claiming 4 GiB commits next to nothing, and a regular frame received in order, or backwards,
// never holds much more than twice what arrived.
TEST(Reassembly, MemoryGrowsWithTheBytesReceived) {
    const auto iq = ramp(16);
    {
        qv::Reassembly r(UINT32_MAX);
        ASSERT_EQ(feed(r, fragment({1, 0, 3, 4294967288ull, 8}, iq.data(), 64)), QV_OK);
        EXPECT_LT(r.committed(), qv::Reassembly::kGrowthSlack + 1024);
        ASSERT_EQ(feed(r, fragment({1, 1, 3, 4294967288ull, 4294967288ull - 64}, iq.data(), 64)),
                  QV_OK);
        EXPECT_LT(r.committed(), qv::Reassembly::kGrowthSlack + 1024);
        // The last index arrives with the frame nowhere near covered: refused, not filled in.
        EXPECT_EQ(feed(r, fragment({1, 2, 3, 4294967288ull, 4096}, iq.data(), 64)), QV_ERR_INVALID);
        EXPECT_EQ(r.committed(), 0u);
    }
    for (const bool backwards : {false, true}) {
        constexpr size_t kPart = 4096, kParts = 256;
        std::vector<unsigned char> payload(kPart * kParts);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
        auto frags = qvtest::cut(3, payload.data(), payload.size(), kPart);
        if (backwards) std::reverse(frags.begin(), frags.end());
        qv::Reassembly r;
        uint64_t received = 0;
        for (const auto &f : frags) {
            ASSERT_EQ(feed(r, f), QV_OK);
            received += kPart;
            EXPECT_LE(r.committed(), qv::Reassembly::kGrowthSlack + 3 * received + 64 * 1024)
                << (backwards ? "backwards" : "in order") << " after " << received;
        }
        ASSERT_TRUE(r.complete());
        void *buf = r.release();
        EXPECT_EQ(std::memcmp(buf, payload.data(), payload.size()), 0);
        qv::free_frame_buffer(buf, payload.size());
    }
}

TEST(Reassembly, ClaimAboveTheLimitIsRefused) {
    const auto iq = ramp(8);
    qv::Reassembly r(1024);
    EXPECT_EQ(feed(r, fragment({1, 0, 2, 1032, 0}, iq.data(), 32)), QV_ERR_INVALID);
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.committed(), 0u);
    r.clear();
    EXPECT_EQ(feed(r, fragment({1, 0, 2, 1024, 0}, iq.data(), 32)), QV_OK);
}

// Two frames in progress at once, a third pushing out the one fed least recently, repeats of
// the frame completed last ignored, impossible claims refused without evicting anything.
TEST(Reassembler, RoutesTwoFramesAndGivesUpTheStalest) {
    const auto iq = ramp(24);
    auto parse = [](const std::vector<unsigned char> &b, qv_frame_header &h, qv_fragment_ext &x,
                    const void *&p, size_t &n) {
        int fr = 0;
        ASSERT_EQ(qv_frame_parse(b.data(), b.size(), &h, &x, &fr, &p, &n), QV_OK);
    };
    qv::Reassembler ra;
    auto put = [&](const std::vector<unsigned char> &b) {
        qv_frame_header h;
        qv_fragment_ext x;
        const void *p = nullptr;
        size_t n = 0;
        parse(b, h, x, p, n);
        return ra.feed(h, x, p, n);
    };
    auto frag = [&](uint64_t seq, uint32_t i) {
        return fragment({seq, i, 3, 96, 32ull * i}, iq.data() + 8 * i, 32);
    };
    EXPECT_EQ(put(frag(1, 0)).complete, -1);
    EXPECT_EQ(put(frag(2, 0)).complete, -1);
    EXPECT_EQ(put(frag(2, 1)).complete, -1);
    EXPECT_EQ(ra.in_progress(), 2u);
    // A third frame: 1, fed least recently, is given up.
    qv::FeedOutcome o = put(frag(3, 0));
    ASSERT_EQ(o.n_abandoned, 1u);
    EXPECT_EQ(o.abandoned_seq[0], 1u);
    // An impossible claim evicts nothing.
    o = put(fragment({9, 0, 0, 96, 0}, iq.data(), 32));
    EXPECT_EQ(o.status, QV_ERR_INVALID);
    EXPECT_EQ(o.n_abandoned, 0u);
    EXPECT_EQ(ra.in_progress(), 2u);
    // 2 and 3 both complete, in any interleaving.
    EXPECT_EQ(put(frag(3, 2)).complete, -1);
    o = put(frag(2, 2));
    ASSERT_GE(o.complete, 0);
    qv_frame_header whole{};
    void *b = ra.take(o.complete, &whole);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(whole.seq, 2u);
    EXPECT_EQ(std::memcmp(b, iq.data(), 96), 0);
    qv::free_frame_buffer(b, 96);
    // A repeat of 2's last fragment starts nothing.
    o = put(frag(2, 2));
    EXPECT_FALSE(o.started);
    EXPECT_EQ(ra.in_progress(), 1u);
    o = put(frag(3, 1));
    ASSERT_GE(o.complete, 0);
    qv::free_frame_buffer(ra.take(o.complete, &whole), 96);
    EXPECT_EQ(whole.seq, 3u);
    // Same seq, another sender's timestamp: another frame.
    auto other = frag(4, 0);
    reinterpret_cast<qv_frame_header *>(other.data())->timestamp_ns = 43;
    EXPECT_TRUE(put(frag(4, 0)).started);
    EXPECT_TRUE(put(other).started);
    uint64_t seqs[2];
    EXPECT_EQ(ra.abandon_all(seqs), 2u);
    EXPECT_EQ(ra.in_progress(), 0u);
}

}  // namespace
