// Conversion and mean-power kernels against VOLK, a plain vectorised read, and the waveform sink's
// send against publishing pre-converted samples. Rows: case | ours | reference | ratio, in
// million complex samples per second (ratio = ours / reference, higher is better), medians of
// repeated runs measured side by side.
//
//   bench_kernels           the table
//   bench_kernels --ours    our conversion figures only, one "name value" line each (read by
//                           bench_kernels_numpy.py to compare with NumPy in the same run)
#include <immintrin.h>
#include <volk/volk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv/endpoint.h"
#include "qv/wfm_sink.h"
#include "kernels/variants.hpp"
#include "wfm/wfm_sink_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::kernels::Isa;
using qv::kernels::Kernel;

// The size is also a threshold: calls on more samples than this are timed with 7 repetitions
// instead of 101.
constexpr size_t kHot = size_t(1) << 16;   // 64 Ki samples: 512 KiB of cf32
constexpr size_t kCold = size_t(1) << 20;  // 1 Mi samples: 8 MiB of cf32
constexpr size_t kColdBuffers = 16;        // 128 MiB of input in rotation, far beyond the LLC
// Input reaches 1.3 in magnitude, so after gain it reaches 1.04 and the clipping path gets work:
// values beyond 1.25, about 4 per cent, exceed full scale.
constexpr float kGain = 0.8f;

// Results are stored here because a volatile write must be performed, so the compiler cannot
// discard the computation being timed.
volatile double g_sink;

// Median over reps of the time of one call; each rep makes `inner` calls f(i).
template <typename F>
double median_seconds(int reps, int inner, F &&f) {
    for (int i = 0; i < inner; ++i) f(i);  // warm up
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto a = Clock::now();
        for (int i = 0; i < inner; ++i) f(i);
        // Each entry is the mean over one batch of inner calls, which keeps the clock's own cost
        // small next to the work.
        t.push_back(std::chrono::duration<double>(Clock::now() - a).count() / inner);
    }
    std::sort(t.begin(), t.end());
    // With the odd counts used here (7, 51, 101) this is the true middle value. At least one
    // repetition is required, or the index would fall outside the vector.
    return t[t.size() / 2];
}

// Example: 65536 samples in 32.768 microseconds give 2000.
double msps(size_t n, double s) { return static_cast<double>(n) / s / 1e6; }

void row(const std::string &name, double ours, double ref, const char *ref_name) {
    std::printf("%-52s | %9.0f | %9.0f %-22s | %5.2fx\n", name.c_str(), ours, ref, ref_name,
                ours / ref);
}

std::vector<float> random_iq(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.3f, 1.3f);  // a few per cent beyond full scale
    std::vector<float> v(2 * n);
    for (auto &x : v) x = d(rng);
    return v;
}

// Input i is always converted into output i. One pair keeps the work in the same memory on every
// call; many pairs, used in rotation, push earlier data out of the caches.
struct Buffers {
    std::vector<std::vector<float>> in;
    std::vector<std::vector<uint8_t>> out;
    Buffers(size_t n, size_t count, size_t out_bytes_per_sample) {
        for (size_t i = 0; i < count; ++i) {
            in.push_back(random_iq(n, 1 + unsigned(i)));
            // The vector zero-fills its bytes, so the output pages are already touched before
            // timing starts. The size is per complex sample, 4 bytes for ci16, plus 64 spare
            // bytes.
            out.emplace_back(n * out_bytes_per_sample + 64);
        }
    }
};

// The conversion kernel of wire component type T.
template <typename T>
constexpr Kernel kConvertKernel = sizeof(T) == 1   ? Kernel::convert_ci8
                                  : sizeof(T) == 2 ? Kernel::convert_ci16
                                                   : Kernel::convert_ci32;

// As the sink calls it: the variant for this CPU, looked up once.
template <typename T>
void convert_best(const float *iq, size_t n, T *out, qv::kernels::ConvertStats &st) {
    static qv::kernels::ConvertFn<T> *const convert =
        qv::kernels::variant<kConvertKernel<T>>(qv::kernels::best_isa());
    convert(iq, n, kGain, true, out, st);
}

