// Endpoint strings and names; see endpoint_url.hpp for the grammar.
#include "stream/endpoint_url.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace qv {

// Splits an endpoint string into servers, login, stream name and options, and holds the helpers
// that check names and make text fit to print. parse_endpoint clears the config and calls
// parse_impl, which hands a string without '://' to parse_bare and otherwise peels off scheme,
// user part, servers, name and query in turn. Both paths end in parse_query, which looks keys up
// in this table; a row's position is also that option's index in the config's arrays, so the order
// of rows matters. Parsing only copies the name, and callers run check_name on it themselves.
const OptionSpec kOptionSpecs[kOptCount] = {
    {"creds", "NATS_CREDS", OptionKind::Path},
    {"nkey", "NATS_NKEY", OptionKind::Path},
    {"user", "NATS_USER", OptionKind::Text},
    {"ca", "NATS_CA", OptionKind::Path},
    {"cert", "NATS_CERT", OptionKind::Path},
    {"key", "NATS_KEY", OptionKind::Path},
    {"reconnect_buf", "QV_RECONNECT_BUF", OptionKind::Bytes},
    {"max_frame", "QV_MAX_FRAME_BYTES", OptionKind::Bytes},
    {"queue", "QV_QUEUE_LIMIT_BYTES", OptionKind::Bytes},
    {"queue_msgs", "QV_QUEUE_LIMIT_MSGS", OptionKind::Bytes},
    {"announce", "QV_ANNOUNCE", OptionKind::Text},
    {"discover", "QV_DISCOVER", OptionKind::Text},
};

namespace {

constexpr char kNatsScheme[] = "nats://";
constexpr char kTlsScheme[] = "tls://";

// Always returns false, so callers can return the call itself; a format without a value ends in a
// %s that prints nothing. The lead 'malformed endpoint: ' in the parser's formats is matched and
// removed by add_servers in endpoint_context.cpp, so the two must stay alike.
bool fail(char *why, size_t cap, const char *fmt, std::string_view part = {}) noexcept {
    char shown[160];
    escape_text(part, shown, sizeof shown);
    if (cap) std::snprintf(why, cap, fmt, shown);
    return false;
}

// -1 marks a character that is no hex digit; percent_decode tests for it before it combines the
// two halves.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes s into out; false for a '%' not followed by two hex digits.
bool percent_decode(std::string_view s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out->push_back(s[i]);
            continue;
        }
        // Both digits must lie inside s. In 'a%40b' the '%' is at 1 and the digits give 4 * 16 + 0
        // = 64, an '@'; 'a%4' fails here.
        if (i + 2 >= s.size()) return false;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool printable(unsigned char c) noexcept { return c > 0x20 && c < 0x7f; }

// "N", "Nk", "NM", "NG" (binary multiples), 1 to INT_MAX.
bool parse_bytes(std::string_view v, int64_t *out) noexcept {
    if (v.empty()) return false;
    int64_t mul = 1;
    // The suffix comes off first, and only digits may remain: '64k' is 64 * 1024 = 65536, while
    // 'k' alone fails. '2G' is 2147483648, one above INT_MAX, and is refused.
    switch (v.back()) {
    case 'k':
    case 'K':
        mul = 1024;
        v.remove_suffix(1);
        break;
    case 'm':
    case 'M':
        mul = 1024 * 1024;
        v.remove_suffix(1);
        break;
    case 'g':
    case 'G':
        mul = 1024 * 1024 * 1024;
        v.remove_suffix(1);
        break;
    default: break;
    }
    if (v.empty() || v.size() > 10) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    n *= mul;
    if (n < 1 || n > INT_MAX) return false;
    *out = n;
    return true;
}

bool parse_server(std::string_view s, bool tls, EndpointConfig *cfg, char *why, size_t cap) {
    for (char ch : s)
        if (const auto c = static_cast<unsigned char>(ch); !printable(c) || c == '@' || c == '/')
            return fail(why, cap,
                        "malformed endpoint: server address '%s' holds a character "
                        "that no host name has",
                        s);
    std::string_view port;
    // Inside brackets the colons belong to the address, so the port is looked for after ']':
    // '[::1]:4222' has close = 4 and port '4222'. '[]' has close = 1 and is refused.
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close == 1)
            return fail(why, cap, "malformed endpoint: IPv6 address '%s' lacks its closing ']'", s);
        std::string_view after = s.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return fail(why, cap,
                            "malformed endpoint: server address '%s': expected ':port' "
                            "after ']'",
                            s);
            port = after.substr(1);
            if (port.empty())
                return fail(why, cap,
                            "malformed endpoint: server address '%s' has "
                            "an empty port",
                            s);
        }
    } else {
        const size_t colon = s.find(':');
        if (colon != std::string_view::npos) {
            if (s.find(':', colon + 1) != std::string_view::npos)
                return fail(why, cap,
                            "malformed endpoint: server address '%s': an IPv6 address "
                            "goes in brackets, as in [::1]:4222",
                            s);
            if (colon == 0)
                return fail(why, cap, "malformed endpoint: server address '%s' has no host", s);
            port = s.substr(colon + 1);
            if (port.empty())
                return fail(why, cap,
                            "malformed endpoint: server address '%s' has "
                            "an empty port",
                            s);
        }
    }
    // An empty port here means that none was written, since a ':' with nothing after it has failed
    // above. The server URL then goes without one.
    if (!port.empty()) {
        long p = 0;
        for (char c : port) {
            // Testing p before it grows keeps a long run of digits from overflowing it: '999999'
            // reaches 99999 and is rejected at the sixth digit. '70000' gets through the loop and
            // fails the range test below.
            if (c < '0' || c > '9' || p > 65535) {
                p = -1;
                break;
            }
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535)
            return fail(why, cap, "malformed endpoint: port '%s' is not a number from 1 to 65535",
                        port);
    }
    std::string url = tls ? "tls://" : "nats://";
    url.append(s);
    if (url.size() >= kUrlCapacity)
        return fail(why, cap, "malformed endpoint: server address of more than 504 characters%s");
    cfg->servers.push_back(std::move(url));
    return true;
}

