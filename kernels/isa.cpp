// Run-time choice of the kernel variants.
#include "kernels/isa.hpp"

namespace qv::kernels {

const char *isa_name(Isa isa) noexcept {
    switch (isa) {
    case Isa::sse41: return "sse41";
    case Isa::avx2: return "avx2";
    default: return "scalar";
    }
}

bool isa_supported(Isa isa) noexcept {
    __builtin_cpu_init();
    switch (isa) {
    case Isa::scalar: return true;
    case Isa::sse41: return __builtin_cpu_supports("sse4.1");
    case Isa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    return false;
}

Isa best_isa() noexcept {
    // A function-static is initialised once, thread-safely, on first use.
    static const Isa best = [] {
        if (isa_supported(Isa::avx2)) return Isa::avx2;
        if (isa_supported(Isa::sse41)) return Isa::sse41;
        return Isa::scalar;
    }();
    return best;
}

}  // namespace qv::kernels
