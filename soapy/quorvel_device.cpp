// The SoapySDR device module for quorvel streams (driver "quorvel").
//
// One device is one stream on one server: receive (SOAPY_SDR_RX, one channel) subscribes to it
// (or pulls from its work queue), transmit (SOAPY_SDR_TX) publishes frames on it. The stream
// decides rate, centre frequency and type: the settings an application makes at start-up are
// accepted and remembered, and the getters report what the frames say once one has arrived.
//
// Threads: SoapySDR lets one thread read while another deactivates or closes the stream. A read
// holds the stream's io mutex and waits in slices of at most kSliceMs, looking at the stream's
// active flag between them; deactivation clears the flag first and then takes the mutex, so a
// blocked read returns within a slice. Device-wide state (what the frames said, the requested
// settings) sits behind the device mutex.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Version.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv/qvstream.h"
#include "soapy/convert.hpp"
#include "soapy/device_args.hpp"

namespace qv::soapy {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of a read, so that deactivation wakes it soon.
constexpr int kSliceMs = 50;
// Samples per transmitted frame unless the stream arguments say otherwise: 64 KiB of ci16, at
// most 256 KiB of cf64, one message on a server with the default 1 MiB max_payload (the library
// fragments larger frames on servers that allow less).
constexpr size_t kDefaultFrame = 16384;
// Upper bound of a transmit frame (samples): keeps the module's frame buffer bounded.
constexpr size_t kMaxFrame = size_t{1} << 24;
// How long a query about the stream waits for one frame before answering with the defaults.
constexpr int kDefaultPeekMs = 1500;
// A frame whose time is further than this from the end of the samples before it starts a new
// run (a new time for the caller) even when no frame was lost: a sender that paused. Frames
// stamped by the sender's clock rather than by their samples jitter by less.
constexpr long long kTimeJumpNs = 1000000;
// Status events kept for readStreamStatus; the oldest go first.
constexpr size_t kMaxEvents = 64;

const char *kFormats[] = {SOAPY_SDR_CF32, SOAPY_SDR_CS16, SOAPY_SDR_CS8, SOAPY_SDR_CF64,
                          SOAPY_SDR_CS32};

std::string arg(const SoapySDR::Kwargs &args, const char *key, const std::string &fallback = {}) {
    const auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

long long parse_int(const std::string &text, const char *what, long long lo, long long hi) {
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used, 0);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || v < lo || v > hi)
        throw std::invalid_argument(std::string("quorvel: ") + what + " must be an integer from " +
                                    std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

size_t parse_frame(const std::string &text) {
    return static_cast<size_t>(parse_int(text, "frame", 1, static_cast<long long>(kMaxFrame)));
}

// The receive limits of the device arguments as endpoint options ("?queue=..&max_frame=.."),
// which the library reads and checks as it reads them in any endpoint: queue (bytes waiting in
// the client), queue_msgs (messages waiting) and max_frame (largest reassembled frame), each a
// number with an optional k, M or G suffix.
std::string receive_limits(const SoapySDR::Kwargs &args, bool first) {
    std::string out;
    for (const char *key : {"queue", "queue_msgs", "max_frame"}) {
        const auto it = args.find(key);
        if (it == args.end()) continue;
        const bool plain =
            !it->second.empty() && std::all_of(it->second.begin(), it->second.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0;
            });
        if (!plain)
            throw std::invalid_argument(std::string("quorvel: ") + key +
                                        " must be a number (k, M or G suffix)");
        out += (first && out.empty() ? "?" : "&") + std::string(key) + "=" + it->second;
    }
    return out;
}

// Wire type names as the command line spells them, or SoapySDR's format names.
Fmt parse_wire(const std::string &name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "ci8" || n == "cs8") return Fmt::CS8;
    if (n == "ci16" || n == "cs16") return Fmt::CS16;
    if (n == "ci32" || n == "cs32") return Fmt::CS32;
    if (n == "cf32") return Fmt::CF32;
    if (n == "cf64") return Fmt::CF64;
    throw std::invalid_argument("quorvel: type must be one of ci16, ci8, ci32, cf32, cf64");
}

const char *wire_name(Fmt f) {
    switch (f) {
    case Fmt::CS8: return "ci8";
    case Fmt::CS16: return "ci16";
    case Fmt::CS32: return "ci32";
    case Fmt::CF32: return "cf32";
    case Fmt::CF64: return "cf64";
    default: return "";
    }
}

// "quorvel: " and the library's reason for the failure just seen (it names the endpoint with
// its password masked, as everything the library says does), else what.
std::string failure(const std::string &what) {
    const char *why = qv_last_error();
    return "quorvel: " + (why && *why ? std::string(why) : what);
}

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

