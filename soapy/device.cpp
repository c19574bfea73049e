// The quorvel device: construction, identification, channels, and the front-end APIs (antenna,
// corrections, gain, frequency, rate, bandwidth, time). The front end is the stream's: what the
// application sets is remembered and given back, except where the frames say otherwise.
#include <SoapySDR/Errors.hpp>

#include <cstdio>
#include <stdexcept>

#include "qv/transport.h"
#include "soapy/quorvel_device.hpp"

namespace qv::soapy {
namespace {

// A context that owns only its connection (nats_ctx_create's patterns are 0..5): it connects
// and checks the endpoint and its options as every context does, and announces nothing.
constexpr int kConnectionOnly = 99;

std::string arg(const SoapySDR::Kwargs &args, const char *key, const std::string &fallback = {}) {
    const auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

std::string failure(const std::string &what) {
    const char *why = qv_last_error();
    return "quorvel: " + (why && *why ? std::string(why) : what);
}

QuorvelDevice::QuorvelDevice(const SoapySDR::Kwargs &args) {
    const std::string url = arg(args, "url");
    if (url.empty()) throw std::invalid_argument("quorvel: the url argument names the server");
    loc_ = locate(url, arg(args, "stream"));
    endpoint_ = endpoint_of(loc_);
    rx_endpoint_ = endpoint_ + receive_limits(args, loc_.options.empty());
    masked_ = mask_server(loc_.server);
    if (loc_.server.empty()) {
        // A bare name: the servers the library finds for it (never with a user part).
        masked_.assign(qv_endpoint_servers(endpoint_.c_str(), nullptr, 0), '\0');
        qv_endpoint_servers(endpoint_.c_str(), masked_.data(), masked_.size() + 1);
    }
    for (const Arg &a : kArgs)
        if ((a.use & kReceiveLimit) && args.count(a.key)) limits_[a.key] = args.at(a.key);
    const std::string mode = arg(args, "mode", "sub");
    if (mode != "sub" && mode != "pull")
        throw std::invalid_argument("quorvel: mode must be sub or pull");
    pull_ = mode == "pull";
    tx_.wire = parse_wire(arg(args, "type", wire_name(kDefaultWire)));
    if (args.count("frame")) tx_.frame = parse_frame(args.at("frame"));
    if (args.count("peek"))
        peek_ms_ = static_cast<int>(parse_int(args.at("peek"), "peek", 0, kMaxPeekMs));
    req(SOAPY_SDR_TX).rate = 1e6;
    // One connection now, so that an unreachable server, refused credentials or a limit the
    // library does not take fail here rather than at the first stream. Connection only: a
    // device opened to receive must not appear in the stream directory as a sender.
    qv_ctx *probe = nats_ctx_create(kConnectionOnly, rx_endpoint_.c_str(), QV_KIND_SAMPLES, 0);
    if (!probe) throw std::runtime_error(failure("cannot connect to " + masked_));
    qv_sub_destroy(probe);
}

TxDefaults QuorvelDevice::tx_defaults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tx_;
}

/*******************************************************************
 * Identification API
 ******************************************************************/

std::string QuorvelDevice::getDriverKey() const { return "quorvel"; }

std::string QuorvelDevice::getHardwareKey() const { return masked_ + "/" + loc_.name; }

SoapySDR::Kwargs QuorvelDevice::getHardwareInfo() const {
    SoapySDR::Kwargs k;
    k["server"] = masked_;
    k["stream"] = loc_.name;
    k["mode"] = pull_ ? "pull" : "sub";
    k["library"] = std::to_string(QV_VERSION_MAJOR) + "." + std::to_string(QV_VERSION_MINOR) + "." +
                   std::to_string(QV_VERSION_PATCH);
    k["origin"] = "quorvel-stream";
    return k;
}

/*******************************************************************
 * Channels API
 ******************************************************************/

size_t QuorvelDevice::getNumChannels(const int) const { return 1; }

bool QuorvelDevice::getFullDuplex(const int, const size_t) const { return true; }

SoapySDR::Kwargs QuorvelDevice::getChannelInfo(const int direction, const size_t) const {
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
        const TxDefaults tx = tx_defaults();
        k["type"] = wire_name(tx.wire);
        k["frame_samples"] = std::to_string(tx.frame);
    }
    return k;
}

/*******************************************************************
 * What the frames said
 ******************************************************************/

Known QuorvelDevice::known_now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return known_;
}

// What the frames said, looking at the stream once when nothing has said it yet (a subscriber
// only: a pull would take work from the queue) and no receive stream is open.
Known QuorvelDevice::known() const {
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

void QuorvelDevice::learn(const qv_frame_header &h) const {
    std::lock_guard<std::mutex> lock(mu_);
    known_.have = true;
    known_.wire = fmt_from_wire(h.sample_type);
    known_.rate = h.sample_rate;
    known_.fc = h.center_freq;
    known_.frame_samples = h.num_samples;
}

/*******************************************************************
 * Antenna API
 ******************************************************************/

std::vector<std::string> QuorvelDevice::listAntennas(const int direction, const size_t) const {
    return {direction == SOAPY_SDR_TX ? "TX" : "RX"};
}

void QuorvelDevice::setAntenna(const int direction, const size_t, const std::string &name) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).antenna = name;
}

