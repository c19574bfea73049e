// Endpoint strings in the conventions of the NATS tools, and the endpoint names that become
// subject tokens. Pure: nothing here touches the network, the environment or a file.
//
//   SCHEME "://" [USERINFO "@"] SERVER ("," SERVER)* ["/" NAME] ["?" KEY "=" VALUE ("&" ...)*]
//
// SCHEME is "nats" or "tls" (TLS required); USERINFO is "user:password" or a token; SERVER is
// host[:port] with IPv6 literals in brackets; NAME ends at "?" and is "default" when empty.
// Values and the user part are percent-decoded.
//
//   NAME ["?" KEY "=" VALUE ("&" ...)*]       a bare name: no "://", no ':', '/' or '@' in NAME
//
// A bare name names no server: parse_endpoint marks it (EndpointConfig::bare) and leaves the
// servers empty; resolve_bare (endpoint_context.hpp) fills them from the environment or the
// selected nats context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

constexpr size_t kUrlCapacity = 512;  // one server URL, "nats://host:port", with its NUL

// One endpoint query option: its key, the environment variable that gives it when the endpoint
// does not, and what its value is.
enum class OptionKind { Path, Text, Bytes };
struct OptionSpec {
    const char *key;
    const char *env;  // null: no environment variable
    OptionKind kind;
};

// The option keys, in the order of EndpointConfig::option. New keys are added at the end.
enum OptionIndex : size_t {
    kOptCreds,         // credentials file: JWT and NKey seed
    kOptNkey,          // NKey seed file
    kOptUser,          // user name (the password comes from the user part or NATS_PASSWORD)
    kOptCa,            // trusted CA certificates file
    kOptCert,          // client certificate chain file
    kOptKey,           // client private key file
    kOptReconnectBuf,  // bytes the client buffers while reconnecting
    kOptMaxFrame,      // largest fragmented frame a receiver reassembles, in bytes
    kOptQueue,         // bytes a receiver's client queue holds at most
    kOptQueueMsgs,     // messages a receiver's client queue holds at most
    kOptAnnounce,      // "0", "off", "no" or "false": the context does not announce its stream
    kOptDiscover,      // "1"/"0" (on, yes, true / off, no, false): follow the servers a server
                       // advertises; default: only when the connection sends no password or token
    kOptCount
};
extern const OptionSpec kOptionSpecs[kOptCount];

struct EndpointConfig {
    bool bare = false;                 // a bare name: the servers come from resolve_bare
    bool tls = false;                  // "tls://": TLS required
    std::vector<std::string> servers;  // "nats://host:port" each, no user part
    bool has_userinfo = false;
    std::string url_user;  // "user:password" form
    std::string url_password;
    std::string url_token;  // "token" form
    std::string name;
    bool option_set[kOptCount] = {};
    std::string option[kOptCount];         // as given (Path, Text)
    int64_t option_bytes[kOptCount] = {};  // Bytes options, parsed
    // Filled by resolve_bare only: where the servers came from, for messages ("server from
    // NATS_URL"), and the selected nats context's settings, below the endpoint's and the
    // environment's (only its Path options and user are kept in context_option).
    std::string origin;
    bool context_set[kOptCount] = {};
    std::string context_option[kOptCount];
    std::string context_password;
    std::string context_token;
};

// Fills cfg from endpoint. On failure returns false and writes into why (cap bytes) which part
// of the endpoint is malformed; the text never holds the user part.
bool parse_endpoint(const char *endpoint, EndpointConfig *cfg, char *why, size_t cap) noexcept;

// Checks that name is one or more NATS subject tokens separated by '.': every token non-empty
// and made of printable ASCII other than '*' and '>'. On failure writes the reason, with the
// offending byte escaped, into why.
bool check_name(std::string_view name, char *why, size_t cap) noexcept;

// The endpoint with its user part masked: "nats://alice:***@h:4222/x", "nats://***@h/x".
// Writes at most cap - 1 characters and a NUL (when cap > 0); returns the full length.
size_t mask_endpoint(const char *endpoint, char *out, size_t cap) noexcept;

// Writes s into out with every byte outside printable ASCII (and the backslash and quote)
// escaped as \r, \n, \t or \xNN; cut to cap - 1 characters.
void escape_text(std::string_view s, char *out, size_t cap) noexcept;

// prefix + name with every space, '*', '.' and '>' replaced by '_', cut to cap - 1 characters.
void jetstream_name(char *out, size_t cap, const char *prefix, const char *name) noexcept;

}  // namespace qv
