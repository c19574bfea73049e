// The sequence accounting of qvstream record: the library's rule (lost, restart, duplicate)
// with one reference per sample type.
#include "tools/qvstream/recording.hpp"

#include <qv/stream.h>

#include <gtest/gtest.h>

namespace {

struct Frame {
    uint32_t type;  // 0: end of stream (of the type recorded, CI16 here)
    uint64_t seq;
    uint64_t lost;
    bool restarted;
    uint64_t previous;  // checked with restarted only
};

TEST(CliSeqAccount, CountsEachSampleTypeAgainstItsOwnReference) {
    const uint32_t a = QV_SAMPLE_CI16, b = QV_SAMPLE_CF32;
    const Frame frames[] = {
        {a, 0, 0, false, 0},   // the first frame sets the reference
        {b, 40, 0, false, 0},  // another sender's first frame: no loss against a's numbers
        {a, 1, 0, false, 0},  {b, 41, 0, false, 0}, {a, 4, 2, false, 0},  // 2 and 3 lost
        {a, 4, 0, false, 0},                        // a repeat: neither lost nor a restart
        {b, 45, 3, false, 0}, {a, 0, 0, true, 4},   // the sender started again
        {a, 1, 0, false, 0},  {0, 3, 1, false, 0},  // end of stream after 2 was lost
    };
    qvcli::SeqAccount seqs;
    for (size_t k = 0; k < std::size(frames); ++k) {
        const Frame &f = frames[k];
        const qvcli::SeqAccount::Step s =
            f.type ? seqs.account(f.type, f.seq) : seqs.account_eos(a, f.seq);
        EXPECT_EQ(s.lost, f.lost) << "frame " << k;
        EXPECT_EQ(s.restarted, f.restarted) << "frame " << k;
        if (f.restarted) {
            EXPECT_EQ(s.previous, f.previous) << "frame " << k;
        }
    }
}

TEST(CliSeqAccount, EndOfStreamOfATypeNeverSeenCountsNothing) {
    qvcli::SeqAccount seqs;
    const qvcli::SeqAccount::Step s = seqs.account_eos(QV_SAMPLE_CI16, 100);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_FALSE(s.restarted);
    // and does not become a reference
    EXPECT_EQ(seqs.account(QV_SAMPLE_CI16, 200).lost, 0u);
}

// An end of stream ends a recording only when it can be the recorded sender's.
TEST(CliSeqAccount, EndOfStreamMustFollowTheStreamRecorded) {
    qvcli::SeqAccount seqs;
    const uint32_t a = QV_SAMPLE_CI16;
    EXPECT_TRUE(seqs.eos_follows(a, 7));  // nothing recorded yet
    (void)seqs.account(a, 10);
    struct Case {
        uint64_t seq;
        bool follows;
    };
    const Case cases[] = {{11, true},         {500, true}, {10 + (1ull << 32), true},
                          {10, false},        {0, false},  {11 + (1ull << 32), false},
                          {UINT64_MAX, false}};
    for (const Case &c : cases) EXPECT_EQ(seqs.eos_follows(a, c.seq), c.follows) << c.seq;
    EXPECT_TRUE(seqs.eos_follows(QV_SAMPLE_CF32, 0));  // another type: nothing to follow
}

// A seq jump no outage explains is a restart in the recorder's accounting too.
TEST(CliSeqAccount, ImplausibleJumpIsARestart) {
    qvcli::SeqAccount seqs;
    (void)seqs.account(QV_SAMPLE_CI16, 3);
    const qvcli::SeqAccount::Step s = seqs.account(QV_SAMPLE_CI16, UINT64_MAX);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_TRUE(s.restarted);
}

}  // namespace
