// Waveform conversion kernels: the saturation and statistics rules on the listed values, the
// reference against the exact definition, and every vector variant against the reference
// (bytes and statistics) on odd lengths, misaligned buffers and edge inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <vector>

#include "kernels/convert.hpp"

using qv::kernels::ConvertStats;
using qv::kernels::Isa;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

template <typename T>
struct Wire;
template <>
struct Wire<int8_t> {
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
    static constexpr int64_t F = 2147483647;
    static void convert(Isa i, const float *iq, size_t n, float g, bool t, int32_t *o,
                        ConvertStats &s) {
        qv::kernels::convert_ci32(i, iq, n, g, t, o, s);
    }
};

std::vector<Isa> supported() {
    std::vector<Isa> v;
    for (Isa i : qv::kernels::kAllIsas)
        if (qv::kernels::isa_supported(i)) v.push_back(i);
    return v;
}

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
        auto o16 = run<int16_t>(isa, {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f}, 1.0f, true, st);
        EXPECT_EQ(o16, (std::vector<int16_t>{32767, -32767, 32767, -32767, 16383, -16383}));
        EXPECT_EQ(st.clip_count, 2u);
        EXPECT_EQ(st.component_count, 6u);
        EXPECT_EQ(st.peak, 1.5f);

        ConvertStats s8{};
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
        EXPECT_EQ(run<int16_t>(isa, {kNaN, 0.75f, -kNaN, -0.25f}, 1.0f, true, a),
                  (std::vector<int16_t>{0, 24575, 0, -8191}));
        EXPECT_EQ(a.peak, 0.75f);
        EXPECT_EQ(a.clip_count, 0u);
        // A NaN imaginary part keeps the whole sample out of the peak.
        ConvertStats b{};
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

// Values whose float32 product c * F rounds up onto an integer: the exact product is below it,
// so the truncation is one less. A conversion that multiplies in float gets these wrong.
template <typename T>
std::vector<float> hard_values(size_t want) {
    std::vector<float> out;
    const float F = static_cast<float>(Wire<T>::F);
    for (int64_t k = 1; k < Wire<T>::F && out.size() < want; ++k) {
        float c = static_cast<float>(static_cast<double>(k) / static_cast<double>(Wire<T>::F));
        for (int step = 0; step < 3; ++step, c = std::nextafter(c, 0.0f)) {
            if (c * F == static_cast<float>(k) &&
                static_cast<double>(c) * Wire<T>::F < static_cast<double>(k)) {
                out.push_back(c);
                out.push_back(-c);
            }
        }
    }
    return out;
}

