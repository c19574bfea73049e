// The SoapySDR device of the quorvel module (driver "quorvel"): its declaration, under the API
// banners of SoapySDR/Device.hpp; the definitions are split by the same areas:
//   device.cpp        construction, Identification, Channels and the front-end APIs
//   settings.cpp      Settings API
//   streaming.cpp     Stream API (formats, set-up, activation, read, write, status)
//   registration.cpp  find and make
//
// One device is one stream on one server: receive (SOAPY_SDR_RX, one channel) subscribes to it
// (or pulls from its work queue), transmit (SOAPY_SDR_TX) publishes frames on it. The stream
// decides rate, centre frequency and type: the settings an application makes at start-up are
// accepted and remembered, and the getters report what the frames say once one has arrived.
//
// Threads: SoapySDR lets one thread read while another deactivates or closes the stream. A read
// holds the stream's io mutex and waits in slices of at most kSliceMs, looking at the stream's
// active flag between them; deactivation clears the flag first and then takes the mutex, so a
// blocked read returns within a slice. A transmit stream's frames are sent by a thread of its
// own (soapy/tx_sender.hpp), so that a write waits for a stalled server only within its
// timeout. Device-wide state (what the frames said, the requested
// settings, the transmit defaults the settings may change) sits behind the device mutex.
#pragma once

#include <SoapySDR/Device.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/qvstream.h"
#include "soapy/arguments.hpp"
#include "soapy/convert.hpp"
#include "soapy/device_args.hpp"
#include "soapy/tx_sender.hpp"

namespace qv::soapy {

using Clock = std::chrono::steady_clock;

// Longest single wait of a read, so that deactivation wakes it soon.
constexpr int kSliceMs = 50;
// A frame whose time is further than this from the end of the samples before it starts a new
// run (a new time for the caller) even when no frame was lost: a sender that paused. Frames
// stamped by the sender's clock rather than by their samples jitter by less.
constexpr long long kTimeJumpNs = 1000000;
// A wait without a deadline of its own (deactivation's for the stream's sender), as one.
constexpr std::chrono::hours kNoDeadline{24};
// Status events kept for readStreamStatus; the oldest go first.
constexpr size_t kMaxEvents = 64;

// "quorvel: " and the library's reason for the failure just seen (it names the endpoint with
// its password masked, as everything the library says does), else what.
std::string failure(const std::string &what);

// The ArgInfo of a row of the argument table (settings.cpp), showing value.
SoapySDR::ArgInfo arg_info(const Arg &a, const std::string &value);

struct Event {
    int ret;
    int flags;
    long long time_ns;
};

// Status events of one stream for readStreamStatus.
class EventQueue {
public:
    void push(Event e);
    bool pop(Event &e, long timeout_us);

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
    Fmt wire = kDefaultWire;
    size_t frame = kDefaultFrame;
    std::vector<unsigned char> buf;
    size_t buffered = 0;
    bool timed = false;  // the caller gave a time: frames carry it, advanced by their length
    uint64_t next_ts = 0;
    bool unterminated = false;         // frames sent since the last end of stream
    std::unique_ptr<TxSender> sender;  // sends the frames (soapy/tx_sender.hpp)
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

// What a transmit stream gets unless its own arguments say otherwise.
struct TxDefaults {
    Fmt wire = kDefaultWire;
    size_t frame = kDefaultFrame;
};

class QuorvelDevice final : public SoapySDR::Device {
public:
    explicit QuorvelDevice(const SoapySDR::Kwargs &args);
    ~QuorvelDevice() override = default;

    /*******************************************************************
     * Identification API
     ******************************************************************/
    std::string getDriverKey() const override;
    std::string getHardwareKey() const override;
    SoapySDR::Kwargs getHardwareInfo() const override;

    /*******************************************************************
     * Channels API
     ******************************************************************/
    size_t getNumChannels(const int direction) const override;
    SoapySDR::Kwargs getChannelInfo(const int direction, const size_t channel) const override;
    bool getFullDuplex(const int direction, const size_t channel) const override;

    /*******************************************************************
     * Stream API
     ******************************************************************/
    std::vector<std::string> getStreamFormats(const int direction,
                                              const size_t channel) const override;
    std::string getNativeStreamFormat(const int direction, const size_t channel,
                                      double &fullScale) const override;
    SoapySDR::ArgInfoList getStreamArgsInfo(const int direction,
                                            const size_t channel) const override;
    SoapySDR::Stream *setupStream(const int direction, const std::string &format,
                                  const std::vector<size_t> &channels,
                                  const SoapySDR::Kwargs &args) override;
    void closeStream(SoapySDR::Stream *stream) override;
    size_t getStreamMTU(SoapySDR::Stream *stream) const override;
    int activateStream(SoapySDR::Stream *stream, const int flags, const long long timeNs,
                       const size_t numElems) override;
    int deactivateStream(SoapySDR::Stream *stream, const int flags,
                         const long long timeNs) override;
    int readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t numElems, int &flags,
                   long long &timeNs, const long timeoutUs) override;
    int writeStream(SoapySDR::Stream *stream, const void *const *buffs, const size_t numElems,
                    int &flags, const long long timeNs, const long timeoutUs) override;
    int readStreamStatus(SoapySDR::Stream *stream, size_t &chanMask, int &flags, long long &timeNs,
                         const long timeoutUs) override;

