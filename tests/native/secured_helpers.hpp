// Credentials for the secured-server tests, made in the test's own folder: a CA, server and
// client certificates (openssl), and NKey user seeds (Ed25519 through libcrypto).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qvtest {

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ca.pem, server.pem/.key (for IP 127.0.0.1) and client.pem/.key in dir.
inline void make_certificates(const std::string &dir) {
    const std::string d = "'" + dir + "'";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "set -e; cd " + d + ";"
        "openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 2 -subj /CN=qvtest-ca;"
        "openssl req" + key + "-keyout server.key -out server.csr -subj /CN=127.0.0.1;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem;"
        "openssl req" + key + "-keyout client.key -out client.csr -subj /CN=qvtest-client;"
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile client.ext -out client.pem";
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}

struct NKeyUser {
    std::string seed;    // "SU..."
    std::string public_; // "U..."
};

namespace detail {
inline uint16_t crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
inline std::string base32(const unsigned char *p, size_t n) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 5) out += a[(acc >> (bits -= 5)) & 31];
        acc &= (1u << bits) - 1;
    }
    if (bits) out += a[(acc << (5 - bits)) & 31];
    return out;
}
}  // namespace detail

// A new NKey user: seed prefix "SU", public key prefix "U".
inline NKeyUser make_nkey_user() {
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1)
        throw std::runtime_error("ed25519 keygen failed");
    EVP_PKEY_CTX_free(c);
    unsigned char seed[36], pub[35];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, seed + 2, &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub + 1, &n);
    EVP_PKEY_free(k);
    const unsigned user = 20u << 3;
    seed[0] = static_cast<unsigned char>((18u << 3) | (user >> 5));
    seed[1] = static_cast<unsigned char>((user & 31u) << 3);
    uint16_t crc = detail::crc16(seed, 34);
    seed[34] = static_cast<unsigned char>(crc);
    seed[35] = static_cast<unsigned char>(crc >> 8);
    pub[0] = static_cast<unsigned char>(user);
    crc = detail::crc16(pub, 33);
    pub[33] = static_cast<unsigned char>(crc);
    pub[34] = static_cast<unsigned char>(crc >> 8);
    return {detail::base32(seed, 36), detail::base32(pub, 35)};
}

}  // namespace qvtest