// Options are taken from left to right, and a repeated key overwrites the earlier value. Empty
// items, as left by '&&' or a final '&', are skipped. On failure the options already read stay in
// cfg.
bool parse_query(std::string_view q, EndpointConfig *cfg, char *why, size_t cap) {
    while (!q.empty()) {
        const size_t amp = q.find('&');
        const std::string_view item = q.substr(0, amp);
        // q moves past the item before anything else, so the continue below cannot meet the same
        // item again.
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        // Only the first '=' splits, so a value may hold more of them. The key is compared as
        // written; only the value is percent-decoded.
        const std::string_view key = item.substr(0, eq);
        size_t k = 0;
        while (k < kOptCount && key != kOptionSpecs[k].key) ++k;
        if (k == kOptCount)
            return fail(why, cap,
                        "malformed endpoint: unknown option '%s' (known: creds, nkey, "
                        "user, ca, cert, key, reconnect_buf, max_frame, queue, "
                        "queue_msgs, announce, discover)",
                        key);
        std::string value;
        // npos is tested first because npos + 1 wraps to 0, which would take the whole item for
        // its own value.
        if (eq == std::string_view::npos || !percent_decode(item.substr(eq + 1), &value) ||
            value.empty())
            return fail(why, cap, "malformed endpoint: option '%s' needs a value", key);
        if (kOptionSpecs[k].kind == OptionKind::Bytes && !parse_bytes(value, &cfg->option_bytes[k]))
            return fail(why, cap,
                        "malformed endpoint: option '%s' needs a byte count from 1 to "
                        "2147483647 (suffix k, M or G allowed)",
                        key);
        cfg->option_set[k] = true;
        cfg->option[k] = std::move(value);
    }
    return true;
}

// "NAME?options" without a scheme, as the nats tool takes a subject. A ':', '/' or '@' in the
// name means a server was meant ("host:4222/rx1", "nats:/h/x"): refused, with the scheme named.
bool parse_bare(std::string_view rest, EndpointConfig *cfg, char *why, size_t cap) {
    const size_t qm = rest.find('?');
    const std::string_view name = rest.substr(0, qm);
    // An empty string is refused, but '?queue=64k' is not: there only the name is empty, and it
    // becomes 'default'.
    if (rest.empty() || name.find_first_of(":/@") != std::string_view::npos)
        return fail(why, cap,
                    "malformed endpoint: scheme '(none)' is neither nats:// nor tls:// (a bare "
                    "stream name holds no ':', '/' or '@'; a server is written "
                    "nats://host:port/name)%s");
    // Tells the caller that servers is still empty and that resolve_bare has to fill it.
    cfg->bare = true;
    cfg->name.assign(name.empty() ? std::string_view("default") : name);
    return parse_query(qm == std::string_view::npos ? std::string_view{} : rest.substr(qm + 1), cfg,
                       why, cap);
}

