// qvstream tone: publish a phase-continuous complex test tone.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/sample_types.hpp"
#include "tools/qvstream/send.hpp"
#include "tools/qvstream/session.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

namespace qvcli {

namespace {

struct ToneArgs {
    std::string endpoint;
    std::string type = "cf32";
    double rate = 1e6;
    double fc = 100e6;
    uint64_t block = 65536;
    double seconds = 5;
    uint64_t count = 0;
    // Not 100 kHz: at the default 1 Msps that is exactly 10 samples a cycle, so the integer
    // types' rounding error repeats with the tone and stands as spurs at its harmonics (about
    // -43 dBc in ci8). 103.7 kHz is coprime to the decade rates (1037 = 17 * 61): its cycle
    // repeats only after 10000 samples at 1 Msps (24000 at 2.4 Msps), which spreads the same
    // error over thousands of bins, near the quantisation noise floor. Dither would do that for
    // any tone but would also add noise to every sample; a tone asked for is sent as asked.
    double tone = 103.7e3;
    // Relative to full scale: 0.5 gives a mean power of 0.25, which is the -6.02 dBFS quoted in
    // the help.
    double amplitude = 0.5;
    std::string rate_limit = "on";
    std::vector<std::pair<std::string, std::string>> meta;
    CommonArgs common;
};

// Built from kComplexTypes, so the choices offered for --type and the table that run looks the
// name up in cannot drift apart.
std::vector<std::string> type_names() {
    std::vector<std::string> names;
    for (const ComplexType &t : kComplexTypes) names.push_back(t.name);
    return names;
}

CommandDef define(ToneArgs &a) {
    return {"tone",
            "Publish a phase-continuous complex tone in blocks of samples, paced at the sample "
            "rate (as fast as possible with --rate-limit off): S seconds of samples, or N blocks "
            "with --count; then end of stream and drain. Each frame's timestamp is the time of "
            "its first sample. Ctrl-C stops early, still sending end of stream.",
            {{"ENDPOINT", &a.endpoint}},
            {
                {"-t, --type", alternatives(type_names()), "sample type (default cf32).",
                 one_of(a.type, type_names())},
                {"-s, --rate", "HZ", "sample rate (default 1e6).", number(a.rate, Sign::positive)},
                {"-f, --fc", "HZ", "centre frequency (default 100e6).", number(a.fc, Sign::any)},
                {"--block", "N", "samples per frame (default 65536).", whole(a.block)},
                {"--seconds", "S", "seconds of samples to send (default 5).",
                 number(a.seconds, Sign::positive)},
                {"--count", "N", "send N blocks instead.", whole(a.count)},
                {"--tone", "HZ",
                 "tone frequency from the centre (default 103.7k, which no common rate divides "
                 "into whole samples: the integer types' rounding shows as noise, not spurs).",
                 number(a.tone, Sign::any)},
                {"--amplitude", "A", "amplitude of full scale 1.0 (default 0.5, -6.02 dBFS).",
                 number(a.amplitude, Sign::non_negative)},
                {"--rate-limit", "on|off", "pace at the sample rate (default on).",
                 one_of(a.rate_limit, {"on", "off"})},
                {"--meta", "KEY=VALUE",
                 "metadata of the stream in the directory (qvstream ls, info), SigMF global names "
                 "where one exists: core:description, core:hw, core:author, core:geolocation, "
                 "antenna:model, ... (repeatable).",
                 key_value(a.meta)},
            }};
}

// Writes n samples as 2n interleaved components, real part first, so out needs room for 2 * n
// values of T. The floating-point branch does not clamp: an amplitude above 1.0 goes out as it is.
template <typename T>
void quantise(const std::complex<double> *in, size_t n, double scale, T *out) {
    if constexpr (std::is_floating_point_v<T>) {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<T>(in[i].real() * scale);
            out[2 * i + 1] = static_cast<T>(in[i].imag() * scale);
        }
    } else {
        constexpr double lo = double(std::numeric_limits<T>::min());
        constexpr double hi = double(std::numeric_limits<T>::max());
        for (size_t i = 0; i < n; ++i) {
            // Rounding comes first, then the clamp, then the cast, because converting a double
            // outside T's range is undefined behaviour. With an 8-bit signed T, a scaled value of
            // 200 becomes 127 and -200 becomes -128.
            out[2 * i] = static_cast<T>(std::clamp(std::nearbyint(in[i].real() * scale), lo, hi));
            out[2 * i + 1] =
                static_cast<T>(std::clamp(std::nearbyint(in[i].imag() * scale), lo, hi));
        }
    }
}

// Phase-continuous complex exponential. The phase at a block's start is kept in cycles in [0, 1)
// and advanced exactly per block; within a block a rotator steps from there, so rounding never
// accumulates across blocks.
class ToneGenerator {
public:
    ToneGenerator(double tone_hz, double rate_hz, double amplitude)
        : step_(tone_hz / rate_hz), amplitude_(amplitude) {}

    // Each call continues where the last one ended, so blocks must be generated in order and with
    // none left out. Only the phase is carried over; the rotator z is rebuilt from it on every
    // call.
    void fill(std::complex<double> *out, size_t n) {
        constexpr double two_pi = 6.283185307179586476925286766559;
        // std::polar requires a non-negative magnitude, which is why --amplitude is declared with
        // Sign::non_negative.
        std::complex<double> z = std::polar(amplitude_, two_pi * cycles_);
        const std::complex<double> w = std::polar(1.0, two_pi * step_);
        for (size_t i = 0; i < n; ++i) {
            out[i] = z;
            z *= w;
        }
        double adv = step_ * double(n);
        // Only the fractional part of the advance matters. With step 0.1 and n 65536 the advance
        // is 6553.6, so the phase goes from 0 to 0.6; the next block reaches 1.2, which the
        // following line brings back to 0.2. As floor rounds downwards, a negative advance of
        // -6553.6 adds 0.4.
        cycles_ += adv - std::floor(adv);
        cycles_ -= std::floor(cycles_);
    }

