// Endpoints as the command reads them (the library's forms: nats:// or tls://, a user part,
// server lists, query options), how they are shown (user part masked), and the messages for a
// failed create.
#pragma once

#include <cstddef>
#include <string>

namespace qvcli {

struct Endpoint {
    std::string text;   // as given: only ever handed to the library, never printed
    std::string shown;  // for output and metadata: user part masked, escaped
    std::string host;   // of the first server
    int port = 4222;
    std::string name;
};

// The longest URL ("nats://" + address) and name the library's buffers hold.
extern const size_t kMaxUrlLength;
extern const size_t kMaxNameLength;

bool is_local_host(const std::string &host);

// text with its user part masked and escaped, for every output and stored text.
std::string shown_endpoint(const std::string &text);

// Overwrites, in place and at the same length, the password or token of every endpoint in arg
// ("nats://" or "tls://" anywhere in it, "--to=nats://..." too) with '*', so that the
// process's command line (/proc/PID/cmdline, ps) no longer shows it: "nats://alice:s3cret@h"
// becomes "nats://alice:******@h". The user name stays.
void hide_endpoint_secrets(char *arg);

// The library's own reading, plus a host in the first server and a name short enough that the
// subscriber's subject is not cut. why never holds the user part.
bool parse_endpoint(const std::string &text, Endpoint &ep, std::string &why);

// False, after the message, for an endpoint the command cannot use (exit with kExitUsage).
bool read_endpoint(const char *cmd, const std::string &text, Endpoint &ep);

// Is something accepting TCP connections at host:port? why gets the reason when not.
bool tcp_listening(const std::string &host, int port, std::string *why);

// After a create returned null: the library's reason (qv_last_error), as "cannot connect" when
// no server was reachable. Returns kExitConnect.
int report_create_failure(const char *cmd, const Endpoint &ep, const char *what);

}  // namespace qvcli
