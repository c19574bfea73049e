// SigMF 1.0 metadata for qvstream record and replay: reading and writing the metadata file,
// ISO 8601 timestamps and the datatype names of the sample types.
#pragma once

#include "stream/json_text.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvsigmf {

// ---- JSON -----------------------------------------------------------------------------------

// Metadata is read by the library's JSON reader (stream/json_text.hpp), the one the stream
// directory uses: invalid UTF-8 and control characters, raw or escaped, are refused here as
// there, but for tab and, escaped, the line breaks of a text of several lines. What record
// writes is text the directory accepted and its own, which the reader takes back.

// Values one document may hold: about 50 MB in memory (a value costs some hundred bytes however
// short its text), room for a quarter of a million captures.
constexpr size_t kMaxJsonValues = 500000;
constexpr int kMaxJsonDepth = 64;

// Parses a whole document (RFC 8259) within those bounds. why gets the reason and the byte
// offset when it fails.
bool parse_json(const std::string &text, qv::json::Value &out, std::string &why);

// A JSON string literal, quotes included.
std::string json_quote(const std::string &s);
// A finite double as the shortest literal that reads back to the same value.
std::string json_number(double v);

// ---- Timestamps -----------------------------------------------------------------------------

// Nanoseconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" (UTC).
std::string iso8601(uint64_t ns);
// The inverse, for "YYYY-MM-DDTHH:MM:SS[.fraction]Z": any number of fraction digits (beyond
// nine they are cut), no offsets other than Z. False for anything else, a day the month does
// not have, before 1970 or after 2554-07-21T23:34:33.709551615Z (the last nanosecond in 64 bits).
bool parse_iso8601(const std::string &s, uint64_t &ns);

// ---- Datatypes ------------------------------------------------------------------------------

// The core:datatype of a sample type ("ci16_le" and friends, from stream/sample_types.def);
// null for a type without one.
const char *datatype_of(uint32_t sample_type);
// The sample type for a datatype name; 0 when no type has that name (also "ci8_le", which some
// writers use for the byte type).
uint32_t sample_type_of(const std::string &datatype);

// ---- Metadata -------------------------------------------------------------------------------

struct Capture {
    uint64_t sample_start = 0;
    bool has_frequency = false;
    double frequency = 0;
    bool has_time = false;
    uint64_t timestamp_ns = 0;
};

struct Annotation {
    uint64_t sample_start = 0;
    uint64_t sample_count = 0;
    std::string comment;
    bool has_frames_lost = false;
    uint64_t frames_lost = 0;
};

struct Meta {
    std::string datatype;
    bool has_sample_rate = false;
    double sample_rate = 0;
    std::string description;
    std::string recorder;
    // Further global fields, in order: namespaced keys ("core:hw", "antenna:gain",
    // "qvstream:host") with text values; core:geolocation holds GeoJSON as JSON text. Every
    // namespace other than core is declared in core:extensions.
    std::vector<std::pair<std::string, std::string>> globals;
    uint64_t trailing_bytes = 0;
    std::vector<Capture> captures;
    std::vector<Annotation> annotations;
};

// The metadata document: core:version 1.0.0, the "qvstream" extension declared when an
// annotation uses qvstream:frames_lost or a global field is ours, and every other namespace of
// the global fields likewise.
std::string to_json(const Meta &meta);

// Reads a metadata file (the text-valued global fields beyond the ones above into globals). Refuses
// what replay cannot honour (several channels, header bytes inside the data, metadata-only
// recordings, a detached dataset), with the reason in why.
bool read_meta(const std::string &path, Meta &meta, std::string &why);

// The largest metadata file read: 16 MiB, some hundred thousand captures.
constexpr uint64_t kMaxMetaBytes = 16ull << 20;

// The captures and annotations together that one recording's metadata holds at most, so that
// what record writes is always read back: each is at most 5 JSON values and 200 bytes, so
// their 250,000 values and 10 MB leave room within kMaxJsonValues and kMaxMetaBytes for a
// global object of any announcement (QV_ANNOUNCE_MAX_BYTES) and more.
constexpr size_t kMaxMetaEntries = 50000;

// Opens path for reading without blocking in the open (a FIFO would wait for a writer) and
// returns the descriptor, blocking again, only when it is a regular file (and, for a
// .sigmf-meta file, no larger than kMaxMetaBytes); -1 with why set otherwise.
// quoted puts the path in quotes in why.
int open_regular(const std::string &path, std::string &why, bool quoted = false);

// Writes content to path through a temporary file in the same directory and a rename, so that
// a reader sees the old file or the whole new one, never a part.
bool write_atomic(const std::string &path, const std::string &content, std::string &why);

}  // namespace qvsigmf