SoapySDR::ArgInfo info(const char *key, const char *name, const char *description,
                       SoapySDR::ArgInfo::Type type, const char *value,
                       std::vector<std::string> options = {}) {
    SoapySDR::ArgInfo a;
    a.key = key;
    a.name = name;
    a.description = description;
    a.type = type;
    a.value = value;
    a.options = std::move(options);
    return a;
}

struct Event {
    int ret;
    int flags;
    long long time_ns;
};

// Status events of one stream for readStreamStatus.
class EventQueue {
public:
    void push(Event e) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (q_.size() == kMaxEvents) q_.pop_front();
            q_.push_back(e);
        }
        cv_.notify_all();
    }
    bool pop(Event &e, long timeout_us) {
        std::unique_lock<std::mutex> lock(mu_);
        if (timeout_us > 0)
            cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return !q_.empty(); });
        if (q_.empty()) return false;
        e = q_.front();
        q_.pop_front();
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> q_;
};

struct QvStream {
    int direction = SOAPY_SDR_RX;
    Fmt fmt = Fmt::CF32;  // the caller's format
    qv_ctx *ctx = nullptr;
    std::atomic<bool> active{false};
    std::mutex io;                // held by a read or write for its whole duration
    std::atomic<int> waiting{0};  // activations and deactivations waiting for io
    EventQueue events;

    // Receive: the frame being handed out and what the next read owes the caller.
    qv_msg *cur = nullptr;
    qv_frame_header hdr{};
    Fmt cur_wire = Fmt::None;
    const unsigned char *cur_data = nullptr;
    size_t cur_n = 0, cur_off = 0;
    bool overflow_pending = false;
    bool eos_pending = false;
    uint64_t lost_seen = 0;
    int timeout_set = -2;

    // Transmit: the frame being filled.
    Fmt wire = Fmt::CS16;
    size_t frame = kDefaultFrame;
    std::vector<unsigned char> buf;
    size_t buffered = 0;
    bool timed = false;  // the caller gave a time: frames carry it, advanced by their length
    uint64_t next_ts = 0;
    bool unterminated = false;  // frames sent since the last end of stream
};

QvStream *as_qv(SoapySDR::Stream *s) { return reinterpret_cast<QvStream *>(s); }

// The io mutex of a stream, for activation and deactivation: counted in waiting while they
// wait for it, so that a read of the inactive stream stops waiting for them.
class IoTurn {
public:
    explicit IoTurn(QvStream &s) : s_(s) {
        s_.waiting.fetch_add(1);
        s_.io.lock();
        s_.waiting.fetch_sub(1);
    }
    ~IoTurn() { s_.io.unlock(); }
    IoTurn(const IoTurn &) = delete;
    IoTurn &operator=(const IoTurn &) = delete;

private:
    QvStream &s_;
};

// What the frames said about the stream.
struct Known {
    bool have = false;
    Fmt wire = Fmt::None;
    double rate = 0.0;
    double fc = 0.0;
    uint64_t frame_samples = 0;
};

// The direction's settings as the application asked for them.
struct Requested {
    double rate = 0.0;
    double fc = 0.0;
    double gain = 0.0;
    double bandwidth = 0.0;
    double correction = 0.0;
    std::string antenna;
};

class QuorvelDevice final : public SoapySDR::Device {
public:
    explicit QuorvelDevice(const SoapySDR::Kwargs &args) {
        const std::string url = arg(args, "url");
        if (url.empty()) throw std::invalid_argument("quorvel: the url argument names the server");
        loc_ = locate(url, arg(args, "stream"));
        endpoint_ = endpoint_of(loc_);
        rx_endpoint_ = endpoint_ + receive_limits(args, loc_.options.empty());
        masked_ = mask_server(loc_.server);
        const std::string mode = arg(args, "mode", "sub");
        if (mode != "sub" && mode != "pull")
            throw std::invalid_argument("quorvel: mode must be sub or pull");
        pull_ = mode == "pull";
        tx_wire_ = parse_wire(arg(args, "type", "ci16"));
        if (args.count("frame")) tx_frame_ = parse_frame(args.at("frame"));
        if (args.count("peek"))
            peek_ms_ = static_cast<int>(parse_int(args.at("peek"), "peek", 0, 60000));
        req(SOAPY_SDR_TX).rate = 1e6;
        // One connection now, so that an unreachable server, refused credentials or a limit the
        // library does not take fail here rather than at the first stream.
        qv_ctx *probe = qv_pub_create(rx_endpoint_.c_str(), QV_SAMPLE_CI16);
        if (!probe) throw std::runtime_error(failure("cannot connect to " + masked_));
        qv_pub_destroy(probe);
    }

    ~QuorvelDevice() override = default;

