/*
 * Opens, configures and describes SoapySDR devices and maps their format names to wire types. The
 * wrappers catch what SoapySDR throws and turn it into an exit code, a bool or a fallback text, so
 * callers need no handlers of their own. The two format functions are inverses over the five
 * complex types, so a new type has to go into both.
 */
#include "tools/qvstream/radio.hpp"

#include <qv/qvstream.h>

#include "tools/qvstream/common.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

namespace qvcli {

// An exception leaving this noexcept function would terminate the program, so one thrown by unmake
// is dropped.
void DeviceDeleter::operator()(SoapySDR::Device *dev) const noexcept {
    try {
        SoapySDR::Device::unmake(dev);
    } catch (...) {
    }
}

int open_device(const char *cmd, const std::string &args, Device &out) {
    try {
        out.reset(SoapySDR::Device::make(args));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvstream %s: cannot open the device: %s\n", cmd, e.what());
        return kExitConnect;
    }
    if (!out) {
        std::fprintf(stderr, "qvstream %s: cannot open the device\n", cmd);
        return kExitConnect;
    }
    return kExitOk;
}

std::string device_text(const SoapySDR::Device &dev) {
    try {
        return dev.getDriverKey() + " " + dev.getHardwareKey();
    } catch (...) {
        return "device";
    }
}

bool apply_settings(const char *cmd, SoapySDR::Device &dev, int direction, const RadioSettings &s) {
    // Set before each step so that the handler can name the option: a throw from setFrequency
    // reports --fc. Settings applied before it, here the rate, are not rolled back.
    const char *what = "";
    try {
        what = "--rate";
        if (std::isfinite(s.rate)) dev.setSampleRate(direction, 0, s.rate);
        what = "--fc";
        if (std::isfinite(s.fc)) dev.setFrequency(direction, 0, s.fc);
        what = "--gain";
        if (std::isfinite(s.gain)) dev.setGain(direction, 0, s.gain);
        what = "--antenna";
        if (!s.antenna.empty()) dev.setAntenna(direction, 0, s.antenna);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvstream %s: the device refused %s: %s\n", cmd, what, e.what());
        return false;
    }
    return true;
}

std::string soapy_format(uint32_t sample_type) {
    switch (sample_type) {
    case QV_SAMPLE_CI8: return "CS8";
    case QV_SAMPLE_CI16: return "CS16";
    case QV_SAMPLE_CI32: return "CS32";
    case QV_SAMPLE_CF32: return "CF32";
    case QV_SAMPLE_CF64: return "CF64";
    default: return {};
    }
}

uint32_t wire_type(const std::string &f) {
    if (f == "CS8") return QV_SAMPLE_CI8;
    if (f == "CS16") return QV_SAMPLE_CI16;
    if (f == "CS32") return QV_SAMPLE_CI32;
    if (f == "CF32") return QV_SAMPLE_CF32;
    if (f == "CF64") return QV_SAMPLE_CF64;
    return 0;
}

}  // namespace qvcli
