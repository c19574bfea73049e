// Mean power of a block: the listed values, what is not measured, the scalar reference against
// the sequential sum and the entry point at any alignment. Every variant against the reference
// is in test_kernel_variants.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <vector>

#include "qv/stream.h"
#include "kernels/variants.hpp"
#include "native/kernel_inputs.hpp"

namespace {

using qv_test::random_block;

// Takes interleaved components, two per sample, so the count passed on is half the list. T is
// named at each call because a braced list of plain integers would deduce int, and the data must
// match the type code.
template <typename T>
double power_of(uint32_t type, std::initializer_list<T> comps) {
    std::vector<T> v(comps);
    return qv_mean_power(type, v.data(), v.size() / 2);
}

TEST(MeanPower, ListedValues) {
    EXPECT_EQ(power_of<int8_t>(QV_SAMPLE_CI8, {127, 127}), 2.0);
    EXPECT_EQ(power_of<int16_t>(QV_SAMPLE_CI16, {32767, 32767}), 2.0);
    EXPECT_EQ(power_of<int32_t>(QV_SAMPLE_CI32, {2147483647, 2147483647}), 2.0);
    EXPECT_NEAR(power_of<int8_t>(QV_SAMPLE_CI8, {-128, -128}), 2.0316200632, 1e-10);
    EXPECT_EQ(power_of<int8_t>(QV_SAMPLE_CI8, {127, 127, 0, 0}), 1.0);
    EXPECT_NEAR(power_of<int16_t>(QV_SAMPLE_CI16, {-32768, 0}),
                (32768.0 / 32767) * (32768.0 / 32767), 1e-15);
    EXPECT_EQ(power_of<float>(QV_SAMPLE_CF32, {0.5f, -0.5f}), 0.5);
    EXPECT_EQ(power_of<double>(QV_SAMPLE_CF64, {3.0, 4.0, 0.0, 0.0}), 12.5);
}

TEST(MeanPower, FloatSquaresAreFormedInDouble) {
    // The square, 9e60, is far above the float maximum of about 3.4e38 and would become infinite
    // in single precision. The check is relative because 3e30f is itself rounded.
    const double p = power_of<float>(QV_SAMPLE_CF32, {3e30f, 0.0f});
    EXPECT_TRUE(std::isfinite(p));
    EXPECT_NEAR(p / 9e60, 1.0, 1e-6);
}

TEST(MeanPower, WhatIsNotMeasuredIsZero) {
    const float f[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    for (uint32_t type : {QV_SAMPLE_I8, QV_SAMPLE_I16, QV_SAMPLE_I32, QV_SAMPLE_F32, QV_SAMPLE_F64,
                          0u, 0x4346u, QV_SAMPLE_CF32 | 0x10000u})
        EXPECT_EQ(qv_mean_power(type, f, 2), 0.0) << std::hex << type;
    for (uint32_t type :
         {QV_SAMPLE_CI8, QV_SAMPLE_CI16, QV_SAMPLE_CI32, QV_SAMPLE_CF32, QV_SAMPLE_CF64}) {
        EXPECT_EQ(qv_mean_power(type, nullptr, 5), 0.0);
        EXPECT_EQ(qv_mean_power(type, f, 0), 0.0);
    }
}

// The sequential sum of the definition, written out independently of the library.
template <typename T>
double sequential(const T *p, size_t n, double scale) {
    double s = 0.0;
    for (size_t i = 0; i < 2 * n; ++i) {
        // Scales before squaring, in double. check_variants compares the scalar kernel with this
        // sum for exact equality, so the order of operations matters.
        const double x = static_cast<double>(p[i]) * scale;
        s += x * x;
    }
    return s;
}

void expect_close(double got, double want, size_t n, const char *what) {
    // NaN equals nothing, itself included, and the difference of two infinities is NaN, so neither
    // case can go through the tolerance check below.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
    } else if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
    } else {
        // Sums of non-negative terms: reordering moves the result by a few ulps per term at most.
        const double tol = std::abs(want) * 4e-16 * static_cast<double>(2 * n + 4);
        EXPECT_NEAR(got, want, tol) << what << " n=" << n;
    }
}

