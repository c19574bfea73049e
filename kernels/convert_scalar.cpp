// Scalar reference of the waveform conversion and the float wire types.
#include "kernels/convert_ref.hpp"
#include "kernels/full_scale.hpp"
#include "kernels/variants.hpp"

namespace qv::kernels {

// Statistics accumulate into st across calls: the peak is only raised, and component_count grows
// by 2n even when track is false, which leaves clip_count unchanged. Components truncate toward
// zero and saturate symmetrically: with F = 127, 0.5 gives 63 (from 63.5), -1.5 gives -127 and NaN
// gives 0.
void convert_ci8_scalar(const float *iq, size_t n, float gain, bool track, int8_t *out,
                        ConvertStats &st) noexcept {
    convert_ref<int8_t, kFullScaleCi8>(iq, n, gain, track, out, st);
}
void convert_ci16_scalar(const float *iq, size_t n, float gain, bool track, int16_t *out,
                         ConvertStats &st) noexcept {
    convert_ref<int16_t, kFullScaleCi16>(iq, n, gain, track, out, st);
}
// The scaling product is formed in double because float would round 2147483647 up to 2147483648,
// which overflows the cast to int32_t.
void convert_ci32_scalar(const float *iq, size_t n, float gain, bool track, int32_t *out,
                         ConvertStats &st) noexcept {
    convert_ref<int32_t, kFullScaleCi32>(iq, n, gain, track, out, st);
}

// Plain loops over restrict pointers: the compiler vectorises them at the baseline (with
// unaligned accesses), and they are bound by memory bandwidth anyway.
void scale_cf32(const float *__restrict iq, size_t n, float gain, float *__restrict out) noexcept {
    // Nothing saturates and no statistics are kept, so values beyond 1.0 pass through; out must
    // not overlap iq.
    for (size_t i = 0; i < 2 * n; ++i) store_at(out, i, load_at(iq, i) * gain);
}
void widen_cf64(const float *__restrict iq, size_t n, float gain, double *__restrict out) noexcept {
    // The product is taken in float and then widened, so the results equal those of scale_cf32.
    for (size_t i = 0; i < 2 * n; ++i) store_at(out, i, static_cast<double>(load_at(iq, i) * gain));
}

}  // namespace qv::kernels
