// What qvstream rx and tx share about SoapySDR devices: opening one without showing its
// arguments, the settings of the command line, and the formats that match wire types.
#pragma once

#include <SoapySDR/Device.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qvcli {

// Releases a device the way SoapySDR made it.
struct DeviceDeleter {
    void operator()(SoapySDR::Device *dev) const noexcept;
};
using Device = std::unique_ptr<SoapySDR::Device, DeviceDeleter>;

// Makes the device of args ("driver=...,key=value,..."). Returns an exit code: kExitOk with out
// set, or kExitConnect after the message. Device arguments may hold a password: neither the
// message nor anything else the command prints repeats them; the device is shown by its driver
// and hardware key.
int open_device(const char *cmd, const std::string &args, Device &out);

// "driver hardware-key" for the listening lines.
std::string device_text(const SoapySDR::Device &dev);

// The settings given on the command line (NaN / empty: not given).
struct RadioSettings {
    double rate;
    double fc;
    double gain;
    std::string antenna;
};

// Applies each given setting to channel 0 of direction; false after the message when the
// device refuses one.
bool apply_settings(const char *cmd, SoapySDR::Device &dev, int direction, const RadioSettings &s);

// The SoapySDR format of a wire type ("CS16" for QV_SAMPLE_CI16 ...), empty for none, and back
// (0 for a format without a wire type).
std::string soapy_format(uint32_t sample_type);
uint32_t wire_type(const std::string &soapy_format);

}  // namespace qvcli
