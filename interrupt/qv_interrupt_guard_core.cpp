// Interrupt guards and the guard-level aliases of the interrupt functions.
//
// A guard clears the flag, may impose its own latency, and forwards a list of signals for a
// scope. Creation is all or nothing; destruction restores the signals last first and writes
// the saved latency back. Guards share the slot table with direct callers and keep no
// reference counts: whoever restores a signal ends its forwarding for everybody.
#include <cstdlib>

#include "interrupt/interrupt_internal.hpp"
#include "qv/interrupt.h"

namespace {

// Restores every recorded signal, last recorded first (results ignored: somebody may have
// restored one already), then puts the saved latency back if the guard imposed one.
void undo(const qv_interrupt_guard &g) noexcept {
    for (std::size_t i = g.count; i > 0; --i) (void)qv_restore_signal(g.signals[i - 1]);
    if (g.latency_ms != 0) qv_set_interrupt_latency_ms(g.saved_latency_ms);
}

}  // namespace

extern "C" {

QV_API qv_interrupt_guard *qv_interrupt_guard_create(const int32_t *signals, size_t count,
                                                     uint32_t latency_ms) noexcept {
    if (count > QV_SIG_SLOT_COUNT || (count != 0 && !signals)) return nullptr;
    auto *g = static_cast<qv_interrupt_guard *>(std::calloc(1, sizeof(qv_interrupt_guard)));
    if (!g) return nullptr;

    qv_resume();
    if (latency_ms != 0) {
        g->latency_ms = latency_ms;
        g->saved_latency_ms = qv_interrupt_latency_ms();
        qv_set_interrupt_latency_ms(latency_ms);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (qv_interrupt_on_signal(signals[i]) != QV_OK) {
            undo(*g);
            std::free(g);
            return nullptr;
        }
        g->signals[g->count++] = signals[i];
    }
    return g;
}

QV_API void qv_interrupt_guard_destroy(qv_interrupt_guard *guard) noexcept {
    if (!guard) return;
    undo(*guard);
    std::free(guard);
}

QV_API void qv_interrupt_guard_interrupt(void) noexcept { qv_interrupt(); }
QV_API int qv_interrupt_guard_interrupted(void) noexcept { return qv_interrupted(); }
QV_API void qv_interrupt_guard_resume(void) noexcept { qv_resume(); }
QV_API uint32_t qv_interrupt_guard_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }

}  // extern "C"
