// Waveform conversion for AVX2 with FMA. This file alone is compiled with -mavx2 -mfma; it uses
// intrinsics and functions of internal linkage only (see convert_driver.hpp).
//
// How the vector code keeps the reference's results exactly:
// - Gain: the same float32 products.
// - Two steps: a fast one for chunks without NaN and an exact one that redoes a chunk with a NaN
//   (see run_chunks). The fast step takes the peak as the maximum over all magnitudes, x and y
//   alike, which is the reference's peak when no component is NaN, and leaves NaN outputs as
//   they come out of the conversion; the rest is shared.
// - Peak in the exact step: x and y magnitudes of eight samples are separated by two shuffles, then
//   m = max_ps(|x|, |y|) and peak = max_ps(m, peak). MAXPS returns its second operand unless the
//   first is greater, which is the reference's rule to the letter: a NaN |y| yields m = NaN (the
//   sample is skipped), a NaN |x| yields m = |y|, and a NaN m never replaces the peak. Lanes are
//   merged at the end by the same operation; all lanes hold ordered values by then.
// - Clipping: |v| > 1.0 with an ordered compare (false for NaN), counted per 32-bit lane.
// - Saturation: c = min_ps(1, |v|) keeps NaN as NaN; the sign of v is put back at the end.
//   For ci8 and ci16 the exact product c * F (at most 39 bits) is truncated without going to
//   double: pf = round(c * F) in float and e = fma(c, F, -pf) is its exact error; when e < 0
//   the product was rounded up, and the next float towards zero makes it the product rounded
//   towards zero, whose truncation equals the truncation of the exact product. (Exact products
//   give e = +0, so no adjustment.) For ci32 the product is formed in double as in the
//   reference. NaN converts to INT32_MIN, which no finite input produces; after packing, that
//   value (-F - 1 in the wire width) is replaced by 0.
#include <immintrin.h>

#include "kernels/convert_driver.hpp"

namespace qv::kernels {

namespace {

// The per-lane clip counters are 32-bit; blocks are processed in runs short enough not to wrap.
constexpr size_t kRun = size_t(1) << 20;
// Software prefetch distance in bytes of input: keeps the memory system busy on cold blocks.
constexpr size_t kPrefetchAhead = 4096;

struct Consts {
    __m256 gain;
    __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 one = _mm256_set1_ps(1.0f);
    explicit Consts(float g) : gain(_mm256_set1_ps(g)) {}
};

inline __m256 peak_step(__m256 a0, __m256 a1, __m256 pk) {
    const __m256 ax = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 ay = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_max_ps(_mm256_max_ps(ax, ay), pk);
}

inline __m256i clip_step(__m256 a, __m256 one, __m256i cnt) {
    return _mm256_sub_epi32(cnt, _mm256_castps_si256(_mm256_cmp_ps(a, one, _CMP_GT_OQ)));
}

// trunc(min(1, a) * F) with the sign of g, F < 2^24; NaN gives INT32_MIN.
inline __m256i to_int_fma(__m256 a, __m256 g, __m256 f, __m256 one) {
    const __m256 c = _mm256_min_ps(one, a);
    const __m256 pf = _mm256_mul_ps(c, f);
    const __m256 e = _mm256_fmsub_ps(c, f, pf);
    const __m256i up = _mm256_srai_epi32(_mm256_castps_si256(e), 31);
    const __m256 rz = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(pf), up));
    return _mm256_sign_epi32(_mm256_cvttps_epi32(rz), _mm256_castps_si256(g));
}

// trunc((double)min(1, a) * F) for ci32 with the sign of g; NaN gives INT32_MIN.
inline __m256i to_int_ci32(__m256 a, __m256 g, __m256 one) {
    const __m256 c = _mm256_min_ps(one, a);
    const __m256d f = _mm256_set1_pd(double(kFullScaleCi32));
    const __m128i lo =
        _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c)), f));
    const __m128i hi =
        _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c, 1)), f));
    return _mm256_sign_epi32(_mm256_set_m128i(hi, lo), _mm256_castps_si256(g));
}

inline float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

inline uint64_t hsum(__m256i v) {
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    uint64_t s = 0;
    for (uint32_t x : lanes) s += x;
    return s;
}

// Loads 8 floats at p times the gain; a receives their magnitudes.
inline __m256 load_gained(const float *p, const Consts &k, __m256 &a) {
    _mm_prefetch(reinterpret_cast<const char *>(p) + kPrefetchAhead, _MM_HINT_T0);
    const __m256 g = _mm256_mul_ps(_mm256_loadu_ps(p), k.gain);
    a = _mm256_and_ps(g, k.absmask);
    return g;
}

