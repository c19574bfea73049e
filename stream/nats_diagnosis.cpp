// Diagnosis of a failed connect and the texts of the client's failures: which server could not
// be reached and why, what a server that refused the sign-in takes (from its INFO), a hint for a
// certificate of a CA not trusted, and the client's own texts made fit to show.
#include "stream/nats_transport.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "stream/last_error.hpp"

namespace qv::transport {

namespace {

// Text of the client's last error in this thread without its "(file.c:123): " prefix.
const char *qv_client_detail() noexcept {
    const char *t = nats_GetLastError(nullptr);
    if (!t) return "";
    if (*t == '(') {
        const char *close = std::strstr(t, "): ");
        if (close) return close + 3;
    }
    return t;
}

// The client's text for a person: control and non-ASCII bytes escaped (the client quotes what it
// names itself, so quotes stay as they are), and the "(null)" it prints for an OpenSSL reason
// that was never set left out together with its separator.
void qv_client_text(const char *t, char *out, size_t cap) noexcept {
    if (cap == 0) return;
    size_t n = 0;
    const char *p = t;
    // Room is kept for a "..." that marks a cut.
    while (*p && n + 4 < cap) {
        if (std::strncmp(p, ": (null)", 8) == 0 || std::strncmp(p, "(null)", 6) == 0) {
            p += *p == ':' ? 8 : 6;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            out[n++] = static_cast<char>(c);
        } else {
            if (n + 8 >= cap) break;
            std::snprintf(out + n, cap - n, "\\x%02x", c);
            n += 4;
        }
        ++p;
    }
    if (*p && n + 3 < cap) {
        std::memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}

}  // namespace

// A client status with whatever the client said about it.
void qv_status_text(natsStatus s, char *out, size_t cap) noexcept {
    char shown[300];
    qv_client_text(qv_client_detail(), shown, sizeof shown);
    if (*shown && std::strcmp(shown, natsStatus_GetText(s)) != 0)
        std::snprintf(out, cap, "%s: %s", natsStatus_GetText(s), shown);
    else
        std::snprintf(out, cap, "%s", natsStatus_GetText(s));
}

namespace {

struct Host {
    std::string host, port;
};

Host qv_split_server(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos) url.remove_prefix(sep + 3);
    Host h;
    if (!url.empty() && url.front() == '[') {
        const size_t close = url.find(']');
        h.host.assign(url.substr(1, close - 1));
        if (close + 1 < url.size()) h.port.assign(url.substr(close + 2));
    } else {
        const size_t colon = url.find(':');
        h.host.assign(url.substr(0, colon));
        if (colon != std::string_view::npos) h.port.assign(url.substr(colon + 1));
    }
    if (h.host.empty()) h.host = "127.0.0.1";
    if (h.port.empty()) h.port = "4222";
    return h;
}

// A plain TCP connection to host:port within kProbeTimeoutMs: 0 with *fd open, else the errno
// of the last address tried (ETIMEDOUT for none answering).
int qv_probe_connect(const addrinfo *ai, int *fd) noexcept {
    int err = ETIMEDOUT;
    for (const addrinfo *a = ai; a; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        err = 0;
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                err = ETIMEDOUT;
                if (poll(&p, 1, kProbeTimeoutMs) == 1) {
                    socklen_t len = sizeof err;
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err == 0) {
            *fd = s;
            return 0;
        }
        close(s);
    }
    return err;
}

// The client reports every failure to reach a server as "no server available"; which of them
// it was (name not resolved, refused, timed out, or reachable but no NATS server there) is
// found out here with a plain probe of each listed server.
void qv_diagnose_unreachable(const qv::EndpointConfig &c, char *out, size_t cap) noexcept {
    size_t n = 0;
    for (const auto &url : c.servers) {
        if (n + 1 >= cap) break;
        char line[300];
        try {
            const Host h = qv_split_server(url);
            char host[200];
            qv::escape_text(h.host, host, sizeof host);
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *ai = nullptr;
            const int g = getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &ai);
            if (g != 0) {
                std::snprintf(line, sizeof line, "host '%s' not resolved (%s)", host,
                              gai_strerror(g));
            } else {
                int fd = -1;
                const int err = qv_probe_connect(ai, &fd);
                freeaddrinfo(ai);
                if (fd >= 0) close(fd);
                if (err == 0)
                    std::snprintf(line, sizeof line,
                                  "%s:%s accepts connections but no NATS "
                                  "server answered there",
                                  host, h.port.c_str());
                else if (err == ECONNREFUSED)
                    std::snprintf(line, sizeof line, "connection refused by %s:%s", host,
                                  h.port.c_str());
                else if (err == ETIMEDOUT)
                    std::snprintf(line, sizeof line, "timed out connecting to %s:%s", host,
                                  h.port.c_str());
                else
                    std::snprintf(line, sizeof line, "%s:%s unreachable (%s)", host, h.port.c_str(),
                                  std::strerror(err));
            }
        } catch (...) {
            std::snprintf(line, sizeof line, "out of memory");
        }
        const int w = std::snprintf(out + n, cap - n, "%s%s", n ? "; " : "", line);
        if (w < 0) break;
        n += static_cast<size_t>(w) < cap - n ? static_cast<size_t>(w) : cap - n - 1;
    }
}

// What a server's INFO says about signing in, read with a plain probe of the first server that
// answers: the server greets every client with INFO before anything else (before TLS too).
struct ServerAuth {
    bool known = false;     // an INFO was read
    bool required = false;  // auth_required
    bool nonce = false;     // a nonce to sign: NKeys or user JWTs (credentials files) accepted
};

// True when the INFO's JSON has "key":true (nats-server writes it without spaces).
bool qv_info_true(const char *info, const char *key) noexcept {
    char pat[40];
    std::snprintf(pat, sizeof pat, "\"%s\":true", key);
    return std::strstr(info, pat) != nullptr;
}

ServerAuth qv_probe_auth(const qv::EndpointConfig &c) noexcept {
    ServerAuth a;
    for (const auto &url : c.servers) {
        try {
            const Host h = qv_split_server(url);
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *ai = nullptr;
            if (getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &ai) != 0) continue;
            int fd = -1;
            qv_probe_connect(ai, &fd);
            freeaddrinfo(ai);
            if (fd < 0) continue;
            char info[4096];
            size_t n = 0;
            pollfd p{fd, POLLIN, 0};
            while (n + 1 < sizeof info && poll(&p, 1, kProbeTimeoutMs) == 1) {
                const ssize_t r = read(fd, info + n, sizeof info - 1 - n);
                if (r <= 0) break;
                n += static_cast<size_t>(r);
                info[n] = '\0';
                if (std::strstr(info, "\r\n")) break;
            }
            close(fd);
            info[n] = '\0';
            if (std::strncmp(info, "INFO ", 5) != 0 || !std::strstr(info, "\r\n")) continue;
            a.known = true;
            a.required = qv_info_true(info, "auth_required");
            a.nonce = std::strstr(info, "\"nonce\":\"") != nullptr;
            return a;
        } catch (...) {
            return a;
        }
    }
    return a;
}

