#include "tools/qvstream/directory.hpp"

#include "tools/qvstream/common.hpp"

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
    l.rc = qv_streams_list(
        url.c_str(), wait_ms,
        [](const qv_stream_info *i, void *user) -> int {
            AnnouncedStream s;
            s.id = i->id, s.name = i->name, s.pattern = i->pattern, s.type = i->sample_type;
            s.host = i->host, s.version = i->version, s.json = i->json;
            s.fs = i->sample_rate, s.fc = i->center_freq, s.rate = i->measured_rate;
            s.age_s = i->age_s, s.frames = i->frames, s.samples = i->samples;
            s.start_ns = i->start_ns, s.time_ns = i->time_ns, s.pid = i->pid;
            for (size_t k = 0; k < i->meta_count; ++k)
                s.meta.emplace_back(i->meta_keys[k], i->meta_values[k]);
            static_cast<Listing *>(user)->streams.push_back(std::move(s));
            return 0;
        },
        &l, &l.report);
    return l;
}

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

std::string directory_table(const Listing &l) {
    // Column widths follow the longest entry of the listing (names and hosts included).
    struct Row {
        std::string cells[9];
    };
    std::vector<Row> rows;
    rows.push_back({{"NAME", "PATTERN", "TYPE", "RATE", "FC", "MSPS", "FRAMES", "HOST", "AGE"}});
    for (const auto &s : l.streams) {
        char msps[32], frames[32], age[32];
        std::snprintf(msps, sizeof msps, "%.3f", s.rate / 1e6);
        std::snprintf(frames, sizeof frames, "%llu", static_cast<unsigned long long>(s.frames));
        std::snprintf(age, sizeof age, "%.1fs", s.age_s);
        rows.push_back({{printable(s.name), printable(s.pattern), printable(s.type), si(s.fs),
                         si(s.fc), msps, frames, printable(s.host), age}});
    }
    size_t width[9] = {};
    for (const auto &r : rows)
        for (int c = 0; c < 9; ++c) width[c] = std::max(width[c], r.cells[c].size());
    std::string out;
    for (const auto &r : rows) {
        std::string line;
        for (int c = 0; c < 9; ++c) {
            line += r.cells[c];
            if (c < 8) line += std::string(width[c] - r.cells[c].size() + 2, ' ');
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
        out += l.streams[i].json;
    }
    char tail[160];
    std::snprintf(
        tail, sizeof tail, "],\"received\":%llu,\"skipped\":%llu,\"gone\":%llu,\"last_values\":%s}",
        static_cast<unsigned long long>(l.report.received),
        static_cast<unsigned long long>(l.report.skipped),
        static_cast<unsigned long long>(l.report.gone), l.report.last_values ? "true" : "false");
    return out + tail;
}

}  // namespace qvcli
