// The command line after qvstream read it: every endpoint's password or token overwritten in
// place, at the same length, and nothing else changed.
#include "tools/qvstream/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CliSecrets, EndpointSecretsLeaveTheArgumentAtItsLength) {
    struct Case {
        const char *arg, *after;
    };
    const Case cases[] = {
        {"nats://alice:s3cret@h:4222/x", "nats://alice:******@h:4222/x"},
        {"tls://tok3n@h/x?ca=/etc/ca.pem", "tls://*****@h/x?ca=/etc/ca.pem"},
        // The user part ends at the last '@' before the name, as the library reads it.
        {"nats://alice:p@ss@h1,h2/x", "nats://alice:****@h1,h2/x"},
        {"nats://alice:pw@h?user=bob", "nats://alice:**@h?user=bob"},
        {"nats://alice:@h/x", "nats://alice:@h/x"},  // empty password: nothing to hide
        // In an option's value, and two endpoints in one argument.
        {"--to=nats://a:b@h/x", "--to=nats://a:*@h/x"},
        {"nats://a:b@h/x,tls://t@g/y", "nats://a:*@h/x,tls://*@g/y"},
        // No user part, or an '@' only in the name or the query: unchanged.
        {"nats://h:4222/x", "nats://h:4222/x"},
        {"nats://h/x@y", "nats://h/x@y"},
        {"nats://h?creds=/a@b", "nats://h?creds=/a@b"},
        {"http://u:p@h/x", "http://u:p@h/x"},  // not an endpoint
        {"--count", "--count"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.arg, c.arg + std::char_traits<char>::length(c.arg) + 1);
        qvcli::hide_endpoint_secrets(buf.data());
        EXPECT_STREQ(buf.data(), c.after) << c.arg;
    }
}

}  // namespace
