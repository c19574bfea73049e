// qvstream tap: subscribe and print what arrives, one line per second or per frame.
#include <qv/qvstream.h>
#include <qv/transport.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace qvcli {

namespace {

struct TapArgs {
    std::string endpoint;
    bool frames = false;
    bool json = false;
    bool work = false;
    uint64_t count = 0;
    double seconds = 0;
    CommonArgs common;
};

CommandDef define(TapArgs &a) {
    return {
        "tap",
        "Subscribe and print one line per second (with --frames: one per frame): frames and "
        "samples received, sample rate and centre frequency from the headers, mean power in "
        "dBFS, sequence gaps (frames lost between consecutive sequence numbers) and invalid "
        "frames (failed frame checks or reassemblies). Stops after N frames (--count), after "
        "S seconds (--seconds), at end of stream or on Ctrl-C / SIGTERM, and ends with a "
        "summary: frames, samples, gaps, invalid, the seconds it ran, payload throughput in MB/s "
        "(10^6 bytes) and Msamples/s over the span from the first to the last frame (printed "
        "beside them). The per-second lines count that second's gaps and invalid frames, with "
        "the totals so far in brackets. Integer streams also show the peak "
        "component magnitude in dBFS and the components clipped (at the type's limits).",
        {{"ENDPOINT", &a.endpoint}},
        {
            {"--frames", "",
             "one line per frame (and per invalid frame) instead of one per second.",
             flag(a.frames)},
            {"--json", "",
             "one JSON object per line instead of the text lines (the summary too: "
             "{\"summary\": {...}}).",
             flag(a.json)},
            {"--work", "",
             "watch the work queue of NAME instead, without taking anything from it: the "
             "frames producers send from now on, seen on work.NAME.* as they go into the "
             "stream (what it holds already stays unseen; workers get every frame as before).",
             flag(a.work)},
            {"--count", "N", "stop after N frames.", whole(a.count)},
            {"--seconds", "S", "stop after S seconds.", number(a.seconds, Sign::positive)},
        }};
}

struct TapStats {
    uint64_t frames = 0;   // sample (and telemetry) frames delivered
    uint64_t samples = 0;  // elements of sample frames
    uint64_t bytes = 0;    // payload bytes of all frames delivered
    uint64_t gaps = 0;     // frames lost, by the subscriber's receive statistics
    uint64_t invalid = 0;  // messages refused by the frame check and reassemblies abandoned
    uint64_t first_bytes = 0, first_samples = 0;
    std::optional<Clock::time_point> first_at, last_at;

    struct Change {
        uint64_t lost = 0, invalid = 0;
    };

    // Takes up the context's receive statistics after a receive: what they added since.
    Change update(const qv_ctx *ctx) {
        qv_rx_stats rx{};
        rx.size = sizeof rx;
        Change c;
        if (qv_ctx_rx_stats(ctx, &rx) != QV_OK) return c;
        c.lost = rx.lost - gaps;
        c.invalid = rx.refused + rx.abandoned - invalid;
        gaps = rx.lost;
        invalid = rx.refused + rx.abandoned;
        return c;
    }
};

struct Interval {
    uint64_t frames = 0, samples = 0;
    uint64_t gaps = 0, invalid = 0;  // frames lost and invalid in this interval alone
    double power_weighted = 0;       // sum of power * samples
    double fs = 0, fc = 0;
    bool have_rates = false;
    bool integer = false;  // the frames had an integer sample type
    double peak = 0;       // largest component magnitude, of full scale
    uint64_t clipped = 0, components = 0;
};

// Peak and clipping of a frame of an integer type: the largest component magnitude over the
// type's full scale, and the components at either limit (what a saturating converter leaves
// of anything beyond). False for the other types.
struct Peak {
    double peak = 0;
    uint64_t clipped = 0, components = 0;
};

template <typename T>
void scan_integers(const unsigned char *p, size_t n, double full_scale, Peak &out) {
    T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    long double peak = 0;
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof v, sizeof v);  // payloads need not be aligned
        if (v == lo || v == hi) ++out.clipped;
        const long double m = v < 0 ? -static_cast<long double>(v) : static_cast<long double>(v);
        if (m > peak) peak = m;
    }
    out.components += n;
    out.peak = std::max(out.peak, static_cast<double>(peak / full_scale));
}

