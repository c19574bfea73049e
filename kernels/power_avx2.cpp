// Mean-power kernel for AVX2 with FMA. This file alone is compiled with -mavx2 -mfma; it uses
// intrinsics and its own static functions only (see isa.hpp).
//
// Four independent accumulators of four doubles each (eight for cf32 and cf64) take 16 components
// per step; the square and the addition are one fused operation (one rounding instead of two, so
// at least as accurate as the reference). The remaining samples are added by a scalar pass.

#include <immintrin.h>

#include "kernels/access.hpp"
#include "kernels/power_by_type.hpp"
#include "kernels/variants.hpp"

namespace qv::kernels {

namespace {

// Four components at p[i..i+3] as doubles.
//
// 8- and 16-bit components are sign-extended to 64-bit lanes and added to the bit pattern of
// 2^52 + 2^51, which makes the double 2^52 + 2^51 + c exactly; subtracting that constant leaves
// c exactly. On current cores this is cheaper than extending to 32 bits and converting (measured
// about 1.3 times faster for ci16 on Zen 3).
inline __m256d from_magic(__m256i wide) {
    const __m256i bits = _mm256_set1_epi64x(0x4338000000000000LL);
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 2^52 + 2^51
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(wide, bits)), magic);
}
inline __m256d load4(const int8_t *p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return from_magic(_mm256_cvtepi8_epi64(_mm_cvtsi32_si128(w)));
}
inline __m256d load4(const int16_t *p) {
    return from_magic(_mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}
inline __m256d load4(const int32_t *p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256d load4(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline __m256d load4(const double *p) { return _mm256_loadu_pd(p); }

template <bool Scaled, typename T>
double sum_avx2(const T *p, size_t n, double scale) {
    const size_t comps = 2 * n;
    const __m256d s = _mm256_set1_pd(scale);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    // Floating-point components convert in one instruction per four: two steps per iteration and
    // eight accumulators keep more fused multiply-adds in flight (about 1.25 times faster for cf32
    // on Zen 3). For integer components, whose conversion and scaling take four instructions
    // per four, the longer loop measured slightly slower.
    __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    if constexpr (!Scaled) {
        auto sq = [](__m256d v, __m256d acc) { return _mm256_fmadd_pd(v, v, acc); };
        for (; i + 32 <= comps; i += 32) {
            // One prefetch per cache line of the step.
            for (size_t b = 0; b < 32 * sizeof(T); b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(p + i) + 4096 * sizeof(T) + b,
                             _MM_HINT_T0);
            a0 = sq(load4(p + i), a0);
            a1 = sq(load4(p + i + 4), a1);
            a2 = sq(load4(p + i + 8), a2);
            a3 = sq(load4(p + i + 12), a3);
            b0 = sq(load4(p + i + 16), b0);
            b1 = sq(load4(p + i + 20), b1);
            b2 = sq(load4(p + i + 24), b2);
            b3 = sq(load4(p + i + 28), b3);
        }
    }
    a0 = _mm256_add_pd(a0, b0);
    a1 = _mm256_add_pd(a1, b1);
    a2 = _mm256_add_pd(a2, b2);
    a3 = _mm256_add_pd(a3, b3);
    for (; i + 16 <= comps; i += 16) {
        _mm_prefetch(reinterpret_cast<const char *>(p + i) + 4096 * sizeof(T), _MM_HINT_T0);
        __m256d v0 = load4(p + i), v1 = load4(p + i + 4), v2 = load4(p + i + 8),
                v3 = load4(p + i + 12);
        if constexpr (Scaled) {
            v0 = _mm256_mul_pd(v0, s);
            v1 = _mm256_mul_pd(v1, s);
            v2 = _mm256_mul_pd(v2, s);
            v3 = _mm256_mul_pd(v3, s);
        }
        a0 = _mm256_fmadd_pd(v0, v0, a0);
        a1 = _mm256_fmadd_pd(v1, v1, a1);
        a2 = _mm256_fmadd_pd(v2, v2, a2);
        a3 = _mm256_fmadd_pd(v3, v3, a3);
    }
    const __m256d t = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, t);
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < comps; ++i) {
        double x = static_cast<double>(load_at(p, i));
        if constexpr (Scaled) x *= scale;
        sum += x * x;
    }
    return sum;
}

}  // namespace

double power_sum_avx2(uint32_t sample_type, const void *data, size_t n) noexcept {
    return power_by_type(sample_type, data, [n](const auto *p, double scale) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        return sum_avx2<is_scaled<T>>(p, n, scale);
    });
}

}  // namespace qv::kernels
