// Run-time choice of the kernel variants.
#include "kernels/isa.hpp"

namespace qv::kernels {

const char *isa_name(Isa isa) noexcept {
#define QV_ISA_NAME_CASE(name)                                                                     \
    case Isa::name: return #name;
    switch (isa) { QV_KERNEL_ISAS(QV_ISA_NAME_CASE) }
#undef QV_ISA_NAME_CASE
    return "unknown";  // not an Isa value
}

// One case per registered set and no default: -Wswitch names a set whose CPU check is missing.
bool isa_supported(Isa isa) noexcept {
    __builtin_cpu_init();
    switch (isa) {
    case Isa::scalar: return true;
    case Isa::sse41: return __builtin_cpu_supports("sse4.1");
    case Isa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    return false;  // not an Isa value
}

Isa best_isa() noexcept {
    // A function-static is initialised once, thread-safely, on first use. The registry lists the
    // sets in order of preference; scalar, first, is always supported.
    static const Isa best = [] {
        for (size_t i = kIsaCount; i-- > 1;)
            if (isa_supported(kAllIsas[i])) return kAllIsas[i];
        return Isa::scalar;
    }();
    return best;
}

}  // namespace qv::kernels
