// The driver shared by the vector conversion variants: the ISA unit's vector body over the whole
// vector steps, the reference rule over the remainder, then the statistics. Each ISA unit
// (convert_sse41.cpp, convert_avx2.cpp) includes this header after defining, in an anonymous
// namespace, its Consts type and its ci8_body, ci16_body and ci32_body templates, and then
// expands QV_DEFINE_CONVERT_VARIANT(isa) once to define convert_ci8_<isa> ... convert_ci32_<isa>.
//
// How no code compiled with vector flags can reach the baseline path: the linker merges the
// copies of an inline function or template instance with external linkage that several objects
// emit as weak symbols, and keeps any one of them, possibly the one built with -mavx2 for a
// caller that runs on a CPU without it. So everything an ISA unit instantiates has internal
// linkage: this driver, the reference rule (convert_ref.hpp), the access helpers (access.hpp)
// and the unit's own bodies all sit in anonymous namespaces, which makes every instance local to
// its object; the only external symbols of an ISA unit are the plain, non-inline entry points
// named after their instruction set. The headers an ISA unit includes beyond these hold only
// declarations, constants and macros (registry.hpp, isa.hpp, variants.hpp, convert.hpp,
// full_scale.hpp) or static inline functions (stream/sample_types.h). ISA units are compiled
// without exceptions (kernels/CMakeLists.txt), so no compiler helper for a landing pad is emitted
// either. The mean-power variants keep the same rule (power_by_type.hpp). The test
// test_kernel_objects runs nm on every ISA unit's object and fails on any weak or unique symbol
// and on any external definition that is not a registered variant of the unit's set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/convert_ref.hpp"
#include "kernels/full_scale.hpp"
#include "kernels/variants.hpp"

namespace qv::kernels {
namespace {

// Body(iq, n, k, out, peak, clips) converts a prefix of the block in whole vector steps, raising
// peak and clips, and returns its length; the reference rule does the rest.
template <typename T, int64_t F, typename Consts, typename Body>
inline void convert_driver(const float *iq, size_t n, float gain, bool track, T *out,
                           ConvertStats &st, Body body_on, Body body_off) {
    const Consts k(gain);
    uint64_t clips = 0;
    float peak = st.peak;
    const size_t done =
        track ? body_on(iq, n, k, out, peak, clips) : body_off(iq, n, k, out, peak, clips);
    if (track)
        convert_samples_ref<T, F, true>(iq + 2 * done, n - done, gain, out + 2 * done, peak, clips);
    else
        convert_samples_ref<T, F, false>(iq + 2 * done, n - done, gain, out + 2 * done, peak,
                                         clips);
    st.peak = peak;
    st.clip_count += clips;
    st.component_count += 2 * static_cast<uint64_t>(n);
}

}  // namespace
}  // namespace qv::kernels

// The three entry points of one ISA unit, declared in convert.hpp; expanded inside namespace
// qv::kernels after the unit's bodies.
#define QV_DEFINE_CONVERT_VARIANT(isa)                                                             \
    void convert_ci8_##isa(const float *iq, size_t n, float gain, bool track, int8_t *out,         \
                           ConvertStats &st) noexcept {                                            \
        convert_driver<int8_t, kFullScaleCi8, Consts>(iq, n, gain, track, out, st, ci8_body<true>, \
                                                      ci8_body<false>);                            \
    }                                                                                              \
    void convert_ci16_##isa(const float *iq, size_t n, float gain, bool track, int16_t *out,       \
                            ConvertStats &st) noexcept {                                           \
        convert_driver<int16_t, kFullScaleCi16, Consts>(iq, n, gain, track, out, st,               \
                                                        ci16_body<true>, ci16_body<false>);        \
    }                                                                                              \
    void convert_ci32_##isa(const float *iq, size_t n, float gain, bool track, int32_t *out,       \
                            ConvertStats &st) noexcept {                                           \
        convert_driver<int32_t, kFullScaleCi32, Consts>(iq, n, gain, track, out, st,               \
                                                        ci32_body<true>, ci32_body<false>);        \
    }