template <typename T>
void volk_convert(const float *iq, size_t n, T *out) {
    // VOLK's AVX2 kernels: scale, clamp, round to nearest; no statistics.
    if constexpr (sizeof(T) == 1)
        volk_32f_s32f_convert_8i_manual(out, iq, 127.0f * kGain, unsigned(2 * n), "u_avx2");
    // These kernels count single floats, hence 2 * n for n complex samples. Full scale and gain
    // fold into one factor, for example 127 * 0.8 = 101.6 for 8 bits. Naming the implementation
    // bypasses VOLK's own choice, and the u_ forms accept unaligned buffers.
    if constexpr (sizeof(T) == 2)
        volk_32f_s32f_convert_16i_manual(out, iq, 32767.0f * kGain, unsigned(2 * n), "u_avx2");
    if constexpr (sizeof(T) == 4)
        volk_32f_s32f_convert_32i_manual(out, iq, 2147483647.0f * kGain, unsigned(2 * n), "u_avx");
}

// Our conversion with gain, peak and clip tracking on; returns M samples/s.
template <typename T>
double ours_convert(Buffers &b, size_t n) {
    qv::kernels::ConvertStats st{};
    const size_t nb = b.in.size();
    const int inner = nb > 1 ? int(nb) : 20;
    const double s = median_seconds(n > kHot ? 7 : 101, inner, [&](int i) {
        convert_best(b.in[size_t(i) % nb].data(), n,
                     reinterpret_cast<T *>(b.out[size_t(i) % nb].data()), st);
    });
    g_sink = st.peak + double(st.clip_count);
    return msps(n, s);
}

template <typename T>
double volk_convert_msps(Buffers &b, size_t n) {
    const size_t nb = b.in.size();
    const int inner = nb > 1 ? int(nb) : 20;
    const double s = median_seconds(n > kHot ? 7 : 101, inner, [&](int i) {
        volk_convert(b.in[size_t(i) % nb].data(), n,
                     reinterpret_cast<T *>(b.out[size_t(i) % nb].data()));
    });
    return msps(n, s);
}

template <typename T>
void convert_rows(const char *type, bool ours_only) {
    Buffers hot(kHot, 1, 2 * sizeof(T)), cold(kCold, kColdBuffers, 2 * sizeof(T));
    const double oh = ours_convert<T>(hot, kHot), oc = ours_convert<T>(cold, kCold);
    // Both of our figures are already measured here; returning now skips the VOLK runs and keeps
    // table rows out of the name-value output.
    if (ours_only) {
        std::printf("convert_%s_hot %.1f\nconvert_%s_cold %.1f\n", type, oh, type, oc);
        return;
    }
    // VOLK 2.5 has no AVX2 kernel for 32-bit integers; its best is AVX.
    const char *volk_name = sizeof(T) == 4 ? "volk u_avx" : "volk u_avx2";
    row(std::string("cf32->") + type + " hot 64Ki, gain+peak+clip", oh,
        volk_convert_msps<T>(hot, kHot), volk_name);
    row(std::string("cf32->") + type + " cold 1Mi, gain+peak+clip", oc,
        volk_convert_msps<T>(cold, kCold), volk_name);
}

// A plain vectorised read of the same bytes: the memory limit for a one-pass reduction.
__attribute__((target("avx2"))) uint64_t read_all(const void *p, size_t bytes) {
    // The target attribute lets this one function use AVX2 whatever the build flags are, so the
    // CPU running it must have AVX2.
    const auto *v = static_cast<const __m256i *>(p);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    // The index counts 32-byte vectors, so each turn reads 128 bytes. A tail shorter than 128
    // bytes is not read; the blocks passed in are exact multiples.
    for (; (i + 4) * 32 <= bytes; i += 4) {
        // Four separate accumulators avoid one long dependency chain, so the loads set the pace
        // rather than the XORs.
        a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(v + i));
        a1 = _mm256_xor_si256(a1, _mm256_loadu_si256(v + i + 1));
        a2 = _mm256_xor_si256(a2, _mm256_loadu_si256(v + i + 2));
        a3 = _mm256_xor_si256(a3, _mm256_loadu_si256(v + i + 3));
    }
    const __m256i t = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
    // The value is no checksum: it only makes the result depend on the loaded data, so the reads
    // have a use.
    return uint64_t(_mm256_extract_epi64(t, 0) ^ _mm256_extract_epi64(t, 3));
}

template <typename T>
std::vector<uint8_t> typed_block(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n * 2 * sizeof(T));
    std::mt19937 rng(seed);
    T *p = reinterpret_cast<T *>(bytes.data());
    for (size_t i = 0; i < 2 * n; ++i) {
        // Floats stay within -1 to 1, while integers take the low bits of the generator and so
        // cover the type's whole range, including its most negative value.
        if constexpr (std::is_floating_point_v<T>)
            p[i] = std::uniform_real_distribution<T>(-1, 1)(rng);
        else
            p[i] = static_cast<T>(rng());
    }
    return bytes;
}