bool parse_impl(const char *endpoint, EndpointConfig *cfg, char *why, size_t cap) {
    if (!endpoint) return fail(why, cap, "malformed endpoint: null%s");
    std::string_view rest(endpoint);
    if (rest.find("://") == std::string_view::npos) return parse_bare(rest, cfg, why, cap);
    if (rest.substr(0, sizeof kNatsScheme - 1) == kNatsScheme) {
        rest.remove_prefix(sizeof kNatsScheme - 1);
    } else if (rest.substr(0, sizeof kTlsScheme - 1) == kTlsScheme) {
        rest.remove_prefix(sizeof kTlsScheme - 1);
        cfg->tls = true;
    } else {
        return fail(why, cap, "malformed endpoint: scheme '%s' is neither nats:// nor tls://",
                    rest.substr(0, rest.find("://")));
    }
    // The servers end at the first '/' or '?', so in a password these must be written %2F and %3F.
    const size_t auth_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail =
        auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    // The last '@' ends the user part, so a plain '@' in a password stays inside it. The user part
    // is written once, ahead of the whole server list.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        cfg->has_userinfo = true;
        // Without a colon the text is a token. Otherwise the first colon ends the user name, and
        // the password may hold more. Decoding follows the split, so a '%3A' in a user name is not
        // taken for the separator. The password may be empty; the user name and the token may not.
        const size_t colon = info.find(':');
        bool ok;
        if (colon == std::string_view::npos) {
            ok = percent_decode(info, &cfg->url_token) && !cfg->url_token.empty();
        } else {
            ok = percent_decode(info.substr(0, colon), &cfg->url_user) &&
                 percent_decode(info.substr(colon + 1), &cfg->url_password) &&
                 !cfg->url_user.empty();
        }
        if (!ok)
            return fail(why, cap,
                        "malformed endpoint: the user part before '@' is empty or "
                        "badly percent-encoded%s");
    }
    if (authority.empty()) {
        // "nats://" alone: the client's own default server.
        cfg->servers.push_back(cfg->tls ? "tls://" : "nats://");
    } else {
        // A trailing or doubled comma leaves an empty item, which fails the endpoint instead of
        // being skipped.
        while (true) {
            const size_t comma = authority.find(',');
            const std::string_view one = authority.substr(0, comma);
            if (one.empty())
                return fail(why, cap, "malformed endpoint: empty server address in the list%s");
            if (!parse_server(one, cfg->tls, cfg, why, cap)) return false;
            if (comma == std::string_view::npos) break;
            authority.remove_prefix(comma + 1);
        }
    }
    std::string_view name, query;
    if (!tail.empty() && tail.front() == '/') {
        tail.remove_prefix(1);
        const size_t qm = tail.find('?');
        name = tail.substr(0, qm);
        if (qm != std::string_view::npos) query = tail.substr(qm + 1);
    } else if (!tail.empty()) {
        query = tail.substr(1);  // "?..." straight after the servers
    }
    cfg->name.assign(name.empty() ? std::string_view("default") : name);
    return parse_query(query, cfg, why, cap);
}

}  // namespace

// Nothing from an earlier parse survives in cfg, but a failed parse may leave it partly filled.
// bad_alloc becomes a message because the function is noexcept.
bool parse_endpoint(const char *endpoint, EndpointConfig *cfg, char *why, size_t cap) noexcept {
    try {
        *cfg = EndpointConfig{};
        return parse_impl(endpoint, cfg, why, cap);
    } catch (const std::bad_alloc &) {
        return fail(why, cap, "out of memory%s");
    }
}

