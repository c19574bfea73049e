// Sample types, element sizes, status messages and the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qv/stream.h"

namespace {

// One valid sample code with its two-letter spelling, its element size in bytes and the name
// qv_sample_type_str must return.
struct TypeCase {
    uint32_t code;
    const char *letters;
    size_t size;
    const char *name;
};

// The five real types are valid and have sizes, yet their expected name is "UNKNOWN", so that name
// alone does not mark a code as invalid.
const TypeCase kTypes[] = {
    {QV_SAMPLE_CI8, "CB", 2, "CI8"},     {QV_SAMPLE_CI16, "CI", 4, "CI16"},
    {QV_SAMPLE_CI32, "CL", 8, "CI32"},   {QV_SAMPLE_CF32, "CF", 8, "CF32"},
    {QV_SAMPLE_CF64, "CD", 16, "CF64"},  {QV_SAMPLE_I8, "SB", 1, "UNKNOWN"},
    {QV_SAMPLE_I16, "SI", 2, "UNKNOWN"}, {QV_SAMPLE_I32, "SL", 4, "UNKNOWN"},
    {QV_SAMPLE_F32, "SF", 4, "UNKNOWN"}, {QV_SAMPLE_F64, "SD", 8, "UNKNOWN"},
};

}  // namespace

TEST(SampleTypes, TheTenCodesReadAsTheirLettersAndHaveTheirSizes) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.letters);
        // The codes fit in 16 bits; narrowing first leaves just the two letter bytes to copy. "CD"
        // is 0x4443: 0x43 'C' is stored first, then 0x44 'D'.
        uint16_t code16 = static_cast<uint16_t>(t.code);
        // The third byte stays zero and terminates the string.
        char letters[3] = {0};
        std::memcpy(letters, &code16, 2);  // little-endian storage spells the two letters
        EXPECT_STREQ(letters, t.letters);
        EXPECT_EQ(qv_sample_size(t.code), t.size);
        EXPECT_EQ(qv_sample_type_is_valid(t.code), 1);
        EXPECT_STREQ(qv_sample_type_str(t.code), t.name);
        EXPECT_EQ(qv_element_size(QV_KIND_SAMPLES, t.code), t.size);
    }
}

TEST(SampleTypes, OnlyExactCodesMatch) {
    // Besides zero and swapped letters, the list has valid codes with a high bit added. A lookup
    // that cut its argument to 16 bits would wrongly accept those.
    const uint32_t invalid[] = {0,
                                0x4344 /* "DC" */,
                                0x1234,
                                QV_SAMPLE_CF32 | 0x10000u,
                                QV_SAMPLE_CI8 | 0x80000000u,
                                0xFFFFFFFFu};
    for (uint32_t code : invalid) {
        SCOPED_TRACE(code);
        EXPECT_EQ(qv_sample_size(code), 0u);
        EXPECT_EQ(qv_sample_type_is_valid(code), 0);
        EXPECT_STREQ(qv_sample_type_str(code), "UNKNOWN");
        EXPECT_EQ(qv_element_size(QV_KIND_SAMPLES, code), 0u);
    }
}

// Telemetry elements are 16 bytes whatever the sample type, sample elements take the size of their
// type, and end-of-stream or unknown kinds give 0 even with a valid type.
TEST(ElementSize, DependsOnTheKind) {
    EXPECT_EQ(qv_element_size(QV_KIND_TLM, 0), 16u);
    EXPECT_EQ(qv_element_size(QV_KIND_TLM, QV_SAMPLE_CF64), 16u);
    EXPECT_EQ(qv_element_size(QV_KIND_EOS, QV_SAMPLE_CF32), 0u);
    EXPECT_EQ(qv_element_size(3, QV_SAMPLE_CF32), 0u);
    EXPECT_EQ(qv_element_size(-1, QV_SAMPLE_CF32), 0u);
    EXPECT_EQ(qv_element_size(QV_KIND_SAMPLES, 0), 0u);
}

// Positive values, other negatives and both int extremes must fall back to "Unknown error". The
// minimum is written as a subtraction because 2147483648 does not fit in an int.
TEST(Status, EveryCodeHasItsMessage) {
    const std::pair<int, const char *> cases[] = {
        {QV_OK, "Success"},
        {QV_ERR_INIT, "Initialization error"},
        {QV_ERR_SEND, "Send error"},
        {QV_ERR_RECV, "Receive error"},
        {QV_ERR_INVALID, "Invalid argument"},
        {QV_ERR_TIMEOUT, "Timeout"},
        {QV_ERR_NOMEM, "Memory allocation error"},
        {QV_ERR_TOO_BIG, "Frame exceeds transport max_payload"},
        {QV_ERR_INTERRUPTED, "Interrupted by qv_stream_interrupt"},
        {QV_ERR_CLOSED, "Context is draining or closed"},
        {QV_ERR_EOS, "End of stream: the sender has finished"},
        {1, "Unknown error"},
        {-11, "Unknown error"},
        {-2147483647 - 1, "Unknown error"},
        {2147483647, "Unknown error"},
    };
    for (const auto &[status, text] : cases) EXPECT_STREQ(qv_strerror(status), text) << status;
}

TEST(HostRep, IsTheConstantEEEI) {
    EXPECT_STREQ(qv_host_rep(), "EEEI");
    // Compares the pointers, not the text: both calls must return the same address.
    EXPECT_EQ(qv_host_rep(), qv_host_rep());  // one static string, never to be freed
}

TEST(Clock, IsTheRealtimeClockInNanoseconds) {
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    // Taken between two direct readings of the same clock, so a wrong unit or a different epoch
    // falls outside the bounds.
    uint64_t ts = qv_get_timestamp_ns();
    clock_gettime(CLOCK_REALTIME, &after);
    auto ns = [](const timespec &t) {
        // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
        return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
    };
    // The bounds are inclusive because successive readings may be equal on a coarse clock.
    EXPECT_GE(ts, ns(before));
    EXPECT_LE(ts, ns(after));
}
