// Internal records of the interrupt subsystem, visible to the library's own code and to the
// statically linked tests; nothing here is exported.
#ifndef QV_INTERRUPT_INTERNAL_HPP
#define QV_INTERRUPT_INTERNAL_HPP

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "qv/interrupt.h"

// One forwarded signal. `previous` is the action sigaction reported just before the forwarder
// went in, kept verbatim so that restoring puts back handler, mask, flags and restorer alike.
struct qv_sig_slot {
    int32_t signo;  // meaningful only while in_use is 1
    struct sigaction previous;
    int32_t in_use;  // 1: serves signo; 0: free
};

constexpr std::size_t QV_SIG_SLOT_COUNT = 8;

// Zero at load, so every slot starts free. Not part of the shared interrupt record: adoption
// shares the flag and latency only.
extern qv_sig_slot qv_sig_slots[QV_SIG_SLOT_COUNT];

// The handler installed for every forwarded signal (three-argument form).
void qv_sig_forward(int signo, siginfo_t *info, void *context) noexcept;

// The record in use (never null) and the library's own record.
extern qv_interrupt_state *qv_interrupt_shared;
extern qv_interrupt_state qv_interrupt_own_state;

// Guard record; field order is part of the contract.
struct qv_interrupt_guard {
    int32_t signals[QV_SIG_SLOT_COUNT];  // recorded signals, in installation order
    std::size_t count;                   // entries of signals in use, 0..8
    uint32_t latency_ms;                 // latency imposed by the guard; 0: none
    uint32_t saved_latency_ms;           // latency before the guard; valid while latency_ms != 0
};

#endif  // QV_INTERRUPT_INTERNAL_HPP
