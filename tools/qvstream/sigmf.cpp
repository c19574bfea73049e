/*
 * Reads, checks and writes SigMF metadata, and converts between its text forms and the program's
 * own times and sample type codes. Reading goes from a guarded open through a size-limited read
 * and the JSON parser to the global object, then the captures, then the annotations, filling one
 * Meta. Writing turns a Meta into text with to_json, which write_atomic can put in place as a
 * whole. Operations that can fail return false, or -1 for a descriptor, and leave a message for
 * the user in why.
 */
#include "tools/qvstream/sigmf.hpp"

#include <qv/stream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace qvsigmf {

// ---- JSON -----------------------------------------------------------------------------------

bool parse_json(const std::string &text, qv::json::Value &out, std::string &why) {
    // The message joins the parser's reason and the byte offset where it stopped; why is not
    // touched on success.
    qv::json::ParseError error;
    // Line breaks escaped in strings are text (a description of several lines), not the
    // control characters the reader refuses; whoever shows such a value escapes it.
    const qv::json::Limits limits{kMaxJsonDepth, kMaxJsonValues, true};
    if (qv::json::parse(text, &out, limits, &error)) return true;
    why = std::string(error.what) + " at byte " + std::to_string(error.at);
    return false;
}

namespace {

using qv::json::Value;

// A number that is a whole, non-negative integer: plain digits exactly up to 2^64 - 1, and
// 1e3 or 100.0 too, exact while they fit a double's mantissa.
bool whole_number(const Value &v, uint64_t &out) {
    if (qv::json::as_u64(v, &out)) return true;
    // The upper bound is 2^53, up to which a double holds each integer exactly. 1e3 becomes 1000,
    // while 1.5 fails the floor test and 1e17 the bound. On failure out keeps its old value, which
    // read_annotations relies on for its defaults.
    double d = 0;
    if (!qv::json::as_double(v, &d) || d < 0 || d > 9007199254740992.0 || d != std::floor(d))
        return false;
    out = static_cast<uint64_t>(d);
    return true;
}

// A number's value as strtod reads it: beyond a double's range it is +-inf or 0, which the
// checks downstream name ("core:sample_rate inf is not a sample rate"), rather than no value.
double number_value(const Value &v) {
    double d = 0;
    if (qv::json::as_double(v, &d)) return d;
    // The source text is parsed again, so 1e400 comes back as infinity.
    return std::strtod(v.text.c_str(), nullptr);
}

// A value that is not the number expected, as the message shows it.
std::string shown_value(const Value &v) {
    switch (v.type) {
    case Value::String: return json_quote(v.text);
    case Value::Bool: return v.boolean ? "true" : "false";
    case Value::Object: return "an object";
    case Value::Array: return "an array";
    // Numbers would land here too, so callers use this only after finding that the value is not a
    // number.
    default: return "null";
    }
}

}  // namespace

