// Process-wide interrupt state: the flag and latency, adoption of a foreign record, signal
// forwarding, and the stream-level aliases.
//
// Every accessor reads qv_interrupt_shared afresh and makes exactly one aligned 32-bit load or
// store, never a read-modify-write: that keeps all of them usable from any thread and from a
// signal handler, and lets another module that shares the record see each change at once.
#include <atomic>
#include <csignal>
#include <cstring>

#include "interrupt/interrupt_internal.hpp"
#include "qv/interrupt.h"
#include "qv/transport.h"

namespace {
constexpr uint32_t kDefaultLatencyMs = 100;
}

// Statics with the library prefix: the own record and the pointer to the record in use.
qv_interrupt_state qv_interrupt_own_state = {0, kDefaultLatencyMs};
qv_interrupt_state *qv_interrupt_shared = &qv_interrupt_own_state;

namespace {
inline std::atomic_ref<int32_t> flag_ref() {
    return std::atomic_ref<int32_t>(qv_interrupt_shared->flag);
}
inline std::atomic_ref<uint32_t> latency_ref() {
    return std::atomic_ref<uint32_t>(qv_interrupt_shared->latency_ms);
}

static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "the flag must be a plain 32-bit store, usable in a signal handler");

// Slot lookups in the forwarder may run on another thread while install or restore runs, so
// `in_use` is published with a release store after `signo` and `previous` are complete, and
// read with an acquire load. On x86-64 both are plain moves: no lock, no fence instruction.
inline std::atomic_ref<int32_t> in_use_ref(qv_sig_slot &slot) {
    return std::atomic_ref<int32_t>(slot.in_use);
}

// Lowest-numbered in-use slot serving signo, or null.
qv_sig_slot *find_slot(int signo) noexcept {
    for (qv_sig_slot &slot : qv_sig_slots)
        if (in_use_ref(slot).load(std::memory_order_acquire) == 1 && slot.signo == signo)
            return &slot;
    return nullptr;
}
}  // namespace

qv_sig_slot qv_sig_slots[QV_SIG_SLOT_COUNT];

// Runs in signal context, on any thread that does not block the signal. It must stay
// async-signal-safe: one store to the flag, plain loads of the table, and at most one call,
// to the saved handler. The flag goes first so that it is set even when no slot matches.
// The compiler builtins (rather than std::atomic_ref members) keep the accesses inline in
// every build type, so even an unoptimised build calls nothing else from here.
void qv_sig_forward(int signo, siginfo_t *info, void *context) noexcept {
    __atomic_store_n(&qv_interrupt_shared->flag, 1, __ATOMIC_RELAXED);
    for (std::size_t i = 0; i < QV_SIG_SLOT_COUNT; ++i) {
        const qv_sig_slot &slot = qv_sig_slots[i];
        if (__atomic_load_n(&slot.in_use, __ATOMIC_ACQUIRE) != 1 || slot.signo != signo) continue;
        const struct sigaction &prev = slot.previous;
        // SIG_DFL and SIG_IGN share the handler union with sa_sigaction, so this holds with or
        // without SA_SIGINFO. Neither is "called": the default action is deliberately not taken.
        if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) return;
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(signo, info, context);
        else
            prev.sa_handler(signo);
        return;
    }
}

extern "C" {

QV_API void qv_interrupt(void) noexcept { flag_ref().store(1, std::memory_order_relaxed); }
QV_API void qv_resume(void) noexcept { flag_ref().store(0, std::memory_order_relaxed); }
QV_API int qv_interrupted(void) noexcept {
    return flag_ref().load(std::memory_order_relaxed) != 0 ? 1 : 0;
}
QV_API void qv_set_interrupt_latency_ms(uint32_t ms) noexcept {
    latency_ref().store(ms == 0 ? kDefaultLatencyMs : ms, std::memory_order_relaxed);
}
QV_API uint32_t qv_interrupt_latency_ms(void) noexcept {
    return latency_ref().load(std::memory_order_relaxed);
}

QV_API qv_interrupt_state *qv_interrupt_guard_state_ptr(void) noexcept {
    return qv_interrupt_shared;
}
QV_API void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) noexcept {
    if (state) qv_interrupt_shared = state;
}

QV_API int qv_interrupt_on_signal(int signo) noexcept {
    // An existing installation is kept as it is: its `previous` is the action to restore.
    if (find_slot(signo)) return QV_OK;
    qv_sig_slot *slot = nullptr;
    for (qv_sig_slot &s : qv_sig_slots)
        if (in_use_ref(s).load(std::memory_order_relaxed) == 0) {
            slot = &s;
            break;
        }
    if (!slot) return QV_ERR_INVALID;

    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_sigaction = qv_sig_forward;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(signo, &act, &slot->previous) != 0) return QV_ERR_INVALID;

    // Marked in use only now: a signal arriving before this sets the flag but is not chained.
    slot->signo = signo;
    in_use_ref(*slot).store(1, std::memory_order_release);
    return QV_OK;
}

QV_API int qv_restore_signal(int signo) noexcept {
    qv_sig_slot *slot = find_slot(signo);
    if (!slot) return QV_ERR_INVALID;
    const int rc = sigaction(signo, &slot->previous, nullptr);
    // Freed only after the saved action is back, so the forwarder is no longer entered for
    // this signal once the slot can be reused.
    in_use_ref(*slot).store(0, std::memory_order_release);
    return rc == 0 ? QV_OK : QV_ERR_INVALID;
}

QV_API void qv_stream_interrupt(void) noexcept { qv_interrupt(); }
QV_API void qv_stream_resume(void) noexcept { qv_resume(); }
QV_API int qv_stream_interrupted(void) noexcept { return qv_interrupted(); }
QV_API void qv_stream_set_interrupt_latency_ms(uint32_t ms) noexcept {
    qv_set_interrupt_latency_ms(ms);
}
QV_API uint32_t qv_stream_interrupt_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }
QV_API int qv_stream_interrupt_on_signal(int signo) noexcept {
    return qv_interrupt_on_signal(signo);
}
QV_API int qv_stream_restore_signal(int signo) noexcept { return qv_restore_signal(signo); }

}  // extern "C"
