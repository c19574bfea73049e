// The qvstream command's argument table: parsing of every kind of value, the order of the
// complaints, and the usage text generated from the same table.
#include "tools/qvstream/args.hpp"
#include "tools/qvstream/endpoint.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvcli::CommandDef;
using qvcli::CommonArgs;
using qvcli::ParseResult;
using qvcli::Sign;

// The parse targets. Each test makes its own, because parsing writes through the table into these
// members. The defaults differ from the values the tests later parse, so both a write and an
// untouched member show up: count stays 7 unless --count is given.
struct Args {
    std::string first, second;
    bool flag = false;
    uint64_t count = 7;
    double positive = 1, non_negative = 1, any = 1;
    std::string choice = "on";
    CommonArgs common;
};

// The table refers to members of a, so a must outlive the returned definition. Order matters:
// positionals fill in the order listed, and the usage test expects --flag and then --count
// straight after SECOND. An empty placeholder marks an option that takes no value.
CommandDef define(Args &a) {
    return {"demo",
            "A command for the tests.",
            {{"FIRST", &a.first}, {"SECOND", &a.second}},
            {
                {"--flag", "", "a flag.", qvcli::flag(a.flag)},
                {"--count", "N", "a count.", qvcli::whole(a.count)},
                {"--positive", "X", "above zero.", qvcli::number(a.positive, Sign::positive)},
                {"--non-negative", "X", "zero or above.",
                 qvcli::number(a.non_negative, Sign::non_negative)},
                {"--any", "X", "any number.", qvcli::number(a.any, Sign::any)},
                {"--choice", "on|off", "one of two.", qvcli::one_of(a.choice, {"on", "off"})},
            }};
}

// Splits on whitespace, so no word can be empty or hold a space; tests that need such arguments
// pass a vector instead. An empty line gives no arguments at all.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The common options are no part of define's table; they reach the parser through a.common, which
// is how --local and --server work beside a command's own options.
ParseResult parse(Args &a, const std::string &line) {
    return qvcli::parse_arguments(define(a), a.common, words(line));
}

struct Refusal {
    const char *line;
    const char *complaint;  // the whole complaint
};

// The word after a value option is its value even with a leading dash, so '--count -3' is a bad
// number and not an unknown option. Values too large are refused, not wrapped or rounded to
// infinity: twenty nines exceed 64 bits, and 1e400 exceeds a double. The choice complaint lacks
// the word "option" because it comes from the later check, not from reading the option.
TEST(CliArgs, RefusesWithTheComplaintOfTheFirstFault) {
    const Refusal cases[] = {
        {"a b --count", "option --count needs a value"},
        {"a b --count -3", "option --count: '-3' is not a positive whole number"},
        {"a b --count 0", "option --count: '0' is not a positive whole number"},
        {"a b --count 3x", "option --count: '3x' is not a positive whole number"},
        {"a b --count=", "option --count: '' is not a positive whole number"},
        {"a b --count 99999999999999999999",
         "option --count: '99999999999999999999' is not a positive whole number"},
        {"a b --flag=yes", "option --flag does not take a value"},
        {"a b --local=1", "option --local does not take a value"},
        {"a b --positive 0", "option --positive: '0' is not a positive number"},
        {"a b --positive -1", "option --positive: '-1' is not a positive number"},
        {"a b --non-negative -0.5", "option --non-negative: '-0.5' is not a number >= 0"},
        {"a b --any abc", "option --any: 'abc' is not a number"},
        {"a b --any inf", "option --any: 'inf' is not a number"},
        {"a b --any nan", "option --any: 'nan' is not a number"},
        {"a b --any 1e400", "option --any: '1e400' is not a number"},
        {"a b --bogus", "unknown option --bogus"},
        {"a b --bogus=1", "unknown option --bogus"},
        {"a b -x", "unknown option -x"},
        {"a b c", "unexpected argument 'c'"},
        {"", "missing FIRST"},
        {"a", "missing SECOND"},
        {"a b --choice maybe", "--choice: 'maybe' is not one of on or off"},
        // A choice is checked once everything is read: a missing argument is reported first,
        // and a later parse fault stops before the check.
        {"a --choice maybe", "missing SECOND"},
        {"a b --choice maybe --count x", "option --count: 'x' is not a positive whole number"},
        // The first fault ends the parse.
        {"a b --bogus --count x", "unknown option --bogus"},
    };
    for (const Refusal &c : cases) {
        // Fresh for each case, so a value stored before one line's fault cannot reach the next.
        Args a;
        const ParseResult r = parse(a, c.line);
        EXPECT_EQ(r.outcome, ParseResult::refused) << c.line;
        EXPECT_EQ(r.complaint, c.complaint) << c.line;
    }
}

