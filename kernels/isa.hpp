// Instruction-set variants of the hot kernels (mean power, waveform conversion). Every kernel has
// a scalar reference and vector versions that give the reference's results; the library picks
// the best variant the CPU supports once, and tests and benchmarks may call any variant directly.
// Internal: nothing here is exported.
//
// This header holds declarations only, because it is included by sources compiled for AVX2: an
// inline function emitted there could be the copy the linker keeps for the whole library.
#pragma once

namespace qv::kernels {

enum class Isa : int {
    scalar = 0,  // plain C++, the reference
    sse41 = 1,   // SSE4.1, 128-bit
    avx2 = 2,    // AVX2 with FMA, 256-bit
};

inline constexpr Isa kAllIsas[] = {Isa::scalar, Isa::sse41, Isa::avx2};

const char *isa_name(Isa isa) noexcept;
// Whether this CPU can run the variant.
bool isa_supported(Isa isa) noexcept;
// The fastest supported variant, decided on the first call and kept for the process.
Isa best_isa() noexcept;

}  // namespace qv::kernels
