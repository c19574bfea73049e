// Every registered variant of every kernel (kernels/registry.hpp) against the scalar reference:
// one case per variant, named KERNEL_ISA, made from the registry, so that registering a variant
// is what puts it under test. A variant the CPU cannot run is skipped with a line naming it and
// is never replaced by another.
//
// For each variant: every length 0..67 and a large odd one at every byte offset of input and
// output within the widest vector (64 bytes), poison after the input and guard bytes around the
// output; then the kernel's own sweep of settings and its non-finite inputs. Outputs are compared
// byte for byte, statistics (peak, clip and component counts) exactly, sums within the bound of
// a reordered summation; and each variant's result must not depend on the alignment at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/kernel_inputs.hpp"
#include "kernels/variants.hpp"
#include "qv/stream.h"

namespace {

using qv::kernels::ConvertStats;
using qv::kernels::Isa;
using qv::kernels::Kernel;
using qv_test::kInf;
using qv_test::kNaN;
using qv_test::random_block;

constexpr size_t kAlign = 64;       // bytes: the widest vector a variant may use
constexpr size_t kGuard = 16;       // elements of poison after the input, of guard after the output
constexpr size_t kLargeN = 100003;  // odd, and beyond every chunk and run length of the variants
constexpr unsigned char kGuardByte = 0x5a;

std::vector<size_t> lengths() {
    std::vector<size_t> v;
    for (size_t n = 0; n <= 67; ++n) v.push_back(n);
    v.push_back(kLargeN);
    return v;
}

// Byte storage starting kAlign-aligned; at(k) is k bytes past the boundary.
struct Raw {
    explicit Raw(size_t bytes)
        : p(static_cast<unsigned char *>(
                std::aligned_alloc(kAlign, (bytes + kAlign + kAlign - 1) / kAlign * kAlign)),
            &std::free) {}
    unsigned char *at(size_t k) const { return p.get() + k; }
    std::unique_ptr<unsigned char, decltype(&std::free)> p;
};

// ---- Mean power: one harness per complex sample type ----------------------------------------

testing::AssertionResult sums_agree(double got, double want, size_t n) {
    if (std::isnan(want))
        return std::isnan(got) ? testing::AssertionSuccess()
                               : testing::AssertionFailure() << got << ", reference NaN";
    if (std::isinf(want))
        return got == want ? testing::AssertionSuccess()
                           : testing::AssertionFailure() << got << ", reference " << want;
    // Sums of non-negative terms: reordering moves the result by a few ulps per term at most.
    const double tol = std::abs(want) * 4e-16 * static_cast<double>(2 * n + 4);
    if (std::abs(got - want) <= tol) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << ", reference " << want << ", bound " << tol;
}

template <typename T, uint32_t Type>
struct PowerHarness {
    using In = T;
    using Out = unsigned char;                     // no output block
    static constexpr size_t kOutComponents = 0;    // per sample
    static constexpr const char *kWhat = "power";  // shown in the trace
    using Outcome = double;