// Options may stand between positionals: 'one' and 'two' still land in first and second, in that
// order. Both '--count=12' and '--positive 2.5' are used, and -1e3 is a value although it begins
// with a dash.
TEST(CliArgs, ReadsEveryKindOfValueInEitherSpelling) {
    Args a;
    const ParseResult r = parse(a, "one --flag --count=12 --positive 2.5 two --non-negative=0 "
                                   "--any -1e3 --choice off --local");
    // Stops the test on a refusal, since the members below would then hold defaults or half a
    // parse.
    ASSERT_EQ(r.outcome, ParseResult::run) << r.complaint;
    EXPECT_EQ(a.first, "one");
    EXPECT_EQ(a.second, "two");
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(a.count, 12u);
    EXPECT_EQ(a.positive, 2.5);
    EXPECT_EQ(a.non_negative, 0.0);
    EXPECT_EQ(a.any, -1e3);
    EXPECT_EQ(a.choice, "off");
    EXPECT_TRUE(a.common.local);

    // A value is taken as given, even one that looks like an option; "-" alone is positional.
    Args b;
    ASSERT_EQ(parse(b, "- x --choice --flag").outcome, ParseResult::refused);
    Args c;
    ASSERT_EQ(parse(c, "- x --any -2").outcome, ParseResult::run);
    EXPECT_EQ(c.first, "-");
    EXPECT_EQ(c.any, -2);

    // Defaults stay where an option is not given.
    Args d;
    ASSERT_EQ(parse(d, "x y").outcome, ParseResult::run);
    // 7 is the member's own initial value: the parser leaves a target alone when its option is
    // absent.
    EXPECT_EQ(d.count, 7u);
    EXPECT_FALSE(d.flag || d.common.local);
}

// --meta KEY=VALUE: repeatable, every use kept in order, the value taken whole.
TEST(CliArgs, KeyValuesAccumulate) {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string pos;
    CommonArgs common;
    // Bound to kv and pos by reference, so the one table serves the parses below and both
    // variables must outlive it.
    const CommandDef def{
        "demo", "", {{"X", &pos}}, {{"--meta", "KEY=VALUE", "m.", qvcli::key_value(kv)}}};
    const ParseResult r = qvcli::parse_arguments(
        def, common, {"x", "--meta", "core:hw=a=b", "--meta=core:author=", "--meta", "k=v w"});
    ASSERT_EQ(r.outcome, ParseResult::run) << r.complaint;
    // The split is at the first '=': 'core:hw=a=b' gives the key core:hw and the value a=b. An
    // empty value is accepted, and the space in 'v w' survives because the arguments did not go
    // through words().
    EXPECT_EQ(kv, (std::vector<std::pair<std::string, std::string>>{
                      {"core:hw", "a=b"}, {"core:author", ""}, {"k", "v w"}}));
    // No '=' at all, an empty key, and an empty argument: the key may not be empty, though the
    // value may.
    for (const char *bad : {"novalue", "=x", ""}) {
        // key_value appends, so pairs from an earlier parse would otherwise remain in the shared
        // target.
        kv.clear();
        pos.clear();
        const ParseResult f = qvcli::parse_arguments(def, common, {"x", "--meta", bad});
        EXPECT_EQ(f.outcome, ParseResult::refused) << bad;
        EXPECT_EQ(f.complaint, std::string("option --meta: expected KEY=VALUE, got '") + bad + "'");
    }
}

// Arguments are read left to right and help stops the reading: in 'a -h --bogus' the unknown
// option is never reached, and '--count 3 --help' is not refused for its missing positionals.
TEST(CliArgs, HelpEndsTheParseWhereverItStands) {
    for (const char *line : {"--help", "-h", "a -h --bogus", "--count 3 --help"}) {
        Args a;
        EXPECT_EQ(parse(a, line).outcome, ParseResult::help) << line;
    }
    Args a;  // after a fault, the fault
    EXPECT_EQ(parse(a, "--bogus --help").outcome, ParseResult::refused);
}

