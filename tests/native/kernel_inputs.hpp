// Inputs for the conversion kernel tests: values whose product with the full scale rounds onto
// an integer, a mix of ordinary values with every edge, and blocks that test the peak's NaN rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "kernels/full_scale.hpp"

namespace qv_test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// The full scale F of a wire component type.
template <typename T>
inline constexpr int64_t kFullScale = sizeof(T) == 1   ? qv::kernels::kFullScaleCi8
                                      : sizeof(T) == 2 ? qv::kernels::kFullScaleCi16
                                                       : qv::kernels::kFullScaleCi32;

// Values whose float32 product c * F rounds up onto an integer: the exact product is below it,
// so the truncation is one less. A conversion that multiplies in float gets these wrong.
template <typename T>
std::vector<float> hard_values(size_t want) {
    std::vector<float> out;
    const float F = static_cast<float>(kFullScale<T>);
    for (int64_t k = 1; k < kFullScale<T> && out.size() < want; ++k) {
        float c = static_cast<float>(static_cast<double>(k) / static_cast<double>(kFullScale<T>));
        for (int step = 0; step < 3; ++step, c = std::nextafter(c, 0.0f)) {
            if (c * F == static_cast<float>(k) &&
                static_cast<double>(c) * kFullScale<T> < static_cast<double>(k)) {
                out.push_back(c);
                out.push_back(-c);
            }
        }
    }
    return out;
}

// An input mixing ordinary values with every edge: exactly +-1, one ulp either side, beyond
// full scale, infinities, NaNs of both signs, zeros of both signs, subnormals and the values
// whose product rounds onto an integer.
inline std::vector<float> edge_input(size_t comps, std::mt19937 &rng) {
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
inline std::vector<float> peak_trap_input(size_t n, std::mt19937 &rng) {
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

// A block of comps random components: the whole range of an integer type, -3 to 3 for floats.
template <typename T>
inline std::vector<T> random_block(size_t comps, std::mt19937_64 &rng) {
    std::vector<T> v(comps);
    if constexpr (std::is_integral_v<T>) {
        std::uniform_int_distribution<int64_t> d(std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max());
        for (auto &x : v) x = static_cast<T>(d(rng));
    } else {
        std::uniform_real_distribution<T> d(-3, 3);
        for (auto &x : v) x = d(rng);
    }
    return v;
}

}  // namespace qv_test