int open_regular(const std::string &path, std::string &why, bool quoted) {
    const std::string shown = quoted ? "'" + path + "'" : path;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging. The
    // caller owns the descriptor that is returned.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + shown + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st{};
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that will be read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = shown + " is not a regular file";
        ::close(fd);
        return -1;
    }
    // The size limit applies only to names ending in .sigmf-meta, 11 characters; other files, such
    // as sample data, may be of any size.
    if (uint64_t(st.st_size) > kMaxMetaBytes && path.size() >= 11 &&
        path.compare(path.size() - 11, 11, ".sigmf-meta") == 0) {
        why = path + " is larger than " + std::to_string(kMaxMetaBytes >> 20) +
              " MiB, more than any recording's metadata";
        ::close(fd);
        return -1;
    }
    // Reads block again from here on (a regular file never waits anyway).
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string json_quote(const std::string &s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters below. As unsigned they are copied unchanged, which keeps UTF-8 text intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string json_number(double v) {
    char buf[64];
    // Whole values as plain integers (1000000, not 1e+06), which people read more easily.
    const bool whole = std::fabs(v) < 1e15 && v == std::floor(v);
    // to_chars ignores the locale, so the decimal point stays a point. Without a format it gives
    // the shortest text that reads back as the same double: 0.1 stays 0.1, and 1e15, just past the
    // whole-number limit, becomes 1e+15.
    auto [p, ec] = whole ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "0";
    return std::string(buf, p);
}

// ---- Timestamps -----------------------------------------------------------------------------

std::string iso8601(uint64_t ns) {
    // The split keeps full precision: 1500000000 ns gives second 1 and remainder 500000000,
    // printed as 1970-01-01T00:00:01.500000000Z. The nine digits let parse_iso8601 return the same
    // value.
    time_t secs = static_cast<time_t>(ns / 1000000000ull);
    struct tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return buf;
}

bool parse_iso8601(const std::string &s, uint64_t &ns) {
    // Reads exactly len digits at a fixed position and checks the length of s itself, so it can
    // run before the overall length is known. Signs and spaces are refused.
    auto num = [&](size_t at, size_t len, int &v) {
        if (at + len > s.size()) return false;
        v = 0;
        for (size_t k = at; k < at + len; ++k) {
            if (s[k] < '0' || s[k] > '9') return false;
            v = v * 10 + (s[k] - '0');
        }
        return true;
    };
    int year, mon, day, hour, min, sec;
    // The shortest valid form, 2024-01-31T12:00:00Z, has 20 characters. That test comes before the
    // first direct index into s, and the order of the conditions must keep it so.
    if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' ||
        !num(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' ||
        !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec))
        return false;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute, so
    // 23:59:60 becomes 00:00:00 of the following day.
    if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
        sec > 60)
        return false;
    size_t i = 19;
    uint64_t frac = 0;
    if (s[i] == '.') {
        ++i;
        size_t first = i;
        int used = 0;
        // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (used < 9) {
                frac = frac * 10 + uint64_t(s[i] - '0');
                ++used;
            }
            ++i;
        }
        if (i == first) return false;
        // Scales the fraction to nanoseconds: ".25" gives frac 25 after two digits, and seven more
        // factors of ten make it 250000000.
        for (; used < 9; ++used) frac *= 10;
    }
    // The Z must be the last character. An offset such as +01:00 or text after the Z is refused,
    // and so is a time without a zone.
    if (i + 1 != s.size() || (s[i] != 'Z' && s[i] != 'z')) return false;
    // A day the month does not have (timegm would move it into the next month).
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // 2024-02-29 passes because the leap day raises the limit to 29; 2023-02-29 is refused.
    if (day > kDays[mon - 1] + (mon == 2 && leap ? 1 : 0)) return false;
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    time_t t = timegm(&tm);
    if (t < 0) return false;
    // Nanoseconds since 1970 fit 64 bits until 2554-07-21T23:34:33.709551615Z; a later time
    // would wrap around to an early one.
    constexpr uint64_t kMaxSeconds = UINT64_MAX / 1000000000ull;
    // The first test keeps the multiplication from overflowing and the second the addition. In the
    // last allowed second, 18446744073, a fraction of 709551615 still fits and 709551616 does not.
    if (uint64_t(t) > kMaxSeconds || uint64_t(t) * 1000000000ull > UINT64_MAX - frac) return false;
    ns = uint64_t(t) * 1000000000ull + frac;
    return true;
}

// ---- Datatypes ------------------------------------------------------------------------------

namespace {
// Built from the whole sample-type table, so unlike kComplexTypes it also holds the rows that are
// not complex.
struct DatatypeName {
    uint32_t type;
    const char *name;  // null for a type without one
};
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    {CODE, SIGMF},
constexpr DatatypeName kDatatypes[] = {
#include "stream/sample_types.def"
};
#undef QV_SAMPLE_TYPE
}  // namespace

const char *datatype_of(uint32_t sample_type) {
    for (const auto &d : kDatatypes)
        if (d.type == sample_type) return d.name;
    // Null means either an unknown code or a type without a SigMF name; callers cannot tell the
    // two apart.
    return nullptr;
}

uint32_t sample_type_of(const std::string &datatype) {
    // Single bytes have no byte order, so the suffixed spelling means the same as ci8. It is
    // accepted on reading, while datatype_of gives the name from the table.
    if (datatype == "ci8_le") return QV_SAMPLE_CI8;
    // The null test has to come first: comparing a std::string with a null pointer is undefined.
    for (const auto &d : kDatatypes)
        if (d.name && datatype == d.name) return d.type;
    return 0;
}

// ---- Metadata -------------------------------------------------------------------------------