    static Outcome call(Isa isa, const In *in, size_t n, Out *) {
        return qv::kernels::variant<Kernel::power_sum>(isa)(Type, in, n);
    }
    static testing::AssertionResult agree(Outcome got, Outcome want, size_t n) {
        return sums_agree(got, want, n);
    }
    static bool identical(Outcome a, Outcome b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    // Extremes of the component type with random values; for floats +-1, zeros, subnormals and
    // magnitudes whose squares stay finite in double (non-finite values are their own test: one
    // NaN would make every sum NaN).
    static std::vector<In> edge_input(size_t n, std::mt19937 &rng) {
        std::vector<In> pool;
        if constexpr (std::is_integral_v<T>)
            pool = {std::numeric_limits<T>::min(),
                    std::numeric_limits<T>::max(),
                    0,
                    1,
                    -1,
                    static_cast<T>(std::numeric_limits<T>::min() + 1)};
        else
            pool = {T(1),
                    T(-1),
                    T(0),
                    -T(0),
                    std::numeric_limits<T>::denorm_min(),
                    std::numeric_limits<T>::max() / (sizeof(T) == 4 ? T(1) : T(1e160)),
                    T(3e30)};
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        std::bernoulli_distribution from_pool(0.4);
        std::mt19937_64 wide(rng());
        std::vector<In> v = random_block<T>(2 * n, wide);
        for (auto &x : v)
            if (from_pool(rng)) x = pool[pick(rng)];
        return v;
    }
    // Read past the block, it changes the sum: NaN for floats, the largest magnitude for integers.
    static In poison() {
        if constexpr (std::is_integral_v<T>)
            return std::numeric_limits<T>::min();
        else
            return std::numeric_limits<T>::quiet_NaN();
    }

    // Full-range random blocks, misaligned by one component.
    static void settings_sweep(Isa isa) {
        std::mt19937_64 rng(42 + Type);
        for (size_t n : lengths()) {
            std::vector<T> buf = random_block<T>(2 * n + 1, rng);
            const T *p = buf.data() + 1;
            const double ref = qv::kernels::power_sum_scalar(Type, p, n);
            ASSERT_TRUE(sums_agree(call(isa, p, n, nullptr), ref, n)) << "n=" << n;
        }
    }

    // A single infinity or NaN at positions through the block propagates as in the reference.
    static void non_finite(Isa isa) {
        if constexpr (std::is_floating_point_v<T>) {
            const T inf = std::numeric_limits<T>::infinity(),
                    nan = std::numeric_limits<T>::quiet_NaN();
            for (size_t n : {1u, 5u, 16u, 33u, 67u})
                for (size_t pos = 0; pos < 2 * n; pos += 3)
                    for (T special : {inf, -inf, nan}) {
                        std::vector<T> v(2 * n, T(0.25));
                        v[pos] = special;
                        const double ref = qv::kernels::power_sum_scalar(Type, v.data(), n);
                        ASSERT_TRUE(sums_agree(call(isa, v.data(), n, nullptr), ref, n))
                            << "n=" << n << " pos=" << pos << " value=" << special;
                    }
        }
    }
};

// ---- Conversion: one harness per integer wire type ------------------------------------------

template <Kernel K, typename T>
struct ConvertHarness {
    using In = float;
    using Out = T;
    static constexpr size_t kOutComponents = 2;
    static constexpr const char *kWhat = "conversion";
    using Outcome = ConvertStats;

    static void convert(Isa isa, const float *in, size_t n, float gain, bool track, T *out,
                        ConvertStats &st) {
        qv::kernels::variant<K>(isa)(in, n, gain, track, out, st);
    }
    static Outcome call(Isa isa, const In *in, size_t n, Out *out) {
        ConvertStats st{0.25f, 1, 2};
        convert(isa, in, n, 0.9f, true, out, st);
        return st;
    }
    static testing::AssertionResult agree(const Outcome &got, const Outcome &want, size_t) {
        if (identical(got, want)) return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "peak " << got.peak << " clips " << got.clip_count << " components "
               << got.component_count << ", reference peak " << want.peak << " clips "
               << want.clip_count << " components " << want.component_count;
    }
    static bool identical(const Outcome &a, const Outcome &b) {
        return std::memcmp(&a.peak, &b.peak, sizeof a.peak) == 0 && a.clip_count == b.clip_count &&
               a.component_count == b.component_count;
    }
    static std::vector<In> edge_input(size_t n, std::mt19937 &rng) {
        return qv_test::edge_input(2 * n, rng);
    }
    // Read past the block, it would raise the peak.
    static In poison() { return 3e38f; }

