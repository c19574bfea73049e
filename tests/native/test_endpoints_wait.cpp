// The sliced wait: timeouts, the interrupt flag before and during a wait, adopted latencies.
#include <atomic>
#include <chrono>
#include <thread>

#include "native/endpoint_internals.hpp"
#include "qv/transport.h"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

// Every test leaves the process-wide state as it found it.
class Wait : public ::testing::Test {
protected:
    // Remembers which interrupt record is in use and its latency, then lowers the flag, so that a
    // flag left raised earlier in the process cannot end a test's first receive with
    // QV_ERR_INTERRUPTED.
    void SetUp() override {
        saved_ = qv_interrupt_guard_state_ptr();
        saved_latency_ = qv_stream_interrupt_latency_ms();
        qv_stream_resume();
    }
    // The pointer goes back first: the zero-latency test adopts a record on its own stack, which
    // no longer exists by now, so the resume and the latency setter must not run while it is still
    // adopted.
    void TearDown() override {
        qv_interrupt_guard_state_adopt(saved_);
        qv_stream_resume();
        qv_stream_set_interrupt_latency_ms(saved_latency_);
    }
    qv_interrupt_state *saved_ = nullptr;
    uint32_t saved_latency_ = 100;
};

TEST_F(Wait, TimeoutsByPattern) {
    auto &srv = server();
    const std::string name = unique_name("tmo");
    const std::string ep = srv.endpoint(name);
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));  // the pull context needs the stream
    ASSERT_TRUE(push);
    Sub sub(qv_sub_create(ep.c_str())), pull(qv_pull_create(ep.c_str())),
        req(qv_req_create(ep.c_str())), rep(qv_rep_create(ep.c_str()));
    ASSERT_TRUE(sub && pull && req && rep);
    qv_stream_set_interrupt_latency_ms(100);
    struct Case {
        int timeout_ms;
        double at_least_ms;
    };
    // Against the 100 ms latency, 250 is two and a half latencies and 30 is less than one. A wait
    // cut down to whole latencies would end at 200 or 0 and miss its lower bound. A timeout of 0
    // must still take at least 1 ms.
    const Case cases[] = {{0, 1}, {250, 250}, {30, 30}};
    for (qv_ctx *c : {sub.get(), pull.get(), req.get(), rep.get()}) {
        for (const auto &tc : cases) {
            nats_set_recv_timeout(c, tc.timeout_ms);
            qv_msg *m = nullptr;
            const auto t0 = Clock::now();
            EXPECT_EQ(nats_recv_signal(c, &m, nullptr), QV_ERR_TIMEOUT) << tc.timeout_ms;
            // The budget is the time waited (a short 3.4.1 fetch may return early).
            EXPECT_GE(ms_since(t0), tc.at_least_ms) << "pattern " << c->pattern;
            EXPECT_EQ(m, nullptr);
            size_t len = 0;
            EXPECT_EQ(nats_recv_raw(c, &m, &len), QV_ERR_TIMEOUT);
        }
    }
    // The setters: null is ignored, the value is stored.
    qv_sub_set_timeout(nullptr, 5);
    qv_sub_set_timeout(sub.get(), 77);
    EXPECT_EQ(sub->recv_timeout_ms, 77);
    qv_pull_set_timeout(sub.get(), 78);
    qv_req_set_timeout(sub.get(), 79);
    // The value -1 is kept as it is, not clamped to 0; the interrupt tests below use it for a wait
    // without limit.
    qv_rep_set_timeout(sub.get(), -1);
    EXPECT_EQ(sub->recv_timeout_ms, -1);
}

TEST_F(Wait, InterruptBeforeTheWaitLeavesTheFrameQueued) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("intr"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    // Eight floats make four complex samples, the count checked after the second receive.
    auto iq = ramp(8);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    // Flushed before the flag is raised, so the interrupted receive has a frame it could have
    // taken.
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    qv_sub_set_timeout(sub.get(), -1);
    qv_stream_interrupt();
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_INTERRUPTED);
    EXPECT_EQ(m, nullptr);
    qv_stream_resume();
    qv_sub_set_timeout(sub.get(), 5000);
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_OK);
    EXPECT_EQ(qv_msg_num_samples(m), 4u);
    qv_msg_free(m);
}

TEST_F(Wait, InterruptDuringAnUnlimitedWait) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("intr2"));
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(push);
    Sub sub(qv_sub_create(ep.c_str())), pull(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(sub && pull);
    qv_stream_set_interrupt_latency_ms(20);
    for (qv_ctx *c : {sub.get(), pull.get()}) {
        // The previous pass raised the flag; without this the pull context would return at once
        // and miss the 100 ms bound.
        qv_stream_resume();
        nats_set_recv_timeout(c, -1);
        std::thread t([] {
            // Long enough for the receive to be waiting already. The bound below is 100, not 150,
            // because the thread may start sleeping before t0 is read.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            qv_stream_interrupt();
        });
        qv_msg *m = nullptr;
        const auto t0 = Clock::now();
        EXPECT_EQ(nats_recv_signal(c, &m, nullptr), QV_ERR_INTERRUPTED);
        EXPECT_GE(ms_since(t0), 100.0);
        // Must be reached on every pass, because destroying a joinable thread terminates the
        // program; the checks before it are therefore EXPECT, which does not leave the function.
        t.join();
    }
}

// An adopted record may hold a latency of 0: the wait must still spend its budget and end.
TEST_F(Wait, ZeroLatencyFromAnAdoptedRecordDoesNotSpin) {
    auto &srv = server();
    Sub sub(qv_sub_create(srv.endpoint(unique_name("lat0")).c_str()));
    ASSERT_TRUE(sub);
    qv_interrupt_state foreign{0, 0};
    // From here on the waits read this local record, so the later writes to its fields take effect
    // without another call.
    qv_interrupt_guard_state_adopt(&foreign);
    qv_sub_set_timeout(sub.get(), 50);
    qv_msg *m = nullptr;
    const auto t0 = Clock::now();
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_TIMEOUT);
    EXPECT_GE(ms_since(t0), 50.0);
    foreign.latency_ms = 0xFFFFFFFFu;  // read as unsigned: above INT_MAX
    // That latency is about 49.7 days, so the 20 ms budget has to be what ends the wait.
    qv_sub_set_timeout(sub.get(), 20);
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_TIMEOUT);
    foreign.flag = 1;
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_INTERRUPTED);
}

TEST_F(Wait, NullArguments) {
    auto &srv = server();
    Sub sub(qv_sub_create(srv.endpoint(unique_name("nullarg")).c_str()));
    qv_msg *m = nullptr;
    size_t len = 0;
    // A null header is accepted, as the other tests pass one and succeed; what is refused in the
    // framed receives is a null context or a null message slot.
    EXPECT_EQ(qv_sub_recv(nullptr, &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_sub_recv(sub.get(), nullptr, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_pull_recv(nullptr, &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_req_recv_signal(nullptr, &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_rep_recv_signal(nullptr, &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_req_recv(sub.get(), &m, nullptr), QV_ERR_INVALID);
    EXPECT_EQ(qv_rep_recv(sub.get(), nullptr, &len), QV_ERR_INVALID);
    EXPECT_EQ(qv_rep_recv(nullptr, &m, &len), QV_ERR_INVALID);
}

}  // namespace
