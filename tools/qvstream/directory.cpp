/*
 * Fetches the announcements of a server into a Listing and turns that Listing into a table, JSON
 * or messages for stderr. list_directory fills the streams, the report and the status;
 * add_retention then adds the retained names to the same Listing. It has to run before
 * directory_table or stream_json, which look each stream's name up in that map and show no
 * retention for a name they don't find. The table escapes the senders' texts cell by cell, while
 * the JSON passes on the object stored with each stream.
 */
#include "tools/qvstream/directory.hpp"

#include "tools/qvstream/common.hpp"
#include "tools/qvstream/retention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qvcli {

bool names_a_stream(const std::string &text) {
    // The library's split: the servers end at the first '/' or '?' after the scheme, the name
    // runs from that '/' to the '?'.
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    const size_t end = text.find_first_of("/?", scheme + 3);
    if (end == std::string::npos || text[end] != '/') return false;
    const size_t q = text.find('?', end);
    return (q == std::string::npos ? text.size() : q) > end + 1;
}

Listing list_directory(const std::string &url, int wait_ms) {
    Listing l;
    l.report.size = sizeof l.report;
    // The callback captures nothing, so it converts to the plain function pointer a C interface
    // takes; the Listing reaches it through the user pointer instead. Each entry's texts are
    // copied into strings, so the Listing owns them and doesn't depend on how long the library
    // keeps its own.
    l.rc = qv_streams_list(
        url.c_str(), wait_ms,
        [](const qv_stream_info *i, void *user) -> int {
            AnnouncedStream s;
            s.id = i->id, s.name = i->name, s.pattern = i->pattern, s.type = i->sample_type;
            s.host = i->host, s.version = i->version, s.json = i->json;
            s.fs = i->sample_rate, s.fc = i->center_freq, s.rate = i->measured_rate;
            s.age_s = i->age_s, s.frames = i->frames, s.samples = i->samples;
            s.start_ns = i->start_ns, s.time_ns = i->time_ns, s.pid = i->pid;
            // Keys and values are parallel arrays: index k in both makes one pair, and the
            // sender's order is kept.
            for (size_t k = 0; k < i->meta_count; ++k)
                s.meta.emplace_back(i->meta_keys[k], i->meta_values[k]);
            static_cast<Listing *>(user)->streams.push_back(std::move(s));
            return 0;
        },
        &l, &l.report);
    // Taken right after the failed call, so that the reason travels with the listing until
    // listing_failure prints it.
    if (l.rc < 0) l.why = qv_last_error();
    return l;
}

void add_retention(Listing &l, const std::string &url) {
    (void)qv_retain_list(
        url.c_str(),
        [](const char *name, const qv_retain_state *st, void *user) -> int {
            // The state is copied under its name; a name reported twice keeps the later state.
            static_cast<Listing *>(user)->retained[name] = *st;
            return 0;
        },
        &l);
}

std::string stream_json(const Listing &l, const AnnouncedStream &s) {
    const auto it = l.retained.find(s.name);
    // The member is spliced in before the closing brace, so a text that doesn't end in '}' is
    // returned as it is. The object must already have a member, since the splice begins with a
    // comma: {"name":"rx1"} becomes {"name":"rx1","retention":{...}}.
    if (it == l.retained.end() || s.json.empty() || s.json.back() != '}') return s.json;
    Retention r;
    // 1 is the status that run in info.cpp also takes to mean that a retention was found.
    r.rc = 1;
    r.state = it->second;
    return s.json.substr(0, s.json.size() - 1) + ",\"retention\":" + retention_json(r) + "}";
}

