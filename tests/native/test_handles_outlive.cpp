// Handles that outlive their context, against a real server: messages of a pull context
// acknowledged after it was destroyed (also while it is being destroyed in another thread),
// and a receive blocked without limit woken by qv_ctx_cancel from another thread.
#include <future>
#include <thread>

#include "native/endpoint_helpers.hpp"

namespace {

using namespace qvtest;

struct Work {
    std::string ep = server().endpoint(unique_name("outlive"));
    Push push{qv_push_create(ep.c_str(), QV_SAMPLE_CF32)};
    qv_ctx *pull = qv_pull_create(ep.c_str());
    ~Work() { qv_pull_destroy(pull); }
    void put(int n) {
        const auto iq = ramp(2 * 16);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), 16, 1e6, 0), QV_OK);
    }
    qv_msg *take() {
        qv_msg *m = nullptr;
        qv_pull_set_timeout(pull, 10000);
        EXPECT_EQ(qv_pull_recv(pull, &m, nullptr), QV_OK);
        return m;
    }
};

TEST(HandlesOutlive, AckAfterThePullContextIsDestroyedAnswersClosed) {
    Work w;
    ASSERT_TRUE(w.push && w.pull);
    w.put(3);
    std::vector<qv_msg *> msgs;
    for (int i = 0; i < 3; ++i) msgs.push_back(w.take());
    ASSERT_EQ(qv_msg_ack(msgs[0]), QV_OK);
    qv_pull_destroy(w.pull);
    w.pull = nullptr;
    const auto iq = ramp(2 * 16);
    for (qv_msg *m : msgs) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(qv_msg_ack(m), QV_ERR_CLOSED);
        ASSERT_EQ(qv_msg_size(m), 16u * 8);
        EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 16 * 8), 0);
        qv_msg_free(m);
    }
}

// The acknowledging thread and the destroying thread race; every acknowledgement gets an
// answer (QV_OK before the destroy, QV_ERR_CLOSED after), none touches released memory.
TEST(HandlesOutlive, AckRacingTheDestroyOfItsContext) {
    for (int round = 0; round < 20; ++round) {
        Work w;
        ASSERT_TRUE(w.push && w.pull);
        w.put(4);
        std::vector<qv_msg *> msgs;
        for (int i = 0; i < 4; ++i) msgs.push_back(w.take());
        std::thread acker([&] {
            for (qv_msg *m : msgs) {
                const int rc = qv_msg_ack(m);
                EXPECT_TRUE(rc == QV_OK || rc == QV_ERR_CLOSED) << rc;
            }
            for (qv_msg *m : msgs) qv_msg_free(m);
        });
        qv_pull_destroy(w.pull);
        w.pull = nullptr;
        acker.join();
    }
}

// A receive waiting without limit returns QV_ERR_CLOSED once another thread cancels its
// context, within a slice; later receives return it at once.
TEST(HandlesOutlive, CancelWakesAReceiveBlockedWithoutLimit) {
    for (const bool pull : {false, true}) {
        const std::string ep = server().endpoint(unique_name("cancel"));
        Push push(pull ? qv_push_create(ep.c_str(), QV_SAMPLE_CF32) : nullptr);
        Pull puller(pull ? qv_pull_create(ep.c_str()) : nullptr);
        Sub sub(pull ? nullptr : qv_sub_create(ep.c_str()));
        qv_ctx *ctx = pull ? puller.get() : sub.get();
        ASSERT_TRUE(ctx);
        qv_sub_set_timeout(ctx, -1);
        auto blocked = std::async(std::launch::async, [&] {
            qv_msg *m = nullptr;
            return qv_sub_recv(ctx, &m, nullptr);
        });
        EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        qv_ctx_cancel(ctx);
        ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the blocked receive was not woken";
        EXPECT_EQ(blocked.get(), QV_ERR_CLOSED);
        qv_msg *m = nullptr;
        EXPECT_EQ(qv_sub_recv(ctx, &m, nullptr), QV_ERR_CLOSED);
    }
    qv_ctx_cancel(nullptr);
}

}  // namespace