    // True when every block of n samples starts at the same phase, so one block serves all.
    bool periodic_in(size_t n) const {
        // A step of 0.25 over 65536 samples makes 16384 whole cycles and qualifies; a step of 0.1
        // makes 6553.6 and does not.
        double adv = step_ * double(n);
        return adv == std::floor(adv);
    }

private:
    double cycles_ = 0;
    // Cycles per sample, negative for a tone below the centre frequency.
    double step_;
    double amplitude_;
};

void convert_block(const ComplexType &t, const std::complex<double> *in, size_t n, void *out) {
    switch (t.code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE:                                                                                     \
        if constexpr (NCOMP == 2) quantise(in, n, t.full_scale, static_cast<COMPONENT *>(out));    \
        break;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    }
}

int run(int argc, char **argv) {
    const char *cmd = "tone";
    ToneArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    // The lookup is dereferenced without a null check, relying on --type having been limited to
    // the names in kComplexTypes.
    const ComplexType *type = complex_type_named(a.type);
    const uint64_t block = a.block, count = a.count;
    const double rate = a.rate, fc = a.fc, seconds = a.seconds;
    if (!check_block(cmd, block, type->size, type->name)) return kExitUsage;
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    // The duration is rounded to whole blocks: 5 s at 1e6 Hz in blocks of 65536 is 76.29, so 76
    // blocks are sent. A duration shorter than half a block still sends one.
    const uint64_t blocks =
        count ? count
              : std::max<uint64_t>(
                    1, static_cast<uint64_t>(std::llround(seconds * rate / double(block))));

    // One block as complex doubles and the same block in the wire type, allocated before the
    // session begins and reused for every frame.
    std::vector<std::complex<double>> wave;
    std::vector<unsigned char> wire;
    try {
        wave.resize(block);
        wire.resize(block * type->size);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "qvstream %s: not enough memory for blocks of %llu samples\n", cmd,
                     (unsigned long long)block);
        return kExitUsage;
    }

    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Publisher pub;
    if (int rc = session.publish(cmd, ep, type->code, pub); rc != kExitOk) return rc;
    if (!set_stream_meta(cmd, pub.get(), a.meta)) return kExitUsage;
    std::fprintf(stderr, "qvstream %s: publishing %s to %s (subject iq.%s.%s)\n", cmd,
                 qv_sample_type_str(type->code), ep.shown.c_str(), ep.name.c_str(),
                 qv_sample_type_str(type->code));

    ToneGenerator gen(a.tone, rate, a.amplitude);
    // When each block would be identical, it is generated and converted once here, and the loop
    // sends the same bytes again.
    const bool reuse = gen.periodic_in(block);
    if (reuse) {
        gen.fill(wave.data(), block);
        convert_block(*type, wave.data(), block, wire.data());
    }
    const bool paced = a.rate_limit == "on";
    const double block_seconds = double(block) / rate;
    // Two time bases taken together: t0 drives the pacing, ts0 is the origin of the frame
    // timestamps.
    const auto t0 = Clock::now();
    const uint64_t ts0 = qv_get_timestamp_ns();
    uint64_t sent = 0;
    SendFailures failures;
    bool interrupted = false;
    int exit_code = kExitOk;
    for (uint64_t k = 0; k < blocks; ++k) {
        // Generation comes before the wait and the send, so a block whose send fails has still
        // advanced the phase, and the next one keeps in step with its timestamp.
        if (!reuse) {
            gen.fill(wave.data(), block);
            convert_block(*type, wave.data(), block, wire.data());
        }
        // Block k is due when its last sample would have been taken, (k + 1) * block_seconds after
        // t0. Counting from t0 rather than from the previous send keeps delays from adding up. An
        // interruption leaves exit_code at kExitOk, so end of stream is still sent below.
        if (!wait_turn(paced, t0, double(k + 1) * block_seconds)) {
            interrupted = true;
            break;
        }
        // Every frame carries the time of its first sample on one sample clock.
        qv_ctx_set_timestamp_ns(
            pub.get(), ts0 + static_cast<uint64_t>(std::llround(double(k * block) / rate * 1e9)));
        int rc = send_block(pub.get(), type->code, wire.data(), block, rate, fc);
        if (rc != QV_OK) {
            // A tolerated failure skips the block without repeating it: k moves on, so fewer than
            // blocks frames may be sent and the timestamps show the hole.
            if (!failures.failed(cmd, pub.get(), k, rc)) {
                exit_code = kExitStream;
                break;
            }
            continue;
        }
        failures.succeeded();
        ++sent;
    }
    // After a send that ended the command a drain would only wait out its budget: end at once.
    if (exit_code == kExitOk) exit_code = end_stream(cmd, pub.get());
    // Checked after end_stream, so a run with some failed blocks still ends its stream properly
    // but reports kExitStream.
    if (exit_code == kExitOk && failures.count()) exit_code = kExitStream;
    // Includes the time spent in end_stream, not just the sending loop.
    const double elapsed = seconds_since(t0, Clock::now());
    pub.reset();
    print_send_summary("tone", {sent, sent * block, type->code, "",
                                double(sent) * double(block) * double(type->size), elapsed,
                                failures.count(), send_end_reason(exit_code, interrupted)});
    return exit_code;
}

// The ToneArgs here only gives define something to refer to; nothing is parsed into it.
std::string usage() {
    ToneArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kToneCommand{"tone", "send a test tone", usage, run};

}  // namespace qvcli
