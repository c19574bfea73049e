/*
 * Asks the library for the retention state of an endpoint and renders it as text lines or as one
 * JSON object. The rc kept beside the state decides how the rest is read: the JSON form writes the
 * figures only when it is 1, and the error text is filled only when it is negative. The line form
 * gets the bare state and cannot see rc, so its caller has to check that first.
 */
#include "tools/qvstream/retention.hpp"

#include "stream/json_text.hpp"
#include "tools/qvstream/common.hpp"

#include <cstdio>

namespace qvcli {

Retention read_retention(const std::string &endpoint) {
    Retention r;
    r.state.size = sizeof r.state;
    r.rc = qv_retain_info(endpoint.c_str(), &r.state);
    if (r.rc < 0) r.why = qv_last_error();
    return r;
}

std::string duration_text(double seconds) {
    if (seconds <= 0) return "none";
    static constexpr struct {
        double seconds;
        const char *unit;
    } kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    // The units run from largest to smallest and the first that fits wins: 5400 is below a day but
    // not below an hour, so it prints as "1.5 h". Seconds take whatever is left, so 0.25 gives
    // "0.25 s".
    for (const auto &u : kUnits) {
        if (seconds >= u.seconds || u.seconds == 1) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6g %s", seconds / u.seconds, u.unit);
            return buf;
        }
    }
    return "none";
}

std::string retention_lines(const qv_retain_state &s) {
    std::string out;
    char line[512];
    // The label column is 12 wide, exactly the length of "oldest frame", so a longer label would
    // push its value out of line.
    auto add = [&](const char *label, const std::string &value) {
        std::snprintf(line, sizeof line, "%-12s %s\n", label, value.c_str());
        out += line;
    };
    add("retained",
        printable(s.stream) + (s.foreign ? " (made by someone else, used as it is)" : ""));
    add("window", duration_text(s.max_age_s));
    add("max bytes", s.max_bytes ? si_text(static_cast<double>(s.max_bytes), "B") : "none");
    add("storage", s.storage == QV_RETAIN_MEMORY ? "memory" : "file");
    add("replicas", std::to_string(s.replicas));
    add("held",
        std::to_string(s.messages) + " messages, " + si_text(static_cast<double>(s.bytes), "B"));
    if (s.messages) {
        add("oldest", iso_time(s.oldest_ns) + " (stored)");
        if (s.oldest_frame_ns)
            add("oldest frame", iso_time(s.oldest_frame_ns) + " (its timestamp)");
    }
    return out;
}

std::string retention_json(const Retention &r) {
    char buf[1024];
    qv::json::Writer w(buf, sizeof buf, true);
    const qv_retain_state &s = r.state;
    w.open();
    w.key("retained");
    w.raw(r.rc == 1 ? "true" : "false");
    w.key("stream");
    w.string(s.stream);
    if (r.rc == 1) {
        w.key("foreign");
        w.raw(s.foreign ? "true" : "false");
        w.key("max_age_s");
        w.number(s.max_age_s);
        w.key("max_bytes");
        w.integer(s.max_bytes);
        w.key("storage");
        w.string(s.storage == QV_RETAIN_MEMORY ? "memory" : "file");
        w.key("replicas");
        w.integer(static_cast<uint64_t>(s.replicas));
        w.key("messages");
        w.integer(s.messages);
        w.key("bytes");
        w.integer(s.bytes);
        w.key("first_seq");
        w.integer(s.first_seq);
        w.key("oldest_ns");
        w.integer(s.oldest_ns);
        w.key("oldest_frame_ns");
        w.integer(s.oldest_frame_ns);
    }
    w.close();
    // A writer that ran out of its 1024 bytes or failed otherwise yields an empty object, never a
    // cut-off one.
    return w.ok() ? std::string(buf, w.size()) : std::string("{}");
}

}  // namespace qvcli
