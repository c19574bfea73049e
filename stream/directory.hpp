// The check every announcement a reader receives passes, and the reader's own re-writing of an
// accepted one (qv_streams_list, stream/directory.cpp). Pure: fed text, knows no transport, so
// the tests and the fuzz target reach it directly. The format is in docs/wire-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::directory {

constexpr size_t kMaxIdLen = 32;
constexpr size_t kMaxNameLen = 1024;
constexpr size_t kMaxFieldLen = 256;  // pattern, type, host, version
constexpr int kMaxDepth = 3;          // the object, meta, and one level of unknown values

struct Record {
    std::string id, name, pattern, type, host, version;
    double fs = 0, fc = 0, rate = 0;
    uint64_t frames = 0, samples = 0, start_ns = 0, time_ns = 0;
    uint64_t period_ms = 0;  // 0: not announced
    int64_t pid = 0;
    std::vector<std::string> keys, values;  // metadata, in the order announced
    bool gone = false;
};

// True when text is an announcement of this version within every bound, filling r. Its name
// must be one a create accepts (NATS subject tokens of printable ASCII without wildcards).
// subject_name: the stream the subject it came on names (its name must be that one), or null
// for a bucket entry. Throws std::bad_alloc only.
bool check_announcement(std::string_view text, const std::string *subject_name, Record *r);

// r as one line of JSON (state "live", plus the reader's age_s), every control character and
// every invisible Unicode character (qv::json::invisible) escaped; empty when it would not fit
// twice the announcement bound (it always does).
std::string canonical(const Record &r, double age_s);

}  // namespace qv::directory
