// The SigMF reader of qvstream replay: what it refuses (with the reason), what it accepts, and
// the datatype names it shares with the library's sample-type table.
#include "tools/qvstream/sample_types.hpp"
#include "tools/qvstream/sigmf.hpp"

#include <qv/directory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Feeds metadata documents to the SigMF reader and checks the reason for a refusal or the fields
// it accepts. doc assembles a small valid document, edited changes one place in it, and fixture
// stores the text in a temporary directory that lives for a single test. Later tests run the other
// way: a Meta is turned into JSON by to_json, then read back through read_meta or inspected as a
// tree through parse_json. Two tests outside the fixture cover the datatype table and the time
// parser.
class CliSigmf : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-cli-sigmf-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string. dir_ is set after
        // that succeeds; on failure it stays empty and TearDown, which still runs, has nothing to
        // delete.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // With an error code the call does not throw on file-system errors, so a failed clean-up
        // does not fail the test.
        fs::remove_all(dir_, ec);
    }

    // Writes text as a metadata file and returns its path.
    std::string fixture(const std::string &name, const std::string &text) {
        const std::string path = (dir_ / (name + ".sigmf-meta")).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path goes to a reader.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path dir_;
};

// A metadata document of one capture: global members, then capture members, spliced in.
std::string doc(const std::string &global, const std::string &capture = "",
                const std::string &rest = "") {
    // The commas around global and capture are supplied here, so callers pass members without a
    // leading or trailing one. rest comes after the captures array and must bring its own leading
    // comma. Fields already present are altered with edited instead, which avoids duplicate keys.
    return R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6)" +
           (global.empty() ? "" : ", " + global) +
           R"(, "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0)" +
           (capture.empty() ? "" : ", " + capture) + "}]" + rest + "}";
}