std::string to_json(const Meta &meta) {
    // The namespaces in use are collected before any text is written, because core:extensions has
    // to declare them and stands ahead of the annotations that may use one.
    bool extension = false;
    for (const auto &a : meta.annotations) extension = extension || a.has_frames_lost;
    std::vector<std::string> namespaces;  // of the global fields, core and ours left out
    for (const auto &[key, value] : meta.globals) {
        // The part before the colon is the namespace: "core" for "core:author". A key without a
        // colon counts as a namespace as a whole.
        const std::string ns = key.substr(0, key.find(':'));
        if (ns == "qvstream")
            extension = true;
        else if (ns != "core" &&
                 std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end())
            namespaces.push_back(ns);
    }
    // core:version is written last and unconditionally, so each field before it can end in a comma
    // whether or not the optional ones are present.
    std::string j = "{\n  \"global\": {\n";
    j += "    \"core:datatype\": " + json_quote(meta.datatype) + ",\n";
    if (meta.has_sample_rate)
        j += "    \"core:sample_rate\": " + json_number(meta.sample_rate) + ",\n";
    j += "    \"core:num_channels\": 1,\n";
    if (!meta.description.empty())
        j += "    \"core:description\": " + json_quote(meta.description) + ",\n";
    if (!meta.recorder.empty()) j += "    \"core:recorder\": " + json_quote(meta.recorder) + ",\n";
    for (const auto &[key, value] : meta.globals) {
        // GeoJSON is an object; written as it came when it parses as one, else as text.
        Value geo;
        std::string why;
        // parse_json tolerates raw line breaks inside strings, which strict JSON forbids, so a
        // value containing one is never copied as it came. An object laid out over several lines
        // is therefore written as quoted text.
        const bool object = key == "core:geolocation" && parse_json(value, geo, why) &&
                            geo.type == Value::Object && value.find('\n') == std::string::npos;
        j += "    " + json_quote(key) + ": " + (object ? value : json_quote(value)) + ",\n";
    }
    // Put in front, so our own namespace is listed first; the loop above left it out and it cannot
    // appear twice.
    if (extension) namespaces.insert(namespaces.begin(), "qvstream");
    if (!namespaces.empty()) {
        j += "    \"core:extensions\": [\n";
        // Marked optional, so that a reader without the extension can still use the recording.
        for (size_t k = 0; k < namespaces.size(); ++k)
            j += "      {\"name\": " + json_quote(namespaces[k]) +
                 ", \"version\": \"1.0.0\", \"optional\": true}" +
                 (k + 1 < namespaces.size() ? ",\n" : "\n");
        j += "    ],\n";
    }
    j += "    \"core:version\": \"1.0.0\"\n  },\n  \"captures\": [";
    for (size_t k = 0; k < meta.captures.size(); ++k) {
        const Capture &c = meta.captures[k];
        // The comma goes before each entry except the first, so no trailing comma is left.
        j += k ? ",\n    {" : "\n    {";
        j += "\"core:sample_start\": " + std::to_string(c.sample_start);
        // The flags decide, not the values: a capture tuned to 0 Hz still gets its frequency
        // written.
        if (c.has_frequency) j += ", \"core:frequency\": " + json_number(c.frequency);
        if (c.has_time) j += ", \"core:datetime\": " + json_quote(iso8601(c.timestamp_ns));
        j += "}";
    }
    // An empty list closes on the same line as [], a filled one on a line of its own.
    j += meta.captures.empty() ? "],\n" : "\n  ],\n";
    j += "  \"annotations\": [";
    for (size_t k = 0; k < meta.annotations.size(); ++k) {
        const Annotation &a = meta.annotations[k];
        j += k ? ",\n    {" : "\n    {";
        j += "\"core:sample_start\": " + std::to_string(a.sample_start) +
             ", \"core:sample_count\": " + std::to_string(a.sample_count);
        if (!a.comment.empty()) j += ", \"core:comment\": " + json_quote(a.comment);
        if (a.has_frames_lost) j += ", \"qvstream:frames_lost\": " + std::to_string(a.frames_lost);
        j += "}";
    }
    j += meta.annotations.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return j;
}

