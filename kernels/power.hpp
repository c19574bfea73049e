// Mean-power kernels: the sum over a block of complex samples of I^2 + Q^2 in double, integer
// components first multiplied by the reciprocal of their full scale. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.hpp"

namespace qv::kernels {

// Double nearest to 1/F for each integer type; a multiplication, never a division per sample.
inline constexpr double kPowerScaleCi8  = 1.0 / 127.0;
inline constexpr double kPowerScaleCi16 = 1.0 / 32767.0;
inline constexpr double kPowerScaleCi32 = 1.0 / 2147483647.0;

// Sum of the scaled squares of the 2n components of a block of one of the five complex types.
// data must be non-null when n > 0; 0.0 for any other type. The variants differ from the
// sequential sum only by the order of summation.
double power_sum_scalar(uint32_t sample_type, const void *data, size_t n) noexcept;
double power_sum_sse41(uint32_t sample_type, const void *data, size_t n) noexcept;
double power_sum_avx2(uint32_t sample_type, const void *data, size_t n) noexcept;

// The given variant (which must be supported by the CPU).
double power_sum(Isa isa, uint32_t sample_type, const void *data, size_t n) noexcept;

}  // namespace qv::kernels
