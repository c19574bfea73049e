// Mean-power kernel for SSE4.1. This file alone is compiled with -msse4.1; it uses intrinsics
// and its own static functions only (see isa.hpp).
//
// Four independent accumulators of two doubles each take 8 components per step (a square, then
// an addition, as in the reference). The remaining samples are added by a scalar pass.
#include <immintrin.h>

#include "kernels/access.hpp"
#include "kernels/power_by_type.hpp"
#include "kernels/variants.hpp"

namespace qv::kernels {

namespace {

// Two components at p[i], p[i+1] as doubles.
inline __m128d load2(const int8_t *p) {
    int16_t w;
    __builtin_memcpy(&w, p, 2);
    return _mm_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(static_cast<uint16_t>(w))));
}
inline __m128d load2(const int16_t *p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_cvtsi32_si128(w)));
}
inline __m128d load2(const int32_t *p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}
inline __m128d load2(const float *p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}
inline __m128d load2(const double *p) { return _mm_loadu_pd(p); }

template <bool Scaled, typename T>
double sum_sse41(const T *p, size_t n, double scale) {
    const size_t comps = 2 * n;
    const __m128d s = _mm_set1_pd(scale);
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 8 <= comps; i += 8) {
        __m128d v0 = load2(p + i), v1 = load2(p + i + 2), v2 = load2(p + i + 4),
                v3 = load2(p + i + 6);
        if constexpr (Scaled) {
            v0 = _mm_mul_pd(v0, s);
            v1 = _mm_mul_pd(v1, s);
            v2 = _mm_mul_pd(v2, s);
            v3 = _mm_mul_pd(v3, s);
        }
        a0 = _mm_add_pd(a0, _mm_mul_pd(v0, v0));
        a1 = _mm_add_pd(a1, _mm_mul_pd(v1, v1));
        a2 = _mm_add_pd(a2, _mm_mul_pd(v2, v2));
        a3 = _mm_add_pd(a3, _mm_mul_pd(v3, v3));
    }
    const __m128d t = _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3));
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, t);
    double sum = lanes[0] + lanes[1];
    for (; i < comps; ++i) {
        double x = static_cast<double>(load_at(p, i));
        if constexpr (Scaled) x *= scale;
        sum += x * x;
    }
    return sum;
}

}  // namespace

double power_sum_sse41(uint32_t sample_type, const void *data, size_t n) noexcept {
    return power_by_type(sample_type, data, [n](const auto *p, double scale) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        return sum_sse41<is_scaled<T>>(p, n, scale);
    });
}

}  // namespace qv::kernels
