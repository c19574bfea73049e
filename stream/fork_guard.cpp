// The creating process of handles; see fork_guard.hpp.
#include "stream/fork_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "qv/stream.h"
#include "stream/last_error.hpp"

namespace qv {

namespace {

std::atomic<pid_t> g_pid{0};

// Runs in the child right after fork(), before the child's own code: the only thread there.
void after_fork_in_child() noexcept { g_pid.store(getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t current_pid() noexcept {
    // The handler is registered before the first pid is handed out, so every object that
    // records one was made under it and every later fork updates the pid it is compared with.
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)registered;
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

int refuse_in_child(qv_ctx *ctx, pid_t owner, const char *what) noexcept {
    set_ctx_error(ctx,
                  "%s refused: this handle was created in process %ld and cannot be used in "
                  "process %ld (a forked child shares its parent's connection); make a new one "
                  "in the child",
                  what, static_cast<long>(owner), static_cast<long>(current_pid()));
    return QV_ERR_INVALID;
}

}  // namespace qv
