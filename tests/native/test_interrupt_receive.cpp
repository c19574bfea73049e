// A receive blocked without a time limit under an interrupt guard ends with
// QV_ERR_INTERRUPTED when the process gets one of the guarded signals, and the process lives
// on (the forwarder sits over the default action). Runs in a forked child against a real
// server; the parent sends the signal once the child is about to wait.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "qv/endpoint.h"
#include "qv/interrupt.h"
#include "qv/message.h"
#include "support/child_process.hpp"
#include "support/nats_server.hpp"

namespace {

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

TEST(InterruptReceive, GuardedSignalEndsAnUnlimitedSubscriberWait) {
    const std::string endpoint = qvtest::server().endpoint(qvtest::unique_name("intr"));
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        long long sent_at = 0;
        const qvtest::ChildOutcome o = qvtest::run_in_child(
            [&] {
                close(ready[0]);
                const int32_t signals[] = {SIGINT, SIGTERM};
                qv_interrupt_guard *guard = qv_interrupt_guard_create(signals, 2, 0);
                CHILD_CHECK(guard != nullptr);
                qv_ctx *sub = qv_sub_create(endpoint.c_str());
                CHILD_CHECK(sub != nullptr);
                qv_sub_set_timeout(sub, -1);
                const char r = 'r';
                CHILD_EQ(write(ready[1], &r, 1), 1);
                qv_msg *msg = nullptr;
                // The guard cleared the flag and only the signal sets it, so this status
                // means the wait saw the signal.
                const int rc = qv_sub_recv(sub, &msg, nullptr);
                CHILD_EQ(rc, QV_ERR_INTERRUPTED);
                CHILD_CHECK(msg == nullptr);
                CHILD_EQ(qv_interrupted(), 1);
                qv_sub_destroy(sub);
                qv_interrupt_guard_destroy(guard);
            },
            60,
            [&](pid_t pid) {
                close(ready[1]);
                pollfd p{ready[0], POLLIN, 0};
                char r = 0;
                if (poll(&p, 1, 30000) == 1 && read(ready[0], &r, 1) == 1) {
                    // Give the child time to enter its wait; an earlier signal would still
                    // have to end it the same way.
                    usleep(300 * 1000);
                    sent_at = now_ms();
                    kill(pid, signo);
                }
            });
        const long long ended_at = now_ms();
        close(ready[0]);
        ASSERT_TRUE(!o.timed_out && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << qvtest::describe(o);
        ASSERT_NE(sent_at, 0) << "the child never got ready to receive";
        // Within about one latency period (100 ms); the bound only tells "ended" from "hung".
        EXPECT_LT(ended_at - sent_at, 20000);
    }
}

}  // namespace
