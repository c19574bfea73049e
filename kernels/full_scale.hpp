// Full scale of the integer components, taken from the sample-type table: the component value
// that stands for 1.0 (the conversion writes +-F, mean power divides by F^2). Internal.
//
// Constants only, so that any kernel source may include this whatever its instruction set.
#pragma once

#include <cstdint>

#include "qv/stream.h"
#include "stream/sample_types.h"

namespace qv::kernels {

inline constexpr int64_t kFullScaleCi8 = static_cast<int64_t>(qv_stype_full_scale(QV_SAMPLE_CI8));
inline constexpr int64_t kFullScaleCi16 = static_cast<int64_t>(qv_stype_full_scale(QV_SAMPLE_CI16));
inline constexpr int64_t kFullScaleCi32 = static_cast<int64_t>(qv_stype_full_scale(QV_SAMPLE_CI32));

// Double nearest to 1/F for each integer type; a multiplication, never a division per sample.
inline constexpr double kPowerScaleCi8 = 1.0 / qv_stype_full_scale(QV_SAMPLE_CI8);
inline constexpr double kPowerScaleCi16 = 1.0 / qv_stype_full_scale(QV_SAMPLE_CI16);
inline constexpr double kPowerScaleCi32 = 1.0 / qv_stype_full_scale(QV_SAMPLE_CI32);

static_assert(kFullScaleCi8 == INT8_MAX && kFullScaleCi16 == INT16_MAX &&
                  kFullScaleCi32 == INT32_MAX,
              "the conversion kernels saturate to the integer maximum");

}  // namespace qv::kernels
