// Guard-level aliases of the interrupt functions (guards themselves join them here).
#include "qv/interrupt.h"

extern "C" {

QV_API void     qv_interrupt_guard_interrupt(void) noexcept { qv_interrupt(); }
QV_API int      qv_interrupt_guard_interrupted(void) noexcept { return qv_interrupted(); }
QV_API void     qv_interrupt_guard_resume(void) noexcept { qv_resume(); }
QV_API uint32_t qv_interrupt_guard_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }

}  // extern "C"
