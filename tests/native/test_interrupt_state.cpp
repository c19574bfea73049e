// The process-wide interrupt record: flag and latency, adoption of a foreign record, aliases.
//
// Adoption is process-global, so every test saves the record in use first and adopts it
// back at the end; the fixture also leaves the flag clear and the latency at 100.
#include <gtest/gtest.h>

#include "qv/interrupt.h"
#include "qv/transport.h"

namespace {

class InterruptState : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qv_interrupt_guard_state_ptr();
        qv_resume();
        qv_set_interrupt_latency_ms(100);
    }
    void TearDown() override {
        qv_interrupt_guard_state_adopt(saved_);
        qv_resume();
        qv_set_interrupt_latency_ms(100);
    }
    qv_interrupt_state *saved_ = nullptr;
};

TEST(InterruptStateFresh, StartsClearWithLatency100) {
    // Runs before anything else in this binary touches the record (gtest keeps file order).
    EXPECT_EQ(qv_interrupted(), 0);
    EXPECT_EQ(qv_interrupt_latency_ms(), 100u);
    EXPECT_EQ(qv_interrupt_guard_state_ptr()->flag, 0);
    EXPECT_EQ(qv_interrupt_guard_state_ptr()->latency_ms, 100u);
}

TEST_F(InterruptState, SetterStores100ForZeroAndOtherwiseTheValue) {
    qv_set_interrupt_latency_ms(0);
    EXPECT_EQ(qv_interrupt_latency_ms(), 100u);
    qv_set_interrupt_latency_ms(1);
    EXPECT_EQ(qv_interrupt_latency_ms(), 1u);
    qv_set_interrupt_latency_ms(0xFFFFFFFFu);  // unsigned all the way
    EXPECT_EQ(qv_interrupt_latency_ms(), 0xFFFFFFFFu);
}

TEST_F(InterruptState, FlagDoesNotCount) {
    qv_interrupt();
    qv_interrupt();
    EXPECT_EQ(qv_interrupted(), 1);
    qv_resume();
    EXPECT_EQ(qv_interrupted(), 0);
}

TEST_F(InterruptState, SharedRecordTreatsAnyNonzeroFlagAsSet) {
    qv_interrupt_state other = {7, 100};
    qv_interrupt_guard_state_adopt(&other);
    EXPECT_EQ(qv_interrupted(), 1);
    qv_resume();
    EXPECT_EQ(other.flag, 0);
    other.flag = 7;  // written by the other module behind the library's back
    EXPECT_EQ(qv_interrupted(), 1);
    qv_interrupt();
    EXPECT_EQ(other.flag, 1);
}

TEST_F(InterruptState, AdoptingNullIsIgnored) {
    qv_interrupt_state *before = qv_interrupt_guard_state_ptr();
    qv_interrupt_guard_state_adopt(nullptr);
    EXPECT_EQ(qv_interrupt_guard_state_ptr(), before);
    qv_set_interrupt_latency_ms(42);
    EXPECT_EQ(before->latency_ms, 42u);
}

TEST_F(InterruptState, AdoptedRecordIsInForceAtOnceAndNothingIsCopied) {
    qv_set_interrupt_latency_ms(37);  // on the own record, before adoption
    qv_interrupt_state other = {1, 250};
    qv_interrupt_guard_state_adopt(&other);
    EXPECT_EQ(qv_interrupt_guard_state_ptr(), &other);
    EXPECT_EQ(qv_interrupted(), 1);
    EXPECT_EQ(qv_interrupt_latency_ms(), 250u);

    // Writes go to the adopted record only; the own record keeps what it had.
    qv_resume();
    qv_set_interrupt_latency_ms(60);
    EXPECT_EQ(other.flag, 0);
    EXPECT_EQ(other.latency_ms, 60u);
    EXPECT_EQ(saved_->latency_ms, 37u);
    EXPECT_EQ(saved_->flag, 0);

    // Adopting the record already in use changes nothing; adopting back switches back.
    qv_interrupt_guard_state_adopt(&other);
    EXPECT_EQ(qv_interrupt_latency_ms(), 60u);
    qv_interrupt_guard_state_adopt(saved_);
    EXPECT_EQ(qv_interrupt_latency_ms(), 37u);
}

// Every alias family and the base functions act on one record.
TEST_F(InterruptState, AliasesAndBaseSeeEachOther) {
    struct Family {
        const char *name;
        void (*interrupt)();
        void (*resume)();
        int (*interrupted)();
        uint32_t (*latency)();
    };
    const Family families[] = {
        {"base", qv_interrupt, qv_resume, qv_interrupted, qv_interrupt_latency_ms},
        {"stream", qv_stream_interrupt, qv_stream_resume, qv_stream_interrupted,
         qv_stream_interrupt_latency_ms},
        {"guard", qv_interrupt_guard_interrupt, qv_interrupt_guard_resume,
         qv_interrupt_guard_interrupted, qv_interrupt_guard_latency_ms},
    };
    for (const Family &writer : families) {
        for (const Family &reader : families) {
            SCOPED_TRACE(std::string(writer.name) + " -> " + reader.name);
            writer.interrupt();
            EXPECT_EQ(reader.interrupted(), 1);
            writer.resume();
            EXPECT_EQ(reader.interrupted(), 0);
        }
    }
    void (*setters[])(uint32_t) = {qv_set_interrupt_latency_ms, qv_stream_set_interrupt_latency_ms};
    uint32_t value = 11;
    for (auto set : setters) {
        set(value);
        for (const Family &reader : families) EXPECT_EQ(reader.latency(), value) << reader.name;
        set(0);
        for (const Family &reader : families) EXPECT_EQ(reader.latency(), 100u) << reader.name;
        ++value;
    }

    // Through an adopted record as well.
    qv_interrupt_state other = {0, 5};
    qv_interrupt_guard_state_adopt(&other);
    qv_stream_interrupt();
    EXPECT_EQ(other.flag, 1);
    EXPECT_EQ(qv_interrupt_guard_interrupted(), 1);
    EXPECT_EQ(qv_interrupt_guard_latency_ms(), 5u);
}

}  // namespace