    /*******************************************************************
     * Antenna API
     ******************************************************************/
    std::vector<std::string> listAntennas(const int direction, const size_t channel) const override;
    void setAntenna(const int direction, const size_t channel, const std::string &name) override;
    std::string getAntenna(const int direction, const size_t channel) const override;

    /*******************************************************************
     * Frontend corrections API
     ******************************************************************/
    bool hasFrequencyCorrection(const int direction, const size_t channel) const override;
    void setFrequencyCorrection(const int direction, const size_t channel,
                                const double value) override;
    double getFrequencyCorrection(const int direction, const size_t channel) const override;

    /*******************************************************************
     * Gain API
     ******************************************************************/
    std::vector<std::string> listGains(const int direction, const size_t channel) const override;
    void setGain(const int direction, const size_t channel, const double value) override;
    void setGain(const int direction, const size_t channel, const std::string &name,
                 const double value) override;
    double getGain(const int direction, const size_t channel) const override;
    double getGain(const int direction, const size_t channel,
                   const std::string &name) const override;
    SoapySDR::Range getGainRange(const int direction, const size_t channel) const override;
    SoapySDR::Range getGainRange(const int direction, const size_t channel,
                                 const std::string &name) const override;

    /*******************************************************************
     * Frequency API
     ******************************************************************/
    void setFrequency(const int direction, const size_t channel, const double frequency,
                      const SoapySDR::Kwargs &args) override;
    void setFrequency(const int direction, const size_t channel, const std::string &name,
                      const double frequency, const SoapySDR::Kwargs &args) override;
    double getFrequency(const int direction, const size_t channel) const override;
    double getFrequency(const int direction, const size_t channel,
                        const std::string &name) const override;
    std::vector<std::string> listFrequencies(const int direction,
                                             const size_t channel) const override;
    SoapySDR::RangeList getFrequencyRange(const int direction, const size_t channel) const override;
    SoapySDR::RangeList getFrequencyRange(const int direction, const size_t channel,
                                          const std::string &name) const override;

    /*******************************************************************
     * Sample Rate API
     ******************************************************************/
    void setSampleRate(const int direction, const size_t channel, const double rate) override;
    double getSampleRate(const int direction, const size_t channel) const override;
    std::vector<double> listSampleRates(const int direction, const size_t channel) const override;
    SoapySDR::RangeList getSampleRateRange(const int direction,
                                           const size_t channel) const override;

    /*******************************************************************
     * Bandwidth API
     ******************************************************************/
    void setBandwidth(const int direction, const size_t channel, const double bw) override;
    double getBandwidth(const int direction, const size_t channel) const override;
    SoapySDR::RangeList getBandwidthRange(const int direction, const size_t channel) const override;

    /*******************************************************************
     * Time API: the stream's clock, as its frame timestamps tell it
     ******************************************************************/
    bool hasHardwareTime(const std::string &what) const override;
    long long getHardwareTime(const std::string &what) const override;
    void setHardwareTime(const long long timeNs, const std::string &what) override;

    /*******************************************************************
     * Settings API
     ******************************************************************/
    SoapySDR::ArgInfoList getSettingInfo() const override;
    void writeSetting(const std::string &key, const std::string &value) override;
    std::string readSetting(const std::string &key) const override;

private:
    // next_frame's answer when the stream was deactivated while it waited.
    static constexpr int kDeactivated = 1;
    // send_buffered's answer when the stream's sender was still busy at the deadline.
    static constexpr int kSenderBusy = 2;

    // device.cpp: what the frames said and the requested settings.
    Requested &req(int direction) { return req_[direction == SOAPY_SDR_TX ? 0 : 1]; }
    const Requested &req(int direction) const { return req_[direction == SOAPY_SDR_TX ? 0 : 1]; }
    Known known_now() const;
    Known known() const;
    void learn(const qv_frame_header &h) const;
    TxDefaults tx_defaults() const;

    // streaming.cpp
    void release_frame(QvStream &s) const;
    int next_frame(QvStream &s, Clock::time_point deadline) const;
    bool continues(const QvStream &s, long long timeNs) const;
    int send_buffered(QvStream &s, Clock::time_point deadline, bool eos = false, int flags = 0);

    Location loc_;
    std::string endpoint_;     // may hold credentials: given to the library only, never shown
    std::string rx_endpoint_;  // endpoint_ with the receive limits as endpoint options
    std::string masked_;
    SoapySDR::Kwargs limits_;  // the receive limits as given, for readSetting
    bool pull_ = false;
    int peek_ms_ = kDefaultPeekMs;

    mutable std::mutex mu_;
    TxDefaults tx_;  // the device's transmit defaults; writeSetting may change them
    mutable Known known_;
    mutable bool peeked_ = false;
    Requested req_[2];  // [0] transmit, [1] receive
    mutable std::atomic<long long> clock_offset_{0};
    std::atomic<int> rx_active_{0};
};

}  // namespace qv::soapy
