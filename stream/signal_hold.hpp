// Keeps asynchronous signals away from the client's socket writes.
//
// nats.c waits for a full socket with poll(), and a signal handled in that thread (Ctrl-C,
// SIGTERM, whatever handler the application installed, SA_RESTART or not: poll is never
// restarted) makes poll fail with EINTR. The client then gives up the write in the middle of a
// message and goes on with the next one on the same connection, so the server reads payload
// bytes where it expects a protocol line and closes the connection with a parser error. A
// signal must therefore never be handled by a thread while it is inside one of the client's
// writes:
//   - the client's own threads (reader, flusher, reconnect, drain, timers) never handle one:
//     they inherit the signal mask of the thread that makes them, and the library makes them
//     only inside a SignalHold (connecting, draining);
//   - the caller's thread holds signals around each call that may write on the socket. A held
//     signal stays pending and is handled the moment the hold ends, so the handler (the
//     interrupt flag, Python's KeyboardInterrupt) still runs, once the write is whole.
// Receives never hold signals while they wait: the interrupt flag that a handler sets is what
// ends them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qv {

class SignalHold {
public:
    SignalHold() noexcept {
        sigset_t all;
        sigfillset(&all);
        // Signals the thread raises itself by a fault (or abort) are delivered whatever the
        // mask says; leaving them out keeps that explicit.
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&all, s);
        held_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
    }
    ~SignalHold() {
        if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;

private:
    sigset_t old_;
    bool held_ = false;
};

}  // namespace qv
