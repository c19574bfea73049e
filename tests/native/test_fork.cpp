// Contexts in a child of fork(): every call that would reach the connection is refused there
// with a reason naming the process that made the context, a destroy there frees memory only
// (no crash), and the parent's stream goes on as if the child had never existed: its next
// flush works and its subscriber receives every frame it sends, in order.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/endpoint_helpers.hpp"
#include "qv/directory.h"
#include "support/child_process.hpp"

namespace {

using namespace qvtest;

constexpr size_t kSamples = 64;

bool refused_for_the_fork(const qv_ctx *ctx, pid_t parent) {
    const std::string why = qv_ctx_last_error(ctx);
    return why.find("created in process " + std::to_string(parent)) != std::string::npos &&
           why.find("process " + std::to_string(getpid())) != std::string::npos;
}

// Frames 0..n-1 from the parent, each one's first sample its index.
int send_frame(qv_ctx *pub, uint64_t i) {
    std::vector<float> iq(2 * kSamples, static_cast<float>(i));
    return qv_pub_send_cf32(pub, iq.data(), kSamples, 1e6, 1e8);
}

// Receives up to n frames (or until a timeout) and returns the first sample of each.
std::vector<float> receive(qv_ctx *sub, size_t n) {
    std::vector<float> got;
    qv_sub_set_timeout(sub, 5000);
    while (got.size() < n) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        if (qv_sub_recv(sub, &m, &h) != QV_OK) break;
        float first = 0;  // the payload need not be aligned for a float
        std::memcpy(&first, qv_msg_data(m), sizeof first);
        got.push_back(first);
        qv_msg_free(m);
    }
    return got;
}

TEST(Fork, AChildCannotUseItsParentsContextsAndFreesThemSafely) {
    NatsServer server;
    const std::string ep = server.endpoint(unique_name("fork"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub) << qv_last_error();
    ASSERT_EQ(send_frame(pub.get(), 0), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 5000), QV_OK);
    // A frame the child will find waiting in its copy of the subscriber.
    ASSERT_EQ(send_frame(pub.get(), 1), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 5000), QV_OK);
    const pid_t parent = getpid();

    const ChildOutcome child = run_in_child([&] {
        std::vector<float> iq(2 * kSamples, 99.0f);
        CHILD_EQ(qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, 1e8), QV_ERR_INVALID);
        CHILD_CHECK(refused_for_the_fork(pub.get(), parent));
        CHILD_EQ(qv_pub_send_eos(pub.get()), QV_ERR_INVALID);
        CHILD_EQ(qv_pub_flush(pub.get(), 1000), QV_ERR_INVALID);
        CHILD_CHECK(refused_for_the_fork(pub.get(), parent));
        CHILD_EQ(qv_ctx_set_meta(pub.get(), "k", "v"), QV_ERR_INVALID);
        CHILD_EQ(qv_ctx_announce(pub.get()), QV_ERR_INVALID);
        CHILD_EQ(qv_ctx_connected(pub.get()), 0);
        qv_msg *m = nullptr;
        qv_sub_set_timeout(sub.get(), 100);
        CHILD_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_ERR_INVALID);
        CHILD_CHECK(m == nullptr);
        CHILD_CHECK(refused_for_the_fork(sub.get(), parent));
        qv_rx_stats st{};
        st.size = sizeof st;
        CHILD_EQ(qv_ctx_rx_stats(sub.get(), &st), QV_ERR_INVALID);
        CHILD_EQ(qv_ctx_set_queue_limit(sub.get(), 10, 0), QV_ERR_INVALID);
        CHILD_EQ(qv_stream_drain(pub.get(), 1000), QV_ERR_INVALID);
        // The child's destroys free its copies; the parent's connection is not touched.
        qv_pub_destroy(pub.release());
        qv_sub_destroy(sub.release());
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe(child);

    // The parent's stream: the frame that waited, then every new one, in order, and its flush.
    constexpr uint64_t kMore = 50;
    for (uint64_t i = 2; i < 2 + kMore; ++i) ASSERT_EQ(send_frame(pub.get(), i), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 5000), QV_OK) << qv_ctx_last_error(pub.get());
    EXPECT_TRUE(qv_ctx_connected(pub.get()));
    const std::vector<float> got = receive(sub.get(), 2 + kMore);
    ASSERT_EQ(got.size(), 2 + kMore);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>(i)) << i;
    EXPECT_EQ(stats_of(sub.get()).lost, 0u);
}

// A pull context and a message it delivered, both inherited: the child's acknowledgement is
// refused, its free and destroy do not reach the connection, and the parent acknowledges the
// same message afterwards and goes on fetching.
TEST(Fork, AChildsCopyOfAPullContextAndItsMessage) {
    NatsServer server;
    const std::string ep = server.endpoint(unique_name("forkpull"));
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));  // makes the work queue
    Pull pull(qv_pull_create(ep.c_str()));
    ASSERT_TRUE(pull && push) << qv_last_error();
    std::vector<float> iq(2 * kSamples, 1.0f);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), kSamples, 1e6, 1e8), QV_OK);
    qv_pull_set_timeout(pull.get(), 5000);
    qv_msg *held = nullptr;
    ASSERT_EQ(qv_pull_recv(pull.get(), &held, nullptr), QV_OK);

    const ChildOutcome child = run_in_child([&] {
        CHILD_EQ(qv_msg_ack(held), QV_ERR_INVALID);
        CHILD_CHECK(std::strstr(qv_last_error(), "created in process") != nullptr);
        qv_msg *m = nullptr;
        CHILD_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_ERR_INVALID);
        CHILD_EQ(qv_push_send_cf32(push.get(), iq.data(), kSamples, 1e6, 1e8), QV_ERR_INVALID);
        qv_pull_destroy(pull.release());  // before the message: the message's free is the last
        qv_msg_free(held);
        qv_push_destroy(push.release());
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe(child);

    EXPECT_EQ(qv_msg_ack(held), QV_OK);
    qv_msg_free(held);
    for (int i = 0; i < 2; ++i) {
        qv_msg *m = nullptr;
        ASSERT_EQ(qv_pull_recv(pull.get(), &m, nullptr), QV_OK) << i;
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
    }
    ASSERT_EQ(qv_push_send_cf32(push.get(), iq.data(), kSamples, 1e6, 1e8), QV_OK);
}

}  // namespace
