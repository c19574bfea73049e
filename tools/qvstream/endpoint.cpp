/*
 * Checks an endpoint given on the command line, splits out the first server's host and port,
 * probes that a port accepts connections and words the errors. parse_endpoint leaves the syntax to
 * the library and adds its own limits; read_endpoint wraps it with the message for stderr. Output
 * uses the masked form from shown_endpoint, while Endpoint::text keeps the original for
 * connecting. hide_endpoint_secrets destroys the password in the argument itself, so the endpoint
 * has to be copied out before it runs.
 */
#include "tools/qvstream/endpoint.hpp"

#include "stream/endpoint_url.hpp"
#include "stream/subject_caps.hpp"
#include <qv/qvstream.h>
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

// The library formats a subscriber's "iq.NAME.*" into kSubscribeSubjectCap bytes with its
// terminating NUL; a server URL holds kUrlCapacity.
const size_t kMaxUrlLength = qv::kUrlCapacity - 1;
// sizeof counts the NUL of each literal, hence the - 1 for both. A cap of 100 would leave 100 - 1
// - 3 - 2 = 94 characters for the name.
const size_t kMaxNameLength = qv::kSubscribeSubjectCap - 1 - (sizeof "iq." - 1) - (sizeof ".*" - 1);

bool is_local_host(const std::string &host) { return host == "127.0.0.1" || host == "localhost"; }

std::string shown_endpoint(const std::string &text) {
    char masked[1024], escaped[1024];
    // Masking comes first because it has to find the user part in the text as typed; the escaping
    // then works on a text that no longer holds it.
    qv_endpoint_mask(text.c_str(), masked, sizeof masked);
    qv::escape_text(masked, escaped, sizeof escaped);
    return escaped;
}

void hide_endpoint_secrets(char *arg) {
    for (char *p = arg; (p = std::strstr(p, "://")) != nullptr;) {
        p += 3;
        // The distance from arg is tested before looking back, so a "://" near the start of the
        // argument never causes a read in front of it.
        const bool endpoint = (p - arg >= 7 && std::strncmp(p - 7, "nats://", 7) == 0) ||
                              (p - arg >= 6 && std::strncmp(p - 6, "tls://", 6) == 0);
        if (!endpoint) continue;
        // The user part ends at the last '@' before the name or the query, as the library
        // reads it.
        const size_t authority = std::strcspn(p, "/?");
        char *at = nullptr;
        // Taking the last '@' covers a password that contains one itself; stopping at the first
        // would leave its tail readable.
        for (char *q = p; q < p + authority; ++q)
            if (*q == '@') at = q;
        if (!at) continue;
        char *colon = static_cast<char *>(std::memchr(p, ':', static_cast<size_t>(at - p)));
        for (char *q = colon ? colon + 1 : p; q < at; ++q) *q = '*';
        // The search goes on behind the part just covered, so later URLs in the same argument get
        // their turn.
        p = at;
    }
}

// On failure ep may be partly filled: text and shown are set at once, the name before the servers
// are read. Use the rest of it only after true.
bool parse_endpoint(const std::string &text, Endpoint &ep, std::string &why) {
    ep.text = text;
    ep.shown = shown_endpoint(text);
    // The library's own reading: tls://, the user part, server lists, IPv6 in brackets, the
    // query options; its reasons never show the user part.
    qv::EndpointConfig cfg;
    char reason[512];
    if (!qv::parse_endpoint(text.c_str(), &cfg, reason, sizeof reason) ||
        !qv::check_name(cfg.name, reason, sizeof reason)) {
        why = reason;
        // "malformed endpoint: " adds nothing after "bad endpoint".
        constexpr std::string_view lead = "malformed endpoint: ";
        if (why.compare(0, lead.size(), lead) == 0) why.erase(0, lead.size());
        return false;
    }
    ep.name = cfg.name;
    // A bare name's servers are those NATS_URL, the selected nats context or the default give.
    std::string servers = cfg.servers.empty() ? std::string() : cfg.servers.front();
    if (cfg.bare) {
        // Called twice: with no buffer it returns the length, which sizes the string, then it
        // fills that string. The + 1 is for the terminating NUL, which lands on the string's own
        // terminator. A result of 0 from either call is a failure.
        servers.assign(qv_endpoint_servers(text.c_str(), nullptr, 0), '\0');
        if (servers.empty() ||
            qv_endpoint_servers(text.c_str(), servers.data(), servers.size() + 1) == 0) {
            why = qv_last_error();
            return false;
        }
        if (const size_t comma = servers.find(','); comma != std::string::npos)
            servers.resize(comma);
    }
    // The first server is the one --local may start and the diagnosis names.
    std::string_view first = servers;
    first.remove_prefix(first.find("://") + 3);
    if (first.empty()) {
        why = "no server host";
        return false;
    }
    // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:4333" gives
    // the host "::1" and leaves ":4333", the same remainder that "h:4333" leaves in the other
    // branch.
    if (first.front() == '[') {
        const size_t close = first.find(']');
        ep.host = std::string(first.substr(1, close - 1));
        first.remove_prefix(close + 1);
    } else {
        const size_t colon = first.find(':');
        ep.host = std::string(first.substr(0, colon));
        first.remove_prefix(colon == std::string_view::npos ? first.size() : colon);
    }
    // What remains is empty or starts with the colon, so more than one character means a port was
    // given; otherwise the NATS default of 4222 applies.
    ep.port = first.size() > 1 ? std::atoi(std::string(first.substr(1)).c_str()) : 4222;
    if (ep.name.size() > kMaxNameLength) {
        why = "the name is longer than " + std::to_string(kMaxNameLength) + " characters";
        return false;
    }
    return true;
}

// Tries the resolved addresses in turn until one accepts, and closes each socket without sending
// anything. The wait is up to 2 s per address, so a name with several silent addresses takes a
// multiple of that. When none accepts, why gets the error of the last one tried; it may be null if
// the reason isn't wanted.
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
                // A socket becomes writable when the connect has failed as well, so the outcome
                // has to be read from SO_ERROR.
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
    std::fprintf(stderr, "qvstream %s: bad endpoint '%s': %s\n", cmd, shown_endpoint(text).c_str(),
                 why.c_str());
    return false;
}

int report_create_failure(const char *cmd, const Endpoint &ep, const char *what) {
    // The library's text begins with the endpoint (user part masked) and says why.
    const std::string why = qv_last_error();
    // The case is chosen by the library's wording, so this phrase has to match its message. Both
    // cases return the same exit code; only the text differs, and what appears in the second
    // alone.
    if (why.find("no server reachable") != std::string::npos) {
        std::fprintf(stderr, "qvstream %s: cannot connect to %s%s\n", cmd, why.c_str(),
                     is_local_host(ep.host) ? " (is nats-server running? --local starts one here)"
                                            : "");
    } else {
        std::fprintf(stderr, "qvstream %s: cannot set up the %s: %s\n", cmd, what, why.c_str());
    }
    return kExitConnect;
}

}  // namespace qvcli