// The vector part runs over chunks of kChunk samples (the last one shorter) by a fast step that
// is exact for chunks without NaN and reveals whether a chunk had one: a NaN component, and only
// a NaN component, converts to INT32_MIN and hence to the wire type's minimum, which a running
// integer minimum of the output catches. A chunk with a NaN is done again from its start by the
// exact step, from the statistics saved at the start of the chunk; this keeps the peak's NaN rule
// and the NaN outputs of 0 out of the hot loop. Data without NaN pays one integer minimum per
// output vector; data with a NaN in every chunk runs at about half speed.
constexpr size_t kChunk = 512;

struct Acc {
    __m256 pk;
    __m256i cnt;
};

// Runs over [0, whole) (multiples of width) chunk by chunk: fast_step(j, pk, cnt, lo) converts
// and stores width samples at j, raising pk by every magnitude, the clip counters cnt and the
// running minimum lo of the output; has_nan(lo) tells whether a NaN output came out, and then
// the chunk is done again by exact_step(j, acc) from the statistics saved at its start. Clips
// are reduced every kRun samples.
template <bool Track, typename Fast, typename HasNan, typename Exact>
inline void run_chunks(size_t whole, size_t width, Acc &acc, uint64_t &clips, Fast fast_step,
                       HasNan has_nan, Exact exact_step) {
    size_t i = 0;
    while (i < whole) {
        const size_t run_end = whole - i > kRun ? i + kRun : whole;
        acc.cnt = _mm256_setzero_si256();
        while (i < run_end) {
            const size_t end = run_end - i > kChunk ? i + kChunk : run_end;
            const Acc saved = acc;
            __m256i lo = _mm256_setzero_si256();
            __m256 pk = acc.pk;
            __m256i cnt = acc.cnt;
            for (size_t j = i; j < end; j += width) fast_step(j, pk, cnt, lo);
            acc.pk = pk;
            acc.cnt = cnt;
            if (has_nan(lo)) {
                acc = saved;
                for (size_t j = i; j < end; j += width) exact_step(j, acc);
            }
            i = end;
        }
        if constexpr (Track) clips += hsum(acc.cnt);
    }
}

template <bool Track>
size_t ci16_body(const float *iq, size_t n, const Consts &k, int16_t *out, float &peak,
                 uint64_t &clips) {
    const __m256 f = _mm256_set1_ps(float(kFullScaleCi16));
    const __m256i nan_out = _mm256_set1_epi16(INT16_MIN);
    const size_t whole = n & ~size_t(7);
    // Eight samples: magnitudes, statistics, conversion; returns the packed output.
    auto convert8 = [&](size_t j, __m256 &a0, __m256 &a1) {
        const __m256 g0 = load_gained(iq + 2 * j, k, a0);
        const __m256 g1 = load_gained(iq + 2 * j + 8, k, a1);
        const __m256i w =
            _mm256_packs_epi32(to_int_fma(a0, g0, f, k.one), to_int_fma(a1, g1, f, k.one));
        return _mm256_permute4x64_epi64(w, _MM_SHUFFLE(3, 1, 2, 0));
    };
    auto fast = [&](size_t j, __m256 &pk, __m256i &cnt, __m256i &lo) {
        __m256 a0, a1;
        const __m256i w = convert8(j, a0, a1);
        pk = _mm256_max_ps(_mm256_max_ps(a0, a1), pk);
        if constexpr (Track) cnt = clip_step(a1, k.one, clip_step(a0, k.one, cnt));
        lo = _mm256_min_epi16(lo, w);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), w);
    };
    auto has_nan = [&](__m256i lo) {
        const __m256i e = _mm256_cmpeq_epi16(lo, nan_out);
        return !_mm256_testz_si256(e, e);
    };
    auto exact = [&](size_t j, Acc &acc) {
        __m256 a0, a1;
        __m256i w = convert8(j, a0, a1);
        acc.pk = peak_step(a0, a1, acc.pk);
        if constexpr (Track) acc.cnt = clip_step(a1, k.one, clip_step(a0, k.one, acc.cnt));
        w = _mm256_andnot_si256(_mm256_cmpeq_epi16(w, nan_out), w);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), w);
    };
    Acc acc{_mm256_set1_ps(peak), _mm256_setzero_si256()};
    run_chunks<Track>(whole, 8, acc, clips, fast, has_nan, exact);
    peak = hmax(acc.pk);
    return whole;
}

