// The servers of a bare name, as the nats tool finds them: NATS_URL, else the selected nats
// context's url, else nats://127.0.0.1:4222; and the context's credentials and TLS files, which
// come after the endpoint's and the environment's (qv/endpoint.h has the whole rule). Unlike
// endpoint_url.hpp this reads the environment and files.
#pragma once

#include <cstddef>

#include "stream/endpoint_url.hpp"

namespace qv {

constexpr size_t kContextFileMax = 64 * 1024;  // a context file above this is refused
constexpr char kDefaultServer[] = "nats://127.0.0.1:4222";

// Fills a bare name's servers, origin and context settings. False, with the reason in why
// (the file's path and what is wrong with it, never a secret), for a NATS_URL that is not a
// server list, or a selected context that cannot be read or is not a context.
bool resolve_bare(EndpointConfig *cfg, char *why, size_t cap) noexcept;

}  // namespace qv
