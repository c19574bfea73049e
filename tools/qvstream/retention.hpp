// Retention as the commands show it (retain, info): the state of a name's retention stream as
// lines for people and as one JSON object.
#pragma once

#include <qv/qvstream.h>

#include <string>

namespace qvcli {

struct Retention {
    int rc = 0;  // qv_retain_info's: 1 retained, 0 not, < 0 failure
    qv_retain_state state{};
    std::string why;  // qv_last_error when rc < 0
};

Retention read_retention(const std::string &endpoint);

// "30 s", "5 min", "1.5 h", "2 d"; "none" for 0.
std::string duration_text(double seconds);
// The state as aligned lines ("retained     ..."), each ending in a newline.
std::string retention_lines(const qv_retain_state &s);
// {"retained":true,"stream":...,"foreign":false,"max_age_s":30,"max_bytes":0,
//  "storage":"file","replicas":1,"messages":N,"bytes":N,"first_seq":N,"oldest_ns":N,
//  "oldest_frame_ns":N}; {"retained":false,"stream":...} when rc is 0.
std::string retention_json(const Retention &r);

}  // namespace qvcli
