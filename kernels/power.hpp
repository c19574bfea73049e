// Mean-power kernels: the sum over a block of complex samples of I^2 + Q^2 in double, integer
// components first multiplied by the reciprocal of their full scale. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/full_scale.hpp"  // kPowerScaleCi8 ... kPowerScaleCi32
#include "kernels/isa.hpp"

namespace qv::kernels {

// Sum of the scaled squares of the 2n components of a block of one of the five complex types.
// data must be non-null when n > 0; 0.0 for any other type. The variants (power_sum_scalar,
// power_sum_sse41, ... declared in variants.hpp) differ from the sequential sum only by the
// order of summation.
using PowerSumFn = double(uint32_t sample_type, const void *data, size_t n) noexcept;

// The given variant (which must be supported by the CPU).
double power_sum(Isa isa, uint32_t sample_type, const void *data, size_t n) noexcept;

}  // namespace qv::kernels