namespace {

// The captures array, in order of core:sample_start, without header bytes.
bool read_captures(const Value &caps, const std::string &path, Meta &meta, std::string &why) {
    // Entries are compared with the last one in meta.captures, so that list must be empty on
    // entry; read_meta resets it.
    for (const Value &c : caps.items) {
        Capture cap;
        const Value *ss = c.find("core:sample_start");
        if (!ss || !whole_number(*ss, cap.sample_start)) {
            why = path + ": a capture without a whole-number core:sample_start";
            return false;
        }
        // Only a step backwards is refused. Two captures may start at the same sample.
        if (!meta.captures.empty() && cap.sample_start < meta.captures.back().sample_start) {
            why = path + ": captures are not in order of core:sample_start";
            return false;
        }
        // An explicit 0 says the same as leaving the field out and is accepted.
        if (const Value *hb = c.find("core:header_bytes")) {
            uint64_t bytes = 0;
            if (!whole_number(*hb, bytes) || bytes != 0) {
                why = path + ": captures with core:header_bytes are not supported";
                return false;
            }
        }
        if (const Value *fr = c.find("core:frequency")) {
            // Refused rather than left out: a capture without its frequency replays at the one
            // before (0 for the first), and one beyond a double's range at infinity.
            const std::string at = path + ": the capture at sample " +
                                   std::to_string(cap.sample_start) + " has core:frequency ";
            if (fr->type != Value::Number) {
                why = at + shown_value(*fr) + ", which is not a number";
                return false;
            }
            cap.has_frequency = true;
            cap.frequency = number_value(*fr);
            // A literal such as 1e400 becomes infinity in number_value and is refused here, with
            // its original text in the message.
            if (!std::isfinite(cap.frequency)) {
                why = at + fr->text + ", which is not a finite frequency";
                return false;
            }
        }
        // A datetime that is not a string is ignored as if absent, but a string that cannot be
        // parsed refuses the whole recording.
        if (const Value *dtm = c.find("core:datetime"); dtm && dtm->type == Value::String) {
            if (!parse_iso8601(dtm->text, cap.timestamp_ns)) {
                why = path + ": core:datetime '" + dtm->text +
                      "' is not an ISO 8601 UTC time from 1970 to 2554";
                return false;
            }
            cap.has_time = true;
        }
        meta.captures.push_back(cap);
    }
    return true;
}

// The annotations replay reports; a malformed field is left at its default.
void read_annotations(const Value &anns, Meta &meta) {
    for (const Value &a : anns.items) {
        Annotation ann;
        // The result is ignored on purpose: whole_number writes only on success, so a bad value
        // leaves the default. Annotations are only reported, so they do not stop a replay.
        if (const Value *ss = a.find("core:sample_start")) whole_number(*ss, ann.sample_start);
        if (const Value *sc = a.find("core:sample_count")) whole_number(*sc, ann.sample_count);
        if (const Value *cm = a.find("core:comment"); cm && cm->type == Value::String)
            ann.comment = cm->text;
        if (const Value *fl = a.find("qvstream:frames_lost"))
            ann.has_frames_lost = whole_number(*fl, ann.frames_lost);
        meta.annotations.push_back(std::move(ann));
    }
}

// What the global object says that replay cannot honour (several channels, metadata only, a
// separate dataset); false with the reason.
bool refuse_unsupported(const Value &global, const std::string &path, std::string &why) {
    if (const Value *nc = global.find("core:num_channels")) {
        uint64_t channels = 0;
        // A missing field counts as one channel. A value that is not a whole number is refused
        // like a wrong count.
        if (!whole_number(*nc, channels) || channels != 1) {
            why = path + ": only single-channel recordings can be replayed (core:num_channels is " +
                  nc->text + ")";
            return false;
        }
    }
    if (const Value *mo = global.find("core:metadata_only");
        mo && mo->type == Value::Bool && mo->boolean) {
        why = path +
              " is a metadata-only recording (core:metadata_only), there are no samples to replay";
        return false;
    }
    // The mere presence of the key refuses the recording, whatever its value.
    if (global.find("core:dataset")) {
        why = path + " names a separate dataset file (core:dataset), which replay does not read";
        return false;
    }
    return true;
}

// The global object: the fields replay interprets, then the other text-valued namespaced ones.
bool read_global(const Value &global, const std::string &path, Meta &meta, std::string &why) {
    // Fields that decide how samples are read are strict: a wrong type in one of them fails the
    // whole read. The descriptive ones below are skipped when they are not text.
    const Value *dt = global.find("core:datatype");
    if (!dt || dt->type != Value::String) {
        why = path + " has no core:datatype";
        return false;
    }
    meta.datatype = dt->text;
    if (const Value *sr = global.find("core:sample_rate")) {
        if (sr->type != Value::Number) {
            why = path + ": core:sample_rate is not a number";
            return false;
        }
        meta.has_sample_rate = true;
        // An infinite result is not refused at this point; only the type of the value has been
        // checked.
        meta.sample_rate = number_value(*sr);
    }
    if (!refuse_unsupported(global, path, why)) return false;
    if (const Value *tb = global.find("core:trailing_bytes")) {
        if (!whole_number(*tb, meta.trailing_bytes)) {
            why = path + ": core:trailing_bytes is not a whole number";
            return false;
        }
    }
    if (const Value *d = global.find("core:description"); d && d->type == Value::String)
        meta.description = d->text;
    if (const Value *r = global.find("core:recorder"); r && r->type == Value::String)
        meta.recorder = r->text;
    // These keys are interpreted above, written by to_json itself, or tied to the source file.
    // Carried over in globals, core:datatype for example would appear twice in a file written from
    // this Meta.
    static const char *const kFormatKeys[] = {
        "core:datatype",      "core:sample_rate", "core:num_channels", "core:description",
        "core:recorder",      "core:extensions",  "core:version",      "core:trailing_bytes",
        "core:metadata_only", "core:dataset",     "core:offset",       "core:sha512"};
    for (const auto &[key, value] : global.members) {
        // Only text values are carried over; numbers, arrays and objects are skipped, as are keys
        // without a namespace.
        if (value.type != Value::String || key.find(':') == std::string::npos) continue;
        if (std::find(std::begin(kFormatKeys), std::end(kFormatKeys), key) != std::end(kFormatKeys))
            continue;
        meta.globals.emplace_back(key, value.text);
    }
    return true;
}

// The whole file, at most kMaxMetaBytes; false with the reason.
bool read_file(const std::string &path, std::string &text, std::string &why) {
    // Opened without blocking and checked before reading: a FIFO or a device in its place would
    // hang the open or feed bytes without end.
    const int fd = open_regular(path, why);
    if (fd < 0) return false;
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // is still ours and has to be closed by hand.
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // The limit is tested after each chunk, so the text can pass it by at most one buffer of
        // 64 KiB before reading stops.
        if (text.size() > kMaxMetaBytes) break;  // it grew since the check
    }
    // Asked before fclose, after which the stream may no longer be used.
    bool read_error = std::ferror(f);
    std::fclose(f);
    if (read_error) {
        why = "cannot read " + path;
        return false;
    }
    if (text.size() > kMaxMetaBytes) {
        why = path + " is larger than " + std::to_string(kMaxMetaBytes >> 20) +
              " MiB, more than any recording's metadata";
        return false;
    }
    return true;
}

}  // namespace