// Where an option's value came from, for a person to find it: "?ca=" for the endpoint's query,
// else its environment variable's name.
struct Source {
    char text[40];
};

Source qv_option_source(const qv::EndpointConfig &c, size_t k) noexcept {
    Source s;
    const char *env = qv::kOptionSpecs[k].env ? std::getenv(qv::kOptionSpecs[k].env) : nullptr;
    if (c.option_set[k])
        std::snprintf(s.text, sizeof s.text, "?%s=", qv::kOptionSpecs[k].key);
    else if ((!env || !*env) && c.context_set[k])
        std::snprintf(s.text, sizeof s.text, "the nats context");
    else
        std::snprintf(s.text, sizeof s.text, "%s", qv::kOptionSpecs[k].env);
    return s;
}

// The server refused to let the connection sign in: what it was given, and what it takes
// (from its INFO) when it was given nothing or something it does not take.
bool qv_auth_failure(qv_ctx *ctx, const char *st) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    const bool endpoint_auth = c.has_userinfo || c.option_set[qv::kOptCreds] ||
                               c.option_set[qv::kOptNkey] || c.option_set[qv::kOptUser];
    const char *creds = qv_option(c, qv::kOptCreds, endpoint_auth);
    const char *nkey = qv_option(c, qv::kOptNkey, endpoint_auth);
    const char *user =
        !c.url_user.empty() ? c.url_user.c_str() : qv_option(c, qv::kOptUser, endpoint_auth);
    const ServerAuth server = qv_probe_auth(c);
    constexpr const char *kSigned = "an NKey (?nkey=SEED_FILE or NATS_NKEY) or a credentials "
                                    "file (?creds=FILE or NATS_CREDS)";
    constexpr const char *kSecret = "a user and password (nats://USER:PASSWORD@HOST, or "
                                    "NATS_USER and NATS_PASSWORD) or a token "
                                    "(nats://TOKEN@HOST)";
    char given[300];
    char shown[200];
    if (creds) {
        qv::escape_text(creds, shown, sizeof shown);
        std::snprintf(given, sizeof given, "the credentials file '%s' (from %s)", shown,
                      qv_option_source(c, qv::kOptCreds).text);
    } else if (nkey) {
        qv::escape_text(nkey, shown, sizeof shown);
        std::snprintf(given, sizeof given, "the NKey of the seed file '%s' (from %s)", shown,
                      qv_option_source(c, qv::kOptNkey).text);
    } else if (user) {
        qv::escape_text(user, shown, sizeof shown);
        std::snprintf(given, sizeof given, "the user '%s' and its password", shown);
    } else if (!c.url_token.empty()) {
        std::snprintf(given, sizeof given, "the token");
    } else {
        // Nothing given: say what the server takes. A nonce in its INFO means it takes signed
        // sign-ins; users with passwords and tokens may be configured beside them.
        if (server.known && server.nonce)
            return qv::set_ctx_error(ctx,
                                     "authorization violation: the server needs credentials and "
                                     "none were given: it takes %s, and perhaps %s (%s)",
                                     kSigned, kSecret, st);
        if (server.known)
            return qv::set_ctx_error(ctx,
                                     "authorization violation: the server needs credentials and "
                                     "none were given: it takes %s (%s)",
                                     kSecret, st);
        return qv::set_ctx_error(ctx,
                                 "authorization violation: the server needs credentials and none "
                                 "were given: %s, or %s (%s)",
                                 kSecret, kSigned, st);
    }
    // A signed sign-in to a server that offers nothing to sign cannot succeed.
    if ((creds || nkey) && server.known && !server.nonce)
        return qv::set_ctx_error(ctx,
                                 "authorization violation: the server refused the credentials "
                                 "given, %s: it takes no NKey or credentials file, only %s (%s)",
                                 given, kSecret, st);
    return qv::set_ctx_error(ctx,
                             "authorization violation: the server refused the credentials given, "
                             "%s (%s)",
                             given, st);
}

