// Credentials for the secured-server tests, made in the test's own folder: a CA, server and
// client certificates (openssl), NKey seeds and the JWTs of an operator set-up (Ed25519
// through libcrypto).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qvtest {

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the file can be opened by another reader as soon as this returns.
inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, because the iterator is at its end from
// the start.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ca.pem, server.pem/.key (for IP 127.0.0.1) and client.pem/.key in dir.
inline void make_certificates(const std::string &dir) {
    // Single quotes keep a folder name with spaces as one shell word; dir itself must contain no
    // single quote.
    const std::string d = "'" + dir + "'";
    // With -nodes the private keys are written unencrypted, so openssl does not stop to ask for a
    // passphrase. The outer spaces matter: this text is joined straight between other words.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The CA comes first because both later signings read ca.pem and ca.key. The server's address
    // goes into subjectAltName, where TLS clients look for an IP address. set -e ends the sequence
    // at the first command that fails.
    const std::string cmd =
        "set -e; cd " + d +
        ";"
        "openssl req -x509" +
        key +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=qvtest-ca;"
        "openssl req" +
        key +
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem;"
        "openssl req" +
        key +
        "-keyout client.key -out client.csr -subj /CN=qvtest-client;"
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile client.ext -out client.pem";
    // The parentheses make one subshell of the sequence, so the redirection silences all of it and
    // its exit status stands for the whole.
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}

// One key pair in three forms. raw is binary and may contain zero bytes, so it is used with its
// length of 32, not as a C string.
struct NKeyUser {
    std::string seed;     // "S" + type letter + ...
    std::string public_;  // type letter + ...
    std::string raw;      // the 32-byte Ed25519 seed, for signing
};

namespace detail {
// CRC-16 with polynomial 0x1021, top bit first, starting from 0. The single byte 0x01 becomes
// 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
inline uint16_t crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
// Base32 without padding: 36 bytes are 288 bits and give 58 characters, 35 bytes are 280 bits and
// give exactly 56.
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
    // Leftover bits are filled with zeros on the right. The byte 0xFF gives 31, which is '7', then
    // 111 becomes 11100, which is '4'.
    if (bits) out += a[(acc << (5 - bits)) & 31];
    return out;
}
inline std::string base64url(const std::string &in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        // The cast stops a signed char of 0x80 or above from sign-extending over the bits still
        // waiting in acc.
        acc = (acc << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
        acc &= (1u << bits) - 1;
    }
    if (bits) out += a[(acc << (6 - bits)) & 63];
    return out;
}
}  // namespace detail

// NKey types: operator 'O', account 'A', user 'U'.
constexpr unsigned kNKeyOperator = 14u << 3, kNKeyAccount = 0u, kNKeyUser = 20u << 3;

// A new NKey pair of the given type (a user by default).
inline NKeyUser make_nkey_user(unsigned type = kNKeyUser) {
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1)
        throw std::runtime_error("ed25519 keygen failed");
    EVP_PKEY_CTX_free(c);
    unsigned char seed[36], pub[35];
    // n is the buffer's size going in and the written length coming out, so it is set again before
    // the second call.
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, seed + 2, &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub + 1, &n);
    EVP_PKEY_free(k);
    // The two bytes place 'S' and the type letter on base32's 5-bit boundaries. For a user, type
    // 160, they are 0x95 0x00: 10010 is 18, 'S', and 10100 is 20, 'U'.
    seed[0] = static_cast<unsigned char>((18u << 3) | (type >> 5));
    seed[1] = static_cast<unsigned char>((type & 31u) << 3);
    // The checksum covers the prefix and the key, and is stored low byte first.
    uint16_t crc = detail::crc16(seed, 34);
    seed[34] = static_cast<unsigned char>(crc);
    seed[35] = static_cast<unsigned char>(crc >> 8);
    pub[0] = static_cast<unsigned char>(type);
    crc = detail::crc16(pub, 33);
    pub[33] = static_cast<unsigned char>(crc);
    pub[34] = static_cast<unsigned char>(crc >> 8);
    return {detail::base32(seed, 36), detail::base32(pub, 35),
            std::string(reinterpret_cast<char *>(seed + 2), 32)};
}

// A JWT of the NATS decentralised authentication: claims about subject, signed by issuer.
inline std::string make_jwt(const NKeyUser &issuer, const NKeyUser &subject,
                            const std::string &name, const std::string &nats_claims) {
    static int jti = 0;
    const std::string header = R"({"typ":"JWT","alg":"ed25519-nkey"})";
    // The counter gives each token of the process its own id. name and nats_claims are pasted in
    // unescaped, so name must need no JSON escaping and nats_claims must be a complete JSON value.
    const std::string claims = R"({"jti":"QVTEST)" + std::to_string(++jti) +
                               R"(","iat":1700000000,"iss":")" + issuer.public_ + R"(","name":")" +
                               name + R"(","sub":")" + subject.public_ + R"(","nats":)" +
                               nats_claims + "}";
    // The signature covers these encoded characters, dot included, and not the JSON they came
    // from.
    const std::string signed_part = detail::base64url(header) + "." + detail::base64url(claims);
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(issuer.raw.data()), 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t sig_len = sizeof sig;
    // Ed25519 takes no separate digest, hence the null digest type and the one-shot signing call.
    if (!k || !md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k) != 1 ||
        EVP_DigestSign(md, sig, &sig_len,
                       reinterpret_cast<const unsigned char *>(signed_part.data()),
                       signed_part.size()) != 1)
        throw std::runtime_error("ed25519 signing failed");
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return signed_part + "." +
           detail::base64url(std::string(reinterpret_cast<char *>(sig), sig_len));
}

// An operator, an account and a user: the server's configuration (operator mode, accounts
// preloaded into a memory resolver) and the user's credentials file text.
struct Decentralised {
    std::string server_config, creds;
};

inline Decentralised make_decentralised() {
    // The chain of trust: the operator signs itself and the account, and the account signs the
    // user.
    const NKeyUser op = make_nkey_user(kNKeyOperator), acc = make_nkey_user(kNKeyAccount),
                   user = make_nkey_user(kNKeyUser);
    const std::string op_jwt = make_jwt(op, op, "qvop", R"({"type":"operator","version":2})");
    const std::string acc_jwt = make_jwt(
        op, acc, "qvacc",
        R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
        R"("wildcards":true,"conn":-1,"leaf":-1},"default_permissions":{"pub":{},"sub":{}},)"
        R"("type":"account","version":2})");
    const std::string user_jwt = make_jwt(
        acc, user, "qvuser",
        R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})");
    Decentralised d;
    d.server_config = "operator: \"" + op_jwt + "\"\nresolver: MEMORY\nresolver_preload: {\n  " +
                      acc.public_ + ": \"" + acc_jwt + "\"\n}\n";
    // The client needs both parts: the JWT says who it is, and the seed signs the server's
    // challenge.
    d.creds = "-----BEGIN NATS USER JWT-----\n" + user_jwt +
              "\n------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\n" + user.seed +
              "\n------END USER NKEY SEED------\n";
    return d;
}

}  // namespace qvtest
