// The public key of an NKey seed file, which the client needs beside the seed to answer the
// server's challenge (the NATS tools derive it the same way).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Reads the first NKey seed ("S" followed by 57 base32 characters) of the file at path and
// writes its public key (56 characters and a NUL) into out. False, with the reason in why,
// when the file cannot be read or holds no valid seed. The seed is wiped after use.
bool nkey_public_from_seed_file(const char *path, char (&out)[57], char *why, size_t cap) noexcept;

// The parts of the encoding, for the tests that make keys of their own: the CRC-16/XMODEM of
// n bytes, and their base32 (no padding) into out, which holds (8n + 4) / 5 characters and a NUL.
uint16_t nkey_crc16(const unsigned char *p, size_t n) noexcept;
void nkey_base32(const unsigned char *p, size_t n, char *out) noexcept;

}  // namespace qv
