// Handles in a forked child. A child made by fork() (Python's multiprocessing on Linux does it
// by default) has a copy of every context, but not the client's threads that read and write its
// connection, and the socket itself is shared with the parent: a send from the child mixes
// bytes into the parent's stream, a flush waits for a reader that does not exist, and closing
// the connection joins threads the child does not have. So every context, pull message core and
// sink records the process that made it; a call from another process is refused (the status
// QV_ERR_INVALID, the reason in qv_ctx_last_error and qv_last_error) before anything touches
// the client, and a destroy there frees the library's own memory only: the client's objects
// (connection, subscription, JetStream context) belong to the parent and are left as they are,
// leaked in the child.
#pragma once

#include <sys/types.h>

struct qv_ctx;

namespace qv {

// The process the caller runs in, without a system call on every use: read once, and again in
// every child fork() makes (a pthread_atfork handler registered at the first use).
pid_t current_pid() noexcept;

// True when an object made in process owner is used from another one.
inline bool foreign_process(pid_t owner) noexcept { return owner != current_pid(); }

// Sets the reason (the context's, when ctx is not null, and the thread's) for a call of what
// ("send", "flush", ...) on an object made in process owner; returns QV_ERR_INVALID.
int refuse_in_child(qv_ctx *ctx, pid_t owner, const char *what) noexcept;

}  // namespace qv