TEST(WfmConvert, ReferenceTruncatesTheExactProduct) {
    auto hard16 = hard_values<int16_t>(400), hard8 = hard_values<int8_t>(100);
    ASSERT_GT(hard16.size(), 50u);
    ASSERT_GT(hard8.size(), 4u);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto check = [](auto tag, const std::vector<float> &vals) {
        using T = decltype(tag);
        std::vector<float> iq = vals;
        if (iq.size() % 2) iq.push_back(0.0f);
        ConvertStats st{};
        auto out = run<T>(Isa::scalar, iq, 1.0f, false, st);
        for (size_t i = 0; i < iq.size(); ++i) {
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

// An input mixing ordinary values with every edge: exactly +-1, one ulp either side, beyond
// full scale, infinities, NaNs of both signs, zeros of both signs, subnormals and the values
// whose product rounds onto an integer.
std::vector<float> edge_input(size_t comps, std::mt19937 &rng) {
    static const std::vector<float> pool = [] {
        std::vector<float> p = {1.0f,
                                -1.0f,
                                std::nextafter(1.0f, 2.0f),
                                std::nextafter(-1.0f, -2.0f),
                                std::nextafter(1.0f, 0.0f),
                                std::nextafter(-1.0f, 0.0f),
                                1.5f,
                                -1.5f,
                                2.0f,
                                -2.0f,
                                1e30f,
                                -1e30f,
                                kInf,
                                -kInf,
                                kNaN,
                                -kNaN,
                                0.0f,
                                -0.0f,
                                1e-40f,
                                -1e-40f,
                                0.5f,
                                -0.5f,
                                0.999f,
                                0.6f,
                                1.0f / 32767,
                                1.0f / 127};
        for (float v : hard_values<int16_t>(60)) p.push_back(v);
        for (float v : hard_values<int8_t>(20)) p.push_back(v);
        return p;
    }();
    std::uniform_real_distribution<float> d(-1.3f, 1.3f);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::bernoulli_distribution from_pool(0.4);
    std::vector<float> v(comps);
    for (auto &x : v) x = from_pool(rng) ? pool[pick(rng)] : d(rng);
    return v;
}

// Moderate values with the loudest real part beside a NaN imaginary part (which must keep it
// out of the peak) and the loudest imaginary part beside a NaN real part (which must not).
std::vector<float> peak_trap_input(size_t n, std::mt19937 &rng) {
    std::uniform_real_distribution<float> d(-0.9f, 0.9f);
    std::vector<float> v(2 * n);
    for (auto &x : v) x = d(rng);
    if (n == 0) return v;
    std::uniform_int_distribution<size_t> at(0, n - 1);
    const size_t a = at(rng), b = at(rng);
    v[2 * b] = kNaN;
    v[2 * b + 1] = -0.95f;
    v[2 * a] = 1.25f;
    v[2 * a + 1] = -kNaN;
    return v;
}

template <typename T>
void compare_variants() {
    const auto isas = supported();
    std::mt19937 rng(11);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 67; ++n) lengths.push_back(n);
    lengths.push_back(100003);
    constexpr size_t kGuard = 16;
    const T sentinel = static_cast<T>(0x5a5a5a5a);
    for (size_t n : lengths)
        for (int mode = 0; mode < 2; ++mode) {
            // One float of padding in front of the input and one element in front of the output:
            // both are misaligned by one element.
            std::vector<float> in(2 * n + 1);
            auto body = mode == 0 ? edge_input(2 * n, rng) : peak_trap_input(n, rng);
            std::copy(body.begin(), body.end(), in.begin() + 1);
            for (float gain : {1.0f, 0.8f, 2.0f, -1.5f, 0.0f, 1e-3f, kNaN, kInf}) {
                for (bool track : {false, true}) {
                    for (float peak0 : {0.0f, 0.7f}) {
                        std::vector<T> ref(2 * n + 1 + kGuard, sentinel);
                        ConvertStats rs{peak0, 5, 10};
                        Wire<T>::convert(Isa::scalar, in.data() + 1, n, gain, track, ref.data() + 1,
                                         rs);
                        for (Isa isa : isas) {
                            if (isa == Isa::scalar) continue;
                            std::vector<T> out(2 * n + 1 + kGuard, sentinel);
                            ConvertStats vs{peak0, 5, 10};
                            Wire<T>::convert(isa, in.data() + 1, n, gain, track, out.data() + 1,
                                             vs);
                            SCOPED_TRACE(testing::Message()
                                         << qv::kernels::isa_name(isa) << " n=" << n
                                         << " gain=" << gain << " track=" << track);
                            ASSERT_EQ(out[0], sentinel);
                            for (size_t g = 0; g < kGuard; ++g)
                                ASSERT_EQ(out[2 * n + 1 + g], sentinel);
                            ASSERT_EQ(0,
                                      std::memcmp(out.data(), ref.data(), out.size() * sizeof(T)));
                            ASSERT_EQ(0, std::memcmp(&vs.peak, &rs.peak, sizeof(float)))
                                << vs.peak << " vs " << rs.peak;
                            ASSERT_EQ(vs.clip_count, rs.clip_count);
                            ASSERT_EQ(vs.component_count, rs.component_count);
                        }
                        ASSERT_EQ(rs.component_count, 10 + 2 * n);
                        if (!track) {
                            ASSERT_EQ(rs.clip_count, 5u);
                        }
                    }
                }
            }
        }
}

// Long blocks, NaN-free but for single NaNs at and beside power-of-two sample counts (where a
// vector variant may split its work), each beside the block's largest other magnitude: the
// variants must keep the NaN rules there and the plain rules everywhere else.
template <typename T>
void compare_sparse_nans() {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-1.2f, 1.2f);
    const size_t n = 5000;
    for (size_t at : {0u, 255u, 256u, 511u, 512u, 1023u, 1024u, 2047u, 4095u, 4096u, 4999u}) {
        for (int nan_in_y = 0; nan_in_y < 2; ++nan_in_y) {
            std::vector<float> iq(2 * n);
            for (auto &x : iq) x = d(rng);
            iq[2 * at + size_t(nan_in_y)] = kNaN;
            iq[2 * at + 1 - size_t(nan_in_y)] =
                1.4f;  // counts towards the peak only beside a NaN x
            std::vector<T> ref(2 * n);
            ConvertStats rs{0.0f, 0, 0};
            Wire<T>::convert(Isa::scalar, iq.data(), n, 1.0f, true, ref.data(), rs);
            if (nan_in_y)
                ASSERT_LE(rs.peak, 1.2f) << at;
            else
                ASSERT_EQ(rs.peak, 1.4f) << at;
            for (Isa isa : supported()) {
                std::vector<T> out(2 * n);
                ConvertStats vs{0.0f, 0, 0};
                Wire<T>::convert(isa, iq.data(), n, 1.0f, true, out.data(), vs);
                SCOPED_TRACE(testing::Message()
                             << qv::kernels::isa_name(isa) << " at=" << at << " y=" << nan_in_y);
                ASSERT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(T)));
                ASSERT_EQ(0, std::memcmp(&vs.peak, &rs.peak, sizeof(float)));
                ASSERT_EQ(vs.clip_count, rs.clip_count);
            }
        }
    }
}

TEST(WfmConvertVariants, SparseNaNsMatchTheReference) {
    compare_sparse_nans<int16_t>();
    compare_sparse_nans<int8_t>();
    compare_sparse_nans<int32_t>();
}

