// Mean-power kernel for AVX2 with FMA. This file alone is compiled with -mavx2 -mfma; it uses
// intrinsics and its own static functions only (see kernel_isa.hpp).
//
// Four independent accumulators of four doubles each take 16 components per step; the square and
// the addition are one fused operation (one rounding instead of two, so at least as accurate as
// the reference). The remaining samples are added by a scalar pass.
//
// 8- and 16-bit components are first sign-extended to 32 bits in runs of 1024 into a buffer that
// stays in L1, and summed from there: converting 32-bit integers to double straight from memory
// is much cheaper on current cores than extending and converting in registers (measured about
// 1.4 times faster for ci16 on Zen 3). Still one pass over the block in memory.
#include <immintrin.h>

#include "qv/stream.h"
#include "stream/mean_power.hpp"

namespace qv::kernels {

namespace {

// Four components at p[i..i+3] as doubles.
inline __m256d load4(const int32_t *p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256d load4(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline __m256d load4(const double *p) { return _mm256_loadu_pd(p); }

// The accumulators carried from run to run.
struct Acc {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
};

// Adds the scaled squares of comps (a multiple of 16) 32-bit integers to acc.
inline void accumulate_i32(const int32_t *p, size_t comps, __m256d s, Acc &acc) {
    __m256d a0 = acc.a0, a1 = acc.a1, a2 = acc.a2, a3 = acc.a3;
    for (size_t i = 0; i < comps; i += 16) {
        const __m256d v0 = _mm256_mul_pd(load4(p + i), s), v1 = _mm256_mul_pd(load4(p + i + 4), s),
                      v2 = _mm256_mul_pd(load4(p + i + 8), s), v3 = _mm256_mul_pd(load4(p + i + 12), s);
        a0 = _mm256_fmadd_pd(v0, v0, a0);
        a1 = _mm256_fmadd_pd(v1, v1, a1);
        a2 = _mm256_fmadd_pd(v2, v2, a2);
        a3 = _mm256_fmadd_pd(v3, v3, a3);
    }
    acc = {a0, a1, a2, a3};
}

inline __m256i widen8(const int8_t *p) {
    return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}
inline __m256i widen8(const int16_t *p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

template <typename T>
double sum_narrow_avx2(const T *p, size_t n, double scale) {
    constexpr size_t kRun = 1024;  // components; 4 KiB of int32
    constexpr size_t kAhead = 4 * kRun * sizeof(T);  // bytes
    alignas(32) int32_t wide[kRun];
    const size_t comps = 2 * n;
    const __m256d s = _mm256_set1_pd(scale);
    Acc acc;
    size_t i = 0;
    while (i + 16 <= comps) {
        const size_t run = (comps - i >= kRun ? kRun : (comps - i) & ~size_t(15));
        for (size_t j = 0; j < run; j += 8) {
            // Keep the memory system busy while the run is summed from L1.
            _mm_prefetch(reinterpret_cast<const char *>(p + i + j) + kAhead, _MM_HINT_T0);
            _mm256_store_si256(reinterpret_cast<__m256i *>(wide + j), widen8(p + i + j));
        }
        accumulate_i32(wide, run, s, acc);
        i += run;
    }
    const __m256d t = _mm256_add_pd(_mm256_add_pd(acc.a0, acc.a1), _mm256_add_pd(acc.a2, acc.a3));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, t);
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < comps; ++i) {
        const double x = static_cast<double>(p[i]) * scale;
        sum += x * x;
    }
    return sum;
}

template <bool Scaled, typename T>
double sum_avx2(const T *p, size_t n, double scale) {
    const size_t comps = 2 * n;
    const __m256d s = _mm256_set1_pd(scale);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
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
        double x = static_cast<double>(p[i]);
        if constexpr (Scaled) x *= scale;
        sum += x * x;
    }
    return sum;
}

}  // namespace

double power_sum_avx2(uint32_t sample_type, const void *data, size_t n) noexcept {
    switch (sample_type) {
    case QV_SAMPLE_CI8: return sum_narrow_avx2(static_cast<const int8_t *>(data), n, kPowerScaleCi8);
    case QV_SAMPLE_CI16: return sum_narrow_avx2(static_cast<const int16_t *>(data), n, kPowerScaleCi16);
    case QV_SAMPLE_CI32: return sum_avx2<true>(static_cast<const int32_t *>(data), n, kPowerScaleCi32);
    case QV_SAMPLE_CF32: return sum_avx2<false>(static_cast<const float *>(data), n, 1.0);
    case QV_SAMPLE_CF64: return sum_avx2<false>(static_cast<const double *>(data), n, 1.0);
    default: return 0.0;
    }
}

}  // namespace qv::kernels
