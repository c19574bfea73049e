// The arguments of the quorvel SoapySDR module, in one table: the device arguments (given to make),
// the stream arguments of a transmit stream (given to setupStream) and the device's settings
// (the Settings API). getStreamArgsInfo, getSettingInfo, the device's reading of its arguments
// and the check of a stream's arguments all walk this table, so an argument is added in one row.
// Pure: no SoapySDR, no connection.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "soapy/convert.hpp"

namespace qv::soapy {

// What a row is for (bits of Arg::use).
enum ArgUse : unsigned {
    kDeviceArg = 1u,      // read from the device arguments
    kTxStreamArg = 2u,    // taken by setupStream(TX), overriding the device argument
    kSetting = 4u,        // readable with readSetting, listed by getSettingInfo
    kWritable = 8u,       // writeSetting changes it (for the streams set up afterwards)
    kReceiveLimit = 16u,  // handed to the library as an endpoint option of the receivers
    kWireTypes = 32u,     // its values are the wire types' names
};

// The same order as SoapySDR::ArgInfo::Type.
enum class ArgKind { Bool, Int, Float, String };

struct Arg {
    const char *key;
    const char *name;
    const char *description;
    ArgKind kind;
    unsigned use;
};

// Samples per transmitted frame unless the arguments say otherwise: 64 KiB of ci16, at most
// 256 KiB of cf64, one message on a server with the default 1 MiB max_payload (the library
// fragments larger frames on servers that allow less).
constexpr size_t kDefaultFrame = 16384;
// Upper bound of a transmit frame (samples): keeps the module's frame buffer bounded.
constexpr size_t kMaxFrame = size_t{1} << 24;
// How long a query about the stream waits for one frame before answering with the defaults.
constexpr int kDefaultPeekMs = 1500;
constexpr long long kMaxPeekMs = 60000;
// The transmit wire type unless the arguments say otherwise.
constexpr Fmt kDefaultWire = Fmt::CI16;

// The transmit stream arguments come first, in the order getStreamArgsInfo lists them.
inline constexpr Arg kArgs[] = {
    {"frame", "Frame samples", "Complex samples per published frame", ArgKind::Int,
     kDeviceArg | kTxStreamArg | kSetting | kWritable},
    {"type", "Wire type", "Sample type of the published frames", ArgKind::String,
     kDeviceArg | kTxStreamArg | kSetting | kWritable | kWireTypes},
    {"url", "Server", "NATS server URL(s), with the stream's /name and ?options", ArgKind::String,
     kDeviceArg},
    {"stream", "Stream", "Stream name (read-only)", ArgKind::String, kDeviceArg | kSetting},
    {"server", "Server", "The server, its user part masked (read-only)", ArgKind::String, kSetting},
    {"mode", "Receive mode", "sub: subscribe; pull: take from the work queue (read-only)",
     ArgKind::String, kDeviceArg | kSetting},
    {"peek", "Peek (ms)", "How long a query waits for a frame to learn the stream (read-only)",
     ArgKind::Int, kDeviceArg | kSetting},
    {"queue", "Queue bytes", "Bytes waiting in the client before frames are dropped (read-only)",
     ArgKind::String, kDeviceArg | kSetting | kReceiveLimit},
    {"queue_msgs", "Queue messages", "Messages waiting in the client before drops (read-only)",
     ArgKind::String, kDeviceArg | kSetting | kReceiveLimit},
    {"max_frame", "Largest frame", "Largest reassembled frame in bytes (read-only)",
     ArgKind::String, kDeviceArg | kSetting | kReceiveLimit},
};

// The row of key, or null.
inline const Arg *find_arg(const std::string &key) {
    for (const Arg &a : kArgs)
        if (key == a.key) return &a;
    return nullptr;
}

// The formats a transmit stream may put on the wire, by their library names: the default first,
// then the others in the table's order.
inline std::vector<std::string> wire_options() {
    std::vector<std::string> out{wire_name(kDefaultWire)};
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i) {
        const auto f = static_cast<Fmt>(i);
        if (fmt_name(f) && f != kDefaultWire) out.emplace_back(wire_name(f));
    }
    return out;
}

inline std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

inline long long parse_int(const std::string &text, const char *what, long long lo, long long hi) {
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

inline size_t parse_frame(const std::string &text) {
    return static_cast<size_t>(parse_int(text, "frame", 1, static_cast<long long>(kMaxFrame)));
}

// A wire type by its library name ("ci16") or its SoapySDR format name ("CS16"), in any case.
inline Fmt parse_wire(const std::string &name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i) {
        const auto f = static_cast<Fmt>(i);
        const char *soapy = fmt_name(f);
        if (!soapy) continue;
        std::string lower(soapy);
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == wire_name(f) || n == lower) return f;
    }
    throw std::invalid_argument("quorvel: type must be one of " + joined(wire_options()));
}

// The receive limits among args as endpoint options ("?queue=..&max_frame=.."), which the
// library reads and checks as it reads them in any endpoint, each a number with an optional k, M
// or G suffix; first when the endpoint has no options of its own yet.
inline std::string receive_limits(const std::map<std::string, std::string> &args, bool first) {
    std::string out;
    for (const Arg &a : kArgs) {
        if (!(a.use & kReceiveLimit)) continue;
        const auto it = args.find(a.key);
        if (it == args.end()) continue;
        const bool plain =
            !it->second.empty() && std::all_of(it->second.begin(), it->second.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0;
            });
        if (!plain)
            throw std::invalid_argument(std::string("quorvel: ") + a.key +
                                        " must be a number (k, M or G suffix)");
        out += (first && out.empty() ? "?" : "&") + std::string(a.key) + "=" + it->second;
    }
    return out;
}

// Throws for a stream argument the direction does not take (transmit: the kTxStreamArg rows;
// receive: none).
inline void check_stream_args(bool transmit, const std::map<std::string, std::string> &args) {
    for (const auto &kv : args) {
        const Arg *a = find_arg(kv.first);
        if (!transmit || !a || !(a->use & kTxStreamArg))
            throw std::invalid_argument("quorvel: unknown stream argument " + kv.first);
    }
}

}  // namespace qv::soapy