TEST(CliArgs, UsageComesFromTheTable) {
    Args a;
    const CommandDef def = define(a);
    const std::string usage = qvcli::command_usage(def);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(usage.rfind("qvstream demo FIRST SECOND [--flag] [--count N]", 0), 0u) << usage;
    // The newline and four spaces before the row, and the space after it, tie the match to the
    // option's own line in the list; '[--count N]' in the synopsis would not satisfy it.
    for (const auto &o : def.options) {
        const std::string row =
            "    " + (o.placeholder.empty() ? o.name : o.name + " " + o.placeholder);
        EXPECT_NE(usage.find("\n" + row + " "), std::string::npos) << row << "\n" << usage;
        EXPECT_NE(usage.find(o.help), std::string::npos) << o.help;
    }
    const std::string all = usage + qvcli::common_usage();
    EXPECT_NE(all.find("--local"), std::string::npos);
    EXPECT_NE(all.find("-h, --help"), std::string::npos);
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        // getline drops the newline, so the limit of 96 counts only the line's own characters.
        EXPECT_LE(line.size(), 96u) << line;
        // A bracketed option and its placeholder stay on one line.
        EXPECT_EQ(std::count(line.begin(), line.end(), '['),
                  std::count(line.begin(), line.end(), ']'))
            << line;
    }
}