    static void settings_sweep(Isa isa);
    static void non_finite(Isa isa);
};

// Gains (NaN and infinite among them), tracking on and off and two starting peaks, on edge
// inputs and on inputs that test the peak's NaN rule; input and output misaligned by one
// element, guard elements after the output.
template <Kernel K, typename T>
void ConvertHarness<K, T>::settings_sweep(Isa isa) {
    std::mt19937 rng(11);
    const T sentinel = static_cast<T>(0x5a5a5a5a);
    for (size_t n : lengths())
        for (int mode = 0; mode < 2; ++mode) {
            std::vector<float> in(2 * n + 1);
            auto body =
                mode == 0 ? qv_test::edge_input(2 * n, rng) : qv_test::peak_trap_input(n, rng);
            std::copy(body.begin(), body.end(), in.begin() + 1);
            for (float gain : {1.0f, 0.8f, 2.0f, -1.5f, 0.0f, 1e-3f, kNaN, kInf})
                for (bool track : {false, true})
                    for (float peak0 : {0.0f, 0.7f}) {
                        SCOPED_TRACE(testing::Message()
                                     << "n=" << n << " mode=" << mode << " gain=" << gain
                                     << " track=" << track << " peak0=" << peak0);
                        std::vector<T> ref(2 * n + 1 + kGuard, sentinel);
                        ConvertStats rs{peak0, 5, 10};
                        convert(Isa::scalar, in.data() + 1, n, gain, track, ref.data() + 1, rs);
                        std::vector<T> out(2 * n + 1 + kGuard, sentinel);
                        ConvertStats vs{peak0, 5, 10};
                        convert(isa, in.data() + 1, n, gain, track, out.data() + 1, vs);
                        ASSERT_EQ(out[0], sentinel);
                        for (size_t g = 0; g < kGuard; ++g) ASSERT_EQ(out[2 * n + 1 + g], sentinel);
                        ASSERT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(T)));
                        ASSERT_TRUE(agree(vs, rs, n));
                        ASSERT_EQ(rs.component_count, 10 + 2 * n);
                        if (!track) {
                            ASSERT_EQ(rs.clip_count, 5u);
                        }
                    }
        }
}

// Long blocks, NaN-free but for single NaNs at and beside power-of-two sample counts (where a
// vector variant may split its work), each beside the block's largest other magnitude: the
// variants must keep the NaN rules there and the plain rules everywhere else.
template <Kernel K, typename T>
void ConvertHarness<K, T>::non_finite(Isa isa) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-1.2f, 1.2f);
    const size_t n = 5000;
    for (size_t at : {0u, 255u, 256u, 511u, 512u, 1023u, 1024u, 2047u, 4095u, 4096u, 4999u})
        for (int nan_in_y = 0; nan_in_y < 2; ++nan_in_y) {
            SCOPED_TRACE(testing::Message() << "at=" << at << " y=" << nan_in_y);
            std::vector<float> iq(2 * n);
            for (auto &x : iq) x = d(rng);
            iq[2 * at + size_t(nan_in_y)] = kNaN;
            iq[2 * at + 1 - size_t(nan_in_y)] =
                1.4f;  // counts towards the peak only beside a NaN x
            std::vector<T> ref(2 * n);
            ConvertStats rs{0.0f, 0, 0};
            convert(Isa::scalar, iq.data(), n, 1.0f, true, ref.data(), rs);
            if (nan_in_y)
                ASSERT_LE(rs.peak, 1.2f);
            else
                ASSERT_EQ(rs.peak, 1.4f);
            std::vector<T> out(2 * n);
            ConvertStats vs{0.0f, 0, 0};
            convert(isa, iq.data(), n, 1.0f, true, out.data(), vs);
            ASSERT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(T)));
            ASSERT_TRUE(agree(vs, rs, n));
        }
}

// ---- The registry's kernels, each with its harnesses -----------------------------------------

