// Device arguments of the quorvel SoapySDR module: the server and stream name they give, and the
// server as it may be shown (the user part of every URL masked). The split stays here: the
// library takes whole endpoints and has no call that replaces an endpoint's name, which the
// stream argument does.
#pragma once

#include <string>

#include "qv/endpoint.h"

namespace qv::soapy {

struct Location {
    std::string server;   // the url argument without its "/name" and "?options"
    std::string name;     // the stream argument, else the url's own name, else "default"
    std::string options;  // "?..." as the url gave them (files, never secrets), or empty
};

// Splits url into server, name and options: the options start at the first "?" after the last
// "://", the name at the first "/" after it. stream, when not empty, names the stream instead
// of the url's own name.
// A url without "://" is a bare name ("rx1", "rx1?ca=F"): the server stays empty and the
// library takes it from NATS_URL or the selected nats context (qv/endpoint.h).
inline Location locate(const std::string &url, const std::string &stream) {
    Location loc;
    if (url.find("://") == std::string::npos) {
        const size_t query = url.find('?');
        loc.options = query == std::string::npos ? std::string() : url.substr(query);
        const std::string own = url.substr(0, query);
        loc.name = !stream.empty() ? stream : !own.empty() ? own : std::string("default");
        return loc;
    }
    const size_t scheme = url.rfind("://");
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t query = url.find('?', host);
    loc.options = query == std::string::npos ? std::string() : url.substr(query);
    const std::string rest = url.substr(0, query);
    const size_t slash = rest.find('/', host);
    loc.server = rest.substr(0, slash);
    const std::string own = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    loc.name = !stream.empty() ? stream : !own.empty() ? own : std::string("default");
    return loc;
}

// The endpoint string the library is given.
inline std::string endpoint_of(const Location &loc) {
    return loc.server + (loc.server.empty() ? "" : "/") + loc.name + loc.options;
}

// The server with the user part of each comma-separated URL ("user:pass@", "token@") replaced
// by "***@", so neither a password nor a token nor a user name is ever shown. Where the user part
// is, is the library's rule (qv_endpoint_mask, which masks one URL and keeps the user name); the
// module shows less than the library: SoapySDR prints labels and hardware keys to anyone.
inline std::string mask_server(const std::string &server) {
    std::string out;
    size_t start = 0;
    while (start <= server.size()) {
        size_t end = server.find(',', start);
        if (end == std::string::npos) end = server.size();
        const std::string one = server.substr(start, end - start);
        std::string masked(qv_endpoint_mask(one.c_str(), nullptr, 0), '\0');
        qv_endpoint_mask(one.c_str(), masked.data(), masked.size() + 1);
        if (masked != one) {
            // The library wrote scheme, then "user:" (when the user part names one), then
            // "***" and the rest from the '@' on. A user name holds no ':', so the first ':'
            // after the scheme ends it unless the masked part comes first.
            const size_t scheme = masked.find("://");
            const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
            const bool bare = masked.compare(host, 4, "***@") == 0;
            const size_t stars = bare ? host : masked.find(':', host) + 1;
            masked = masked.substr(0, host) + masked.substr(stars);
        }
        if (!out.empty() || start > 0) out += ',';
        out += masked;
        start = end + 1;
    }
    return out;
}

// True when the server names a user part anywhere.
inline bool has_user_part(const std::string &server) { return mask_server(server) != server; }

}  // namespace qv::soapy
