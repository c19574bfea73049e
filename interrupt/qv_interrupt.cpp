// Process-wide interrupt state: the flag and latency, adoption of a foreign record, and the
// stream-level aliases.
//
// Every accessor reads qv_interrupt_shared afresh and makes exactly one aligned 32-bit load or
// store, never a read-modify-write: that keeps all of them usable from any thread and from a
// signal handler, and lets another module that shares the record see each change at once.
#include <atomic>

#include "qv/interrupt.h"

namespace {
constexpr uint32_t kDefaultLatencyMs = 100;
}

// Statics with the library prefix: the own record and the pointer to the record in use.
qv_interrupt_state  qv_interrupt_own_state = {0, kDefaultLatencyMs};
qv_interrupt_state *qv_interrupt_shared = &qv_interrupt_own_state;

namespace {
inline std::atomic_ref<int32_t> flag_ref() { return std::atomic_ref<int32_t>(qv_interrupt_shared->flag); }
inline std::atomic_ref<uint32_t> latency_ref() {
    return std::atomic_ref<uint32_t>(qv_interrupt_shared->latency_ms);
}
}  // namespace

extern "C" {

QV_API void qv_interrupt(void) noexcept { flag_ref().store(1, std::memory_order_relaxed); }
QV_API void qv_resume(void) noexcept { flag_ref().store(0, std::memory_order_relaxed); }
QV_API int  qv_interrupted(void) noexcept {
    return flag_ref().load(std::memory_order_relaxed) != 0 ? 1 : 0;
}
QV_API void qv_set_interrupt_latency_ms(uint32_t ms) noexcept {
    latency_ref().store(ms == 0 ? kDefaultLatencyMs : ms, std::memory_order_relaxed);
}
QV_API uint32_t qv_interrupt_latency_ms(void) noexcept {
    return latency_ref().load(std::memory_order_relaxed);
}

QV_API qv_interrupt_state *qv_interrupt_guard_state_ptr(void) noexcept { return qv_interrupt_shared; }
QV_API void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) noexcept {
    if (state) qv_interrupt_shared = state;
}

QV_API void     qv_stream_interrupt(void) noexcept { qv_interrupt(); }
QV_API void     qv_stream_resume(void) noexcept { qv_resume(); }
QV_API int      qv_stream_interrupted(void) noexcept { return qv_interrupted(); }
QV_API void     qv_stream_set_interrupt_latency_ms(uint32_t ms) noexcept { qv_set_interrupt_latency_ms(ms); }
QV_API uint32_t qv_stream_interrupt_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }

}  // extern "C"