// f(harness) for every harness of the kernel. No default: a registered kernel without a harness
// here does not compile (-Wswitch, an error in the tree's builds).
template <typename F>
void for_each_harness(Kernel kernel, F &&f) {
    switch (kernel) {
    case Kernel::power_sum:
        f(PowerHarness<int8_t, QV_SAMPLE_CI8>{});
        f(PowerHarness<int16_t, QV_SAMPLE_CI16>{});
        f(PowerHarness<int32_t, QV_SAMPLE_CI32>{});
        f(PowerHarness<float, QV_SAMPLE_CF32>{});
        f(PowerHarness<double, QV_SAMPLE_CF64>{});
        return;
    case Kernel::convert_ci8: f(ConvertHarness<Kernel::convert_ci8, int8_t>{}); return;
    case Kernel::convert_ci16: f(ConvertHarness<Kernel::convert_ci16, int16_t>{}); return;
    case Kernel::convert_ci32: f(ConvertHarness<Kernel::convert_ci32, int32_t>{}); return;
    }
    ADD_FAILURE() << "not a registered kernel: " << static_cast<int>(kernel);
}

// One call of a variant with the input at in_off and the output at out_off bytes past an
// aligned boundary, poison after the input, guard bytes around the output.
template <typename H>
struct Trial {
    std::vector<unsigned char> out;  // the output block's bytes
    typename H::Outcome outcome;
    std::string guard_damage;  // empty when every byte outside the output block is intact
};

template <typename H>
Trial<H> run_at(Isa isa, const std::vector<typename H::In> &input, size_t n, size_t in_off,
                size_t out_off, Raw &in, Raw &out) {
    using In = typename H::In;
    using Out = typename H::Out;
    const size_t in_bytes = input.size() * sizeof(In);
    const size_t out_bytes = H::kOutComponents * n * sizeof(Out);
    const size_t out_total = kAlign + out_bytes + kGuard * sizeof(Out);
    if (in_bytes) std::memcpy(in.at(in_off), input.data(), in_bytes);
    const In poison = H::poison();
    for (size_t g = 0; g < kGuard; ++g)
        std::memcpy(in.at(in_off + in_bytes + g * sizeof(In)), &poison, sizeof(In));
    std::memset(out.at(0), kGuardByte, out_total);
    Trial<H> t;
    t.outcome = H::call(isa, reinterpret_cast<const In *>(in.at(in_off)), n,
                        reinterpret_cast<Out *>(out.at(out_off)));
    t.out.assign(out.at(out_off), out.at(out_off) + out_bytes);
    for (size_t k = 0; k < out_total; ++k)
        if ((k < out_off || k >= out_off + out_bytes) && *out.at(k) != kGuardByte) {
            t.guard_damage = "byte " + std::to_string(k) +
                             " outside the output written (output at " + std::to_string(out_off) +
                             ", " + std::to_string(out_bytes) + " bytes)";
            break;
        }
    return t;
}

template <typename H>
void every_length_and_offset(Isa isa) {
    using In = typename H::In;
    using Out = typename H::Out;
    std::mt19937 rng(31);
    for (size_t n : lengths()) {
        const std::vector<In> input = H::edge_input(n, rng);
        Raw in(input.size() * sizeof(In) + kGuard * sizeof(In));
        Raw out(H::kOutComponents * n * sizeof(Out) + kGuard * sizeof(Out));
        const Trial<H> ref = run_at<H>(Isa::scalar, input, n, 0, 0, in, out);
        ASSERT_EQ(ref.guard_damage, "") << "the reference, n=" << n;
        typename H::Outcome first{};
        // Every input offset with an output offset that also runs through every value, then
        // every pair of the first four byte offsets.
        std::vector<std::pair<size_t, size_t>> offsets;
        for (size_t k = 0; k < kAlign; ++k) offsets.emplace_back(k, (k * 37 + 11) % kAlign);
        for (size_t i = 0; i < 4; ++i)
            for (size_t o = 0; o < 4; ++o) offsets.emplace_back(i, o);
        for (size_t k = 0; k < offsets.size(); ++k) {
            const auto [in_off, out_off] = offsets[k];
            SCOPED_TRACE(testing::Message()
                         << H::kWhat << " n=" << n << " input+" << in_off << " output+" << out_off);
            const Trial<H> t = run_at<H>(isa, input, n, in_off, out_off, in, out);
            ASSERT_EQ(t.guard_damage, "");
            ASSERT_TRUE(t.out == ref.out) << "output bytes differ from the reference";
            ASSERT_TRUE(H::agree(t.outcome, ref.outcome, n));
            if (k == 0) first = t.outcome;
            ASSERT_TRUE(H::identical(t.outcome, first)) << "the result depends on the alignment";
        }
    }
}

