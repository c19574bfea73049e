// Registration of the quorvel driver: find (the streams a server carries, or the one the
// arguments name) and make.
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Version.hpp>

#include <cstdio>
#include <utility>
#include <vector>

#include "soapy/quorvel_device.hpp"

namespace qv::soapy {
namespace {

SoapySDR::Kwargs found(const SoapySDR::Kwargs &args, const Location &loc, const std::string &name,
                       const std::string &what) {
    SoapySDR::Kwargs dev = args;
    dev["driver"] = "quorvel";
    dev["stream"] = name;
    // A url with a user part stays out of the result (SoapySDR prints results); make gets it
    // from the caller's own arguments.
    if (has_user_part(loc.server)) dev.erase("url");
    const std::string server = loc.server.empty()
                                   ? std::string("the server of NATS_URL or the nats context")
                                   : mask_server(loc.server);
    dev["label"] = "quorvel " + name + " on " + server + what;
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
    const auto stream = args.find("stream");
    const Location loc = locate(url, stream == args.end() ? std::string() : stream->second);
    // A stream named by the arguments is found without asking the server, so that make (which
    // finds first) stays fast; otherwise the server's stream directory lists what it carries.
    const Location own = locate(url, "");
    if (stream != args.end() || own.server.size() + own.options.size() != url.size())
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
