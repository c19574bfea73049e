// Settings read from the environment at the moment they are needed (QV_ANNOUNCE_PERIOD_MS,
// QV_WRITE_DEADLINE_MS): a value that is not a whole number within its range is ignored.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qv {

// name's value in milliseconds when it is a whole number from lo to hi, else dflt.
inline int64_t env_ms(const char *name, int64_t dflt, int64_t lo, int64_t hi) noexcept {
    const char *v = std::getenv(name);
    if (!v || !*v) return dflt;
    char *end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n < lo || n > hi) return dflt;
    return n;
}

}  // namespace qv
