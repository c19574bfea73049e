// The per-sample conversion rule, included by every variant's source for its remainder loop.
// Internal linkage on purpose: each source is compiled for its own instruction set and must
// keep its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/access.hpp"
#include "kernels/convert.hpp"

namespace qv::kernels {
namespace {

template <typename T, int64_t F>
inline T saturate_component(float v) {
    if (v > 1.0f) return static_cast<T>(F);
    const float c = v < -1.0f ? -1.0f : v;
    if (c != c) return 0;
    // Exact for ci8 and ci16 (at most 39 significant bits); for ci32 the double product is
    // rounded once, which keeps 1.0 * F representable as an int32.
    return static_cast<T>(static_cast<double>(c) * static_cast<double>(F));
}

// Samples [0, n) of iq into out; statistics into peak and clips.
template <typename T, int64_t F, bool Track>
inline void convert_samples_ref(const float *iq, size_t n, float gain, T *out, float &peak,
                                uint64_t &clips) {
    for (size_t i = 0; i < n; ++i) {
        const float x = load_at(iq, 2 * i) * gain;
        const float y = load_at(iq, 2 * i + 1) * gain;
        const float ax = __builtin_fabsf(x);
        const float ay = __builtin_fabsf(y);
        const float m = ax > ay ? ax : ay;
        if (m > peak) peak = m;
        if constexpr (Track)
            clips += static_cast<uint64_t>(ax > 1.0f) + static_cast<uint64_t>(ay > 1.0f);
        store_at(out, 2 * i, saturate_component<T, F>(x));
        store_at(out, 2 * i + 1, saturate_component<T, F>(y));
    }
}

template <typename T, int64_t F>
inline void convert_ref(const float *iq, size_t n, float gain, bool track, T *out,
                        ConvertStats &st) {
    uint64_t clips = 0;
    if (track)
        convert_samples_ref<T, F, true>(iq, n, gain, out, st.peak, clips);
    else
        convert_samples_ref<T, F, false>(iq, n, gain, out, st.peak, clips);
    st.clip_count += clips;
    st.component_count += 2 * static_cast<uint64_t>(n);
}

}  // namespace
}  // namespace qv::kernels