// Unlike si_text this has no space, no unit and no step above "G": 433920000 gives "433.92M" and
// 10^12 gives "1000G".
std::string si(double v) {
    static const struct {
        double scale;
        const char *suffix;
    } units[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
    char buf[48];
    for (const auto &u : units) {
        if (std::fabs(v) >= u.scale) {
            std::snprintf(buf, sizeof buf, "%.6g%s", v / u.scale, u.suffix);
            return buf;
        }
    }
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Three announcement periods of the default one second.
constexpr double kSilentAfterSeconds = 3.0;

// Works in passes: all cells are built as text first, then the widths are measured, then the lines
// are padded. The header is the first row, so its titles count towards the widths like any entry.
std::string directory_table(const Listing &l) {
    // Column widths follow the longest entry of the listing (names and hosts included).
    // The retention columns only when a listed name is retained: a server without retention
    // lists as it always has.
    bool kept = false;
    for (const auto &s : l.streams) kept = kept || l.retained.count(s.name);
    // The retention cells are the last three of each row, so a count of 9 leaves them out of both
    // the measuring and the printing, although every row fills all 12.
    const int columns = kept ? 12 : 9;
    struct Row {
        std::string cells[12];
    };
    std::vector<Row> rows;
    rows.push_back({{"NAME", "PATTERN", "TYPE", "RATE", "FC", "MSPS", "FRAMES", "HOST", "AGE",
                     "KEPT", "HELD", "OLDEST"}});
    for (const auto &s : l.streams) {
        char msps[32], frames[32], age[32];
        // A rate too large for the buffer is cut at 31 characters rather than written past its
        // end.
        std::snprintf(msps, sizeof msps, "%.3f", s.rate / 1e6);
        std::snprintf(frames, sizeof frames, "%llu", static_cast<unsigned long long>(s.frames));
        // A sender announces at least every second while it sends: older than that (and
        // more, the reader's clock aside), the rates are what they were then, not what they are;
        // the entry stays listed until it times out or the sender says it is gone.
        std::snprintf(age, sizeof age, s.age_s > kSilentAfterSeconds ? "%.1fs silent" : "%.1fs",
                      s.age_s);
        // Texts are escaped before the widths are measured, so the padding fits what is printed.
        // The three dashes stay for a stream that isn't retained in a table where another one is.
        Row row{{printable(s.name), printable(s.pattern), printable(s.type), si(s.fs), si(s.fc),
                 msps, frames, printable(s.host), age, "-", "-", "-"}};
        if (const auto it = l.retained.find(s.name); it != l.retained.end()) {
            const qv_retain_state &st = it->second;
            row.cells[9] = duration_text(st.max_age_s);
            row.cells[10] = si(static_cast<double>(st.bytes)) + "B";
            // A retained name that holds no message yet, or has no time for its oldest one, keeps
            // the dash under OLDEST.
            if (st.messages && st.oldest_ns) {
                const uint64_t now = qv_get_timestamp_ns();
                // The difference is unsigned: if the oldest message is stamped ahead of this
                // machine's clock, min makes it 0 ("0.0s ago") instead of wrapping to centuries.
                const double ago = static_cast<double>(now - std::min(st.oldest_ns, now)) / 1e9;
                char oldest[48];
                std::snprintf(oldest, sizeof oldest, "%.1fs ago", ago);
                row.cells[11] = oldest;
            }
        }
        rows.push_back(row);
    }
    size_t width[12] = {};
    for (const auto &r : rows)
        for (int c = 0; c < columns; ++c) width[c] = std::max(width[c], r.cells[c].size());
    std::string out;
    for (const auto &r : rows) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
            line += r.cells[c];
            // Each column ends two spaces after its longest cell: with a width of 7, a cell of 3
            // characters is followed by 6 spaces. The last column gets none, so lines have no
            // trailing blanks.
            if (c + 1 < columns) line += std::string(width[c] - r.cells[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

std::string directory_json(const Listing &l) {
    // The library's re-written objects carry every control character escaped already.
    std::string out = "{\"streams\":[";
    for (size_t i = 0; i < l.streams.size(); ++i) {
        if (i) out += ",";
        out += stream_json(l, l.streams[i]);
    }
    // Only the counts and flags go through the fixed buffer: five numbers of up to 20 digits with
    // their keys stay below 256 bytes. The streams have no such bound and are appended to the
    // string directly.
    char tail[256];
    std::snprintf(
        tail, sizeof tail,
        "],\"received\":%llu,\"skipped\":%llu,\"gone\":%llu,\"last_values\":%s,"
        "\"truncated\":%llu,\"stale\":%llu,\"bucket_unfit\":%s}",
        static_cast<unsigned long long>(l.report.received),
        static_cast<unsigned long long>(l.report.skipped),
        static_cast<unsigned long long>(l.report.gone), l.report.last_values ? "true" : "false",
        static_cast<unsigned long long>(l.report.truncated),
        static_cast<unsigned long long>(l.report.stale), l.report.bucket_unfit ? "true" : "false");
    return out + tail;
}

// The conditions are tested independently, so one listing can produce several lines.
std::string directory_warnings(const char *cmd, const Listing &l) {
    std::string out;
    char line[400];
    if (l.report.skipped) {
        std::snprintf(line, sizeof line,
                      "qvstream %s: %llu announcement(s) skipped (malformed, oversized "
                      "or inconsistent)\n",
                      cmd, static_cast<unsigned long long>(l.report.skipped));
        out += line;
    }
    if (l.report.truncated) {
        // Loud on purpose: someone may be flooding the directory to hide a stream.
        std::snprintf(line, sizeof line,
                      "qvstream %s: LISTING INCOMPLETE: %llu announcement(s) of streams left "
                      "out (at most 4096 streams, 1024 per sender); list one name with "
                      "URL/NAME to find it\n",
                      cmd, static_cast<unsigned long long>(l.report.truncated));
        out += line;
    }
    if (l.report.bucket_unfit) {
        std::snprintf(line, sizeof line,
                      "qvstream %s: the server's QV_ANNOUNCE bucket limits values below %u bytes "
                      "or keeps them without a time to live; the announcements were listened "
                      "to instead\n",
                      cmd, QV_ANNOUNCE_MAX_BYTES);
        out += line;
    }
    return out;
}

std::string listing_failure(const char *cmd, const Listing &l) {
    std::string out = std::string("qvstream ") + cmd + ": listing failed: " + qv_strerror(l.rc);
    // An empty reason leaves out its colon as well, so the line then ends with the status text.
    if (!l.why.empty()) out += ": " + printable(l.why);
    return out + "\n";
}

}  // namespace qvcli