// Numbers as the SDR tools take them: SI suffixes on rates, frequencies and sizes alike.
TEST(CliArgs, NumbersTakeSiSuffixes) {
    struct Case {
        const char *text;
        bool ok;
        double value;
    };
    // The suffix is decimal, so 64k is 64000 and not 65536, and one suffix at most must end the
    // text. Case counts for M but not for k. Hexadecimal, infinity and surrounding or inner spaces
    // are refused, even where the C library's strtod would take them.
    const Case cases[] = {
        {"2.4M", true, 2.4e6}, {"433.92M", true, 433.92e6},
        {"64k", true, 64e3},   {"64K", true, 64e3},
        {"1.5G", true, 1.5e9}, {"-3k", true, -3e3},
        {"1e6", true, 1e6},    {"2.4", true, 2.4},
        {"2.4m", false, 0},    {"2.4MM", false, 0},
        {"M", false, 0},       {"2.4 M", false, 0},
        {"0x10", false, 0},    {"infk", false, 0},
        {"1e400k", false, 0},  {"2.4MHz", false, 0},
        {"", false, 0},        {" 1", false, 0},
    };
    for (const Case &c : cases) {
        double v = -1;
        EXPECT_EQ(qvcli::si_number(c.text, v), c.ok) << c.text;
        if (c.ok) {
            // Compared within a few units in the last place, since scaling 433.92 by a million
            // need not round to the same double as the literal 433.92e6.
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    // Counts and sizes: whole after the suffix, exact without one.
    Args a;
    ASSERT_EQ(parse(a, "x y --count 64k --positive 2.4M").outcome, ParseResult::run);
    EXPECT_EQ(a.count, 64000u);
    EXPECT_EQ(a.positive, 2.4e6);
    Args b;
    // The largest 64-bit value, 2^64 - 1. A double has 53 bits of precision and would round it to
    // 2^64, so a plain whole number must not pass through one.
    ASSERT_EQ(parse(b, "x y --count 18446744073709551615").outcome, ParseResult::run);
    EXPECT_EQ(b.count, 18446744073709551615ull);
    // 1.2345k is 1234.5 and so not whole, 0k is zero, 2.5 has a fraction, and 1e30 does not fit in
    // 64 bits.
    for (const char *bad : {"1.2345k", "0k", "2.5", "1e30"}) {
        Args c;
        const ParseResult r = parse(c, std::string("x y --count ") + bad);
        EXPECT_EQ(r.outcome, ParseResult::refused) << bad;
        EXPECT_EQ(r.complaint,
                  std::string("option --count: '") + bad + "' is not a positive whole number");
    }
}

// Durations as a retention window is typed: a unit after the number, seconds without one.
TEST(CliArgs, DurationsTakeUnits) {
    struct Case {
        const char *text;
        bool ok;
        double seconds;
    };
    // 1.5h is 1.5 * 3600 = 5400 and 2d is 2 * 86400 = 172800. 500ms must be read as milliseconds,
    // not as seconds after the text 500m. Here m is minutes and M is refused, the reverse of
    // si_number, and zero and negative durations are refused too.
    const Case cases[] = {
        {"30s", true, 30},    {"5m", true, 300},    {"1h", true, 3600}, {"1.5h", true, 5400},
        {"2d", true, 172800}, {"500ms", true, 0.5}, {"45", true, 45},   {".5s", true, 0.5},
        {"0s", false, 0},     {"-5m", false, 0},    {"5M", false, 0},   {"5 m", false, 0},
        {"5mm", false, 0},    {"s", false, 0},      {"", false, 0},     {"infs", false, 0},
        {"1e400s", false, 0}, {"0x10s", false, 0},  {"5min", false, 0}, {"1y", false, 0},
    };
    for (const Case &c : cases) {
        double v = -1;
        EXPECT_EQ(qvcli::duration_seconds(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.seconds) << c.text;
        }
    }
}

// OFF is stored as the table's 'off', so a command compares against one spelling only. A complaint
// quotes the word as typed, and a mere beginning such as 'Of' does not match.
TEST(CliArgs, ChoicesInAnyCaseAreTakenAsSpelled) {
    Args a;
    ASSERT_EQ(parse(a, "x y --choice OFF").outcome, ParseResult::run);
    EXPECT_EQ(a.choice, "off");
    Args b;
    EXPECT_EQ(parse(b, "x y --choice Of").complaint, "--choice: 'Of' is not one of on or off");
}

// -s: the sample rate where the command has a rate (it spells -s itself), the server elsewhere;
// --server everywhere. A server makes the endpoint a bare name.
TEST(CliArgs, ServerAndShortRate) {
    struct WithRate {
        std::string endpoint;
        double rate = 1;
        CommonArgs common;
    } r;
    // Listing '-s, --rate' gives both spellings to this command, which takes -s away from the
    // common server option; --server still works.
    const CommandDef rated{"demo",
                           "",
                           {{"ENDPOINT", &r.endpoint}},
                           {{"-s, --rate", "HZ", "r.", qvcli::number(r.rate, Sign::positive)}}};
    ASSERT_EQ(qvcli::parse_arguments(rated, r.common, {"rx1", "-s", "2.4M", "--server", "h:4223"})
                  .outcome,
              ParseResult::run);
    EXPECT_EQ(r.rate, 2.4e6);
    EXPECT_EQ(r.endpoint, "nats://h:4223/rx1");
    // Assigns in place, so the addresses held by the table stay valid while the values return to
    // their defaults.
    r = WithRate{};
    // The URL is read as a rate and fails; the complaint must explain what -s means here, since
    // the user probably meant the server.
    const ParseResult url_as_rate =
        qvcli::parse_arguments(rated, r.common, {"rx1", "-s", "nats://h"});
    EXPECT_NE(url_as_rate.complaint.find("-s after this command is the sample rate"),
              std::string::npos)
        << url_as_rate.complaint;

    struct Plain {
        std::string endpoint;
        CommonArgs common;
    };
    struct Case {
        std::vector<std::string> args;
        std::string endpoint;   // after the parse, when accepted
        std::string complaint;  // else
    };
    // The name goes after the server's host and before its query, and a trailing slash is not
    // doubled. Where both sides carry a query the server's parameters come first: 'h?ca=c.pem'
    // with 'rx1?announce=0' ends in '?ca=c.pem&announce=0'. A comma-separated server list stays
    // whole, and the order of -s and ENDPOINT does not matter.
    const Case cases[] = {
        {{"rx1", "-s", "nats://h:4222"}, "nats://h:4222/rx1", ""},
        {{"-s", "nats://h:4222/", "rx1"}, "nats://h:4222/rx1", ""},
        {{"rx1", "--server=tls://u:p@h?ca=c.pem"}, "tls://u:p@h/rx1?ca=c.pem", ""},
        {{"rx1?announce=0", "-s", "h?ca=c.pem"}, "nats://h/rx1?ca=c.pem&announce=0", ""},
        {{"rx1", "-s", "h1:4222,h2:4222"}, "nats://h1:4222,h2:4222/rx1", ""},
        {{"nats://h/rx1"}, "nats://h/rx1", ""},
        {{"nats://h/rx1", "-s", "nats://g"},
         "",
         "with -s/--server, ENDPOINT is the bare stream name (rx1), not a URL"},
        {{"rx1", "-s", "nats://h/other"},
         "",
         "-s/--server takes a server (nats://host:port), not a stream"},
        {{"rx1", "-s", "nats://"}, "", "-s/--server needs a host"},
        {{"rx1", "-s"}, "", "option -s needs a value"},
    };
    for (const Case &c : cases) {
        Plain p;
        // No option of its own, so -s falls to the common server option.
        const CommandDef plain{"demo", "", {{"ENDPOINT", &p.endpoint}}, {}};
        const ParseResult res = qvcli::parse_arguments(plain, p.common, c.args);
        // An accepted case expects an empty complaint, so this line checks acceptance as well as
        // the wording of refusals.
        EXPECT_EQ(res.complaint, c.complaint) << c.args[0];
        if (c.complaint.empty()) {
            EXPECT_EQ(p.endpoint, c.endpoint) << c.args[0];
        }
    }
}

// COMMAND --help is the command's own options; the whole page is qvstream help COMMAND.
TEST(CliArgs, HelpIsShortAndPointsToThePage) {
    Args a;
    const CommandDef def = define(a);
    const std::string help = qvcli::command_help(def);
    // The short help writes [OPTIONS] where command_usage spells out each option.
    EXPECT_EQ(help.rfind("usage: qvstream demo FIRST SECOND [OPTIONS]\n", 0), 0u) << help;
    for (const char *text : {"--count N", "--local", "-s, --server URL", "--context NAME",
                             "The whole page: qvstream help demo"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

// The third argument indents the first line and the second the later ones. Three words make 2 + 30
// + 1 + 30 + 1 + 30 = 94 columns; a fourth would make 125, so it wraps. 'next' would fit beside
// that fourth word, but the newline in the text keeps it on its own line.
TEST(CliArgs, WrapKeepsParagraphsAndIndents) {
    const std::string long_words(30, 'w');
    const std::string text =
        long_words + " " + long_words + " " + long_words + " " + long_words + "\nnext";
    EXPECT_EQ(qvcli::wrap(text, 4, 2), "  " + long_words + " " + long_words + " " + long_words +
                                           "\n    " + long_words + "\n    next\n");
}

TEST(CliEndpoint, LimitsAreTheLibrarysBuffers) {
    const std::string server = "nats://127.0.0.1:4222";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {server + "/" + std::string(qvcli::kMaxNameLength, 'n'), true},
        {server + "/" + std::string(qvcli::kMaxNameLength + 1, 'n'), false},
        {"nats://" + std::string(qvcli::kMaxUrlLength - 7 - 5, 'h') + ":4222/x", true},
        {"nats://" + std::string(qvcli::kMaxUrlLength - 7 - 4, 'h') + ":4222/x", false},
        {server, true},
        {server + "/a.b.c", true},
        {server + "/a..b", false},
        {server + "/a.>", false},
        {"nats://[::1]:4222/x", true},
        {"nats://[::1/x", false},
        {"nats://:4222/x", false},
        {"nats://h:0/x", false},
        {"nats://h:+5/x", false},
    };
    for (const Case &c : cases) {
        qvcli::Endpoint ep;
        std::string why;
        // The text is cut to 60 characters because the limit cases are mostly filler.
        EXPECT_EQ(qvcli::parse_endpoint(c.text, ep, why), c.ok)
            << c.text.substr(0, 60) << ": " << why;
    }
    qvcli::Endpoint ep;
    std::string why;
    // With neither port nor name given, 4222 and 'default' are filled in, and the credentials
    // before '@' do not become part of the host.
    ASSERT_TRUE(qvcli::parse_endpoint("nats://u:p@h", ep, why));
    EXPECT_EQ(ep.host, "h");
    EXPECT_EQ(ep.port, 4222);
    EXPECT_EQ(ep.name, "default");
}

}  // namespace