bool check_name(std::string_view name, char *why, size_t cap) noexcept {
    size_t token_len = 0;
    // Runs one step past the last character, so that the end closes a token just as a '.' does.
    // 'a..b' fails at i = 2 with token_len 0, and an empty name fails at i = 0.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (token_len == 0)
                return fail(why, cap,
                            "bad name '%s': empty subject token (a leading, trailing "
                            "or doubled '.')",
                            name);
            token_len = 0;
            continue;
        }
        const auto c = static_cast<unsigned char>(name[i]);
        const char *what = nullptr;
        if (c == ' ')
            what = "a space";
        else if (c == '\t')
            what = "a tab";
        else if (c == '\r' || c == '\n')
            what = "a line break";
        else if (c == '*' || c == '>')
            what = "a wildcard";
        else if (c < 0x20 || c == 0x7f)
            what = "a control character";
        else if (c > 0x7f)
            what = "a non-ASCII byte";
        if (what) {
            char shown[160], ch[8];
            escape_text(name, shown, sizeof shown);
            escape_text(std::string_view(&name[i], 1), ch, sizeof ch);
            if (cap)
                std::snprintf(why, cap,
                              "bad name '%s': %s ('%s' at byte %zu) cannot be used in a "
                              "NATS subject token",
                              shown, what, ch, i);
            return false;
        }
        ++token_len;
    }
    return true;
}

size_t mask_endpoint(const char *endpoint, char *out, size_t cap) noexcept {
    if (!endpoint) endpoint = "";
    const std::string_view s(endpoint);
    // The user part ends at the last '@' before any query; everything between the scheme and
    // it is masked except a user name before ':'. A name holding '@' is masked too: showing
    // less is the safe side.
    const size_t scheme = s.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The search for '@' stops at the query, because an '@' in an option value ends no user part.
    const size_t query = s.find('?', start);
    const std::string_view head = s.substr(0, query);
    const size_t at = head.rfind('@');
    std::string_view parts[4] = {s, {}, {}, {}};
    if (at != std::string_view::npos && at >= start) {
        const std::string_view info = s.substr(start, at - start);
        const size_t colon = info.find(':');
        parts[0] = s.substr(0, start);
        parts[1] = colon == std::string_view::npos ? std::string_view{} : info.substr(0, colon + 1);
        parts[2] = "***";
        parts[3] = s.substr(at);
    }
    size_t n = 0;
    for (const auto &p : parts) {
        for (char c : p) {
            // n goes on counting when out is full, for the return value; the + 1 keeps a byte for
            // the terminator.
            if (n + 1 < cap) out[n] = c;
            ++n;
        }
    }
    if (cap) out[n < cap ? n : cap - 1] = '\0';
    return n;
}

// Makes text fit for a one-line message in single quotes: the quote, the backslash, control
// characters and non-ASCII bytes become printable escapes. out is terminated whenever cap is not
// 0.
void escape_text(std::string_view s, char *out, size_t cap) noexcept {
    if (cap == 0) return;
    size_t n = 0;
    auto put = [&](const char *t) {
        const size_t len = std::strlen(t);
        // A piece goes in whole or not at all, so no escape is cut in half, and >= keeps room for
        // the terminator: with cap 8 and n = 4, a four-character escape is refused because 4 + 4
        // reaches 8.
        if (n + len >= cap) return false;
        std::memcpy(out + n, t, len);
        n += len;
        return true;
    };
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        char buf[8];
        if (c == '\r')
            std::strcpy(buf, "\\r");
        else if (c == '\n')
            std::strcpy(buf, "\\n");
        else if (c == '\t')
            std::strcpy(buf, "\\t");
        else if (c == '\\')
            std::strcpy(buf, "\\\\");
        else if (c == '\'')
            std::strcpy(buf, "\\'");
        else if (c < 0x20 || c >= 0x7f)
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
        else {
            buf[0] = ch;
            buf[1] = '\0';
        }
        if (!put(buf)) {
            // Cut: mark it, in the room left.
            if (n + 3 < cap) {
                std::memcpy(out + n, "...", 3);
                n += 3;
            }
            break;
        }
    }
    out[n] = '\0';
}

// JetStream names cannot hold spaces, dots or wildcards, so these become '_', in the prefix too:
// 'A_' and 'rx.1' give 'A_rx_1'. The name cannot be read back from the result, as 'rx_1' gives the
// same text. What exceeds cap - 1 characters is cut.
void jetstream_name(char *out, size_t cap, const char *prefix, const char *name) noexcept {
    if (cap == 0) return;
    std::snprintf(out, cap, "%s%s", prefix, name);
    for (char *p = out; *p; ++p)
        if (*p == ' ' || *p == '*' || *p == '.' || *p == '>') *p = '_';
}

}  // namespace qv