template <typename T>
void check_variants(uint32_t type, double scale) {
    std::mt19937_64 rng(42 + type);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 67; ++n) lengths.push_back(n);
    lengths.push_back(100001);
    for (size_t n : lengths) {
        // One element of padding in front: the block starts misaligned by one component.
        std::vector<T> buf = random_block<T>(2 * n + 1, rng);
        const T *p = buf.data() + 1;
        const double ref = qv::kernels::power_sum_scalar(type, p, n);
        EXPECT_EQ(ref, sequential(p, n, scale)) << "n=" << n;
        if (n > 0) expect_close(qv_mean_power(type, p, n), ref / double(n), n, "qv_mean_power");
    }
}

TEST(MeanPowerKernels, ReferenceAndEntryPointMatchTheSequentialSum) {
    check_variants<int8_t>(QV_SAMPLE_CI8, qv::kernels::kPowerScaleCi8);
    check_variants<int16_t>(QV_SAMPLE_CI16, qv::kernels::kPowerScaleCi16);
    check_variants<int32_t>(QV_SAMPLE_CI32, qv::kernels::kPowerScaleCi32);
    check_variants<float>(QV_SAMPLE_CF32, 1.0);
    check_variants<double>(QV_SAMPLE_CF64, 1.0);
}

TEST(MeanPowerKernels, CountsOneToNineMatchTheSequentialSum) {
    std::mt19937_64 rng(7);
    for (size_t n = 1; n <= 9; ++n) {
        auto b8 = random_block<int8_t>(2 * n, rng);
        auto b16 = random_block<int16_t>(2 * n, rng);
        auto bf = random_block<float>(2 * n, rng);
        expect_close(qv_mean_power(QV_SAMPLE_CI8, b8.data(), n),
                     sequential(b8.data(), n, qv::kernels::kPowerScaleCi8) / double(n), n, "ci8");
        expect_close(qv_mean_power(QV_SAMPLE_CI16, b16.data(), n),
                     sequential(b16.data(), n, qv::kernels::kPowerScaleCi16) / double(n), n,
                     "ci16");
        expect_close(qv_mean_power(QV_SAMPLE_CF32, bf.data(), n),
                     sequential(bf.data(), n, 1.0) / double(n), n, "cf32");
    }
}

// A block copied to 1, 2 and 3 bytes past a 64-byte boundary (as a received frame's payload can
// sit) gives the entry point exactly the result it gives on the aligned copy. Run under
// -DQV_SANITIZE=address,undefined this also shows that no element is read through a misaligned
// typed access.
template <typename T>
void check_byte_offsets(uint32_t type) {
    std::mt19937_64 rng(99 + type);
    for (size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 67u, 1001u}) {
        const std::vector<T> block = random_block<T>(2 * n, rng);
        const size_t bytes = block.size() * sizeof(T);
        std::unique_ptr<unsigned char, decltype(&std::free)> raw(
            static_cast<unsigned char *>(std::aligned_alloc(64, (bytes + 64 + 63) / 64 * 64)),
            &std::free);
        ASSERT_NE(raw, nullptr);
        for (size_t offset : {0u, 1u, 2u, 3u}) {
            unsigned char *at = raw.get() + offset;
            std::memcpy(at, block.data(), bytes);
            EXPECT_EQ(qv_mean_power(type, at, n), qv_mean_power(type, block.data(), n));
        }
    }
}

TEST(MeanPowerKernels, EntryPointAcceptsAnyByteOffset) {
    check_byte_offsets<int8_t>(QV_SAMPLE_CI8);
    check_byte_offsets<int16_t>(QV_SAMPLE_CI16);
    check_byte_offsets<int32_t>(QV_SAMPLE_CI32);
    check_byte_offsets<float>(QV_SAMPLE_CF32);
    check_byte_offsets<double>(QV_SAMPLE_CF64);
}

}  // namespace
