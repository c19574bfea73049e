// Waveform conversion for SSE4.1. This file alone is compiled with -msse4.1; it uses intrinsics
// and functions of internal linkage only (see convert_driver.hpp).
//
// The same construction as the AVX2 variant (see convert_avx2.cpp) on 128-bit vectors,
// except that without FMA every product c * F is formed in double, as in the reference (exact
// for ci8 and ci16, rounded once for ci32).
#include <immintrin.h>

#include "kernels/convert_driver.hpp"

namespace qv::kernels {

namespace {

constexpr size_t kRun = size_t(1) << 20;

struct Consts {
    __m128 gain;
    __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 one = _mm_set1_ps(1.0f);
    explicit Consts(float g) : gain(_mm_set1_ps(g)) {}
};

inline __m128 peak_step(__m128 a0, __m128 a1, __m128 pk) {
    const __m128 ax = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 ay = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm_max_ps(_mm_max_ps(ax, ay), pk);
}

inline __m128i clip_step(__m128 a, __m128 one, __m128i cnt) {
    return _mm_sub_epi32(cnt, _mm_castps_si128(_mm_cmpgt_ps(a, one)));
}

// trunc((double)min(1, a) * F) with the sign of g; NaN gives INT32_MIN.
inline __m128i to_int(__m128 a, __m128 g, __m128 one, __m128d f) {
    const __m128 c = _mm_min_ps(one, a);
    const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(c), f));
    const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), f));
    return _mm_sign_epi32(_mm_unpacklo_epi64(lo, hi), _mm_castps_si128(g));
}

inline float hmax(__m128 m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

inline uint64_t hsum(__m128i v) {
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

inline __m128 load_gained(const float *p, const Consts &k, __m128 &a) {
    const __m128 g = _mm_mul_ps(_mm_loadu_ps(p), k.gain);
    a = _mm_and_ps(g, k.absmask);
    return g;
}

// The vector loop of every body: step(i, pk, cnt) converts Width samples at i, raising the
// peak pk and the per-lane clip counters cnt, which are reduced every kRun samples so that they
// cannot wrap. Returns the number of samples done.
template <bool Track, size_t Width, typename Step>
inline size_t run_blocks(size_t n, float &peak, uint64_t &clips, Step step) {
    __m128 pk = _mm_set1_ps(peak);
    size_t i = 0;
    while (i + Width <= n) {
        const size_t end = (n - i > kRun ? i + kRun : n) & ~(Width - 1);
        __m128i cnt = _mm_setzero_si128();
        for (; i < end; i += Width) step(i, pk, cnt);
        if constexpr (Track) clips += hsum(cnt);
    }
    peak = hmax(pk);
    return i;
}

template <bool Track>
size_t ci16_body(const float *iq, size_t n, const Consts &k, int16_t *out, float &peak,
                 uint64_t &clips) {
    const __m128d f = _mm_set1_pd(double(kFullScaleCi16));
    const __m128i nan_out = _mm_set1_epi16(INT16_MIN);
    return run_blocks<Track, 4>(n, peak, clips, [&](size_t i, __m128 &pk, __m128i &cnt) {
        __m128 a0, a1;
        const __m128 g0 = load_gained(iq + 2 * i, k, a0);
        const __m128 g1 = load_gained(iq + 2 * i + 4, k, a1);
        pk = peak_step(a0, a1, pk);
        if constexpr (Track) cnt = clip_step(a1, k.one, clip_step(a0, k.one, cnt));
        __m128i w = _mm_packs_epi32(to_int(a0, g0, k.one, f), to_int(a1, g1, k.one, f));
        w = _mm_andnot_si128(_mm_cmpeq_epi16(w, nan_out), w);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), w);
    });
}

template <bool Track>
size_t ci8_body(const float *iq, size_t n, const Consts &k, int8_t *out, float &peak,
                uint64_t &clips) {
    const __m128d f = _mm_set1_pd(double(kFullScaleCi8));
    const __m128i nan_out = _mm_set1_epi8(INT8_MIN);
    return run_blocks<Track, 8>(n, peak, clips, [&](size_t i, __m128 &pk, __m128i &cnt) {
        __m128 a0, a1, a2, a3;
        const __m128 g0 = load_gained(iq + 2 * i, k, a0);
        const __m128 g1 = load_gained(iq + 2 * i + 4, k, a1);
        const __m128 g2 = load_gained(iq + 2 * i + 8, k, a2);
        const __m128 g3 = load_gained(iq + 2 * i + 12, k, a3);
        pk = peak_step(a2, a3, peak_step(a0, a1, pk));
        if constexpr (Track)
            cnt = clip_step(a3, k.one,
                            clip_step(a2, k.one, clip_step(a1, k.one, clip_step(a0, k.one, cnt))));
        const __m128i w01 = _mm_packs_epi32(to_int(a0, g0, k.one, f), to_int(a1, g1, k.one, f));
        const __m128i w23 = _mm_packs_epi32(to_int(a2, g2, k.one, f), to_int(a3, g3, k.one, f));
        __m128i b = _mm_packs_epi16(w01, w23);
        b = _mm_andnot_si128(_mm_cmpeq_epi8(b, nan_out), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), b);
    });
}

template <bool Track>
size_t ci32_body(const float *iq, size_t n, const Consts &k, int32_t *out, float &peak,
                 uint64_t &clips) {
    const __m128d f = _mm_set1_pd(double(kFullScaleCi32));
    const __m128i nan_out = _mm_set1_epi32(INT32_MIN);
    return run_blocks<Track, 4>(n, peak, clips, [&](size_t i, __m128 &pk, __m128i &cnt) {
        __m128 a0, a1;
        const __m128 g0 = load_gained(iq + 2 * i, k, a0);
        const __m128 g1 = load_gained(iq + 2 * i + 4, k, a1);
        pk = peak_step(a0, a1, pk);
        if constexpr (Track) cnt = clip_step(a1, k.one, clip_step(a0, k.one, cnt));
        __m128i r0 = to_int(a0, g0, k.one, f);
        __m128i r1 = to_int(a1, g1, k.one, f);
        r0 = _mm_andnot_si128(_mm_cmpeq_epi32(r0, nan_out), r0);
        r1 = _mm_andnot_si128(_mm_cmpeq_epi32(r1, nan_out), r1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), r0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 4), r1);
    });
}

}  // namespace

QV_DEFINE_CONVERT_VARIANT(sse41)

}  // namespace qv::kernels