template <bool Track>
size_t ci8_body(const float *iq, size_t n, const Consts &k, int8_t *out, float &peak,
                uint64_t &clips) {
    const __m256 f = _mm256_set1_ps(float(kFullScaleCi8));
    const __m256i nan_out = _mm256_set1_epi8(INT8_MIN);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const size_t whole = n & ~size_t(15);
    auto convert16 = [&](size_t j, __m256 &a0, __m256 &a1, __m256 &a2, __m256 &a3) {
        const __m256 g0 = load_gained(iq + 2 * j, k, a0);
        const __m256 g1 = load_gained(iq + 2 * j + 8, k, a1);
        const __m256 g2 = load_gained(iq + 2 * j + 16, k, a2);
        const __m256 g3 = load_gained(iq + 2 * j + 24, k, a3);
        const __m256i w01 =
            _mm256_packs_epi32(to_int_fma(a0, g0, f, k.one), to_int_fma(a1, g1, f, k.one));
        const __m256i w23 =
            _mm256_packs_epi32(to_int_fma(a2, g2, f, k.one), to_int_fma(a3, g3, f, k.one));
        return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), order);
    };
    auto fast = [&](size_t j, __m256 &pk, __m256i &cnt, __m256i &lo) {
        __m256 a0, a1, a2, a3;
        const __m256i b = convert16(j, a0, a1, a2, a3);
        pk = _mm256_max_ps(_mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3)), pk);
        if constexpr (Track)
            cnt = clip_step(a3, k.one,
                            clip_step(a2, k.one, clip_step(a1, k.one, clip_step(a0, k.one, cnt))));
        lo = _mm256_min_epi8(lo, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), b);
    };
    auto has_nan = [&](__m256i lo) {
        const __m256i e = _mm256_cmpeq_epi8(lo, nan_out);
        return !_mm256_testz_si256(e, e);
    };
    auto exact = [&](size_t j, Acc &acc) {
        __m256 a0, a1, a2, a3;
        __m256i b = convert16(j, a0, a1, a2, a3);
        acc.pk = peak_step(a2, a3, peak_step(a0, a1, acc.pk));
        if constexpr (Track)
            acc.cnt = clip_step(
                a3, k.one,
                clip_step(a2, k.one, clip_step(a1, k.one, clip_step(a0, k.one, acc.cnt))));
        b = _mm256_andnot_si256(_mm256_cmpeq_epi8(b, nan_out), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), b);
    };
    Acc acc{_mm256_set1_ps(peak), _mm256_setzero_si256()};
    run_chunks<Track>(whole, 16, acc, clips, fast, has_nan, exact);
    peak = hmax(acc.pk);
    return whole;
}

template <bool Track>
size_t ci32_body(const float *iq, size_t n, const Consts &k, int32_t *out, float &peak,
                 uint64_t &clips) {
    const __m256i nan_out = _mm256_set1_epi32(INT32_MIN);
    const size_t whole = n & ~size_t(7);
    auto fast = [&](size_t j, __m256 &pk, __m256i &cnt, __m256i &lo) {
        __m256 a0, a1;
        const __m256 g0 = load_gained(iq + 2 * j, k, a0);
        const __m256 g1 = load_gained(iq + 2 * j + 8, k, a1);
        pk = _mm256_max_ps(_mm256_max_ps(a0, a1), pk);
        if constexpr (Track) cnt = clip_step(a1, k.one, clip_step(a0, k.one, cnt));
        const __m256i r0 = to_int_ci32(a0, g0, k.one);
        const __m256i r1 = to_int_ci32(a1, g1, k.one);
        lo = _mm256_min_epi32(lo, _mm256_min_epi32(r0, r1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), r0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j + 8), r1);
    };
    auto has_nan = [&](__m256i lo) {
        const __m256i e = _mm256_cmpeq_epi32(lo, nan_out);
        return !_mm256_testz_si256(e, e);
    };
    auto exact = [&](size_t j, Acc &acc) {
        __m256 a0, a1;
        const __m256 g0 = load_gained(iq + 2 * j, k, a0);
        const __m256 g1 = load_gained(iq + 2 * j + 8, k, a1);
        acc.pk = peak_step(a0, a1, acc.pk);
        if constexpr (Track) acc.cnt = clip_step(a1, k.one, clip_step(a0, k.one, acc.cnt));
        __m256i r0 = to_int_ci32(a0, g0, k.one);
        __m256i r1 = to_int_ci32(a1, g1, k.one);
        r0 = _mm256_andnot_si256(_mm256_cmpeq_epi32(r0, nan_out), r0);
        r1 = _mm256_andnot_si256(_mm256_cmpeq_epi32(r1, nan_out), r1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), r0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j + 8), r1);
    };
    Acc acc{_mm256_set1_ps(peak), _mm256_setzero_si256()};
    run_chunks<Track>(whole, 8, acc, clips, fast, has_nan, exact);
    peak = hmax(acc.pk);
    return whole;
}

}  // namespace

QV_DEFINE_CONVERT_VARIANT(avx2)

}  // namespace qv::kernels