    // ---- Identification ----
    std::string getDriverKey() const override { return "quorvel"; }
    std::string getHardwareKey() const override { return masked_ + "/" + loc_.name; }
    SoapySDR::Kwargs getHardwareInfo() const override {
        SoapySDR::Kwargs k;
        k["server"] = masked_;
        k["stream"] = loc_.name;
        k["mode"] = pull_ ? "pull" : "sub";
        k["library"] = std::to_string(QV_VERSION_MAJOR) + "." + std::to_string(QV_VERSION_MINOR) +
                       "." + std::to_string(QV_VERSION_PATCH);
        k["origin"] = "quorvel-stream";
        return k;
    }

    // ---- Channels ----
    size_t getNumChannels(const int) const override { return 1; }
    bool getFullDuplex(const int, const size_t) const override { return true; }

    SoapySDR::Kwargs getChannelInfo(const int direction, const size_t) const override {
        SoapySDR::Kwargs k;
        k["stream"] = loc_.name;
        k["server"] = masked_;
        if (direction == SOAPY_SDR_RX) {
            const Known kn = known();
            if (kn.have) {
                k["type"] = wire_name(kn.wire);
                k["sample_rate"] = number(kn.rate);
                k["center_freq"] = number(kn.fc);
                k["frame_samples"] = std::to_string(kn.frame_samples);
            } else {
                k["type"] = "unknown (no frame yet)";
            }
        } else {
            k["type"] = wire_name(tx_wire_);
            k["frame_samples"] = std::to_string(tx_frame_);
        }
        return k;
    }

    // ---- Stream formats ----
    std::vector<std::string> getStreamFormats(const int direction, const size_t) const override {
        double fs = 0;
        const std::string native = getNativeStreamFormat(direction, 0, fs);
        std::vector<std::string> out{native};
        for (const char *f : kFormats)
            if (native != f) out.emplace_back(f);
        return out;
    }

    std::string getNativeStreamFormat(const int direction, const size_t,
                                      double &fullScale) const override {
        Fmt f = tx_wire_;
        if (direction == SOAPY_SDR_RX) {
            const Known kn = known();
            f = kn.have ? kn.wire : Fmt::CS16;
        }
        fullScale = fmt_full_scale(f);
        return fmt_name(f);
    }

    SoapySDR::ArgInfoList getStreamArgsInfo(const int direction, const size_t) const override {
        SoapySDR::ArgInfoList l;
        if (direction == SOAPY_SDR_TX) {
            l.push_back(info("frame", "Frame samples", "Complex samples per published frame",
                             SoapySDR::ArgInfo::INT, std::to_string(tx_frame_).c_str()));
            l.push_back(info("type", "Wire type", "Sample type of the published frames",
                             SoapySDR::ArgInfo::STRING, wire_name(tx_wire_),
                             {"ci16", "ci8", "ci32", "cf32", "cf64"}));
        }
        return l;
    }

    SoapySDR::Stream *setupStream(const int direction, const std::string &format,
                                  const std::vector<size_t> &channels,
                                  const SoapySDR::Kwargs &args) override {
        if (direction != SOAPY_SDR_RX && direction != SOAPY_SDR_TX)
            throw std::invalid_argument("quorvel: direction must be RX or TX");
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
            throw std::invalid_argument("quorvel: one channel, channel 0");
        const Fmt fmt = fmt_from_soapy(format);
        if (fmt == Fmt::None)
            throw std::invalid_argument(
                "quorvel: format must be one of CF32, CS16, CS8, CF64, CS32");
        for (const auto &kv : args) {
            const bool known_key =
                direction == SOAPY_SDR_TX && (kv.first == "frame" || kv.first == "type");
            if (!known_key)
                throw std::invalid_argument("quorvel: unknown stream argument " + kv.first);
        }
        auto s = std::make_unique<QvStream>();
        s->direction = direction;
        s->fmt = fmt;
        if (direction == SOAPY_SDR_TX) {
            s->wire = args.count("type") ? parse_wire(args.at("type")) : tx_wire_;
            s->frame = args.count("frame") ? parse_frame(args.at("frame")) : tx_frame_;
            s->buf.resize(s->frame * fmt_size(s->wire));
            const uint32_t wt = wire_from_fmt(s->wire);
            s->ctx = pull_ ? qv_push_create(endpoint_.c_str(), wt)
                           : qv_pub_create(endpoint_.c_str(), wt);
            if (!s->ctx)
                throw std::runtime_error(failure("cannot open " + loc_.name + " on " + masked_));
        }
        return reinterpret_cast<SoapySDR::Stream *>(s.release());
    }

    void closeStream(SoapySDR::Stream *stream) override {
        QvStream *s = as_qv(stream);
        if (!s) return;
        deactivateStream(stream, 0, 0);
        if (s->direction == SOAPY_SDR_TX) {
            if (pull_)
                qv_push_destroy(s->ctx);
            else
                qv_pub_destroy(s->ctx);
        }
        delete s;
    }