std::string QuorvelDevice::getAntenna(const int direction, const size_t) const {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string &a = req(direction).antenna;
    return a.empty() ? (direction == SOAPY_SDR_TX ? "TX" : "RX") : a;
}

/*******************************************************************
 * Frontend corrections API
 ******************************************************************/

bool QuorvelDevice::hasFrequencyCorrection(const int, const size_t) const { return true; }

void QuorvelDevice::setFrequencyCorrection(const int direction, const size_t, const double value) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).correction = value;
}

double QuorvelDevice::getFrequencyCorrection(const int direction, const size_t) const {
    std::lock_guard<std::mutex> lock(mu_);
    return req(direction).correction;
}

/*******************************************************************
 * Gain API
 ******************************************************************/

std::vector<std::string> QuorvelDevice::listGains(const int, const size_t) const { return {"RF"}; }

void QuorvelDevice::setGain(const int direction, const size_t, const double value) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).gain = value;
}

void QuorvelDevice::setGain(const int direction, const size_t ch, const std::string &,
                            const double value) {
    setGain(direction, ch, value);
}

double QuorvelDevice::getGain(const int direction, const size_t) const {
    std::lock_guard<std::mutex> lock(mu_);
    return req(direction).gain;
}

double QuorvelDevice::getGain(const int direction, const size_t ch, const std::string &) const {
    return getGain(direction, ch);
}

SoapySDR::Range QuorvelDevice::getGainRange(const int, const size_t) const { return {0.0, 100.0}; }

SoapySDR::Range QuorvelDevice::getGainRange(const int, const size_t, const std::string &) const {
    return {0.0, 100.0};
}

/*******************************************************************
 * Frequency API
 ******************************************************************/

void QuorvelDevice::setFrequency(const int direction, const size_t, const double frequency,
                                 const SoapySDR::Kwargs &) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).fc = frequency;
}

void QuorvelDevice::setFrequency(const int direction, const size_t ch, const std::string &,
                                 const double frequency, const SoapySDR::Kwargs &args) {
    setFrequency(direction, ch, frequency, args);
}

double QuorvelDevice::getFrequency(const int direction, const size_t) const {
    if (direction == SOAPY_SDR_RX) {
        const Known kn = known_now();
        if (kn.have) return kn.fc;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return req(direction).fc;
}

double QuorvelDevice::getFrequency(const int direction, const size_t ch,
                                   const std::string &) const {
    return getFrequency(direction, ch);
}

std::vector<std::string> QuorvelDevice::listFrequencies(const int, const size_t) const {
    return {"RF"};
}

SoapySDR::RangeList QuorvelDevice::getFrequencyRange(const int, const size_t) const {
    return {{0.0, 1e12}};
}

SoapySDR::RangeList QuorvelDevice::getFrequencyRange(const int, const size_t,
                                                     const std::string &) const {
    return {{0.0, 1e12}};
}

/*******************************************************************
 * Sample Rate API
 ******************************************************************/

void QuorvelDevice::setSampleRate(const int direction, const size_t, const double rate) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).rate = rate;
}

double QuorvelDevice::getSampleRate(const int direction, const size_t) const {
    if (direction == SOAPY_SDR_RX) {
        const Known kn = known_now();
        if (kn.have) return kn.rate;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return req(direction).rate;
}

std::vector<double> QuorvelDevice::listSampleRates(const int direction, const size_t) const {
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
SoapySDR::RangeList QuorvelDevice::getSampleRateRange(const int direction, const size_t) const {
    SoapySDR::RangeList r;
    const Known kn = known_now();
    if (direction == SOAPY_SDR_RX && kn.have && kn.rate > 0) r.emplace_back(kn.rate, kn.rate);
    r.emplace_back(1.0, 1e11);
    return r;
}

/*******************************************************************
 * Bandwidth API
 ******************************************************************/

void QuorvelDevice::setBandwidth(const int direction, const size_t, const double bw) {
    std::lock_guard<std::mutex> lock(mu_);
    req(direction).bandwidth = bw;
}

double QuorvelDevice::getBandwidth(const int direction, const size_t ch) const {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (req(direction).bandwidth > 0) return req(direction).bandwidth;
    }
    return getSampleRate(direction, ch);
}

SoapySDR::RangeList QuorvelDevice::getBandwidthRange(const int, const size_t) const {
    return {{0.0, 1e11}};
}

/*******************************************************************
 * Time API
 ******************************************************************/

bool QuorvelDevice::hasHardwareTime(const std::string &what) const { return what.empty(); }

long long QuorvelDevice::getHardwareTime(const std::string &) const {
    return static_cast<long long>(qv_get_timestamp_ns()) + clock_offset_.load();
}

void QuorvelDevice::setHardwareTime(const long long timeNs, const std::string &) {
    clock_offset_.store(timeNs - static_cast<long long>(qv_get_timestamp_ns()));
}

}  // namespace qv::soapy
