// Waveform conversion kernels: the saturation and statistics rules on the listed values (in
// every variant), the reference against the exact definition, and the float wire types. Every
// variant against the reference on odd lengths, misaligned buffers and edge inputs is in
// test_kernel_variants.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <vector>

#include "native/kernel_inputs.hpp"
#include "kernels/convert.hpp"

using qv::kernels::ConvertStats;
using qv::kernels::Isa;

namespace {

using qv_test::edge_input;
using qv_test::hard_values;
using qv_test::kInf;
using qv_test::kNaN;

// Ties an output component type to its full-scale factor F and its conversion kernel, so that
// run() and the exact-product check can each be written once as a template. The primary template
// has no body, so a component type without a specialization fails to compile.
template <typename T>
struct Wire;
template <>
struct Wire<int8_t> {
    // Full scale is symmetric: -1.0 becomes -127, and the lowest int8_t value, -128, is not used
    // even when the input saturates.
    static constexpr int64_t F = 127;
    static void convert(Isa i, const float *iq, size_t n, float g, bool t, int8_t *o,
                        ConvertStats &s) {
        qv::kernels::convert_ci8(i, iq, n, g, t, o, s);
    }
};
template <>
struct Wire<int16_t> {
    static constexpr int64_t F = 32767;
    static void convert(Isa i, const float *iq, size_t n, float g, bool t, int16_t *o,
                        ConvertStats &s) {
        qv::kernels::convert_ci16(i, iq, n, g, t, o, s);
    }
};
template <>
struct Wire<int32_t> {
    // A float cannot hold this value, the nearest one being 2147483648, so inputs near 1.0 are
    // where a plain float product would leave the int32_t range.
    static constexpr int64_t F = 2147483647;
    static void convert(Isa i, const float *iq, size_t n, float g, bool t, int32_t *o,
                        ConvertStats &s) {
        qv::kernels::convert_ci32(i, iq, n, g, t, o, s);
    }
};

// A variant that isa_supported rejects is skipped without a message, so what the tests cover
// depends on the machine they run on.
std::vector<Isa> supported() {
    std::vector<Isa> v;
    for (Isa i : qv::kernels::kAllIsas)
        if (qv::kernels::isa_supported(i)) v.push_back(i);
    return v;
}

// iq holds interleaved components, hence size() / 2 samples. Pass an even length: an odd last
// component would not be converted, and its output would stay at the vector's initial 0.
template <typename T>
std::vector<T> run(Isa isa, const std::vector<float> &iq, float gain, bool track,
                   ConvertStats &st) {
    std::vector<T> out(iq.size());
    Wire<T>::convert(isa, iq.data(), iq.size() / 2, gain, track, out.data(), st);
    return out;
}

// Each listed case holds for every variant.
TEST(WfmConvert, ListedValues) {
    for (Isa isa : supported()) {
        SCOPED_TRACE(qv::kernels::isa_name(isa));
        ConvertStats st{};
        // Truncation is toward zero on both sides: 0.5 * 32767 = 16383.5 gives 16383, and -0.5
        // gives -16383.
        auto o16 = run<int16_t>(isa, {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f}, 1.0f, true, st);
        EXPECT_EQ(o16, (std::vector<int16_t>{32767, -32767, 32767, -32767, 16383, -16383}));
        // Only the two components of magnitude 1.5 count. Exactly 1.0 or -1.0 lands on full scale
        // without being a clip.
        EXPECT_EQ(st.clip_count, 2u);
        EXPECT_EQ(st.component_count, 6u);
        // The peak is the magnitude before saturation, so it can exceed 1.
        EXPECT_EQ(st.peak, 1.5f);

        ConvertStats s8{};
        // 0.999 * 127 = 126.873, which rounding to nearest would turn into 127.
        EXPECT_EQ(run<int8_t>(isa, {0.999f, -2.0f}, 1.0f, false, s8),
                  (std::vector<int8_t>{126, -127}));
        EXPECT_EQ(s8.clip_count, 0u);  // not tracking
        EXPECT_EQ(s8.peak, 2.0f);

        ConvertStats s32{};
        EXPECT_EQ(run<int32_t>(isa, {1.0f, -1.0f, 2.0f, -kInf}, 1.0f, true, s32),
                  (std::vector<int32_t>{2147483647, -2147483647, 2147483647, -2147483647}));
        EXPECT_EQ(s32.clip_count, 2u);
        EXPECT_EQ(s32.peak, kInf);

        ConvertStats sg{};
        // Clipping is judged after the gain: 0.6 is within range, but 0.6 * 2 = 1.2 is not.
        EXPECT_EQ(run<int16_t>(isa, {0.6f, -0.6f}, 2.0f, true, sg),
                  (std::vector<int16_t>{32767, -32767}));
        EXPECT_EQ(sg.peak, 0.6f * 2.0f);
        EXPECT_EQ(sg.clip_count, 2u);
    }
}

TEST(WfmConvert, NaNComponentsAndThePeak) {
    for (Isa isa : supported()) {
        SCOPED_TRACE(qv::kernels::isa_name(isa));
        // A NaN real part: written as 0, not clipped, and the imaginary magnitude reaches the peak.
        ConvertStats a{};
        // 0.75 * 32767 = 24575.25 and -0.25 * 32767 = -8191.75, both cut toward zero.
        EXPECT_EQ(run<int16_t>(isa, {kNaN, 0.75f, -kNaN, -0.25f}, 1.0f, true, a),
                  (std::vector<int16_t>{0, 24575, 0, -8191}));
        EXPECT_EQ(a.peak, 0.75f);
        EXPECT_EQ(a.clip_count, 0u);
        // A NaN imaginary part keeps the whole sample out of the peak.
        ConvertStats b{};
        // The 5.0 is still saturated and counted as a clip, although its NaN partner keeps it out
        // of the peak.
        EXPECT_EQ(run<int8_t>(isa, {0.75f, kNaN, 5.0f, -kNaN}, 1.0f, true, b),
                  (std::vector<int8_t>{95, 0, 127, 0}));
        EXPECT_EQ(b.peak, 0.0f);
        EXPECT_EQ(b.clip_count, 1u);
        EXPECT_EQ(b.component_count, 4u);
        // NaN from the gain itself.
        ConvertStats c{};
        EXPECT_EQ(run<int32_t>(isa, {1.0f, -1.0f}, kNaN, true, c), (std::vector<int32_t>{0, 0}));
        EXPECT_EQ(c.peak, 0.0f);
    }
}

TEST(WfmConvert, ReferenceTruncatesTheExactProduct) {
    auto hard16 = hard_values<int16_t>(400), hard8 = hard_values<int8_t>(100);
    // Without these size checks, an empty list would let the comparison loop pass without testing
    // anything.
    ASSERT_GT(hard16.size(), 50u);
    ASSERT_GT(hard8.size(), 4u);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // Only the type of tag matters; its value is unused. The expected value is not clamped, so the
    // inputs must stay within full scale.
    auto check = [](auto tag, const std::vector<float> &vals) {
        using T = decltype(tag);
        std::vector<float> iq = vals;
        // run() converts whole pairs, so an odd list gets a zero partner for its last value.
        if (iq.size() % 2) iq.push_back(0.0f);
        ConvertStats st{};
        auto out = run<T>(Isa::scalar, iq, 1.0f, false, st);
        for (size_t i = 0; i < iq.size(); ++i) {
            // A float carries 24 significant bits and 32767 needs 15, so the product needs at most
            // 39 and is held without rounding.
            const long double exact =
                static_cast<long double>(iq[i]) * Wire<T>::F;  // 64-bit mantissa
            ASSERT_EQ(static_cast<int64_t>(out[i]), static_cast<int64_t>(std::trunc(exact)))
                << iq[i];
        }
    };
    check(int16_t{}, hard16);
    check(int8_t{}, hard8);
    std::vector<float> rnd(20000);
    for (auto &x : rnd) x = d(rng);
    check(int16_t{}, rnd);
    check(int8_t{}, rnd);
}

// Byte storage starting 64-byte aligned; at(k) is k bytes past the boundary.
struct Raw {
    // aligned_alloc wants a size that is a multiple of the alignment, so the sum is rounded up
    // after adding 64 spare bytes for the offset. For 296 bytes this allocates 384.
    explicit Raw(size_t bytes)
        : p(static_cast<unsigned char *>(std::aligned_alloc(64, (bytes + 64 + 63) / 64 * 64)),
            &std::free) {}
    unsigned char *at(size_t k) const { return p.get() + k; }
    std::unique_ptr<unsigned char, decltype(&std::free)> p;
};

TEST(WfmConvert, FloatWireTypesAcceptAnyByteOffset) {
    std::mt19937 rng(5);
    // An odd sample count makes it likely that a vector loop leaves a remainder to finish.
    const size_t n = 37;
    const std::vector<float> iq = edge_input(2 * n, rng);
    std::vector<float> want32(2 * n);
    std::vector<double> want64(2 * n);
    qv::kernels::scale_cf32(iq.data(), n, 0.7f, want32.data());
    qv::kernels::widen_cf64(iq.data(), n, 0.7f, want64.data());
    // The output area is sized for doubles, the larger of the two results, and serves both kernels
    // in turn.
    Raw in(iq.size() * sizeof(float)), out(want64.size() * sizeof(double));
    for (size_t off : {1u, 2u, 3u}) {
        std::memcpy(in.at(off), iq.data(), iq.size() * sizeof(float));
        const auto *src = reinterpret_cast<const float *>(in.at(off));
        // Offsets 1, 2 and 3 pair with output offsets 3, 2 and 1, so neither side is aligned for
        // float.
        qv::kernels::scale_cf32(src, n, 0.7f, reinterpret_cast<float *>(out.at(4 - off)));
        // Bytes are compared because == would reject matching NaNs and accept -0.0 for 0.0.
        EXPECT_EQ(0, std::memcmp(out.at(4 - off), want32.data(), want32.size() * sizeof(float)))
            << off;
        qv::kernels::widen_cf64(src, n, 0.7f, reinterpret_cast<double *>(out.at(off)));
        EXPECT_EQ(0, std::memcmp(out.at(off), want64.data(), want64.size() * sizeof(double)))
            << off;
    }
}

TEST(WfmConvert, FloatWireTypes) {
    const std::vector<float> in = {0.1f, -0.1f, 3.0f, kInf};
    std::vector<double> wide(4);
    qv::kernels::widen_cf64(in.data(), 2, 1.0f, wide.data());
    EXPECT_EQ(wide[0], static_cast<double>(0.1f));
    // Shows that the float's own rounding error survives widening.
    EXPECT_NE(wide[0], 0.1);
    EXPECT_EQ(wide[3], std::numeric_limits<double>::infinity());
    qv::kernels::widen_cf64(in.data(), 2, 0.5f, wide.data());
    EXPECT_EQ(wide[0], static_cast<double>(0.1f * 0.5f));
    std::vector<float> scaled(4);
    qv::kernels::scale_cf32(in.data(), 2, 3.0f, scaled.data());
    EXPECT_EQ(scaled[0], 0.1f * 3.0f);
    // Float wire types do not saturate: 3.0 * 3.0 stays 9.0.
    EXPECT_EQ(scaled[2], 9.0f);
}

}  // namespace
