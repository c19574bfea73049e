// The directory as a test reads it: every stream of a listing copied out of the callback
// (qv_streams_list), with the report.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qv/directory.h"

namespace qvtest {

// Turns the callback-style listing into a value a test can inspect at leisure. list() hands its
// own result to qv_streams_list as the user pointer, the callback appends one owned copy per
// stream, and the return code, streams and report come back together.
struct Seen {
    std::string id, name, pattern, type, host, version, json;
    double fs = 0, fc = 0, rate = 0, age = 0;
    uint64_t frames = 0, samples = 0, start_ns = 0, time_ns = 0;
    int64_t pid = 0;
    std::vector<std::pair<std::string, std::string>> meta;
};

struct Listed {
    int rc = 0;
    std::vector<Seen> streams;
    qv_streams_report report{};

    // Returns the first stream of that name, or null if there is none. The pointer refers into
    // streams, so keep the Listed alive and its vector unchanged while using it.
    const Seen *find(const std::string &name) const {
        for (const auto &s : streams)
            if (s.name == name) return &s;
        return nullptr;
    }
};

Listed list(const std::string &url, int wait_ms = -1) {
    Listed out;
    // Value-initialisation left size at 0, so it is set before the call.
    out.report.size = sizeof out.report;
    // The lambda captures nothing, so that it converts to a plain function pointer; out is reached
    // through user.
    out.rc = qv_streams_list(
        url.c_str(), wait_ms,
        [](const qv_stream_info *i, void *user) {
            Seen s;
            s.id = i->id, s.name = i->name, s.pattern = i->pattern, s.type = i->sample_type;
            s.host = i->host, s.version = i->version, s.json = i->json;
            s.fs = i->sample_rate, s.fc = i->center_freq, s.rate = i->measured_rate;
            s.age = i->age_s, s.frames = i->frames, s.samples = i->samples;
            s.start_ns = i->start_ns, s.time_ns = i->time_ns, s.pid = i->pid;
            for (size_t k = 0; k < i->meta_count; ++k)
                s.meta.emplace_back(i->meta_keys[k], i->meta_values[k]);
            static_cast<Listed *>(user)->streams.push_back(std::move(s));
            return 0;
        },
        &out, &out.report);
    return out;
}

}  // namespace qvtest
