// qvstream tx: subscribe to a stream and play it into a SoapySDR device (a radio's transmitter,
// or another quorvel stream through the quorvel module).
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
#include "tools/qvstream/session.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

namespace qvcli {

namespace {

// NaN stands for "not given". It fails std::isfinite and compares unequal to every number, itself
// included, so any real value, even 0 Hz, counts as a change on the first call of tune().
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
// How long one writeStream may wait for the device to take samples.
constexpr long kWriteTimeoutUs = 1000000;

// The parsers that define() builds write straight into these fields, so a TxArgs has to outlive
// the CommandDef made from it.
struct TxArgs {
    std::string device;
    std::string endpoint;
    RadioSettings radio{kUnset, kUnset, kUnset, {}};
    double seconds = 0;
    CommonArgs common;
};

// Builds a parser that stores the argument in target and reports through its return string: empty
// means accepted, anything else is the error text. The lambda holds target by reference, and
// target is overwritten even when an empty value is refused.
ValueParser text(std::string &target) {
    return {true,
            [&target](const std::string &v) {
                target = v;
                return v.empty() ? std::string("needs a value") : std::string();
            },
            {}};
}

CommandDef define(TxArgs &a) {
    return {"tx",
            "Subscribe to ENDPOINT and write its samples into a SoapySDR device (--device "
            "\"driver=...,key=value\"), in the format of the first frame (frames of another type "
            "are skipped and counted), at the frames' sample rate and centre frequency unless "
            "--rate / --fc set them. Prints one line per second (frames, samples, gaps, skipped, "
            "errors) and a summary; stops at end of stream (which ends the device's burst), after "
            "S seconds or on Ctrl-C / SIGTERM. Device arguments are never printed: pass secrets "
            "through the environment.",
            {{"ENDPOINT", &a.endpoint}},
            {
                {"--device", "ARGS", "the SoapySDR device to write (required).", text(a.device)},
                {"-s, --rate", "HZ", "sample rate to set on the device instead of the frames'.",
                 number(a.radio.rate, Sign::positive)},
                {"-f, --fc", "HZ", "centre frequency instead of the frames'.",
                 number(a.radio.fc, Sign::any)},
                {"-g, --gain", "DB", "overall gain to set on the device.",
                 number(a.radio.gain, Sign::any)},
                {"--antenna", "A", "antenna to select on the device.", text(a.radio.antenna)},
                {"--seconds", "S", "stop after S seconds.", number(a.seconds, Sign::positive)},
            }};
}

// Running totals since the start. All are counted up here except gaps, which is overwritten with
// the subscriber's own total of lost frames; adding it on each pass would count the same loss
// repeatedly.
struct TxStats {
    uint64_t frames = 0, samples = 0, gaps = 0, skipped = 0, errors = 0, underflows = 0;
};

// Writes the frame's samples to the device until all are taken, an error, or an interrupt;
// false on a write error (counted).
bool write_frame(SoapySDR::Device &dev, SoapySDR::Stream *tx, qv_msg *msg, size_t sample_size,
                 TxStats &st) {
    const auto *p = static_cast<const unsigned char *>(qv_msg_data(msg));
    // left counts samples while p moves in bytes. If the device takes 600 of 1000 samples of 4
    // bytes each, p advances 2400 bytes and 400 samples stay for the next write.
    size_t left = static_cast<size_t>(qv_msg_num_samples(msg));
    while (left > 0 && !qv_interrupted()) {
        const void *buffs[] = {p};
        int flags = 0;
        const int n = dev.writeStream(tx, buffs, left, flags, 0, kWriteTimeoutUs);
        // Neither a timeout nor an underflow moves p or left, so the same samples are offered
        // again; the loop condition checks for an interrupt before each retry.
        if (n == SOAPY_SDR_TIMEOUT) continue;
        if (n == SOAPY_SDR_UNDERFLOW) {
            ++st.underflows;
            continue;
        }
        // Zero samples taken is an error as well, otherwise a device that makes no progress would
        // keep this loop spinning.
        if (n <= 0) {
            ++st.errors;
            return false;
        }
        p += static_cast<size_t>(n) * sample_size;
        left -= static_cast<size_t>(n);
        st.samples += static_cast<uint64_t>(n);
    }
    // An interrupt also leaves the loop this way, so true means "no write error", not that the
    // whole frame was taken.
    return true;
}

// Ends the device stream; at an end of stream, the device's burst too.
void close_stream(SoapySDR::Device &dev, SoapySDR::Stream *tx, bool eos) {
    // Exceptions from the driver stop here, so that run() still reaches its summary and exit code.
    try {
        // End of stream ends the device's burst: an empty write that says so.
        if (eos) {
            int flags = SOAPY_SDR_END_BURST;
            const void *buffs[] = {nullptr};
            // The element count is 0; this array only gives the driver a non-null buffer pointer
            // to go with the flag.
            unsigned char none[16] = {};
            buffs[0] = none;
            dev.writeStream(tx, buffs, 0, flags, 0, kWriteTimeoutUs);
        }
        dev.deactivateStream(tx);
        dev.closeStream(tx);
    } catch (...) {
    }
}

// Sets up and starts the device stream for sample type t; null after the message when the device
// cannot take it.
SoapySDR::Stream *start_stream(const char *cmd, SoapySDR::Device &dev, uint32_t t) {
    // Declared outside the try so that the handler can close a stream that was set up but failed
    // to activate.
    SoapySDR::Stream *tx = nullptr;
    try {
        tx = dev.setupStream(SOAPY_SDR_TX, soapy_format(t), {0});
        // activateStream reports failure by its return value; throwing turns that into the same
        // path as an exception from setupStream.
        if (dev.activateStream(tx) != 0) throw std::runtime_error("activateStream failed");
        return tx;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvstream %s: the device cannot take %s: %s\n", cmd,
                     complex_type(t)->name, e.what());
        if (tx) dev.closeStream(tx);
        return nullptr;
    }
}

// The line of one second: what arrived since the last one (shown), the totals of the rest.
void print_second(double at, const TxStats &st, const TxStats &shown, double fs, double fc) {
    // Until a first frame has been tuned to, fs and fc are still NaN and are printed as 0.
    std::printf("%8.1f s  frames %llu  samples %llu  fs %.9g Hz  fc %.9g Hz  gaps %llu  "
                "skipped %llu  errors %llu\n",
                at, (unsigned long long)(st.frames - shown.frames),
                (unsigned long long)(st.samples - shown.samples), std::isfinite(fs) ? fs : 0.0,
                std::isfinite(fc) ? fc : 0.0, (unsigned long long)st.gaps,
                (unsigned long long)st.skipped, (unsigned long long)st.errors);
}

void print_summary(const TxStats &st, double secs, const char *end_reason) {
    std::printf("summary: frames %llu  samples %llu  gaps %llu  skipped %llu  errors %llu  "
                "underflows %llu  "
                "seconds %.3f  %.3f Msamples/s  end %s\n",
                (unsigned long long)st.frames, (unsigned long long)st.samples,
                (unsigned long long)st.gaps, (unsigned long long)st.skipped,
                (unsigned long long)st.errors, (unsigned long long)st.underflows, secs,
                mega_per_second(double(st.samples), secs), end_reason);
}

// One pass from the arguments to the summary: set up, play, report.
int run(int argc, char **argv) {
    const char *cmd = "tx";
    TxArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    // text() only runs for options that were given, so a missing --device has to be caught here.
    if (a.device.empty()) return usage_error(cmd, "--device is required");
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;

    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Device dev;
    if (int rc = open_device(cmd, a.device, dev); rc != kExitOk) return rc;
    // Gain and antenna now; rate and frequency once the first frame has told them.
    RadioSettings fixed = a.radio;
    fixed.rate = fixed.fc = kUnset;
    if (!apply_settings(cmd, *dev, SOAPY_SDR_TX, fixed)) return kExitUsage;
    Subscriber sub;
    if (int rc = session.subscribe(cmd, ep, sub); rc != kExitOk) return rc;
    std::fprintf(stderr, "qvstream %s: listening on %s (subject iq.%s.>), writing to %s\n", cmd,
                 ep.shown.c_str(), ep.name.c_str(), device_text(*dev).c_str());

    TxStats st, shown;
    SoapySDR::Stream *tx = nullptr;
    uint32_t type = 0;
    size_t sample_size = 0;
    double fs = kUnset, fc = kUnset;
    const auto started = Clock::now();
    auto next_tick = started + std::chrono::seconds(1);
    const auto deadline = after(started, a.seconds);
    const char *end_reason = "eos";
    int exit_code = kExitOk;

    // Follows the frames' rate and frequency unless the command line fixed them.
    auto tune = [&](const qv_frame_header &h) {
        // Everything starts unset, so only values that changed reach the device. With frames
        // steady at 1 MHz, the first call sets the rate and later calls leave it NaN; with --rate
        // given, the frames' rate is never used.
        RadioSettings s{kUnset, kUnset, kUnset, {}};
        const double want_fs = std::isfinite(a.radio.rate) ? a.radio.rate : h.sample_rate;
        const double want_fc = std::isfinite(a.radio.fc) ? a.radio.fc : h.center_freq;
        if (want_fs > 0 && want_fs != fs) s.rate = fs = want_fs;
        if (want_fc != fc) s.fc = fc = want_fc;
        return apply_settings(cmd, *dev, SOAPY_SDR_TX, s);
    };

    while (true) {
        const int timeout_ms = receive_slice_ms(a.seconds, deadline);
        if (timeout_ms == 0) {
            end_reason = "seconds";
            break;
        }
        qv_sub_set_timeout(sub.get(), timeout_ms);
        qv_msg *msg = nullptr;
        qv_frame_header hdr{};
        const int rc = qv_sub_recv(sub.get(), &msg, &hdr);
        qv_rx_stats rxs{};
        rxs.size = sizeof rxs;
        if (qv_ctx_rx_stats(sub.get(), &rxs) == QV_OK) st.gaps = rxs.lost;
        const auto now = Clock::now();
        if (rc == QV_OK) {
            // A message that is not samples gets type 0 and is then judged like any other type.
            const uint32_t t = qv_msg_kind(msg) == QV_KIND_SAMPLES ? qv_msg_sample_type(msg) : 0;
            if (!tx && !soapy_format(t).empty()) {
                // Rate and frequency are set before the stream is activated, so the first samples
                // go out with the right settings. A tuning failure exits as a usage error, a
                // stream that will not start as a stream error.
                const bool tuned = tune(hdr);
                if (tuned) tx = start_stream(cmd, *dev, t);
                if (!tx) {
                    // This break bypasses the shared qv_msg_free below, so the message is released
                    // here.
                    qv_msg_free(msg);
                    exit_code = tuned ? kExitStream : kExitUsage;
                    end_reason = "error";
                    break;
                }
                type = t;
                sample_size = complex_type(t)->size;
            }
            // The device format is fixed once the stream is open, so a frame of another type is
            // passed over rather than reopening the stream.
            if (!tx || t != type) {
                ++st.skipped;
            } else {
                // For the frame that opened the stream the values already match, so this changes
                // nothing; it matters when a later frame brings a new rate or frequency.
                tune(hdr);
                // A failed write loses the rest of this frame only: write_frame has counted the
                // error and the loop goes on to the next frame.
                const bool failed = !write_frame(*dev, tx, msg, sample_size, st);
                if (!failed) ++st.frames;
            }
            qv_msg_free(msg);
        } else if (rc == QV_ERR_EOS) {
            end_reason = "eos";
            break;
        } else if (rc == QV_ERR_INTERRUPTED) {
            end_reason = "interrupted";
            // A timeout or an invalid message is not the end: control falls through to the tick,
            // so lines keep coming while no frames arrive.
            break;
        } else if (rc != QV_ERR_TIMEOUT && rc != QV_ERR_INVALID) {
            std::fprintf(stderr, "qvstream %s: receive failed: %s\n", cmd, qv_strerror(rc));
            end_reason = "error";
            exit_code = kExitStream;
            break;
        }
        // Missed ticks are not made up. With next_tick at 3 s and now at 5.2 s, one line is
        // printed and next_tick moves on to 6 s.
        if (now >= next_tick) {
            print_second(seconds_since(started, now), st, shown, fs, fc);
            shown = st;
            while (next_tick <= now) next_tick += std::chrono::seconds(1);
        }
        // Catches an interrupt that arrived during write_frame, which does not report it.
        if (qv_interrupted()) {
            end_reason = "interrupted";
            break;
        }
    }
    sub.reset();
    // The stream belongs to the device and must be closed before dev.reset(). The std::string
    // makes this a comparison of text, not of pointers. Stopping by time, interrupt or error sends
    // no end of burst.
    if (tx) close_stream(*dev, tx, std::string(end_reason) == "eos");
    dev.reset();
    // Write errors do not stop playback, but they turn an otherwise successful run into a stream
    // failure; an exit code already set is kept.
    if (st.errors && exit_code == kExitOk) exit_code = kExitStream;
    print_summary(st, seconds_since(started, Clock::now()), end_reason);
    std::fflush(stdout);
    return exit_code;
}

// The local TxArgs only gives define() something to bind to; nothing is parsed into it.
std::string usage() {
    TxArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kTxCommand{"tx", "send a stream out through a SoapySDR radio", usage, run};

}  // namespace qvcli
