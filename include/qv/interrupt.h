/* quorvel-stream: the process-wide interrupt flag and latency, signal forwarding, guards.
 *
 * Every blocking receive waits in slices no longer than the latency and returns
 * QV_ERR_INTERRUPTED once the flag is set. The flag and latency functions may be called from
 * any thread and from signal handlers. */
#ifndef QV_INTERRUPT_H
#define QV_INTERRUPT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* The shared record; this layout is also the contract for a record adopted from another module. */
typedef struct qv_interrupt_state {
    int32_t  flag;       /* nonzero: interrupted */
    uint32_t latency_ms; /* longest wait slice; never 0 when set through the setter */
} qv_interrupt_state;

QV_API void     qv_interrupt(void) QV_NOEXCEPT;
QV_API void     qv_resume(void) QV_NOEXCEPT;
QV_API int      qv_interrupted(void) QV_NOEXCEPT;
QV_API void     qv_set_interrupt_latency_ms(uint32_t ms) QV_NOEXCEPT; /* 0 stores 100 */
QV_API uint32_t qv_interrupt_latency_ms(void) QV_NOEXCEPT;

/* The record in use, and switching to a record owned elsewhere (null is ignored). */
QV_API qv_interrupt_state *qv_interrupt_guard_state_ptr(void) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) QV_NOEXCEPT;

/* Stream-level aliases. */
QV_API void     qv_stream_interrupt(void) QV_NOEXCEPT;
QV_API void     qv_stream_resume(void) QV_NOEXCEPT;
QV_API int      qv_stream_interrupted(void) QV_NOEXCEPT;
QV_API void     qv_stream_set_interrupt_latency_ms(uint32_t ms) QV_NOEXCEPT;
QV_API uint32_t qv_stream_interrupt_latency_ms(void) QV_NOEXCEPT;

/* Guard-level aliases. */
QV_API void     qv_interrupt_guard_interrupt(void) QV_NOEXCEPT;
QV_API int      qv_interrupt_guard_interrupted(void) QV_NOEXCEPT;
QV_API void     qv_interrupt_guard_resume(void) QV_NOEXCEPT;
QV_API uint32_t qv_interrupt_guard_latency_ms(void) QV_NOEXCEPT;

/* ---- Signal forwarding: up to 8 signals set the flag and chain to the previous handler. ----
   Install and restore are not thread-safe with respect to each other; callers serialise them. */
QV_API int qv_interrupt_on_signal(int signo) QV_NOEXCEPT;
QV_API int qv_restore_signal(int signo) QV_NOEXCEPT;
QV_API int qv_stream_interrupt_on_signal(int signo) QV_NOEXCEPT;
QV_API int qv_stream_restore_signal(int signo) QV_NOEXCEPT;

/* ---- Guards: clear the flag, optionally impose a latency, forward a list of signals;
        destroy restores the signals last first and puts the latency back. ---- */
typedef struct qv_interrupt_guard qv_interrupt_guard;

QV_API qv_interrupt_guard *qv_interrupt_guard_create(const int32_t *signals, size_t count,
                                                     uint32_t latency_ms) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_destroy(qv_interrupt_guard *guard) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_INTERRUPT_H */
