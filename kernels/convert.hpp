// Waveform conversion kernels: complex float32 times a gain into a wire sample type. Internal.
//
// For the integer wire types each kernel also keeps the sink's statistics, exactly as the scalar
// reference does: the peak (per sample, m = |x| if |x| > |y| else |y|, and m > peak raises it, so
// a NaN imaginary part keeps its sample out and a NaN real part does not), the component count,
// and (when tracking) the components whose magnitude is strictly above 1.0. Every component is
// then saturated: v > 1 gives +F; otherwise c = max(v, -1), written as (double)c * F truncated
// toward zero; NaN gives 0. The output is symmetric (-F..+F). The vector variants give the same
// bytes and the same statistics as the reference for every input, NaN and infinities included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.hpp"

namespace qv::kernels {

struct ConvertStats {
    float peak;                // running peak, raised by the kernel
    uint64_t clip_count;       // raised only when tracking
    uint64_t component_count;  // raised by 2n
};

// One conversion variant for wire component type T (convert_ci8_scalar, convert_ci16_avx2, ...
// declared in variants.hpp): n samples of iq times gain into out, 2n components, statistics into
// st (clips only when track).
template <typename T>
using ConvertFn = void(const float *iq, size_t n, float gain, bool track, T *out,
                       ConvertStats &st) noexcept;

// The given variant (which must be supported by the CPU).
void convert_ci8(Isa isa, const float *iq, size_t n, float gain, bool track, int8_t *out,
                 ConvertStats &st) noexcept;
void convert_ci16(Isa isa, const float *iq, size_t n, float gain, bool track, int16_t *out,
                  ConvertStats &st) noexcept;
void convert_ci32(Isa isa, const float *iq, size_t n, float gain, bool track, int32_t *out,
                  ConvertStats &st) noexcept;

// cf32: out[i] = iq[i] * gain (float32 products), 2n values. No statistics.
void scale_cf32(const float *iq, size_t n, float gain, float *out) noexcept;
// cf64: out[i] = (double)(iq[i] * gain), the float32 product widened, 2n values. No statistics.
void widen_cf64(const float *iq, size_t n, float gain, double *out) noexcept;

}  // namespace qv::kernels
