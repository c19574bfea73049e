// The JSON reader's bounded form (stream/json_text.hpp): the reason and the byte offset it gives
// for a refusal, its bound on the number of values, and the escaped line breaks a caller may
// accept. What it accepts and refuses by default is in test_directory.cpp (DirectoryJson).
#include "stream/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(JsonTextBounded, RefusalsNameTheReasonAndTheByte) {
    struct Case {
        std::string text;
        const char *what;
        size_t at;
    };
    const Case cases[] = {
        {"", "unexpected end", 0},
        {"[1, 2", "unexpected end", 5},
        {"{\"a\" 1}", "expected ':'", 5},
        {"{\"a\":1 \"b\"}", "expected ',' or '}'", 7},
        {"[1 2]", "expected ',' or ']'", 3},
        {"{1:2}", "expected a member name", 1},
        {"[tru]", "unexpected character", 1},
        {"[1.]", "bad number", 3},
        {"\"abc", "unterminated string", 4},
        {"\"\\x\"", "bad escape", 3},
        {"\"\\u12g4\"", "bad \\u escape", 6},
        {"\"\\u12", "short \\u escape", 3},
        {"\"\\udc00\"", "lone surrogate", 7},
        {"\"\\ud800x\"", "lone surrogate", 7},
        {"\"ok\xff\"", "invalid UTF-8 in a string", 3},
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string", 1},
        {"\"a\x01\"", "control character in a string", 2},
        {"\"a\\u0001\"", "control character in a string", 8},
        {"\"\xc2\x9b\"", "control character in a string", 1},
        {"[[[[]]]]", "nested too deeply", 3},
        {"{} {}", "trailing characters", 3},
    };
    for (const Case &c : cases) {
        qv::json::Value v;
        qv::json::ParseError error;
        EXPECT_FALSE(qv::json::parse(c.text, &v, qv::json::Limits{3, SIZE_MAX, false}, &error))
            << c.text;
        EXPECT_STREQ(error.what, c.what) << c.text;
        EXPECT_EQ(error.at, c.at) << c.text;
    }
}

TEST(JsonTextBounded, ValuesAreCountedToTheBound) {
    // Four values: the object, the array and its two items; members' names are not values.
    const std::string text = "{\"a\": [1, \"x\"]}";
    qv::json::Value v;
    qv::json::ParseError error;
    EXPECT_TRUE(qv::json::parse(text, &v, qv::json::Limits{8, 4, false}, &error)) << error.what;
    EXPECT_FALSE(qv::json::parse(text, &v, qv::json::Limits{8, 3, false}, &error));
    EXPECT_STREQ(error.what, "too many values");
}

TEST(JsonTextBounded, EscapedLineBreaksOnlyWhereAllowed) {
    struct Case {
        const char *text;
        bool with_line_breaks;  // accepted when they are allowed
        const char *decoded;
    };
    const Case cases[] = {
        {"\"a\\nb\"", true, "a\nb"},
        {"\"a\\r\\n\"", true, "a\r\n"},
        {"\"\\u000a\\u000D\"", true, "\n\r"},
        {"\"a\\tb\"", true, "a\tb"},  // tab, which the reader always leaves to its caller
        {"\"a\\fb\"", false, nullptr},
        {"\"a\\bb\"", false, nullptr},
        {"\"a\\u001b\"", false, nullptr},
        {"\"a\\u0085\"", false, nullptr},  // NEL, a C1 control, is no line break here
        {"\"a\nb\"", false, nullptr},      // raw, which JSON itself forbids
    };
    for (const Case &c : cases) {
        qv::json::Value v;
        const bool tab = std::string(c.text).find("\\t") != std::string::npos;
        EXPECT_EQ(qv::json::parse(c.text, &v, qv::json::Limits{2, SIZE_MAX, false}, nullptr), tab)
            << c.text;
        EXPECT_EQ(qv::json::parse(c.text, &v, 2), tab) << c.text;
        ASSERT_EQ(qv::json::parse(c.text, &v, qv::json::Limits{2, SIZE_MAX, true}, nullptr),
                  c.with_line_breaks)
            << c.text;
        if (c.decoded) {
            EXPECT_EQ(v.text, c.decoded) << c.text;
        }
    }
}

}  // namespace