template <typename T>
void power_rows(const char *type, uint32_t sample_type) {
    const size_t bytes_per = 2 * sizeof(T);
    // Hot: ours against VOLK's complex dot product of a cf32 block of the same sample count.
    auto hot = typed_block<T>(kHot, 5);
    auto hot_cf = random_iq(kHot, 6);
    const double ours_hot = msps(kHot, median_seconds(101, 20, [&](int) {
                                     g_sink = qv_mean_power(sample_type, hot.data(), kHot);
                                 }));
    lv_32fc_t r;
    const auto *z = reinterpret_cast<const lv_32fc_t *>(hot_cf.data());
    const double volk_dot =
        msps(kHot, median_seconds(101, 20, [&](int) {
                 volk_32fc_x2_dot_prod_32fc_manual(&r, z, z, unsigned(kHot), "u_avx_fma");
                 g_sink = lv_creal(r);
             }));
    const double volk_conj =
        msps(kHot, median_seconds(101, 20, [&](int) {
                 volk_32fc_x2_conjugate_dot_prod_32fc_manual(&r, z, z, unsigned(kHot), "u_avx");
                 g_sink = lv_creal(r);
             }));
    const bool dot_faster = volk_dot >= volk_conj;
    row(std::string("mean power ") + type + " hot 64Ki", ours_hot,
        dot_faster ? volk_dot : volk_conj,
        dot_faster ? "volk dot u_avx_fma" : "volk conj_dot u_avx");

    // Cold: ours against reading the same bytes.
    std::vector<std::vector<uint8_t>> cold;
    for (size_t i = 0; i < kColdBuffers * 8 / bytes_per + 2; ++i)
        cold.push_back(typed_block<T>(kCold, 10 + unsigned(i)));
    const int nb = int(cold.size());
    const double ours_cold =
        msps(kCold, median_seconds(7, nb, [&](int i) {
                 g_sink = qv_mean_power(sample_type, cold[size_t(i % nb)].data(), kCold);
             }));
    const double read_cold =
        msps(kCold, median_seconds(7, nb, [&](int i) {
                 g_sink = double(read_all(cold[size_t(i % nb)].data(), kCold * bytes_per));
             }));
    row(std::string("mean power ") + type + " cold 1Mi", ours_cold, read_cold, "plain AVX2 read");
}

// Every registered variant of every kernel against its scalar reference, hot: the conversions
// with gain and clip tracking, mean power on ci16. A variant the CPU lacks gets a line saying so.
template <typename Time>
void variant_rows_of(const std::string &name, Time time_isa) {
    const double ref = time_isa(Isa::scalar);
    for (Isa isa : qv::kernels::kAllIsas) {
        const std::string label = name + " hot 64Ki, variant " + qv::kernels::isa_name(isa);
        if (qv::kernels::isa_supported(isa))
            row(label, time_isa(isa), ref, "our scalar reference");
        else
            std::printf("%-52s | skipped: this CPU lacks %s\n", label.c_str(),
                        qv::kernels::isa_name(isa));
    }
}

template <typename T>
void convert_variant_rows(const char *type) {
    Buffers hot(kHot, 1, 2 * sizeof(T));
    qv::kernels::ConvertStats st{};
    variant_rows_of(std::string("cf32->") + type, [&](Isa isa) {
        auto *convert = qv::kernels::variant<kConvertKernel<T>>(isa);
        return msps(kHot, median_seconds(51, 10, [&](int) {
                        convert(hot.in[0].data(), kHot, kGain, true,
                                reinterpret_cast<T *>(hot.out[0].data()), st);
                    }));
    });
    g_sink = st.peak;
}

void variant_rows() {
    // One case per registered kernel; no default, so a kernel added to the registry without
    // its rows here does not compile.
    for (Kernel kernel : qv::kernels::kAllKernels) {
        switch (kernel) {
        case Kernel::power_sum: {
            auto hot = typed_block<int16_t>(kHot, 5);
            variant_rows_of("mean power ci16", [&](Isa isa) {
                auto *sum = qv::kernels::variant<Kernel::power_sum>(isa);
                return msps(kHot, median_seconds(51, 20, [&](int) {
                                g_sink = sum(QV_SAMPLE_CI16, hot.data(), kHot);
                            }));
            });
            break;
        }
        case Kernel::convert_ci8: convert_variant_rows<int8_t>("ci8"); break;
        case Kernel::convert_ci16: convert_variant_rows<int16_t>("ci16"); break;
        case Kernel::convert_ci32: convert_variant_rows<int32_t>("ci32"); break;
        }
    }
}

