// The switch over sample types shared by the mean-power variants, expanded from the sample-type
// table. Internal linkage on purpose: each variant's source is compiled for its own instruction
// set and must keep its own copy (see isa.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "stream/sample_types.h"

namespace qv::kernels {
namespace {

// sum(p, scale) for a block of one of the complex types, p typed as its component and scale the
// reciprocal of its full scale (1.0 for floats); 0.0 for real and unknown types. sum tells
// integer from floating components by the pointer's type (see is_scaled).
template <typename Sum>
inline double power_by_type(uint32_t sample_type, const void *data, Sum sum) {
    switch (sample_type) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE:                                                                                     \
        return (NCOMP) == 2 ? sum(static_cast<const COMPONENT *>(data), 1.0 / (FULL_SCALE)) : 0.0;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0.0;
    }
}

// Integer components are multiplied by the reciprocal of their full scale; floats are taken as
// they are.
template <typename T>
inline constexpr bool is_scaled = std::is_integral_v<T>;

}  // namespace
}  // namespace qv::kernels