// OpenSSL's reasons for a certificate chain that ends at no trusted CA.
bool qv_untrusted_chain(const char *st) noexcept {
    static const char *const kReasons[] = {
        "unable to get local issuer certificate",
        "self-signed certificate",
        "self signed certificate",
        "unable to get issuer certificate",
        "unable to verify the first certificate",
    };
    for (const char *r : kReasons)
        if (std::strstr(st, r)) return true;
    return false;
}

bool qv_tls_failure(qv_ctx *ctx, const char *st) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    if (!qv_untrusted_chain(st))
        return qv::set_ctx_error(ctx, "TLS handshake or certificate verification failed: %s", st);
    const char *ca = qv_option(c, qv::kOptCa, false);
    if (!ca)
        return qv::set_ctx_error(ctx,
                                 "TLS handshake failed: the server's certificate is signed by a CA "
                                 "this client does not trust: give that CA's certificate with "
                                 "?ca=FILE or NATS_CA (%s)",
                                 st);
    char shown[200];
    qv::escape_text(ca, shown, sizeof shown);
    return qv::set_ctx_error(ctx,
                             "TLS handshake failed: the server's certificate is not signed by the "
                             "CA file '%s' (from %s): give the CA that signed it with ?ca=FILE or "
                             "NATS_CA (%s)",
                             shown, qv_option_source(c, qv::kOptCa).text, st);
}

}  // namespace

bool qv_connect_failure(qv_ctx *ctx, natsStatus s) noexcept {
    char st[400];
    qv_status_text(s, st, sizeof st);
    const qv::EndpointConfig &c = *ctx->cfg;
    switch (s) {
    case NATS_NO_SERVER: {
        char why[qv::kErrorCap - 40];
        qv_diagnose_unreachable(c, why, sizeof why);
        return qv::set_ctx_error(ctx, "no server reachable: %s", why);
    }
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED: return qv_auth_failure(ctx, st);
    case NATS_SECURE_CONNECTION_REQUIRED:
        return qv::set_ctx_error(ctx, "the server requires TLS: use tls:// or give a CA (%s)", st);
    case NATS_SECURE_CONNECTION_WANTED:
        return qv::set_ctx_error(ctx, "TLS was asked for but the server offers none (%s)", st);
    case NATS_SSL_ERROR: return qv_tls_failure(ctx, st);
    case NATS_TIMEOUT: return qv::set_ctx_error(ctx, "timed out connecting: %s", st);
    default:
        // A server that wants a client certificate and gets none closes the connection right
        // after the handshake; the client sees only a missing PONG (3.4.1) or the closed
        // connection (later releases).
        if ((s == NATS_PROTOCOL_ERROR || s == NATS_CONNECTION_CLOSED || s == NATS_IO_ERROR) &&
            (c.tls || qv_option(c, qv::kOptCa, false)))
            return qv::set_ctx_error(ctx,
                                     "the server closed the TLS connection after the "
                                     "handshake (does it require a client certificate? give "
                                     "cert and key): %s",
                                     st);
        return qv::set_ctx_error(ctx, "connection failed: %s", st);
    }
}

// The TLS files of the endpoint (CA, client certificate and key), each readable: the client's
// own text for a missing one says only that OpenSSL could not load it. False with the reason.
bool qv_tls_files_readable(qv_ctx *ctx) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    static const struct {
        size_t k;
        const char *what;
    } kFiles[] = {{qv::kOptCa, "CA file"},
                  {qv::kOptCert, "client certificate file"},
                  {qv::kOptKey, "client key file"}};
    for (const auto &f : kFiles) {
        const char *path = qv_option(c, f.k, false);
        if (!path || access(path, R_OK) == 0) continue;
        const int err = errno;
        char shown[300];
        qv::escape_text(path, shown, sizeof shown);
        return qv::set_ctx_error(ctx, "%s '%s' (from %s) cannot be read: %s", f.what, shown,
                                 qv_option_source(c, f.k).text, std::strerror(err));
    }
    return true;
}

}  // namespace qv::transport