TEST(WfmConvertVariants, Ci16MatchesTheReference) { compare_variants<int16_t>(); }
TEST(WfmConvertVariants, Ci8MatchesTheReference) { compare_variants<int8_t>(); }
TEST(WfmConvertVariants, Ci32MatchesTheReference) { compare_variants<int32_t>(); }

// Byte storage starting 64-byte aligned; at(k) is k bytes past the boundary.
struct Raw {
    explicit Raw(size_t bytes)
        : p(static_cast<unsigned char *>(std::aligned_alloc(64, (bytes + 64 + 63) / 64 * 64)),
            &std::free) {}
    unsigned char *at(size_t k) const { return p.get() + k; }
    std::unique_ptr<unsigned char, decltype(&std::free)> p;
};

// Input and output 1, 2 and 3 bytes past a 64-byte boundary (independently): every variant
// writes the bytes and keeps the statistics the reference gives on aligned buffers, and writes
// nothing outside its output. Run under -DQV_SANITIZE=address,undefined this also shows that no
// element is read or written through a misaligned typed access.
template <typename T>
void check_byte_offsets() {
    std::mt19937 rng(23);
    for (size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 67u, 1001u}) {
        const std::vector<float> iq = edge_input(2 * n, rng);
        const size_t in_bytes = iq.size() * sizeof(float), out_bytes = iq.size() * sizeof(T);
        std::vector<T> ref(iq.size());
        ConvertStats rs{0.25f, 1, 2};
        Wire<T>::convert(Isa::scalar, iq.data(), n, 0.9f, true, ref.data(), rs);
        Raw in(in_bytes), out(out_bytes + 8);
        for (size_t in_off : {0u, 1u, 2u, 3u}) {
            std::memcpy(in.at(in_off), iq.data(), in_bytes);
            for (size_t out_off : {1u, 2u, 3u}) {
                for (Isa isa : supported()) {
                    std::memset(out.at(0), 0x5a, out_bytes + 8);
                    ConvertStats vs{0.25f, 1, 2};
                    Wire<T>::convert(isa, reinterpret_cast<const float *>(in.at(in_off)), n, 0.9f,
                                     true, reinterpret_cast<T *>(out.at(out_off)), vs);
                    SCOPED_TRACE(testing::Message() << qv::kernels::isa_name(isa) << " n=" << n
                                                    << " in+" << in_off << " out+" << out_off);
                    ASSERT_EQ(0, std::memcmp(out.at(out_off), ref.data(), out_bytes));
                    for (size_t k = 0; k < out_off; ++k) ASSERT_EQ(*out.at(k), 0x5a);
                    for (size_t k = out_off + out_bytes; k < out_bytes + 8; ++k)
                        ASSERT_EQ(*out.at(k), 0x5a);
                    ASSERT_EQ(0, std::memcmp(&vs.peak, &rs.peak, sizeof(float)));
                    ASSERT_EQ(vs.clip_count, rs.clip_count);
                    ASSERT_EQ(vs.component_count, rs.component_count);
                }
            }
        }
    }
}

TEST(WfmConvertVariants, Ci16AcceptsAnyByteOffset) { check_byte_offsets<int16_t>(); }
TEST(WfmConvertVariants, Ci8AcceptsAnyByteOffset) { check_byte_offsets<int8_t>(); }
TEST(WfmConvertVariants, Ci32AcceptsAnyByteOffset) { check_byte_offsets<int32_t>(); }

TEST(WfmConvert, FloatWireTypesAcceptAnyByteOffset) {
    std::mt19937 rng(5);
    const size_t n = 37;
    const std::vector<float> iq = edge_input(2 * n, rng);
    std::vector<float> want32(2 * n);
    std::vector<double> want64(2 * n);
    qv::kernels::scale_cf32(iq.data(), n, 0.7f, want32.data());
    qv::kernels::widen_cf64(iq.data(), n, 0.7f, want64.data());
    Raw in(iq.size() * sizeof(float)), out(want64.size() * sizeof(double));
    for (size_t off : {1u, 2u, 3u}) {
        std::memcpy(in.at(off), iq.data(), iq.size() * sizeof(float));
        const auto *src = reinterpret_cast<const float *>(in.at(off));
        qv::kernels::scale_cf32(src, n, 0.7f, reinterpret_cast<float *>(out.at(4 - off)));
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
    EXPECT_NE(wide[0], 0.1);
    EXPECT_EQ(wide[3], std::numeric_limits<double>::infinity());
    qv::kernels::widen_cf64(in.data(), 2, 0.5f, wide.data());
    EXPECT_EQ(wide[0], static_cast<double>(0.1f * 0.5f));
    std::vector<float> scaled(4);
    qv::kernels::scale_cf32(in.data(), 2, 3.0f, scaled.data());
    EXPECT_EQ(scaled[0], 0.1f * 3.0f);
    EXPECT_EQ(scaled[2], 9.0f);
}

}  // namespace