bool integer_peak(const qv_msg *msg, Peak &out) {
    if (qv_msg_kind(msg) != QV_KIND_SAMPLES) return false;
    const auto *p = static_cast<const unsigned char *>(qv_msg_data(msg));
    const size_t bytes = qv_msg_size(msg);
    switch (qv_msg_sample_type(msg)) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE:                                                                                     \
        if constexpr (std::is_integral_v<COMPONENT>) {                                             \
            if (p) scan_integers<COMPONENT>(p, bytes / sizeof(COMPONENT), FULL_SCALE, out);        \
            return true;                                                                           \
        }                                                                                          \
        return false;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    }
    return false;
}

// A JSON number, null when not finite (a -inf dBFS of silence).
std::string jnum(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string peak_dbfs(double peak) { return peak > 0 ? jnum(20 * std::log10(peak)) : "null"; }

// seconds is the whole run; the throughput is over the span from the first frame to the last,
// printed beside it, so that the two are not read as one.
void print_summary(const TapStats &st, double seconds, const char *end_reason, bool json) {
    const double rate_bytes =
        arrival_rate(st.frames, st.bytes - st.first_bytes, st.first_at, st.last_at);
    const double rate_samples =
        arrival_rate(st.frames, st.samples - st.first_samples, st.first_at, st.last_at);
    const double span = st.first_at && st.last_at ? seconds_since(*st.first_at, *st.last_at) : 0.0;
    if (json) {
        // mbps holds megabytes per second, as it always has; mbytes_per_s says so.
        std::printf("{\"summary\":{\"frames\":%llu,\"samples\":%llu,\"gaps\":%llu,\"invalid\":%llu,"
                    "\"bytes\":%llu,\"seconds\":%s,\"mbps\":%s,\"msps\":%s,\"end\":\"%s\","
                    "\"span_seconds\":%s,\"mbytes_per_s\":%s}}\n",
                    (unsigned long long)st.frames, (unsigned long long)st.samples,
                    (unsigned long long)st.gaps, (unsigned long long)st.invalid,
                    (unsigned long long)st.bytes, jnum(seconds).c_str(),
                    jnum(rate_bytes / 1e6).c_str(), jnum(rate_samples / 1e6).c_str(), end_reason,
                    jnum(span).c_str(), jnum(rate_bytes / 1e6).c_str());
        return;
    }
    std::printf(
        "summary: frames %llu  samples %llu  gaps %llu  invalid %llu  bytes %llu  seconds %.3f  "
        "throughput %.2f MB/s  %.3f Msamples/s over %.3f s (first to last frame)  end %s\n",
        (unsigned long long)st.frames, (unsigned long long)st.samples, (unsigned long long)st.gaps,
        (unsigned long long)st.invalid, (unsigned long long)st.bytes, seconds, rate_bytes / 1e6,
        rate_samples / 1e6, span, end_reason);
}

// Counts a delivered frame and, with missing (the frames lost before it; --frames), prints its
// line.
void take_frame(TapStats &st, Interval &iv, const qv_msg *msg, const qv_frame_header &hdr,
                Clock::time_point now, const uint64_t *missing, bool json) {
    size_t bytes = qv_msg_size(msg);
    uint64_t n = qv_msg_kind(msg) == QV_KIND_SAMPLES ? qv_msg_num_samples(msg) : 0;
    double power = qv_msg_mean_power(msg);
    if (!st.first_at) {
        st.first_at = now;
        st.first_bytes = bytes;
        st.first_samples = n;
    }
    st.last_at = now;
    ++st.frames;
    st.samples += n;
    st.bytes += bytes;
    ++iv.frames;
    iv.samples += n;
    iv.power_weighted += power * double(n);
    iv.fs = hdr.sample_rate;
    iv.fc = hdr.center_freq;
    iv.have_rates = true;
    Peak pk;
    const bool integer = integer_peak(msg, pk);
    if (integer) {
        iv.integer = true;
        iv.peak = std::max(iv.peak, pk.peak);
        iv.clipped += pk.clipped;
        iv.components += pk.components;
    }
    if (missing) {
        const char *type =
            qv_msg_kind(msg) == QV_KIND_TLM ? "TLM16" : qv_sample_type_str(hdr.sample_type);
        if (json) {
            std::printf("{\"seq\":%llu,\"type\":\"%s\",\"samples\":%llu,\"bytes\":%zu,\"fs\":%s,"
                        "\"fc\":%s,\"power_dbfs\":%s,\"ts_ns\":%llu,\"gap\":%llu",
                        (unsigned long long)hdr.seq, type,
                        (unsigned long long)qv_msg_num_samples(msg), bytes,
                        jnum(hdr.sample_rate).c_str(), jnum(hdr.center_freq).c_str(),
                        jnum(10 * std::log10(power)).c_str(), (unsigned long long)hdr.timestamp_ns,
                        (unsigned long long)*missing);
            if (integer)
                std::printf(",\"peak_dbfs\":%s,\"clipped\":%llu", peak_dbfs(pk.peak).c_str(),
                            (unsigned long long)pk.clipped);
            std::printf("}\n");
            return;
        }
        std::printf("seq %llu  %s  samples %llu  bytes %zu  fs %s  fc %s  power %s dBFS  ts %s",
                    (unsigned long long)hdr.seq, type, (unsigned long long)qv_msg_num_samples(msg),
                    bytes, rate_text(hdr.sample_rate).c_str(),
                    frequency_text(hdr.center_freq).c_str(), dbfs(power).c_str(),
                    iso_time(hdr.timestamp_ns).c_str());
        if (integer)
            std::printf("  peak %s dBFS  clipped %llu", dbfs(pk.peak * pk.peak).c_str(),
                        (unsigned long long)pk.clipped);
        // The gap stays last on the line: scripts look for it there.
        if (*missing) std::printf("  gap %llu", (unsigned long long)*missing);
        std::printf("\n");
    }
}

// A work queue watched without taking from it: the library's work-queue watch (QV_WORK_WATCH,
// qv/transport.h), a subscription on work.NAME.* that the library sets up, confirms and makes
// again after the server closed the connection for good, received as a subscriber receives.
int watch_work_queue(const char *cmd, const Endpoint &ep, Subscriber &out) {
    Subscriber s(nats_ctx_create(QV_WORK_WATCH, ep.text.c_str(), QV_KIND_SAMPLES, 0));
    if (!s) return report_create_failure(cmd, ep, "subscription");
    out = std::move(s);
    return kExitOk;
}

// The client reconnects by itself; while it does, receives only time out. Said once each way,
// so a server that went away is not mistaken for a quiet stream.
struct ConnectionWatch {
    const char *cmd;
    std::string server;  // host:port, no credentials
    bool connected = true;

    void check(qv_ctx *sub) {
        const bool now_connected = qv_ctx_connected(sub) != 0;
        if (now_connected == connected) return;
        connected = now_connected;
        if (connected)
            std::fprintf(stderr, "qvstream %s: reconnected to %s\n", cmd, server.c_str());
        else
            std::fprintf(stderr, "qvstream %s: connection to %s lost, reconnecting\n", cmd,
                         server.c_str());
    }
};

// The line of one interval, at seconds after the start; the interval starts anew after it. Its
// counts are the interval's, gaps and invalid frames too; the text line adds their totals so
// far, and the JSON keeps gaps and invalid as those totals (as scripts read them) with
// gaps_interval and invalid_interval beside.
void print_interval(Interval &iv, const TapStats &st, double at, bool json) {
    const double power = iv.samples ? iv.power_weighted / double(iv.samples) : 0;
    if (json) {
        std::printf("{\"t\":%s,\"frames\":%llu,\"samples\":%llu,\"fs\":%s,\"fc\":%s,"
                    "\"power_dbfs\":%s,\"gaps\":%llu,\"invalid\":%llu,\"gaps_interval\":%llu,"
                    "\"invalid_interval\":%llu",
                    jnum(at).c_str(), (unsigned long long)iv.frames, (unsigned long long)iv.samples,
                    jnum(iv.fs).c_str(), jnum(iv.fc).c_str(), jnum(10 * std::log10(power)).c_str(),
                    (unsigned long long)st.gaps, (unsigned long long)st.invalid,
                    (unsigned long long)iv.gaps, (unsigned long long)iv.invalid);
        if (iv.integer)
            std::printf(",\"peak_dbfs\":%s,\"clipped\":%llu,\"components\":%llu",
                        peak_dbfs(iv.peak).c_str(), (unsigned long long)iv.clipped,
                        (unsigned long long)iv.components);
        std::printf("}\n");
    } else {
        std::printf("%8.1f s  frames %llu  samples %llu  fs %s  fc %s  power %s dBFS  "
                    "gaps %llu (total %llu)  invalid %llu (total %llu)",
                    at, (unsigned long long)iv.frames, (unsigned long long)iv.samples,
                    rate_text(iv.fs).c_str(), frequency_text(iv.fc).c_str(), dbfs(power).c_str(),
                    (unsigned long long)iv.gaps, (unsigned long long)st.gaps,
                    (unsigned long long)iv.invalid, (unsigned long long)st.invalid);
        if (iv.integer)
            std::printf("  peak %s dBFS  clipped %llu (%.3g%%)", dbfs(iv.peak * iv.peak).c_str(),
                        (unsigned long long)iv.clipped,
                        iv.components ? 100.0 * double(iv.clipped) / double(iv.components) : 0.0);
        std::printf("\n");
    }
    double fs = iv.fs, fc = iv.fc;
    bool have = iv.have_rates;
    iv = Interval{};
    iv.fs = fs, iv.fc = fc, iv.have_rates = have;  // rates stay shown while nothing arrives
}

int run(int argc, char **argv) {
    const char *cmd = "tap";
    TapArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    const bool frames_mode = a.frames;
    const bool json = a.json;
    const uint64_t max_frames = a.count;
    const double max_seconds = a.seconds;

    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Subscriber sub;
    if (int rc = a.work ? watch_work_queue(cmd, ep, sub) : session.subscribe(cmd, ep, sub);
        rc != kExitOk)
        return rc;
    std::fprintf(stderr, "qvstream %s: listening on %s (subject %s.%s.*)\n", cmd, ep.shown.c_str(),
                 a.work ? "work" : "iq", ep.name.c_str());

    TapStats st;
    Interval iv;
    const auto started = Clock::now();
    auto next_tick = started + std::chrono::seconds(1);
    const auto deadline = after(started, max_seconds);
    const char *end_reason = "eos";
    int exit_code = kExitOk;
    ConnectionWatch watch{cmd, ep.host + ":" + std::to_string(ep.port)};  // no credentials

    while (true) {
        if (max_frames && st.frames >= max_frames) {
            end_reason = "count";
            break;
        }
        const int timeout_ms = receive_slice_ms(max_seconds, deadline);
        if (timeout_ms == 0) {
            end_reason = "seconds";
            break;
        }
        qv_sub_set_timeout(sub.get(), timeout_ms);
        qv_msg *msg = nullptr;
        qv_frame_header hdr{};
        int rc = qv_sub_recv(sub.get(), &msg, &hdr);
        auto now = Clock::now();
        watch.check(sub.get());
        const TapStats::Change change = st.update(sub.get());
        const uint64_t missing = change.lost;
        iv.gaps += change.lost;
        iv.invalid += change.invalid;
        if (frames_mode)
            for (uint64_t k = 0; k < change.invalid; ++k)
                std::printf(json ? "{\"invalid\":true}\n"
                                 : "invalid frame (failed check or incomplete reassembly)\n");
        if (rc == QV_OK) {
            take_frame(st, iv, msg, hdr, now, frames_mode ? &missing : nullptr, json);
            qv_msg_free(msg);
        } else if (rc == QV_ERR_EOS) {
            if (frames_mode && json) {
                std::printf("{\"seq\":%llu,\"eos\":true,\"gap\":%llu}\n",
                            (unsigned long long)hdr.seq, (unsigned long long)missing);
            } else if (frames_mode) {
                std::printf("seq %llu  end of stream", (unsigned long long)hdr.seq);
                if (missing) std::printf("  gap %llu", (unsigned long long)missing);
                std::printf("\n");
            }
            end_reason = "eos";
            break;
        } else if (rc == QV_ERR_INVALID) {
            // counted by the receive statistics above
        } else if (rc == QV_ERR_TIMEOUT) {
            // nothing arrived within the slice; the interval line below still prints
        } else if (rc == QV_ERR_INTERRUPTED) {
            end_reason = "interrupted";
            break;
        } else {
            std::fprintf(stderr, "qvstream %s: receive failed: %s\n", cmd, qv_strerror(rc));
            end_reason = "error";
            exit_code = kExitStream;
            break;
        }
        if (!frames_mode && now >= next_tick) {
            print_interval(iv, st, seconds_since(started, now), json);
            while (next_tick <= now) next_tick += std::chrono::seconds(1);
        }
        if (std::ferror(stdout)) {
            end_reason = "output closed";
            break;
        }
    }
    auto stopped = Clock::now();
    watch.check(sub.get());
    if (!watch.connected && exit_code == kExitOk) {
        std::fprintf(stderr, "qvstream %s: the connection to %s never came back\n", cmd,
                     watch.server.c_str());
        end_reason = "disconnected";
        exit_code = kExitStream;
    }
    sub.reset();

    print_summary(st, seconds_since(started, stopped), end_reason, json);
    std::fflush(stdout);
    return exit_code;
}

std::string usage() {
    TapArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kTapCommand{"tap", "watch a stream: rates, power, sequence gaps, invalid frames",
                          usage, run};

}  // namespace qvcli