    size_t getStreamMTU(SoapySDR::Stream *stream) const override {
        const QvStream *s = as_qv(stream);
        if (s->direction == SOAPY_SDR_TX) return s->frame;
        std::lock_guard<std::mutex> lock(mu_);
        return known_.frame_samples ? static_cast<size_t>(known_.frame_samples) : kDefaultFrame;
    }

    // A stream runs from activation to deactivation: an activation time, a finite burst
    // (numElems, END_BURST) or a deactivation time are not supported, and said so rather than
    // ignored, as SoapySDR's contract asks.
    int activateStream(SoapySDR::Stream *stream, const int flags, const long long,
                       const size_t numElems) override {
        if (flags != 0 || numElems != 0) return SOAPY_SDR_NOT_SUPPORTED;
        QvStream *s = as_qv(stream);
        IoTurn io(*s);
        if (s->direction == SOAPY_SDR_RX && !s->ctx) {
            s->ctx =
                pull_ ? qv_pull_create(rx_endpoint_.c_str()) : qv_sub_create(rx_endpoint_.c_str());
            if (!s->ctx) {
                SoapySDR::log(SOAPY_SDR_ERROR,
                              failure("cannot receive " + loc_.name + " from " + masked_));
                return SOAPY_SDR_STREAM_ERROR;
            }
            s->lost_seen = 0;
            s->timeout_set = -2;
            s->overflow_pending = s->eos_pending = false;
            rx_active_.fetch_add(1);
        }
        s->active.store(true);
        return 0;
    }

    int deactivateStream(SoapySDR::Stream *stream, const int flags, const long long) override {
        if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
        QvStream *s = as_qv(stream);
        const bool was_active = s->active.exchange(false);
        IoTurn io(*s);
        if (s->direction == SOAPY_SDR_TX) {
            if (!was_active) return 0;
            // Drain what is buffered, terminate the stream, and let it reach the server.
            int rc = send_buffered(*s);
            if (s->unterminated && rc == 0) rc = send_eos(*s, 0);
            qv_pub_flush(s->ctx, 0);
            return rc;
        }
        release_frame(*s);
        if (s->ctx) {
            if (pull_)
                qv_pull_destroy(s->ctx);
            else
                qv_sub_destroy(s->ctx);
            s->ctx = nullptr;
            rx_active_.fetch_sub(1);
        }
        return 0;
    }

