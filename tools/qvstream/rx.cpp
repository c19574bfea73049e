// qvstream rx: read a SoapySDR device (any radio SoapySDR drives, or another quorvel stream
// through the quorvel module) and publish what it gives as a stream.
#include <SoapySDR/Constants.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/radio.hpp"
#include "tools/qvstream/sample_types.hpp"
#include "tools/qvstream/send.hpp"
#include "tools/qvstream/session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

namespace qvcli {

namespace {

// NaN marks a setting that was not given. Zero cannot do that, because the frequency and gain
// options accept any sign and 0 may be a real request.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
// Device errors in a row (other than timeouts and overflows) that end the command.
constexpr int kMaxErrorsInARow = 50;

// define() binds the option parsers to these fields by reference, so the object must outlive the
// command definition made from it.
struct RxArgs {
    std::string device;
    std::string endpoint;
    std::string type = "native";
    RadioSettings radio{kUnset, kUnset, kUnset, {}};
    double seconds = 0;
    CommonArgs common;
};

// The returned parser stores the value first and then judges it; an empty result string means
// accepted. It keeps a reference to target, not a copy.
ValueParser text(std::string &target) {
    return {true,
            [&target](const std::string &v) {
                target = v;
                return v.empty() ? std::string("needs a value") : std::string();
            },
            {}};
}

// The same list feeds both the usage text and the check of --type, so each name accepted there is
// "native" or a row of kComplexTypes.
std::vector<std::string> type_choices() {
    std::vector<std::string> c{"native"};
    for (const ComplexType &t : kComplexTypes) c.emplace_back(t.name);
    return c;
}

CommandDef define(RxArgs &a) {
    return {"rx",
            "Read a SoapySDR device (--device \"driver=...,key=value\", as SoapySDRUtil takes "
            "it) and publish its samples on ENDPOINT, one frame per read, with the device's "
            "sample rate and centre frequency in the headers and its time stamps when it has "
            "them. --type chooses the wire type (default native: the device's own format when it "
            "is one of the stream's types, else cf32). Prints one line per second (frames, "
            "samples, device overflows, errors) and a summary; stops after S seconds, when the "
            "device ends its burst, or on Ctrl-C / SIGTERM, and then ends the stream. Device "
            "arguments are never printed: pass secrets through the environment.",
            {{"ENDPOINT", &a.endpoint}},
            {
                {"--device", "ARGS", "the SoapySDR device to read (required).", text(a.device)},
                {"-s, --rate", "HZ", "sample rate to set on the device.",
                 number(a.radio.rate, Sign::positive)},
                {"-f, --fc", "HZ", "centre frequency to tune the device to.",
                 number(a.radio.fc, Sign::any)},
                {"-g, --gain", "DB", "overall gain to set on the device.",
                 number(a.radio.gain, Sign::any)},
                {"--antenna", "A", "antenna to select on the device.", text(a.radio.antenna)},
                {"-t, --type", alternatives(type_choices()), "wire type of the published frames.",
                 one_of(a.type, type_choices())},
                {"--seconds", "S", "stop after S seconds.", number(a.seconds, Sign::positive)},
            }};
}

// Running totals since the start. run() keeps a second copy from the last printed line and
// subtracts it to get the frames and samples of one interval.
struct RxStats {
    uint64_t frames = 0, samples = 0, bytes = 0;
    uint64_t overflows = 0, errors = 0, send_failures = 0;
};

// The wire type: the one asked for, or the device's native format when it is one of ours.
uint32_t choose_type(const std::string &asked, SoapySDR::Device &dev) {
    // The lookup is dereferenced without a test because the option parser has already limited the
    // name to type_choices().
    if (asked != "native") return complex_type_named(asked)->code;
    double full_scale = 0;
    uint32_t t = 0;
    // A driver that throws on this query does not end the command; t stays 0 and the choice falls
    // to cf32 below.
    try {
        t = wire_type(dev.getNativeStreamFormat(SOAPY_SDR_RX, 0, full_scale));
    } catch (...) {
    }
    return t ? t : QV_SAMPLE_CF32;
}

// Sets up and starts the device stream in the wire type's format, with room for one read of
// mtu samples in buf; null after the message when the device cannot stream it.
SoapySDR::Stream *start_stream(const char *cmd, SoapySDR::Device &dev, const ComplexType &ct,
                               size_t &mtu, std::vector<unsigned char> &buf) {
    SoapySDR::Stream *rx = nullptr;
    try {
        rx = dev.setupStream(SOAPY_SDR_RX, soapy_format(ct.code), {0});
        mtu = dev.getStreamMTU(rx);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvstream %s: the device cannot stream %s: %s\n", cmd, ct.name,
                     e.what());
        return nullptr;
    }
    // A device that reports 0 gets 65536 samples per read, and a huge report is cut to 2^22 =
    // 4194304, which at 8 bytes per cf32 sample is a 32 MiB buffer.
    mtu = std::clamp<size_t>(mtu ? mtu : 65536, 1, size_t{1} << 22);
    buf.resize(mtu * ct.size);
    if (dev.activateStream(rx) != 0) {
        std::fprintf(stderr, "qvstream %s: the device did not start streaming\n", cmd);
        // The caller gets only null and could not close the stream itself, so it is closed here.
        dev.closeStream(rx);
        return nullptr;
    }
    return rx;
}

void print_summary(const RxStats &st, double secs, const char *end_reason) {
    std::printf(
        "summary: frames %llu  samples %llu  overflows %llu  errors %llu  send failures %llu  "
        "bytes %llu  seconds %.3f  throughput %.2f MB/s  %.3f Msamples/s  end %s\n",
        (unsigned long long)st.frames, (unsigned long long)st.samples,
        (unsigned long long)st.overflows, (unsigned long long)st.errors,
        (unsigned long long)st.send_failures, (unsigned long long)st.bytes, secs,
        mega_per_second(double(st.bytes), secs), mega_per_second(double(st.samples), secs),
        end_reason);
}

// One pass from the arguments to the summary: set up, stream, report.
int run(int argc, char **argv) {
    // Locals are destroyed in reverse order, so the publisher goes before the device and the
    // session, which may hold the local server, goes last. The device must be open before the
    // publisher is made, since the wire type can depend on its native format.
    const char *cmd = "rx";
    RxArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    if (a.device.empty()) return usage_error(cmd, "--device is required");
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;

    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Device dev;
    if (int rc = open_device(cmd, a.device, dev); rc != kExitOk) return rc;
    if (!apply_settings(cmd, *dev, SOAPY_SDR_RX, a.radio)) return kExitUsage;
    const uint32_t type = choose_type(a.type, *dev);
    const ComplexType *ct = complex_type(type);
    Publisher pub;
    if (int rc = session.publish(cmd, ep, type, pub); rc != kExitOk) return rc;

    size_t mtu = 0;
    std::vector<unsigned char> buf;
    // This is a plain pointer that nothing releases automatically: it has to be closed while the
    // device still exists, which the end of this function does before dev.reset().
    SoapySDR::Stream *const rx = start_stream(cmd, *dev, *ct, mtu, buf);
    if (!rx) return kExitStream;
    std::fprintf(stderr, "qvstream %s: reading %s, publishing %s to %s (subject iq.%s.*)\n", cmd,
                 device_text(*dev).c_str(), ct->name, ep.shown.c_str(), ep.name.c_str());

    RxStats st, shown;
    double fs = 0, fc = 0;
    // When the device throws, the values read before stay in place, so a failed query does not
    // reset the headers to 0.
    auto read_rates = [&] {
        try {
            fs = dev->getSampleRate(SOAPY_SDR_RX, 0);
            fc = dev->getFrequency(SOAPY_SDR_RX, 0);
        } catch (...) {
        }
    };
    const auto started = Clock::now();
    auto next_tick = started + std::chrono::seconds(1);
    const auto deadline = after(started, a.seconds);
    const char *end_reason = "interrupted";
    int exit_code = kExitOk, errors_in_a_row = 0;
    bool rates_known = false;
    while (!qv_interrupted()) {
        const auto now = Clock::now();
        // Without --seconds the value is 0 and the deadline is ignored.
        if (a.seconds > 0 && now >= deadline) {
            end_reason = "seconds";
            break;
        }
        // Frames and samples are shown as the gain since the last line, overflows and errors as
        // totals. The rates are read again here, so a change on the device reaches the following
        // frames within about a second.
        if (now >= next_tick) {
            read_rates();
            std::printf(
                "%8.1f s  frames %llu  samples %llu  fs %.9g Hz  fc %.9g Hz  overflows %llu  "
                "errors %llu\n",
                seconds_since(started, now), (unsigned long long)(st.frames - shown.frames),
                (unsigned long long)(st.samples - shown.samples), fs, fc,
                (unsigned long long)st.overflows, (unsigned long long)st.errors);
            // Ticks missed during a stall are skipped, not made up: if the pass after the 1 s tick
            // comes at 4.5 s, one line is printed and the next is due at 5 s.
            shown = st;
            while (next_tick <= now) next_tick += std::chrono::seconds(1);
        }
        void *buffs[] = {buf.data()};
        // Both are outputs of the read and start at zero each pass, so a flag or time from an
        // earlier block cannot stick to this one.
        int flags = 0;
        long long time_ns = 0;
        // The timeout is in microseconds: 100000 is 0.1 s, which bounds how long a quiet device
        // delays the checks for interrupt, deadline and tick.
        const int n = dev->readStream(rx, buffs, mtu, flags, time_ns, 100000);
        // Timeouts and overflows leave errors_in_a_row as it is. Only a read that returns 0 or
        // more clears it, so failures with timeouts between them still add up to the limit.
        if (n == SOAPY_SDR_TIMEOUT) continue;
        if (n == SOAPY_SDR_OVERFLOW) {
            ++st.overflows;
            continue;
        }
        if (n < 0) {
            ++st.errors;
            if (++errors_in_a_row >= kMaxErrorsInARow) {
                std::fprintf(stderr, "qvstream %s: the device keeps failing: %s\n", cmd,
                             SoapySDR::errToStr(n));
                end_reason = "error";
                exit_code = kExitStream;
                break;
            }
            continue;
        }
        errors_in_a_row = 0;
        if (n > 0) {
            // The first frame already needs valid rates in its header, and the first tick may be
            // almost a second away.
            if (!rates_known) {
                read_rates();  // a device may learn its rate from what it reads
                rates_known = true;
            }
            if (flags & SOAPY_SDR_HAS_TIME)
                qv_ctx_set_timestamp_ns(pub.get(), static_cast<uint64_t>(time_ns));
            // A failed send loses this block but not the command: it goes on with the next read,
            // and the count turns the exit code into a failure at the end.
            if (send_block(pub.get(), type, buf.data(), static_cast<size_t>(n), fs, fc) != QV_OK) {
                ++st.send_failures;
            } else {
                ++st.frames;
                st.samples += static_cast<uint64_t>(n);
                st.bytes += static_cast<uint64_t>(n) * ct->size;
            }
        }
        // Tested after the send, so samples that arrive together with the flag are published; it
        // is also honoured on a read of 0 samples.
        if (flags & SOAPY_SDR_END_BURST) {
            end_reason = "end of burst";
            break;
        }
    }
    // Errors while stopping the device are swallowed so that the end of stream below is still
    // sent.
    try {
        dev->deactivateStream(rx);
        dev->closeStream(rx);
    } catch (...) {
    }
    dev.reset();
    const int end_rc = end_stream(cmd, pub.get());
    // The first failure keeps its code: a device error stays, then the result of end_stream
    // counts, and failed sends matter only if both were fine.
    if (exit_code == kExitOk) exit_code = end_rc;
    if (st.send_failures && exit_code == kExitOk) exit_code = kExitStream;
    // The time is taken after end_stream, so the throughput figures include the wait for queued
    // frames to drain.
    print_summary(st, seconds_since(started, Clock::now()), end_reason);
    std::fflush(stdout);
    return exit_code;
}

std::string usage() {
    // The definition needs fields to bind to even when only its text is wanted; these are thrown
    // away.
    RxArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kRxCommand{"rx", "publish what a SoapySDR radio receives", usage, run};

}  // namespace qvcli