bool read_meta(const std::string &path, Meta &meta, std::string &why) {
    std::string text;
    if (!read_file(path, text, why)) return false;
    Value doc;
    std::string jwhy;
    if (!parse_json(text, doc, jwhy)) {
        why = path + " is not valid JSON: " + jwhy;
        return false;
    }
    const Value *global = doc.find("global");
    if (!global || global->type != Value::Object) {
        why = path + " has no \"global\" object";
        return false;
    }
    // From here on a failure leaves meta partly filled, so callers may use it only after a true
    // result. An earlier failure leaves it untouched.
    meta = Meta{};
    if (!read_global(*global, path, meta, why)) return false;
    // The captures array must be there but may be empty; annotations may be missing or of another
    // type and are then ignored.
    const Value *caps = doc.find("captures");
    if (!caps || caps->type != Value::Array) {
        why = path + " has no \"captures\" array";
        return false;
    }
    if (!read_captures(*caps, path, meta, why)) return false;
    if (const Value *anns = doc.find("annotations"); anns && anns->type == Value::Array)
        read_annotations(*anns, meta);
    return true;
}

bool write_atomic(const std::string &path, const std::string &content, std::string &why) {
    // The temporary file lies in the same directory, since rename can replace a file in one step
    // only within one file system. Each failure below removes it and leaves an existing file at
    // path unchanged.
    std::string tmpl = path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        why = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file 0600; a recording is as readable as any file the user makes.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value is put back at once.
    umask(mask);
    // With the common mask 022 this gives 0666 & ~022 = 0644.
    fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = write(fd, content.data() + done, content.size() - done);
        // write may take only part of the data or be interrupted by a signal; done records what
        // was accepted and the loop continues from there.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = "cannot write " + std::string(name.data()) + ": " + std::strerror(errno);
            close(fd);
            unlink(name.data());
            return false;
        }
        done += size_t(w);
    }
    // The data is forced to disk before the rename, so that a crash cannot leave the final name on
    // a file whose content was never stored. close runs even when fsync failed, so the descriptor
    // is not leaked.
    int synced = fsync(fd);
    int closed = close(fd);
    if (synced != 0 || closed != 0) {
        why = "cannot write " + std::string(name.data()) + ": " + std::strerror(errno);
        unlink(name.data());
        return false;
    }
    // The rename swaps the complete file in at once: a reader opening path gets the old content or
    // the new, not a mixture.
    if (rename(name.data(), path.c_str()) != 0) {
        why = "cannot rename " + std::string(name.data()) + " to " + path + ": " +
              std::strerror(errno);
        unlink(name.data());
        return false;
    }
    return true;
}

}  // namespace qvsigmf