// text with its first from replaced by to (which must be there).
std::string edited(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    // An ASSERT macro returns void and cannot be used in a function that returns a string, hence
    // the recorded failure and the unchanged text.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// An array of n zeros: n + 1 values.
std::string zeros(size_t n) {
    std::string text = "[0";
    for (size_t k = 1; k < n; ++k) text += ",0";
    return text + "]";
}

struct Refusal {
    const char *name;
    std::string text;
    const char *reason;  // a part of the reason given
};

TEST_F(CliSigmf, RefusesWhatReplayCannotHonour) {
    const Refusal cases[] = {
        {"channels", doc(R"("core:num_channels": 2)"), "only single-channel recordings"},
        {"channels_fraction", doc(R"("core:num_channels": 1.5)"), "only single-channel recordings"},
        {"channels_text", doc(R"("core:num_channels": "1")"), "only single-channel recordings"},
        {"metadata_only", doc(R"("core:metadata_only": true)"), "metadata-only recording"},
        {"dataset", doc(R"("core:dataset": "other.bin")"), "separate dataset file"},
        {"header_bytes", doc("", R"("core:header_bytes": 16)"),
         "core:header_bytes are not supported"},
        {"header_bytes_text", doc("", R"("core:header_bytes": "0")"),
         "core:header_bytes are not supported"},
        {"order",
         edited(doc(""), R"([{"core:sample_start": 0})",
                R"([{"core:sample_start": 10}, {"core:sample_start": 5})"),
         "not in order of core:sample_start"},
        {"sample_start_missing", edited(doc(""), R"({"core:sample_start": 0})", "{}"),
         "without a whole-number core:sample_start"},
        {"sample_start_negative",
         edited(doc(""), R"("core:sample_start": 0)", R"("core:sample_start": -1)"),
         "without a whole-number core:sample_start"},
        {"trailing_bytes", doc(R"("core:trailing_bytes": 2.5)"),
         "core:trailing_bytes is not a whole number"},
        {"sample_rate", edited(doc(""), "1e6", "\"fast\""), "core:sample_rate is not a number"},
        {"datatype", edited(doc(""), R"("core:datatype": "ci16_le", )", ""),
         "has no core:datatype"},
        {"datatype_number", edited(doc(""), R"("ci16_le")", "16"), "has no core:datatype"},
        {"datetime", doc("", R"("core:datetime": "2026-01-01 00:00:00")"),
         "is not an ISO 8601 UTC time"},
        {"datetime_offset", doc("", R"("core:datetime": "2026-01-01T00:00:00+01:00")"),
         "is not an ISO 8601 UTC time"},
        {"datetime_1969", doc("", R"("core:datetime": "1969-12-31T23:59:59Z")"),
         "is not an ISO 8601 UTC time"},
        // Nanoseconds since 1970 in 64 bits end in July 2554: later times would wrap around.
        {"datetime_9999", doc("", R"("core:datetime": "9999-12-31T23:59:59Z")"),
         "is not an ISO 8601 UTC time"},
        {"datetime_past_2554", doc("", R"("core:datetime": "2554-07-21T23:34:33.709551616Z")"),
         "is not an ISO 8601 UTC time"},
        {"datetime_no_such_day", doc("", R"("core:datetime": "2026-02-30T00:00:00Z")"),
         "is not an ISO 8601 UTC time"},
        {"no_global", R"({"captures": []})", "has no \"global\" object"},
        {"global_array", R"({"global": [], "captures": []})", "has no \"global\" object"},
        {"no_captures", R"({"global": {"core:datatype": "ci16_le"}})", "has no \"captures\" array"},
        {"captures_object", R"({"global": {"core:datatype": "ci16_le"}, "captures": {}})",
         "has no \"captures\" array"},
        {"json_trailing", doc("") + " x", "is not valid JSON: trailing characters"},
        {"json_cut", doc("").substr(0, 40), "is not valid JSON"},
        {"json_deep", std::string(100, '[') + std::string(100, ']'), "nested too deeply"},
        {"json_surrogate", R"({"global": {"core:datatype": "\ud800"}, "captures": []})",
         "lone surrogate"},
        // Text the stream directory's reader refuses is refused in a recording as well: replay
        // announces these fields, and a terminal shows them.
        {"json_invalid_utf8", doc("\"core:hw\": \"airspy \xff\""),
         "is not valid JSON: invalid UTF-8 in a string"},
        {"json_overlong_utf8", doc("\"core:hw\": \"\xc0\xaf\""),
         "is not valid JSON: invalid UTF-8 in a string"},
        {"json_escaped_control", doc(R"("core:description": "a\u0001b")"),
         "is not valid JSON: control character in a string"},
        {"json_escaped_c1_control", doc(R"("core:hw": "\u009b2J")"),
         "is not valid JSON: control character in a string"},
        {"json_raw_control", doc("\"core:description\": \"a\x01\" \"b\""),
         "is not valid JSON: control character in a string"},
        {"json_control_in_key", doc(R"("core:\u001bhw": "x")"),
         "is not valid JSON: control character in a string"},
        // Tiny values cost memory far beyond their bytes: their number is bounded too.
        {"json_values", zeros(qvsigmf::kMaxJsonValues), "too many values"},
    };
    for (const Refusal &c : cases) {
        qvsigmf::Meta meta;
        std::string why;
        EXPECT_FALSE(qvsigmf::read_meta(fixture(c.name, c.text), meta, why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST_F(CliSigmf, RefusesFilesItCannotRead) {
    qvsigmf::Meta meta;
    std::string why;
    EXPECT_FALSE(qvsigmf::read_meta((dir_ / "missing.sigmf-meta").string(), meta, why));
    EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
    // A directory (like a FIFO or a device) is refused before anything is read.
    fs::create_directory(dir_ / "dir.sigmf-meta");
    EXPECT_FALSE(qvsigmf::read_meta((dir_ / "dir.sigmf-meta").string(), meta, why));
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
}

TEST_F(CliSigmf, AcceptsTheHarmlessFormsOfWhatItRefuses) {
    // One channel, no header bytes, not metadata-only: the same fields with the values replay
    // can honour.
    const std::string text = edited(
        doc(R"("core:num_channels": 1, "core:metadata_only": false, "core:trailing_bytes": 4)",
            R"("core:header_bytes": 0, "core:frequency": 1e8, )"
            R"("core:datetime": "2027-01-15T08:00:00.123456789Z")",
            R"(, "annotations": [{"core:sample_start": 3, "core:sample_count": 0, )"
            R"("qvstream:frames_lost": 2}])"),
        R"(}])", R"(}, {"core:sample_start": 3}])");
    qvsigmf::Meta meta;
    std::string why;
    ASSERT_TRUE(qvsigmf::read_meta(fixture("good", text), meta, why)) << why;
    EXPECT_EQ(meta.datatype, "ci16_le");
    EXPECT_TRUE(meta.has_sample_rate);
    EXPECT_EQ(meta.sample_rate, 1e6);
    EXPECT_EQ(meta.trailing_bytes, 4u);
    ASSERT_EQ(meta.captures.size(), 2u);
    EXPECT_TRUE(meta.captures[0].has_frequency);
    EXPECT_EQ(meta.captures[0].frequency, 1e8);
    EXPECT_TRUE(meta.captures[0].has_time);
    // 2027-01-15T08:00:00Z is 1800000000 seconds after 1970, and the nine fraction digits fill the
    // nanoseconds exactly.
    EXPECT_EQ(meta.captures[0].timestamp_ns, 1800000000123456789ull);
    EXPECT_EQ(meta.captures[1].sample_start, 3u);
    EXPECT_FALSE(meta.captures[1].has_time);
    ASSERT_EQ(meta.annotations.size(), 1u);
    EXPECT_TRUE(meta.annotations[0].has_frames_lost);
    EXPECT_EQ(meta.annotations[0].frames_lost, 2u);
}

// Other tools write descriptions of several lines; the line breaks, escaped as JSON demands, are
// text, unlike the control characters refused above.
TEST_F(CliSigmf, AcceptsEscapedLineBreaksInText) {
    qvsigmf::Meta meta;
    std::string why;
    ASSERT_TRUE(qvsigmf::read_meta(
        fixture("lines", doc(R"("core:description": "roof\r\nmast\u000a", "core:hw": "a\tb")")),
        meta, why))
        << why;
    EXPECT_EQ(meta.description, "roof\r\nmast\n");
    EXPECT_EQ(meta.globals,
              (std::vector<std::pair<std::string, std::string>>{{"core:hw", "a\tb"}}));
}

TEST_F(CliSigmf, WrittenMetadataReadsBack) {
    qvsigmf::Meta meta;
    meta.datatype = "cf32_le";
    meta.has_sample_rate = true;
    meta.sample_rate = 48000;
    // The order is sample start, frequency flag and value, then time flag and value. The final 1
    // of the time would be lost on a way through a double, whose steps at this size are 256 ns.
    meta.captures.push_back({0, true, 1e8, true, 1800000000000000001ull});
    meta.captures.push_back({100, false, 0, false, 0});
    meta.annotations.push_back({100, 0, "2 frames lost", true, 2});
    std::string why;
    const std::string path = (dir_ / "w.sigmf-meta").string();
    ASSERT_TRUE(qvsigmf::write_atomic(path, qvsigmf::to_json(meta), why)) << why;
    qvsigmf::Meta back;
    ASSERT_TRUE(qvsigmf::read_meta(path, back, why)) << why;
    EXPECT_EQ(back.datatype, meta.datatype);
    EXPECT_EQ(back.sample_rate, meta.sample_rate);
    ASSERT_EQ(back.captures.size(), 2u);
    EXPECT_EQ(back.captures[0].timestamp_ns, meta.captures[0].timestamp_ns);
    EXPECT_EQ(back.captures[1].sample_start, 100u);
    ASSERT_EQ(back.annotations.size(), 1u);
    EXPECT_EQ(back.annotations[0].comment, "2 frames lost");
    EXPECT_EQ(back.annotations[0].frames_lost, 2u);
}

// A recording's metadata at its fullest, every entry as long as record writes one (the largest
// numbers, both kinds of annotation) and a global object of a whole announcement of tiny JSON
// values, still reads back: the bound record splits recordings at is within the reader's.
TEST_F(CliSigmf, FullestMetadataRecordWritesReadsBack) {
    constexpr uint64_t kHuge = UINT64_MAX;
    const std::string huge = std::to_string(kHuge);
    qvsigmf::Meta meta;
    meta.datatype = "cf64_le";
    meta.has_sample_rate = true;
    meta.sample_rate = 1.2345678901234567e-3;
    meta.description = std::string(QV_ANNOUNCE_MAX_BYTES, 'd');
    std::string geo = "{\"type\":\"MultiPoint\",\"coordinates\":[[0,0]";
    while (geo.size() < QV_ANNOUNCE_MAX_BYTES) geo += ",[0,0]";
    meta.globals.emplace_back("core:geolocation", geo + "]}");
    const size_t captures = qvsigmf::kMaxMetaEntries / 2;
    for (size_t k = 0; k < captures; ++k)
        meta.captures.push_back(
            {kHuge - captures + k, true, -1.2345678901234567e-300, true, kHuge});
    for (size_t k = captures; k < qvsigmf::kMaxMetaEntries; ++k) {
        if (k % 2)
            meta.annotations.push_back(
                {kHuge, 0, huge + " frames lost before end of stream", true, kHuge});
        else
            meta.annotations.push_back(
                {kHuge, 0, "sender restarted: sequence number " + huge + " after " + huge, false,
                 0});
    }
    const std::string text = qvsigmf::to_json(meta);
    EXPECT_LE(text.size(), qvsigmf::kMaxMetaBytes / 3 * 2) << "no room left for the global object";
    std::string why;
    const std::string path = (dir_ / "full.sigmf-meta").string();
    ASSERT_TRUE(qvsigmf::write_atomic(path, text, why)) << why;
    qvsigmf::Meta back;
    ASSERT_TRUE(qvsigmf::read_meta(path, back, why)) << why;
    EXPECT_EQ(back.captures.size() + back.annotations.size(), qvsigmf::kMaxMetaEntries);
    EXPECT_EQ(back.captures.back().timestamp_ns, kHuge);
    EXPECT_EQ(back.annotations.back().frames_lost, kHuge);
}

// The sender's metadata in the global object: text escaped, GeoJSON as an object only when it is
// one (on one line), every foreign namespace declared, and read back as text beside the fields
// the reader interprets itself.
TEST_F(CliSigmf, GlobalFieldsOfTheSenderWriteAndReadBack) {
    qvsigmf::Meta meta;
    meta.datatype = "ci16_le";
    meta.globals = {{"core:hw", "airspy \"r2\"\ttuned"},
                    {"core:geolocation", R"({"type":"Point","coordinates":[4.9,52.37]})"},
                    {"antenna:model", "discone"},
                    {"qvstream:sender_host", "vm"}};
    std::string why;
    const std::string text = qvsigmf::to_json(meta);
    qv::json::Value doc;
    ASSERT_TRUE(qvsigmf::parse_json(text, doc, why)) << why << text;
    const qv::json::Value *g = doc.find("global");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->find("core:geolocation"), nullptr);
    EXPECT_EQ(g->find("core:geolocation")->type, qv::json::Value::Object);
    EXPECT_EQ(g->find("core:hw")->text, "airspy \"r2\"\ttuned");
    const qv::json::Value *ext = g->find("core:extensions");
    ASSERT_NE(ext, nullptr);
    std::vector<std::string> names;
    for (const auto &e : ext->items) names.push_back(e.find("name")->text);
    EXPECT_EQ(names, (std::vector<std::string>{"qvstream", "antenna"}));

    const std::string path = fixture("globals", text);
    qvsigmf::Meta back;
    ASSERT_TRUE(qvsigmf::read_meta(path, back, why)) << why;
    // Text-valued fields only: the GeoJSON object stays in the file.
    EXPECT_EQ(back.globals,
              (std::vector<std::pair<std::string, std::string>>{{"core:hw", "airspy \"r2\"\ttuned"},
                                                                {"antenna:model", "discone"},
                                                                {"qvstream:sender_host", "vm"}}));

    // Not an object, or not on one line: written as text.
    // An object the reader would refuse (an escaped control character) is written as text too,
    // so the file still reads back.
    for (const char *geo :
         {"52.37N 4.9E", "{\"type\":\n\"Point\"}", "[1,2]", R"({"type":"Point\u0007"})"}) {
        qvsigmf::Meta m;
        m.datatype = "ci16_le";
        m.globals = {{"core:geolocation", geo}};
        qv::json::Value d;
        ASSERT_TRUE(qvsigmf::parse_json(qvsigmf::to_json(m), d, why)) << geo;
        EXPECT_EQ(d.find("global")->find("core:geolocation")->type, qv::json::Value::String) << geo;
        EXPECT_EQ(d.find("global")->find("core:extensions"), nullptr) << geo;
    }
}

TEST(CliSigmfDatatypes, EveryComplexTypeHasItsDatatypeBothWays) {
    // The two lookups must be inverses over the table, and the size listed there must agree with
    // the one the library reports for the same code.
    for (const qvcli::ComplexType &t : qvcli::kComplexTypes) {
        ASSERT_NE(qvsigmf::datatype_of(t.code), nullptr) << t.name;
        EXPECT_STREQ(qvsigmf::datatype_of(t.code), t.datatype);
        EXPECT_EQ(qvsigmf::sample_type_of(t.datatype), t.code) << t.datatype;
        EXPECT_EQ(qv_sample_size(t.code), t.size) << t.name;
    }
    // Pins the table's length: the loop above would not notice a missing row, so adding or
    // removing a type has to change this number too.
    EXPECT_EQ(qvcli::kComplexCount, 5u);
    // One-byte components have no byte order, yet the name with the _le suffix must still map to
    // CI8.
    EXPECT_EQ(qvsigmf::sample_type_of("ci8_le"), QV_SAMPLE_CI8);
    // Real samples are outside the complex types: the lookup by code gives a null pointer and the
    // one by name gives 0, as it does for an empty name.
    EXPECT_EQ(qvsigmf::datatype_of(QV_SAMPLE_I16), nullptr);
    EXPECT_EQ(qvsigmf::sample_type_of("ri16_le"), 0u);
    EXPECT_EQ(qvsigmf::sample_type_of(""), 0u);
}

}  // namespace

TEST(CliSigmfTime, Iso8601TimesWithinSixtyFourBitsOfNanoseconds) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t ns;
    };
    // The maximum of 18446744073709551615 ns is 18446744073 s, or 2554-07-21T23:34:33, plus
    // 709551615 ns. One nanosecond more no longer fits, and at :34 the whole seconds alone are
    // already too many. 2028 is a leap year, so its 29 February is day 21243, and 21243 * 86400 s
    // gives 1835395200; 2027 has no such day, and April ends at 30.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2028-02-29T00:00:00Z", true, 1835395200000000000ull},
        {"2554-07-21T23:34:33.709551615Z", true, UINT64_MAX},
        {"2554-07-21T23:34:33.709551616Z", false, 0},
        {"2554-07-21T23:34:34Z", false, 0},
        {"9999-12-31T23:59:59Z", false, 0},
        {"2027-02-29T00:00:00Z", false, 0},
        {"2026-04-31T00:00:00Z", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t ns = 0;
        EXPECT_EQ(qvsigmf::parse_iso8601(c.text, ns), c.ok) << c.text;
        // Nothing is required of ns after a refusal, so the 0 in those rows is not compared.
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
}
