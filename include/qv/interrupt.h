/* quorvel-stream: the process-wide interrupt flag and latency, signal forwarding, guards.
 *
 * Every blocking receive waits in slices no longer than the latency, looks at the flag before
 * its first slice and after each empty one, and returns QV_ERR_INTERRUPTED once it is set. The
 * flag is sticky (set twice, cleared once: clear) and sending never looks at it.
 *
 * Threads: the flag and latency functions make one aligned 32-bit load or store each on the
 * record in use, with no lock, so they may be called from any thread and from signal
 * handlers. A change of latency takes effect at the next wait slice. The stream-level aliases
 * (qv_stream_interrupt and the rest) are declared in qv/transport.h. */
#ifndef QV_INTERRUPT_H
#define QV_INTERRUPT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* The shared record; this layout is also the contract for a record adopted from another module. */
typedef struct qv_interrupt_state {
    int32_t flag;        /* nonzero: interrupted (the library writes 0 and 1) */
    uint32_t latency_ms; /* longest wait slice; never 0 when set through the setter */
} qv_interrupt_state;

/* Sets the flag: waiting receives return QV_ERR_INTERRUPTED within about one latency. */
QV_API void qv_interrupt(void) QV_NOEXCEPT;
/* Clears the flag. */
QV_API void qv_resume(void) QV_NOEXCEPT;
/* 1 while the flag is set (any nonzero value), else 0. */
QV_API int qv_interrupted(void) QV_NOEXCEPT;
/* Sets the longest wait slice in milliseconds; 0 stores 100 (the value at load). */
QV_API void qv_set_interrupt_latency_ms(uint32_t ms) QV_NOEXCEPT;
QV_API uint32_t qv_interrupt_latency_ms(void) QV_NOEXCEPT;

/* The record in use: the library's own (flag 0, latency 100 at load) or the adopted one. The
   pointer stays valid as long as the library is loaded (or, for an adopted record, as long as
   its owner keeps it); native code hands it to another module to share one flag. */
QV_API qv_interrupt_state *qv_interrupt_guard_state_ptr(void) QV_NOEXCEPT;
/* Switches the library to a record owned elsewhere (null is ignored); nothing is copied in
   either direction, so the adopted record's flag and latency are in force at once. The
   library never frees or copies the record: its owner keeps it alive and laid out as above for
   as long as this library is loaded. Not ordered with concurrent readers: adopt at
   initialisation, before any receive waits or any signal is forwarded (the Python modules
   adopt quorvel.interrupt.interrupt's record at import). */
QV_API void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) QV_NOEXCEPT;

/* Guard-level aliases: same results as qv_interrupt, qv_interrupted, qv_resume and
   qv_interrupt_latency_ms on the process-wide record; they take no guard. */
QV_API void qv_interrupt_guard_interrupt(void) QV_NOEXCEPT;
QV_API int qv_interrupt_guard_interrupted(void) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_resume(void) QV_NOEXCEPT;
QV_API uint32_t qv_interrupt_guard_latency_ms(void) QV_NOEXCEPT;

/* ---- Signal forwarding: up to 8 signals at a time. The forwarder sets the flag, then calls
        the handler that was installed before (not SIG_DFL or SIG_IGN: while it is installed
        over a default disposition, SIGINT or SIGTERM only sets the flag). It is
        async-signal-safe and runs on whichever thread takes the signal.
        Install, restore and guard creation and destruction are not thread-safe with respect
        to each other: callers serialise them. ---- */
/* QV_OK when the forwarder is installed for signo (also when it already was: the action saved
   the first time is kept); QV_ERR_INVALID when all 8 slots are taken or sigaction refuses
   (SIGKILL, SIGSTOP, a bad number), leaving the disposition alone. */
QV_API int qv_interrupt_on_signal(int signo) QV_NOEXCEPT;
/* Puts back the action saved at install, exactly (handler, mask, flags): QV_OK, or
   QV_ERR_INVALID when no slot serves signo or sigaction refuses (the slot is freed anyway).
   Ends forwarding for everybody: there is no reference counting. */
QV_API int qv_restore_signal(int signo) QV_NOEXCEPT;

/* ---- Guards: a scope of blocking work. Create clears the flag, imposes latency_ms unless it
        is 0, and forwards up to 8 signals in list order; all or nothing: on a failure every
        signal it installed is restored, the latency put back, and null returned (the flag
        stays cleared). Null also for count > 8 or a null list with count > 0, with nothing
        changed. Destroy (null is ignored) restores the signals last first, writes the saved
        latency back and leaves the flag alone; guards nest when destroyed in reverse order.
        The caller owns the guard; one thread at a time, serialised with signal forwarding. ---- */
typedef struct qv_interrupt_guard qv_interrupt_guard;

QV_API qv_interrupt_guard *qv_interrupt_guard_create(const int32_t *signals, size_t count,
                                                     uint32_t latency_ms) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_destroy(qv_interrupt_guard *guard) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_INTERRUPT_H */
