// The quorvel device's Settings API: the rows of the argument table marked kSetting. The device's
// own arguments read back as they took effect (the server with its user part masked; the url
// itself is never a setting, as it may hold credentials); the transmit defaults (frame, type) are
// also writable and apply to the transmit streams set up afterwards, exactly as the device
// arguments of the same names do. There are no channel settings.
#include <SoapySDR/Types.hpp>

#include <stdexcept>

#include "soapy/quorvel_device.hpp"

namespace qv::soapy {

// The ArgInfo of a row of the argument table, showing value.
SoapySDR::ArgInfo arg_info(const Arg &a, const std::string &value) {
    SoapySDR::ArgInfo info;
    info.key = a.key;
    info.name = a.name;
    info.description = a.description;
    info.type = static_cast<SoapySDR::ArgInfo::Type>(a.kind);
    info.value = value;
    if (a.use & kWireTypes) info.options = wire_options();
    return info;
}

static_assert(static_cast<int>(ArgKind::Bool) == SoapySDR::ArgInfo::BOOL &&
                  static_cast<int>(ArgKind::Int) == SoapySDR::ArgInfo::INT &&
                  static_cast<int>(ArgKind::Float) == SoapySDR::ArgInfo::FLOAT &&
                  static_cast<int>(ArgKind::String) == SoapySDR::ArgInfo::STRING,
              "ArgKind follows SoapySDR::ArgInfo::Type");

SoapySDR::ArgInfoList QuorvelDevice::getSettingInfo() const {
    SoapySDR::ArgInfoList out;
    for (const Arg &a : kArgs)
        if (a.use & kSetting) out.push_back(arg_info(a, readSetting(a.key)));
    return out;
}

std::string QuorvelDevice::readSetting(const std::string &key) const {
    const Arg *a = find_arg(key);
    if (!a || !(a->use & kSetting)) return "";
    if (key == "stream") return loc_.name;
    if (key == "server") return masked_;
    if (key == "mode") return pull_ ? "pull" : "sub";
    if (key == "peek") return std::to_string(peek_ms_);
    if (a->use & kReceiveLimit) {
        const auto it = limits_.find(key);
        return it == limits_.end() ? "" : it->second;  // "": the library's own limit
    }
    const TxDefaults tx = tx_defaults();
    if (key == "frame") return std::to_string(tx.frame);
    if (key == "type") return wire_name(tx.wire);
    return "";
}

void QuorvelDevice::writeSetting(const std::string &key, const std::string &value) {
    const Arg *a = find_arg(key);
    if (!a || !(a->use & kSetting)) throw std::invalid_argument("quorvel: unknown setting " + key);
    if (!(a->use & kWritable))
        throw std::invalid_argument("quorvel: " + key + " is fixed when the device is made");
    // Parsed before the lock: a value the parser refuses changes nothing.
    if (key == "frame") {
        const size_t frame = parse_frame(value);
        std::lock_guard<std::mutex> lock(mu_);
        tx_.frame = frame;
    } else if (key == "type") {
        const Fmt wire = parse_wire(value);
        std::lock_guard<std::mutex> lock(mu_);
        tx_.wire = wire;
    }
}

}  // namespace qv::soapy
