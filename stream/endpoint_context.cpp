// A bare name's servers and the nats context's settings; see endpoint_context.hpp.
#include "stream/endpoint_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "qv/endpoint.h"
#include "stream/json_text.hpp"
#include "stream/last_error.hpp"

namespace qv {

namespace {

// Finds the servers for an endpoint that is only a name, along with the login and TLS settings of
// the selected nats context. resolve_impl reads NATS_URL first, then the context's JSON file, and
// falls back to a built-in default. These steps fill one EndpointConfig, and a later source may
// supply servers only while its list is still empty, so the order of the steps is the precedence.
// qv_endpoint_servers joins parsing, the name check and this lookup for C callers.
constexpr size_t kSelectionFileMax = 4096;  // context.txt holds one name

// Both values are passed to snprintf whatever fmt uses, so a format may name just one, and a
// message without a value ends in a %s that prints nothing. The result is always false, so callers
// can return the call itself.
bool fail(char *why, size_t cap, const char *fmt, std::string_view a = {},
          std::string_view b = {}) noexcept {
    char one[200], two[300];
    escape_text(a, one, sizeof one);
    escape_text(b, two, sizeof two);
    if (cap) std::snprintf(why, cap, fmt, one, two);
    return false;
}

std::string escaped(std::string_view s) {
    char shown[300];
    escape_text(s, shown, sizeof shown);
    return shown;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Reads a regular file of at most max bytes into *out; 0, else the errno (EFBIG when larger).
// Opened without blocking, so that a FIFO put in the file's place cannot hold the caller.
int read_bounded(const std::string &path, size_t max, std::string *out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile. An err set here skips the read loop.
    struct stat st{};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) > max)
        err = EFBIG;
    out->clear();
    char buf[4096];
    while (err == 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        // Tested before the append, so out never grows past max; a file of exactly max bytes
        // passes.
        if (out->size() + static_cast<size_t>(n) > max)
            err = EFBIG;  // grew after the fstat
        else
            out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return err;
}

const char *read_error(int err) noexcept {
    if (err == EFBIG) return "larger than 64 KiB, which no context file is";
    if (err == EINVAL) return "not a regular file";
    return std::strerror(err);
}

// Adds the servers of a comma-separated list ("nats://h:4222", "tls://h", "h:4222", a user
// part allowed) to cfg. source names the list in messages ("NATS_URL").
bool add_servers(std::string_view list, const char *source, EndpointConfig *cfg, char *why,
                 size_t cap) {
    while (true) {
        // The list is split before any user part is looked at, so a comma in a password must be
        // written %2C.
        const size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        std::string url(item.find("://") == std::string_view::npos ? "nats://" : "");
        url.append(item);
        if (!url.empty() && url.back() == '/') url.pop_back();
        char masked[600];
        mask_endpoint(url.c_str(), masked, sizeof masked);
        if (item.empty()) return fail(why, cap, "%s holds an empty server address%s", source);
        if (url.find('/', url.find("://") + 3) != std::string::npos ||
            url.find('?') != std::string::npos)
            return fail(why, cap, "%s: '%s' is not a server: it holds a name or options", source,
                        masked);
        // Each item goes through the whole endpoint parser, so the same host, port and user rules
        // apply. It needs its own config because parse_endpoint resets the one it is given.
        EndpointConfig one;
        char reason[400];
        if (!parse_endpoint(url.c_str(), &one, reason, sizeof reason)) {
            std::string_view r(reason);
            constexpr std::string_view lead = "malformed endpoint: ";
            // Drops the parser's lead so that the message does not speak of an endpoint; a reason
            // without it, such as out of memory, stays whole.
            if (r.substr(0, lead.size()) == lead) r.remove_prefix(lead.size());
            if (cap)
                std::snprintf(why, cap, "%s is not a server list: %.*s", source,
                              static_cast<int>(r.size()), r.data());
            return false;
        }
        cfg->tls = cfg->tls || one.tls;
        // The first user part in the list is kept, and those of later items are dropped.
        if (one.has_userinfo && !cfg->has_userinfo) {
            cfg->has_userinfo = true;
            cfg->url_user = one.url_user;
            cfg->url_password = one.url_password;
            cfg->url_token = one.url_token;
        }
        for (auto &s : one.servers) cfg->servers.push_back(std::move(s));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // One scheme for the whole list, as in an endpoint: TLS for all when any asks for it.
    if (cfg->tls)
        for (auto &s : cfg->servers)
            if (s.compare(0, 7, "nats://") == 0) s.replace(0, 7, "tls://");
    return true;
}

// The nats tool's configuration folder: $XDG_CONFIG_HOME/nats, else ~/.config/nats.
std::string config_dir() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/nats";
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/nats";
    return {};
}

// The selected context's name (empty: none) and what selected it.
bool selected_context(const std::string &dir, std::string *name, std::string *by, char *why,
                      size_t cap) {
    // NATS_CONTEXT wins, and context.txt is then not opened. A true result with an empty name
    // means that nothing is selected: no folder, no context.txt, or a blank one.
    const char *env = std::getenv("NATS_CONTEXT");
    if (env && *env) {
        *name = env;
        *by = "NATS_CONTEXT";
    } else {
        if (dir.empty()) return true;
        const std::string path = dir + "/context.txt";
        std::string text;
        const int err = read_bounded(path, kSelectionFileMax, &text);
        if (err == ENOENT) return true;
        if (err != 0)
            return fail(why, cap, "the selected nats context cannot be read from '%s': %s", path,
                        err == EFBIG ? "larger than 4 KiB" : read_error(err));
        *name = std::string(trim(text));
        *by = path;
        if (name->empty()) return true;
    }
    // The nats tool's rule for a context name, which keeps the file inside the folder.
    bool ok = name->find("..") == std::string::npos;
    for (char ch : *name)
        if (const auto c = static_cast<unsigned char>(ch); c <= 0x20 || c >= 0x7f || c == '/')
            ok = false;
    if (!ok) return fail(why, cap, "'%s' (from %s) is not a nats context name", *name, *by);
    // Without a folder this point is reached only through NATS_CONTEXT. A context chosen that way
    // is an error when it cannot be looked up, not a reason to use the default server.
    if (dir.empty())
        return fail(why, cap,
                    "nats context '%s' (from %s): neither XDG_CONFIG_HOME nor HOME is set%s", *name,
                    *by);
    return true;
}

// Only a leading '~/' is replaced: with HOME=/home/u, '~/a.creds' becomes '/home/u/a.creds', while
// '~other/a' stays as it is. No shell has expanded paths that come from a JSON file.
std::string home_path(std::string path) {
    const char *home = std::getenv("HOME");
    if (path.compare(0, 2, "~/") == 0 && home && *home) path.replace(0, 1, home);
    return path;
}

// Reads one context file into cfg: its url when the servers are not given yet, its
// authentication and TLS files as the settings after the endpoint's and the environment's.
bool load_context(const std::string &path, const std::string &label, EndpointConfig *cfg, char *why,
                  size_t cap) {
    std::string text;
    const int err = read_bounded(path, kContextFileMax, &text);
    if (err != 0) {
        char shown[300];
        escape_text(path, shown, sizeof shown);
        if (cap)
            std::snprintf(why, cap, "%s: '%s' cannot be read: %s", label.c_str(), shown,
                          read_error(err));
        return false;
    }
    json::Value doc;
    json::ParseError pe;
    if (!json::parse(text, &doc, json::Limits{16, 4096, true}, &pe)) {
        if (cap)
            std::snprintf(why, cap, "%s: '%s' is not JSON: %s at byte %zu", label.c_str(),
                          escaped(path).c_str(), pe.what, pe.at);
        return false;
    }
    if (doc.type != json::Value::Object)
        return fail(why, cap, "%s: '%s' is not a JSON object", label, path);
    // The positions here are the indexes into value used below (0 is url, 2 password, 3 token, the
    // rest through from[]), so a new field belongs at the end.
    static const char *const kFields[] = {"url",  "user", "password", "token", "creds",
                                          "nkey", "ca",   "cert",     "key"};
    std::string value[sizeof kFields / sizeof *kFields];
    for (size_t i = 0; i < sizeof kFields / sizeof *kFields; ++i) {
        const json::Value *v = doc.find(kFields[i]);
        // A null field counts as absent, as an empty string does further down; any other type that
        // is not a string fails the context.
        if (!v || v->type == json::Value::Null) continue;
        if (v->type != json::Value::String)
            return fail(why, cap, "%s: field '%s' is not a string", label, kFields[i]);
        value[i] = v->text;
    }
    // When NATS_URL has given servers, the context's url is not parsed, so a malformed one is no
    // error then. The login and TLS fields below are still taken.
    if (cfg->servers.empty() && !value[0].empty()) {
        if (!add_servers(value[0], (label + " url").c_str(), cfg, why, cap)) return false;
        cfg->origin = "server from " + label;
    }
    cfg->context_password = value[2];
    cfg->context_token = value[3];
    // Parallel arrays: keys[i] is filled from value[from[i]], so for i = 1 kOptCreds gets
    // value[4], the creds path. The user name is copied as it stands; the others are file paths,
    // where '~/' is expanded.
    const size_t keys[] = {kOptUser, kOptCreds, kOptNkey, kOptCa, kOptCert, kOptKey};
    const size_t from[] = {1, 4, 5, 6, 7, 8};
    for (size_t i = 0; i < sizeof keys / sizeof *keys; ++i) {
        if (value[from[i]].empty()) continue;
        cfg->context_set[keys[i]] = true;
        cfg->context_option[keys[i]] =
            keys[i] == kOptUser ? value[from[i]] : home_path(value[from[i]]);
    }
    return true;
}

// Expects cfg->servers to be empty, as parse_endpoint leaves it for a bare name. NATS_URL must be
// handled before load_context, which looks at the list to decide about the context's url. A
// selected context is loaded even when NATS_URL is set, so an unreadable one fails the call then
// too.
bool resolve_impl(EndpointConfig *cfg, char *why, size_t cap) {
    const char *url = std::getenv("NATS_URL");
    if (url && *url) {
        if (!add_servers(url, "NATS_URL", cfg, why, cap)) return false;
        cfg->origin = "server from NATS_URL";
    }
    const std::string dir = config_dir();
    std::string name, by;
    if (!selected_context(dir, &name, &by, why, cap)) return false;
    if (!name.empty()) {
        char shown[200];
        escape_text(name, shown, sizeof shown);
        const std::string label = std::string("nats context '") + shown + "'";
        if (!load_context(dir + "/context/" + name + ".json", label, cfg, why, cap)) return false;
    }
    if (cfg->servers.empty()) {
        cfg->servers.emplace_back(kDefaultServer);
        cfg->origin = std::string("default server ") + kDefaultServer +
                      (name.empty() ? ": no NATS_URL, no nats context selected"
                                    : ": no NATS_URL, and the nats context gives no url");
    }
    return true;
}

}  // namespace

// bad_alloc is caught because leaving a noexcept function by exception would end the process.
// After a false result cfg may be partly filled.
bool resolve_bare(EndpointConfig *cfg, char *why, size_t cap) noexcept {
    try {
        return resolve_impl(cfg, why, cap);
    } catch (const std::bad_alloc &) {
        return fail(why, cap, "out of memory%s");
    }
}

}  // namespace qv

// Returns the full length of the comma-separated list even when cap cut the copy, so a first call
// with out null (taken as cap 0) tells the buffer size, less the terminator. 0 means failure, with
// the reason in the last error. The name is checked before resolve_bare, so a bad one fails before
// the environment or files are read. Logins do not appear, since parse_server builds its URLs from
// the text after '@'.
extern "C" QV_API size_t qv_endpoint_servers(const char *endpoint, char *out, size_t cap) noexcept {
    qv::clear_error();
    if (!out) cap = 0;
    if (cap) *out = '\0';
    char why[qv::kErrorCap];
    try {
        qv::EndpointConfig cfg;
        if (!qv::parse_endpoint(endpoint, &cfg, why, sizeof why) ||
            !qv::check_name(cfg.name, why, sizeof why) ||
            (cfg.bare && !qv::resolve_bare(&cfg, why, sizeof why))) {
            qv::set_error("%s", why);
            return 0;
        }
        std::string list;
        for (const auto &s : cfg.servers) list.append(list.empty() ? "" : ",").append(s);
        if (cap) std::snprintf(out, cap, "%s", list.c_str());
        return list.size();
    } catch (const std::bad_alloc &) {
        qv::set_error("out of memory");
        return 0;
    }
}
