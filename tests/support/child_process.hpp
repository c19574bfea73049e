// Runs a test body in a forked child so that whatever it does to signal dispositions (or a
// signal that kills it) cannot reach the test runner. The child reports a failed check as text
// through a pipe and exits 1; the parent waits with a timeout and kills a hung child by pid.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace qvtest {

inline int &child_report_fd() {
    static int fd = -1;
    return fd;
}

[[noreturn]] inline void child_fail(const char *file, int line, const std::string &what) {
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, "%s:%d: %s\n", file, line, what.c_str());
    if (n > 0 && child_report_fd() >= 0) {
        const size_t len =
            static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        ssize_t w = ::write(child_report_fd(), buf, len);
        (void)w;
    }
    ::_exit(1);
}

struct ChildOutcome {
    int status = 0;  // raw wait status
    bool timed_out = false;
    std::string report;  // what the child wrote before it ended
};

// Forks, runs body in the child and exits 0 when it returns. Never returns in the child.
// parent_side, when given, runs in the parent with the child's pid before the wait begins
// (to signal the child, say); the timeout counts from when it returns.
inline ChildOutcome run_in_child(const std::function<void()> &body, int timeout_s = 60,
                                 const std::function<void(pid_t)> &parent_side = {}) {
    ChildOutcome out;
    int fds[2];
    if (::pipe(fds) != 0) {
        out.report = "pipe failed";
        out.status = -1;
        return out;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        out.report = "fork failed";
        out.status = -1;
        return out;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child_report_fd() = fds[1];
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    if (parent_side) parent_side(pid);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t r = ::waitpid(pid, &out.status, WNOHANG);
        if (r == pid) break;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsed_ms =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed_ms >= timeout_s * 1000LL) {
            out.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &out.status, 0);
            break;
        }
        timespec nap{0, 5 * 1000 * 1000};
        ::nanosleep(&nap, nullptr);
    }
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

inline std::string describe(const ChildOutcome &o) {
    std::string s;
    if (o.timed_out) s += "child hung and was killed; ";
    if (WIFEXITED(o.status))
        s += "exit status " + std::to_string(WEXITSTATUS(o.status));
    else if (WIFSIGNALED(o.status))
        s += std::string("killed by signal ") + strsignal(WTERMSIG(o.status));
    if (!o.report.empty()) s += "; " + o.report;
    return s;
}

}  // namespace qvtest

// Checks for use inside a child body (gtest assertions would not reach the parent).
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) ::qvtest::child_fail(__FILE__, __LINE__, "failed: " #cond);                   \
    } while (0)

#define CHILD_EQ(a, b)                                                                             \
    do {                                                                                           \
        const long long qv_a_ = (long long)(a), qv_b_ = (long long)(b);                            \
        if (qv_a_ != qv_b_)                                                                        \
            ::qvtest::child_fail(__FILE__, __LINE__,                                               \
                                 std::string(#a " == " #b ": ") + std::to_string(qv_a_) + " vs " + \
                                     std::to_string(qv_b_));                                       \
    } while (0)

// The child ran to its end and exited 0.
#define EXPECT_CHILD_OK(...)                                                                       \
    do {                                                                                           \
        const ::qvtest::ChildOutcome qv_o_ = ::qvtest::run_in_child(__VA_ARGS__);                  \
        EXPECT_TRUE(!qv_o_.timed_out && WIFEXITED(qv_o_.status) && WEXITSTATUS(qv_o_.status) == 0) \
            << ::qvtest::describe(qv_o_);                                                          \
    } while (0)
