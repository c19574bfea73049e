#include "tools/qvstream/endpoint.hpp"

#include "stream/stream_nats.hpp"
#include "tools/qvstream/common.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qvcli {

// The library formats "nats://ADDRESS" into kUrlCapacity and a subscriber's "iq.NAME.>" into
// kSubscribeSubjectCap bytes, each with its terminating NUL.
const size_t kMaxUrlLength = qv::kUrlCapacity - 1;
const size_t kMaxNameLength = qv::kSubscribeSubjectCap - 1 - (sizeof "iq." - 1) - (sizeof ".>" - 1);

bool is_local_host(const std::string &host) { return host == "127.0.0.1" || host == "localhost"; }

bool parse_endpoint(const std::string &text, Endpoint &ep, std::string &why) {
    constexpr std::string_view prefix = "nats://";
    ep.text = text;
    if (text.compare(0, prefix.size(), prefix) != 0) {
        why = "it must start with nats://";
        return false;
    }
    std::string rest = text.substr(prefix.size());
    size_t slash = rest.find('/');
    ep.address = rest.substr(0, slash);
    ep.name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (ep.name.empty()) ep.name = "default";
    if (ep.address.size() + prefix.size() > kMaxUrlLength) {
        why = "the server address is too long";
        return false;
    }
    std::string hostport = ep.address.substr(
        ep.address.rfind('@') == std::string::npos ? 0 : ep.address.rfind('@') + 1);
    std::string port_text;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) {
            why = "unbalanced [ in the server address";
            return false;
        }
        ep.host = hostport.substr(1, close - 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                why = "expected :port after ]";
                return false;
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                why = "empty port";
                return false;
            }
        }
    } else {
        size_t colon = hostport.rfind(':');
        ep.host = hostport.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = hostport.substr(colon + 1);
            if (port_text.empty()) {
                why = "empty port";
                return false;
            }
        }
    }
    if (ep.host.empty()) {
        why = "no server host";
        return false;
    }
    if (!port_text.empty()) {
        char *end = nullptr;
        errno = 0;
        long p = std::strtol(port_text.c_str(), &end, 10);
        if (errno || *end || p < 1 || p > 65535 || !std::isdigit((unsigned char)port_text[0])) {
            why = "port '" + port_text + "' is not a number from 1 to 65535";
            return false;
        }
        ep.port = static_cast<int>(p);
    }
    // The subscriber listens on iq.{name}.>, so every dot-separated token of the name must be
    // a literal, non-empty subject token.
    if (ep.name.size() > kMaxNameLength) {
        why = "the name is longer than " + std::to_string(kMaxNameLength) + " characters";
        return false;
    }
    size_t start = 0;
    while (true) {
        size_t dot = ep.name.find('.', start);
        std::string_view tok(ep.name.data() + start,
                             (dot == std::string::npos ? ep.name.size() : dot) - start);
        if (tok.empty()) {
            why = "the name '" + ep.name +
                  "' has an empty subject token (leading, trailing or double dot)";
            return false;
        }
        for (char c : tok) {
            if (c == '*' || c == '>' || std::isspace((unsigned char)c) || c == '\0') {
                why = "the name '" + ep.name + "' contains '" + std::string(1, c) +
                      "', which cannot be used in a NATS subject";
                return false;
            }
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

bool tcp_listening(const std::string &host, int port, std::string *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        if (why) *why = gai_strerror(gai);
        return false;
    }
    bool ok = false;
    int last_errno = ECONNREFUSED;
    for (addrinfo *ai = res; ai && !ok; ai = ai->ai_next) {
        int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 2000) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0)
                    ok = true;
                else
                    last_errno = err;
            } else {
                last_errno = ETIMEDOUT;
            }
        } else {
            last_errno = errno;
        }
        close(fd);
    }
    freeaddrinfo(res);
    if (!ok && why) *why = std::strerror(last_errno);
    return ok;
}

bool read_endpoint(const char *cmd, const std::string &text, Endpoint &ep) {
    std::string why;
    if (parse_endpoint(text, ep, why)) return true;
    std::fprintf(stderr, "qvstream %s: bad endpoint '%s': %s\n", cmd, text.c_str(), why.c_str());
    return false;
}

int report_create_failure(const char *cmd, const Endpoint &ep, const char *what) {
    std::string why;
    if (!tcp_listening(ep.host, ep.port, &why)) {
        std::fprintf(stderr, "qvstream %s: cannot connect to nats://%s:%d: %s%s\n", cmd,
                     ep.host.c_str(), ep.port, why.c_str(),
                     is_local_host(ep.host) ? " (is nats-server running? --local starts one here)"
                                            : "");
    } else {
        std::fprintf(stderr,
                     "qvstream %s: the server at nats://%s:%d accepts connections but the %s for "
                     "'%s' could not be set up\n",
                     cmd, ep.host.c_str(), ep.port, what, ep.name.c_str());
    }
    return kExitConnect;
}

}  // namespace qvcli