// ---- One case per registered variant -----------------------------------------------------------

struct VariantId {
    Kernel kernel;
    Isa isa;
};

std::string variant_name(const VariantId &v) {
    return std::string(qv::kernels::kernel_name(v.kernel)) + "_" + qv::kernels::isa_name(v.isa);
}

// How GoogleTest shows a case's parameter.
[[maybe_unused]] void PrintTo(const VariantId &v, std::ostream *os) { *os << variant_name(v); }

std::vector<VariantId> registered_variants() {
    std::vector<VariantId> v;
    for (Kernel k : qv::kernels::kAllKernels)
        for (Isa i : qv::kernels::kAllIsas) v.push_back({k, i});
    return v;
}

class KernelVariant : public testing::TestWithParam<VariantId> {
protected:
    void SetUp() override {
        // The skip message is the visible line: "Skipped ... convert_ci16_avx2 not run: ...".
        if (!qv::kernels::isa_supported(GetParam().isa))
            GTEST_SKIP() << variant_name(GetParam()) << " not run: this CPU lacks "
                         << qv::kernels::isa_name(GetParam().isa);
    }
    Kernel kernel() const { return GetParam().kernel; }
    Isa isa() const { return GetParam().isa; }
};

TEST_P(KernelVariant, EveryLengthAndOffsetMatchesTheReference) {
    for_each_harness(kernel(), [&](auto h) { every_length_and_offset<decltype(h)>(isa()); });
}

TEST_P(KernelVariant, SettingsMatchTheReference) {
    for_each_harness(kernel(), [&](auto h) { decltype(h)::settings_sweep(isa()); });
}

TEST_P(KernelVariant, NonFiniteInputsMatchTheReference) {
    for_each_harness(kernel(), [&](auto h) { decltype(h)::non_finite(isa()); });
}

INSTANTIATE_TEST_SUITE_P(Registry, KernelVariant, testing::ValuesIn(registered_variants()),
                         [](const testing::TestParamInfo<VariantId> &p) {
                             return variant_name(p.param);
                         });

// The registry's own promises: every set has a name of its own, the scalar reference is always
// there, and the set chosen for the process is one the CPU supports and the last such in the
// registry's order of preference.
TEST(KernelRegistry, NamesAndTheChoiceOfVariant) {
    std::vector<std::string> names;
    for (Isa i : qv::kernels::kAllIsas) {
        const std::string name = qv::kernels::isa_name(i);
        for (const auto &other : names) EXPECT_NE(name, other);
        names.push_back(name);
    }
    for (Kernel k : qv::kernels::kAllKernels) EXPECT_STRNE(qv::kernels::kernel_name(k), "unknown");
    EXPECT_EQ(qv::kernels::kAllIsas[0], Isa::scalar);
    EXPECT_TRUE(qv::kernels::isa_supported(Isa::scalar));
    Isa last_supported = Isa::scalar;
    for (Isa i : qv::kernels::kAllIsas)
        if (qv::kernels::isa_supported(i)) last_supported = i;
    EXPECT_EQ(qv::kernels::best_isa(), last_supported);
    std::printf("kernels: %s chosen for this CPU\n",
                qv::kernels::isa_name(qv::kernels::best_isa()));
}

}  // namespace