    // ---- Receive ----
    int readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t numElems, int &flags,
                   long long &timeNs, const long timeoutUs) override {
        QvStream *s = as_qv(stream);
        flags = 0;
        timeNs = 0;
        if (s->direction != SOAPY_SDR_RX) return SOAPY_SDR_NOT_SUPPORTED;
        std::lock_guard<std::mutex> io(s->io);
        if (!s->active.load() || !s->ctx) return idle(*s, timeoutUs);
        if (s->overflow_pending) {
            s->overflow_pending = false;
            return SOAPY_SDR_OVERFLOW;
        }
        const Clock::time_point deadline =
            Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
        auto *out = static_cast<unsigned char *>(buffs[0]);
        const size_t osize = fmt_size(s->fmt);
        size_t got = 0;
        double rate_of_first = 0.0;
        while (got < numElems) {
            if (s->cur) {
                // One read is one run of samples: a frame at another rate, or one whose time does
                // not continue the samples before it, starts the next read with its own time.
                if (got > 0 && (s->hdr.sample_rate != rate_of_first ||
                                std::llabs(static_cast<long long>(s->hdr.timestamp_ns) - timeNs -
                                           offset_ns(s->hdr, got)) > kTimeJumpNs))
                    break;
                const size_t take = std::min(s->cur_n - s->cur_off, numElems - got);
                if (got == 0) {
                    rate_of_first = s->hdr.sample_rate;
                    timeNs =
                        static_cast<long long>(s->hdr.timestamp_ns) + offset_ns(s->hdr, s->cur_off);
                    flags |= SOAPY_SDR_HAS_TIME;
                }
                convert(s->cur_wire, s->cur_data + s->cur_off * fmt_size(s->cur_wire), s->fmt,
                        out + got * osize, take);
                s->cur_off += take;
                got += take;
                if (s->cur_off == s->cur_n) release_frame(*s);
                continue;
            }
            if (s->eos_pending) {
                s->eos_pending = false;
                flags |= SOAPY_SDR_END_BURST;
                break;
            }
            // Only the first frame of a read waits for the caller's timeout; later ones are
            // taken when they are already there.
            const int rc = next_frame(*s, got == 0 ? deadline : Clock::time_point{});
            if (rc == QV_OK || rc == QV_ERR_EOS) {
                if (rc == QV_ERR_EOS) s->eos_pending = true;
                if (s->overflow_pending) {
                    if (got > 0) break;
                    s->overflow_pending = false;
                    return SOAPY_SDR_OVERFLOW;
                }
                continue;
            }
            if (rc == QV_ERR_INVALID) continue;  // a refused or abandoned frame: the next one
            if (rc == QV_ERR_TIMEOUT || rc == QV_ERR_INTERRUPTED || rc == kDeactivated) break;
            if (got > 0) break;
            s->events.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
            return SOAPY_SDR_STREAM_ERROR;
        }
        if (got == 0 && !(flags & SOAPY_SDR_END_BURST)) return SOAPY_SDR_TIMEOUT;
        return static_cast<int>(got);
    }

    int readStreamStatus(SoapySDR::Stream *stream, size_t &chanMask, int &flags, long long &timeNs,
                         const long timeoutUs) override {
        QvStream *s = as_qv(stream);
        Event e{};
        if (!s->events.pop(e, timeoutUs)) return SOAPY_SDR_TIMEOUT;
        chanMask = 1;
        flags = e.flags;
        timeNs = e.time_ns;
        return e.ret;
    }

    // ---- Transmit ----
    int writeStream(SoapySDR::Stream *stream, const void *const *buffs, const size_t numElems,
                    int &flags, const long long timeNs, const long) override {
        QvStream *s = as_qv(stream);
        if (s->direction != SOAPY_SDR_TX) return SOAPY_SDR_NOT_SUPPORTED;
        std::lock_guard<std::mutex> io(s->io);
        if (!s->active.load()) return SOAPY_SDR_STREAM_ERROR;
        // A time that continues the samples already buffered keeps filling the frame; any
        // other time starts a new frame with it.
        if ((flags & SOAPY_SDR_HAS_TIME) &&
            !(s->timed && s->buffered > 0 && continues(*s, timeNs))) {
            if (int rc = send_buffered(*s)) return rc;
            s->timed = true;
            s->next_ts = static_cast<uint64_t>(std::max(0LL, timeNs));
        }
        const auto *in = static_cast<const unsigned char *>(buffs[0]);
        const size_t isize = fmt_size(s->fmt), wsize = fmt_size(s->wire);
        size_t done = 0;
        while (done < numElems) {
            const size_t take = std::min(s->frame - s->buffered, numElems - done);
            convert(s->fmt, in + done * isize, s->wire, s->buf.data() + s->buffered * wsize, take);
            s->buffered += take;
            done += take;
            if (s->buffered == s->frame)
                if (int rc = send_buffered(*s))
                    return done > take ? static_cast<int>(done - take) : rc;
        }
        if (flags & (SOAPY_SDR_END_BURST | SOAPY_SDR_ONE_PACKET))
            if (int rc = send_buffered(*s)) return rc;
        if (flags & SOAPY_SDR_END_BURST) {
            if (int rc = send_eos(*s, flags)) return rc;
        }
        return static_cast<int>(numElems);
    }

    // ---- Antennas, gains, frequencies, rates, bandwidths: accepted, remembered ----
    std::vector<std::string> listAntennas(const int direction, const size_t) const override {
        return {direction == SOAPY_SDR_TX ? "TX" : "RX"};
    }
    void setAntenna(const int direction, const size_t, const std::string &name) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).antenna = name;
    }
    std::string getAntenna(const int direction, const size_t) const override {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string &a = req(direction).antenna;
        return a.empty() ? (direction == SOAPY_SDR_TX ? "TX" : "RX") : a;
    }

    std::vector<std::string> listGains(const int, const size_t) const override { return {"RF"}; }
    void setGain(const int direction, const size_t, const double value) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).gain = value;
    }
    void setGain(const int direction, const size_t ch, const std::string &,
                 const double value) override {
        setGain(direction, ch, value);
    }
    double getGain(const int direction, const size_t) const override {
        std::lock_guard<std::mutex> lock(mu_);
        return req(direction).gain;
    }
    double getGain(const int direction, const size_t ch, const std::string &) const override {
        return getGain(direction, ch);
    }
    SoapySDR::Range getGainRange(const int, const size_t) const override { return {0.0, 100.0}; }
    SoapySDR::Range getGainRange(const int, const size_t, const std::string &) const override {
        return {0.0, 100.0};
    }

    std::vector<std::string> listFrequencies(const int, const size_t) const override {
        return {"RF"};
    }
    void setFrequency(const int direction, const size_t, const double frequency,
                      const SoapySDR::Kwargs &) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).fc = frequency;
    }
    void setFrequency(const int direction, const size_t ch, const std::string &,
                      const double frequency, const SoapySDR::Kwargs &args) override {
        setFrequency(direction, ch, frequency, args);
    }
    double getFrequency(const int direction, const size_t) const override {
        if (direction == SOAPY_SDR_RX) {
            const Known kn = known_now();
            if (kn.have) return kn.fc;
        }
        std::lock_guard<std::mutex> lock(mu_);
        return req(direction).fc;
    }
    double getFrequency(const int direction, const size_t ch, const std::string &) const override {
        return getFrequency(direction, ch);
    }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
        return {{0.0, 1e12}};
    }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t,
                                          const std::string &) const override {
        return {{0.0, 1e12}};
    }
    bool hasFrequencyCorrection(const int, const size_t) const override { return true; }
    void setFrequencyCorrection(const int direction, const size_t, const double value) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).correction = value;
    }
    double getFrequencyCorrection(const int direction, const size_t) const override {
        std::lock_guard<std::mutex> lock(mu_);
        return req(direction).correction;
    }

    void setSampleRate(const int direction, const size_t, const double rate) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).rate = rate;
    }
    double getSampleRate(const int direction, const size_t) const override {
        if (direction == SOAPY_SDR_RX) {
            const Known kn = known_now();
            if (kn.have) return kn.rate;
        }
        std::lock_guard<std::mutex> lock(mu_);
        return req(direction).rate;
    }
    std::vector<double> listSampleRates(const int direction, const size_t) const override {
        if (direction == SOAPY_SDR_RX) {
            const Known kn = known();
            if (kn.have) return {kn.rate};
        }
        // The rate asked for, else none: applications then choose within getSampleRateRange.
        std::lock_guard<std::mutex> lock(mu_);
        if (req(direction).rate > 0) return {req(direction).rate};
        return {};
    }
    // Wide, so that any rate an application asks for is accepted: the stream has its own, listed
    // first once a frame has told it (without looking for one: applications ask at start-up).
    SoapySDR::RangeList getSampleRateRange(const int direction, const size_t) const override {
        SoapySDR::RangeList r;
        const Known kn = known_now();
        if (direction == SOAPY_SDR_RX && kn.have && kn.rate > 0) r.emplace_back(kn.rate, kn.rate);
        r.emplace_back(1.0, 1e11);
        return r;
    }

    void setBandwidth(const int direction, const size_t, const double bw) override {
        std::lock_guard<std::mutex> lock(mu_);
        req(direction).bandwidth = bw;
    }
    double getBandwidth(const int direction, const size_t ch) const override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (req(direction).bandwidth > 0) return req(direction).bandwidth;
        }
        return getSampleRate(direction, ch);
    }
    SoapySDR::RangeList getBandwidthRange(const int, const size_t) const override {
        return {{0.0, 1e11}};
    }

    // ---- Time: the stream's clock, as its frame timestamps tell it ----
    bool hasHardwareTime(const std::string &what) const override { return what.empty(); }
    long long getHardwareTime(const std::string &) const override {
        return static_cast<long long>(qv_get_timestamp_ns()) + clock_offset_.load();
    }
    void setHardwareTime(const long long timeNs, const std::string &) override {
        clock_offset_.store(timeNs - static_cast<long long>(qv_get_timestamp_ns()));
    }

