// Where the nats-server binary is, for the command's --local server and the native tests:
// $QV_NATS_SERVER when set, else the first nats-server on PATH, else Debian's /usr/sbin and then
// /usr/local/sbin (neither is on a normal user's PATH), else plain "nats-server" so that the
// failure to start names it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qvcli {

inline std::string nats_server_binary() {
    if (const char *env = std::getenv("QV_NATS_SERVER"); env && *env) return env;
    std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "";
    while (true) {
        const size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/nats-server";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    for (const char *candidate : {"/usr/sbin/nats-server", "/usr/local/sbin/nats-server"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "nats-server";
}

}  // namespace qvcli
