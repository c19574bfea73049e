// The worked examples of docs/wire-format.md are the bytes the library really publishes: a
// publisher on a server whose max_payload is 120 sends a three-sample ci16 frame whole, a
// sixteen-sample one as two fragments, then end of stream, and a plain client subscription
// takes the messages off the wire. Each is compared with the hex block of the same name.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv/qvstream.h"
#include "support/nats_server.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks start with a line "<!-- bytes: NAME -->"; the fenced block after it holds lines
// "OFFSET: XX XX ...", anything after two spaces past the bytes being a comment.
std::map<std::string, Bytes> doc_blocks() {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/docs/wire-format.md");
    std::map<std::string, Bytes> blocks;
    std::string line, name;
    bool inside = false;
    while (std::getline(in, line)) {
        const std::string tag = "<!-- bytes: ";
        if (line.rfind(tag, 0) == 0) {
            name = line.substr(tag.size(), line.find(" -->") - tag.size());
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (inside) name.clear();
            inside = !inside && !name.empty();
            continue;
        }
        if (!inside) continue;
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string body = line.substr(colon + 2);
        const size_t comment = body.find("   ");
        if (comment != std::string::npos) body.resize(comment);
        std::istringstream hex(body);
        std::string tok;
        while (hex >> tok)
            blocks[name].push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return blocks;
}

std::string dump(const Bytes &b) {
    std::ostringstream o;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0)
            o << (i ? "\n" : "") << std::hex << std::setw(4) << std::setfill('0') << i << ":";
        o << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(b[i]);
    }
    return o.str();
}

TEST(WireFormatDocument, ExamplesAreTheBytesThePublisherSends) {
    qvtest::NatsServer server({.max_payload = 120});
    natsConnection *nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server.url().c_str()), NATS_OK);
    natsSubscription *sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc, "iq.doc.*"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

    qv_ctx *pub = qv_pub_create((server.url() + "/doc").c_str(), QV_SAMPLE_CI16);
    ASSERT_NE(pub, nullptr);
    const uint64_t t0 = 1700000000000000000ull;
    const int16_t three[] = {1, -1, 32767, -32768, 0, 256};
    qv_ctx_set_timestamp_ns(pub, t0);
    ASSERT_EQ(qv_pub_send_ci16(pub, three, 3, 1e6, 100e6), QV_OK);
    int16_t sixteen[32];
    for (int i = 0; i < 16; ++i) {
        sixteen[2 * i] = static_cast<int16_t>(i);
        sixteen[2 * i + 1] = static_cast<int16_t>(-i);
    }
    qv_ctx_set_timestamp_ns(pub, t0 + 3000);
    ASSERT_EQ(qv_pub_send_ci16(pub, sixteen, 16, 1e6, 100e6), QV_OK);
    qv_ctx_set_timestamp_ns(pub, t0 + 19000);
    ASSERT_EQ(qv_pub_send_eos(pub), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub, 2000), QV_OK);

    const char *names[] = {"ci16-whole", "ci16-fragment-0", "ci16-fragment-1", "eos"};
    const char *subjects[] = {"iq.doc.CI16", "iq.doc.CI16", "iq.doc.CI16", "iq.doc.EOS"};
    const auto blocks = doc_blocks();
    for (int i = 0; i < 4; ++i) {
        natsMsg *m = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 5000), NATS_OK) << names[i];
        EXPECT_STREQ(natsMsg_GetSubject(m), subjects[i]);
        const auto *d = reinterpret_cast<const uint8_t *>(natsMsg_GetData(m));
        const Bytes wire(d, d + natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
        const auto it = blocks.find(names[i]);
        if (it == blocks.end()) {
            ADD_FAILURE() << "no block '" << names[i] << "' in the document; on the wire:\n"
                          << dump(wire);
            continue;
        }
        EXPECT_EQ(it->second, wire) << names[i] << " on the wire:\n" << dump(wire);
    }
    qv_pub_destroy(pub);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
}

}  // namespace