private:
    static constexpr int kDeactivated = 1;

    Requested &req(int direction) { return req_[direction == SOAPY_SDR_TX ? 0 : 1]; }
    const Requested &req(int direction) const { return req_[direction == SOAPY_SDR_TX ? 0 : 1]; }

    Known known_now() const {
        std::lock_guard<std::mutex> lock(mu_);
        return known_;
    }

    // What the frames said, looking at the stream once when nothing has said it yet (a
    // subscriber only: a pull would take work from the queue) and no receive stream is open.
    Known known() const {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (known_.have || peeked_ || pull_ || rx_active_.load() > 0) return known_;
            peeked_ = true;
        }
        qv_ctx *ctx = qv_sub_create(rx_endpoint_.c_str());
        if (ctx) {
            qv_sub_set_timeout(ctx, peek_ms_);
            qv_msg *msg = nullptr;
            qv_frame_header h{};
            const Clock::time_point end = Clock::now() + std::chrono::milliseconds(peek_ms_);
            while (Clock::now() < end) {
                const int rc = qv_sub_recv(ctx, &msg, &h);
                if (rc == QV_OK) {
                    const bool usable =
                        fmt_from_wire(h.sample_type) != Fmt::None && h.kind == QV_KIND_SAMPLES;
                    if (usable) learn(h);
                    qv_msg_free(msg);
                    if (usable) break;
                } else if (rc != QV_ERR_INVALID && rc != QV_ERR_EOS) {
                    break;
                }
            }
            qv_sub_destroy(ctx);
        }
        return known_now();
    }

    void learn(const qv_frame_header &h) const {
        std::lock_guard<std::mutex> lock(mu_);
        known_.have = true;
        known_.wire = fmt_from_wire(h.sample_type);
        known_.rate = h.sample_rate;
        known_.fc = h.center_freq;
        known_.frame_samples = h.num_samples;
    }

    static long long offset_ns(const qv_frame_header &h, size_t samples) {
        if (!(h.sample_rate > 0.0)) return 0;
        return std::llround(static_cast<double>(samples) * 1e9 / h.sample_rate);
    }

    void release_frame(QvStream &s) const {
        if (!s.cur) return;
        if (pull_) qv_msg_ack(s.cur);
        qv_msg_free(s.cur);
        s.cur = nullptr;
        s.cur_n = s.cur_off = 0;
    }

    // Receives the next sample frame into s.cur: QV_OK, QV_ERR_EOS, QV_ERR_TIMEOUT once the
    // deadline has passed (a default deadline: one short look), QV_ERR_INTERRUPTED, kDeactivated,
    // QV_ERR_INVALID for a frame that is no use, or the library's failure. Sets
    // s.overflow_pending when the library counted frames lost before this one.
    int next_frame(QvStream &s, Clock::time_point deadline) const {
        for (;;) {
            if (!s.active.load()) return kDeactivated;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            const int wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
            if (wait != s.timeout_set) {
                if (pull_)
                    qv_pull_set_timeout(s.ctx, wait);
                else
                    qv_sub_set_timeout(s.ctx, wait);
                s.timeout_set = wait;
            }
            qv_msg *msg = nullptr;
            qv_frame_header h{};
            const int rc = pull_ ? qv_pull_recv(s.ctx, &msg, &h) : qv_sub_recv(s.ctx, &msg, &h);
            if (rc == QV_ERR_TIMEOUT) {
                if (wait == 0 || Clock::now() >= deadline) return QV_ERR_TIMEOUT;
                continue;
            }
            if (rc != QV_OK && rc != QV_ERR_EOS) return rc;
            qv_rx_stats st{};
            st.size = sizeof st;
            if (qv_ctx_rx_stats(s.ctx, &st) == QV_OK && st.lost > s.lost_seen) {
                s.lost_seen = st.lost;
                s.overflow_pending = true;
                s.events.push({SOAPY_SDR_OVERFLOW, 0, static_cast<long long>(h.timestamp_ns)});
            }
            if (rc == QV_ERR_EOS) {
                s.events.push({0, SOAPY_SDR_END_BURST, static_cast<long long>(h.timestamp_ns)});
                return QV_ERR_EOS;
            }
            const Fmt wire = fmt_from_wire(h.sample_type);
            if (wire == Fmt::None || h.kind != QV_KIND_SAMPLES ||
                qv_msg_size(msg) < h.num_samples * fmt_size(wire)) {
                if (pull_) qv_msg_ack(msg);
                qv_msg_free(msg);
                return QV_ERR_INVALID;
            }
            s.cur = msg;
            s.hdr = h;
            s.cur_wire = wire;
            s.cur_data = static_cast<const unsigned char *>(qv_msg_data(msg));
            s.cur_n = static_cast<size_t>(h.num_samples);
            s.cur_off = 0;
            learn(h);
            if (h.sample_rate > 0.0) {
                const long long end =
                    static_cast<long long>(h.timestamp_ns) + offset_ns(h, s.cur_n);
                clock_offset_.store(end - static_cast<long long>(qv_get_timestamp_ns()));
            }
            if (s.cur_n == 0) release_frame(s);
            return QV_OK;
        }
    }

    // A read of a stream not active: SoapySDR's clients expect the timeout and then
    // SOAPY_SDR_TIMEOUT (a reading thread that loops would spin otherwise). An activation or
    // deactivation waiting for the stream ends the wait within a slice.
    static int idle(QvStream &s, long timeoutUs) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
        while (s.waiting.load() == 0) {
            const Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(kSliceMs)));
        }
        return SOAPY_SDR_TIMEOUT;
    }

    // True when timeNs is the time of the sample after those buffered (within a microsecond).
    bool continues(const QvStream &s, long long timeNs) const {
        double rate;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rate = req(SOAPY_SDR_TX).rate;
        }
        if (!(rate > 0)) return false;
        const double expect =
            static_cast<double>(s.next_ts) + static_cast<double>(s.buffered) * 1e9 / rate;
        return std::fabs(static_cast<double>(timeNs) - expect) <= 1000.0;
    }

    int send_buffered(QvStream &s) {
        if (s.buffered == 0) return 0;
        double rate, fc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rate = req(SOAPY_SDR_TX).rate;
            fc = req(SOAPY_SDR_TX).fc;
        }
        if (s.timed) {
            qv_ctx_set_timestamp_ns(s.ctx, s.next_ts);
            if (rate > 0)
                s.next_ts += static_cast<uint64_t>(
                    std::llround(static_cast<double>(s.buffered) * 1e9 / rate));
        }
        const void *p = s.buf.data();
        const size_t n = s.buffered;
        int rc = QV_ERR_INVALID;
        switch (s.wire) {
        case Fmt::CS8:
            rc = qv_pub_send_ci8(s.ctx, static_cast<const int8_t *>(p), n, rate, fc);
            break;
        case Fmt::CS16:
            rc = qv_pub_send_ci16(s.ctx, static_cast<const int16_t *>(p), n, rate, fc);
            break;
        case Fmt::CS32:
            rc = qv_pub_send_ci32(s.ctx, static_cast<const int32_t *>(p), n, rate, fc);
            break;
        case Fmt::CF32:
            rc = qv_pub_send_cf32(s.ctx, static_cast<const float *>(p), n, rate, fc);
            break;
        case Fmt::CF64:
            rc = qv_pub_send_cf64(s.ctx, static_cast<const double *>(p), n, rate, fc);
            break;
        default: break;
        }
        s.buffered = 0;
        if (rc != QV_OK) {
            s.events.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
            return SOAPY_SDR_STREAM_ERROR;
        }
        s.unterminated = true;
        return 0;
    }

    int send_eos(QvStream &s, int flags) {
        const int rc = qv_pub_send_eos(s.ctx);
        s.unterminated = false;
        if (rc != QV_OK) {
            s.events.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
            return SOAPY_SDR_STREAM_ERROR;
        }
        s.events.push({0, SOAPY_SDR_END_BURST | (flags & SOAPY_SDR_HAS_TIME),
                       static_cast<long long>(s.next_ts)});
        return 0;
    }

    Location loc_;
    std::string endpoint_;     // may hold credentials: given to the library only, never shown
    std::string rx_endpoint_;  // endpoint_ with the receive limits as endpoint options
    std::string masked_;
    bool pull_ = false;
    Fmt tx_wire_ = Fmt::CS16;
    size_t tx_frame_ = kDefaultFrame;
    int peek_ms_ = kDefaultPeekMs;

    mutable std::mutex mu_;
    mutable Known known_;
    mutable bool peeked_ = false;
    Requested req_[2];  // [0] transmit, [1] receive
    mutable std::atomic<long long> clock_offset_{0};
    std::atomic<int> rx_active_{0};
};

