// The public key of an NKey seed file, which the client needs beside the seed to answer the
// server's challenge (the NATS tools derive it the same way).
#pragma once

#include <cstddef>

namespace qv {

// Reads the first NKey seed ("S" followed by 57 base32 characters) of the file at path and
// writes its public key (56 characters and a NUL) into out. False, with the reason in why,
// when the file cannot be read or holds no valid seed. The seed is wiped after use.
bool nkey_public_from_seed_file(const char *path, char (&out)[57], char *why, size_t cap) noexcept;

}  // namespace qv