// The sink's send (ci16, gain, tracking on) against publishing the same samples pre-converted;
// both flushed to the server after each send.
void send_rows() {
    const char *url = std::getenv("QV_BENCH_URL");
    if (url == nullptr) {
        std::printf("%-52s | skipped: QV_BENCH_URL not set\n", "wfm_stream_sink_send ci16 1Mi");
        return;
    }
    const std::string base = std::string(url) + "/";
    wfm_stream_sink *sink = wfm_stream_sink_open((base + "benchsink").c_str(), WFM_WIRE_CI16);
    qv_ctx *pub = qv_pub_create((base + "benchraw").c_str(), QV_SAMPLE_CI16);
    if (sink == nullptr || pub == nullptr) {
        std::printf("%-52s | skipped: cannot connect to %s\n", "wfm_stream_sink_send ci16 1Mi",
                    url);
        // One handle may have opened while the other failed, so both are released.
        wfm_stream_sink_close(sink);
        qv_pub_destroy(pub);
        return;
    }
    wfm_stream_sink_set_gain(sink, kGain);
    wfm_stream_sink_track_clipping(sink, 1);
    // Borrowed from the sink so that its send can be flushed. It is not destroyed separately
    // below.
    qv_ctx *sink_pub = qv::wfm::view(sink).publisher;
    auto iq = random_iq(kCold, 99);
    std::vector<int16_t> pre(2 * kCold);
    qv::kernels::ConvertStats st{};
    // Converted before the loop with the sink's gain, so the reference time holds no conversion
    // work.
    qv::kernels::convert_ci16(Isa::scalar, iq.data(), kCold, kGain, true, pre.data(), st);

    std::vector<double> ours, ref;
    for (int r = 0; r < 41; ++r) {
        auto a = Clock::now();
        int rc = wfm_stream_sink_send(sink, iq.data(), kCold, 1e6, 0.0);
        // The codes are ORed together, so only zero against nonzero is meaningful; a printed
        // failure may mix several codes.
        rc |= qv_pub_flush(sink_pub, 10000);
        auto b = Clock::now();
        rc |= qv_pub_send_ci16(pub, pre.data(), kCold, 1e6, 0.0);
        rc |= qv_pub_flush(pub, 10000);
        auto c = Clock::now();
        if (rc != 0) {
            std::printf("send failed: %d\n", rc);
            // Rounds finished before a failure still produce a row; if none was kept, no row is
            // printed.
            break;
        }
        // The first round is a warm-up and is dropped, leaving 40 timings, of which the upper
        // middle one is reported.
        if (r > 0) {
            ours.push_back(std::chrono::duration<double>(b - a).count());
            ref.push_back(std::chrono::duration<double>(c - b).count());
        }
    }
    if (!ours.empty()) {
        std::sort(ours.begin(), ours.end());
        std::sort(ref.begin(), ref.end());
        row("wfm_stream_sink_send ci16 1Mi (conv+send+flush)", msps(kCold, ours[ours.size() / 2]),
            msps(kCold, ref[ref.size() / 2]), "qv_pub_send_ci16 pre-conv");
    }
    wfm_stream_sink_close(sink);
    qv_pub_destroy(pub);
}

}  // namespace

int main(int argc, char **argv) {
    const bool ours_only = argc > 1 && std::strcmp(argv[1], "--ours") == 0;
    if (!ours_only) {
        std::printf("kernels: %s variant in use; M complex samples/s, medians\n",
                    qv::kernels::isa_name(qv::kernels::best_isa()));
        std::printf("%-52s | %9s | %9s %-22s | %s\n", "case", "ours", "reference", "", "ratio");
    }
    convert_rows<int16_t>("ci16", ours_only);
    convert_rows<int8_t>("ci8", ours_only);
    convert_rows<int32_t>("ci32", ours_only);
    if (ours_only) return 0;
    power_rows<float>("cf32", QV_SAMPLE_CF32);
    power_rows<int16_t>("ci16", QV_SAMPLE_CI16);
    power_rows<int8_t>("ci8", QV_SAMPLE_CI8);
    variant_rows();
    send_rows();
    return 0;
}