// ---- Discovery ----
SoapySDR::Kwargs found(const SoapySDR::Kwargs &args, const Location &loc, const std::string &name,
                       const std::string &what) {
    SoapySDR::Kwargs dev = args;
    dev["driver"] = "quorvel";
    dev["stream"] = name;
    // A url with a user part stays out of the result (SoapySDR prints results); make gets it
    // from the caller's own arguments.
    if (has_user_part(loc.server)) dev.erase("url");
    dev["label"] = "quorvel " + name + " on " + mask_server(loc.server) + what;
    return dev;
}

// One stream name of the directory's listing (a name announced by several senders once).
int list_one(const qv_stream_info *info, void *user) {
    auto *names = static_cast<std::vector<std::pair<std::string, std::string>> *>(user);
    if (!names->empty() && names->back().first == info->name) return 0;
    char what[128];
    std::snprintf(what, sizeof what, " (%s, %.9g Hz)", info->sample_type, info->sample_rate);
    names->emplace_back(info->name, what);
    return 0;
}

SoapySDR::KwargsList find_quorvel(const SoapySDR::Kwargs &args) {
    if (args.count("driver") && args.at("driver") != "quorvel") return {};
    // Without a server there is nothing to look at: a bare --find stays off the network.
    if (!args.count("url") || args.at("url").empty()) return {};
    const std::string url = args.at("url");
    const Location loc = locate(url, arg(args, "stream"));
    // A stream named by the arguments is found without asking the server, so that make (which
    // finds first) stays fast; otherwise the server's stream directory lists what it carries.
    const Location own = locate(url, "");
    if (args.count("stream") || own.server.size() + own.options.size() != url.size())
        return {found(args, loc, loc.name, "")};
    std::vector<std::pair<std::string, std::string>> names;
    SoapySDR::KwargsList out;
    if (qv_streams_list((loc.server + loc.options).c_str(), -1, list_one, &names, nullptr) > 0)
        for (const auto &n : names) out.push_back(found(args, loc, n.first, n.second));
    if (out.empty()) out.push_back(found(args, loc, loc.name, ""));
    return out;
}

SoapySDR::Device *make_quorvel(const SoapySDR::Kwargs &args) { return new QuorvelDevice(args); }

const SoapySDR::Registry register_quorvel("quorvel", &find_quorvel, &make_quorvel,
                                          SOAPY_SDR_ABI_VERSION);

}  // namespace
}  // namespace qv::soapy
