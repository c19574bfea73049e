// Endpoints as the command reads them (nats://host[:port][/name]) and the checks that turn a
// silent failure of the library to create a context into a message.
#pragma once

#include <cstddef>
#include <string>

namespace qvcli {

struct Endpoint {
    std::string text;     // as given
    std::string address;  // after "nats://", before the first "/" (may carry user:pass@)
    std::string host;
    int port = 4222;
    std::string name;
};

// The longest URL ("nats://" + address) and name the library's buffers hold.
extern const size_t kMaxUrlLength;
extern const size_t kMaxNameLength;

bool is_local_host(const std::string &host);

// The same split the library makes, plus the checks that turn a silent failure to create (or a
// subject that matches nothing) into a message: a host and a numeric port, and a name that is a
// valid NATS subject part, short enough that the subscriber's subject is not cut.
bool parse_endpoint(const std::string &text, Endpoint &ep, std::string &why);

// False, after the message, for an endpoint the command cannot use (exit with kExitUsage).
bool read_endpoint(const char *cmd, const std::string &text, Endpoint &ep);

// Is something accepting TCP connections at host:port? why gets the reason when not.
bool tcp_listening(const std::string &host, int port, std::string *why);

// After a create returned null: says whether the server was unreachable or refused the setup.
// Returns kExitConnect.
int report_create_failure(const char *cmd, const Endpoint &ep, const char *what);

}  // namespace qvcli
