// The stream directory as the commands read it (ls, info, record): one listing of the
// announcements on a server, and the texts that print them. Announcements come from anyone who
// can publish on the server: every text of one is escaped (printable, common.hpp) before it
// reaches the terminal.
#pragma once

#include <qv/qvstream.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvcli {

struct AnnouncedStream {
    std::string id, name, pattern, type, host, version, json;
    double fs = 0, fc = 0, rate = 0, age_s = 0;
    uint64_t frames = 0, samples = 0, start_ns = 0, time_ns = 0;
    int64_t pid = 0;
    std::vector<std::pair<std::string, std::string>> meta;
};

struct Listing {
    int rc = 0;  // the library's status (< 0) or the number of streams
    std::vector<AnnouncedStream> streams;
    qv_streams_report report{};
    std::string why;  // the library's reason when rc < 0 (qv_last_error), else ""
    // The retained names of the server (add_retention), by endpoint name.
    std::map<std::string, qv_retain_state> retained;
};

// Whether the endpoint text names a stream ("nats://host/name", "tls://u:p@h1,h2/name?ca=F"),
// not just a server: what qv_streams_list then lists alone.
bool names_a_stream(const std::string &text);

Listing list_directory(const std::string &url, int wait_ms);
// Fills l.retained with one listing of the server's retention streams (qv_retain_list). A
// server without JetStream, or one that refuses, leaves it empty: retention is shown where
// it exists and never fails a listing.
void add_retention(Listing &l, const std::string &url);

// 2.4e6 -> "2.4M"; 0 -> "0".
std::string si(double v);
// One stream's announcement as JSON, with "retention":{...} (retention_json's fields) as its
// last member when l.retained holds its name.
std::string stream_json(const Listing &l, const AnnouncedStream &s);
// The listing as the ls table, one line per stream after a header line; with the columns
// KEPT (the window), HELD (bytes) and OLDEST (the oldest message's age) when a listed name is
// retained.
std::string directory_table(const Listing &l);
// The listing as one line of JSON: {"streams":[...],"received":N,"skipped":N,"gone":N,
// "last_values":true|false,"truncated":N,"stale":N,"bucket_unfit":true|false}; a stream whose
// name is retained carries "retention":{...} (retention_json's fields) as its last member.
std::string directory_json(const Listing &l);
// What ls and info say on stderr about a listing that succeeded: announcements skipped, the
// listing incomplete, an unfit bucket; "" when there is nothing to say. One line each.
std::string directory_warnings(const char *cmd, const Listing &l);
// The failure of a listing (rc < 0 other than an interrupt or no connection), for stderr.
std::string listing_failure(const char *cmd, const Listing &l);

}  // namespace qvcli
