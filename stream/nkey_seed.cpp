// NKey seeds: base32 (RFC 4648, no padding) of a 2-byte prefix, the 32-byte Ed25519 seed and a
// CRC-16/XMODEM of the rest, little-endian. The public key is base32 of a 1-byte type prefix,
// the 32-byte Ed25519 public key and its CRC.
#include "stream/nkey_seed.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 58 characters carry 290 bits, the 36 seed bytes and 2 bits left over; 35 public bytes are 280
// bits, exactly 56 characters.
constexpr size_t kSeedChars = 58, kSeedBytes = 36, kPublicBytes = 35;

// Bitwise, high bit first, from 0 with no final inversion: the single byte 0x01 becomes 0x0100,
// reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
uint16_t crc16(const unsigned char *p, size_t n) noexcept {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// False for a character outside the alphabet or fewer than out_len bytes. Bits beyond the last
// whole byte are dropped unchecked.
bool decode32(const char *s, size_t n, unsigned char *out, size_t out_len) noexcept {
    uint32_t acc = 0;
    int bits = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *pos = std::strchr(kAlphabet, s[i]);
        // strchr also finds the alphabet's terminator, so a NUL needs its own test.
        if (!pos || !s[i]) return false;
        acc = (acc << 5) | static_cast<uint32_t>(pos - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (k < out_len) out[k++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return k == out_len;
}

// out needs room for the NUL too: 35 bytes take 57 characters.
void encode32(const unsigned char *p, size_t n, char *out) noexcept {
    uint32_t acc = 0;
    int bits = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out[k++] = kAlphabet[(acc >> bits) & 31];
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out[k++] = kAlphabet[(acc << (5 - bits)) & 31];
    out[k] = '\0';
}

bool is_base32(char c) noexcept { return c && std::strchr(kAlphabet, c); }

// fmt must take exactly one string, the path. A cap of 0 leaves why untouched.
bool fail(char *why, size_t cap, const char *fmt, const char *path) noexcept {
    if (cap) std::snprintf(why, cap, fmt, path);
    return false;
}

}  // namespace

// out is written only on success.
bool nkey_public_from_seed_file(const char *path, char (&out)[57], char *why, size_t cap) noexcept {
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        if (cap)
            std::snprintf(why, cap, "NKey seed file '%s' cannot be read: %s", path,
                          std::strerror(errno));
        return false;
    }
    char text[8192];
    // Only the first 8191 bytes are searched.
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    unsigned char raw[kSeedBytes];
    bool found = false;
    for (size_t i = 0; i + kSeedChars <= n && !found; ++i) {
        // A candidate starts a base32 run, so an S inside a longer word is skipped.
        if (text[i] != 'S' || (i > 0 && is_base32(text[i - 1]))) continue;
        size_t len = 0;
        while (i + len < n && is_base32(text[i + len])) ++len;
        // The whole run must be 58 long: the word SEED in a header line stops here with 4.
        if (len != kSeedChars) continue;
        if (!decode32(text + i, kSeedChars, raw, sizeof raw)) continue;
        const uint16_t want = static_cast<uint16_t>(raw[34] | (raw[35] << 8));
        // 18 is the index of S, held in the top five bits. A failed check lets the scan go on.
        found = (raw[0] & 0xF8) == (18 << 3) && crc16(raw, 34) == want;
    }
    OPENSSL_cleanse(text, sizeof text);
    if (!found) return fail(why, cap, "NKey seed file '%s' holds no valid seed", path);

    unsigned char pub[kPublicBytes];
    // The public type prefix straddles two bytes: for a seed starting SU, raw[0] is 0x95 and
    // raw[1] is 0, giving 0xA0, which encodes as U.
    pub[0] = static_cast<unsigned char>(((raw[0] & 0x07) << 5) | ((raw[1] & 0xF8) >> 3));
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw + 2, 32);
    // The key object holds its own copy by now.
    OPENSSL_cleanse(raw, sizeof raw);
    size_t pub_len = 32;
    const bool ok =
        key && EVP_PKEY_get_raw_public_key(key, pub + 1, &pub_len) == 1 && pub_len == 32;
    EVP_PKEY_free(key);
    if (!ok) return fail(why, cap, "NKey seed file '%s': the key could not be derived", path);
    const uint16_t crc = crc16(pub, 33);
    pub[33] = static_cast<unsigned char>(crc & 0xff);
    pub[34] = static_cast<unsigned char>(crc >> 8);
    encode32(pub, sizeof pub, out);
    return true;
}

}  // namespace qv
