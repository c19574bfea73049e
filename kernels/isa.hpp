// Instruction-set variants of the hot kernels (mean power, waveform conversion). Every kernel has
// a scalar reference and vector versions that give the reference's results; the library picks
// the best variant the CPU supports once, and tests and benchmarks may call any variant directly.
// The sets are listed in registry.hpp. Internal: nothing here is exported.
//
// This header holds declarations and constants only, because it is included by sources compiled
// for AVX2: an inline function emitted there could be the copy the linker keeps for the whole
// library.
#pragma once

#include <cstddef>

#include "kernels/registry.hpp"

namespace qv::kernels {

#define QV_ISA_ENUMERATOR(isa) isa,
enum class Isa : int { QV_KERNEL_ISAS(QV_ISA_ENUMERATOR) };
#undef QV_ISA_ENUMERATOR

#define QV_ISA_ELEMENT(isa) Isa::isa,
inline constexpr Isa kAllIsas[] = {QV_KERNEL_ISAS(QV_ISA_ELEMENT)};
#undef QV_ISA_ELEMENT
inline constexpr size_t kIsaCount = sizeof kAllIsas / sizeof kAllIsas[0];

const char *isa_name(Isa isa) noexcept;
// Whether this CPU can run the variant.
bool isa_supported(Isa isa) noexcept;
// The fastest supported variant, decided on the first call and kept for the process.
Isa best_isa() noexcept;

}  // namespace qv::kernels
