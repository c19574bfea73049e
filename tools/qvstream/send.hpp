// The steps tone and replay share: pacing, end of stream and the summary's end reason.
#pragma once

#include <qv/qvstream.h>

#include "tools/qvstream/common.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvcli {

// Before a block goes out. Paced, it waits until the block's last sample would have been
// acquired, seconds after t0 (computed only then: an unpaced replay may have no rate);
// unpaced, it only looks at the interrupt flag. False when interrupted.
bool wait_turn(bool paced, Clock::time_point t0, double seconds);

// End of stream, then a drain: everything queued must reach the server before the connection
// goes, and a large backlog of unpaced frames may need more than the default 5 s. Returns
// kExitOk or kExitStream.
int end_stream(const char *cmd, qv_ctx *pub);

const char *send_end_reason(int exit_code, bool interrupted);

// What a sending command prints at its end, on one line of standard output.
struct SendSummary {
    uint64_t frames = 0;
    uint64_t samples = 0;
    uint32_t type = 0;       // sample type code
    const char *extra = "";  // fields of the command's own after the type, each ending "  "
    double bytes = 0;
    double seconds = 0;
    uint64_t failed = 0;
    const char *end = "";  // send_end_reason
};
// "<cmd>: frames F  samples S  type T  <extra>bytes B  seconds E  throughput X MB/s
// Y Msamples/s  failed N  end R", flushed.
void print_send_summary(const char *cmd, const SendSummary &s);

// The --meta KEY=VALUE entries of tone and replay, as the stream directory's metadata of pub
// (qv_ctx_set_meta). False, after the message, for an entry the library refuses.
bool set_stream_meta(const char *cmd, qv_ctx *pub,
                     const std::vector<std::pair<std::string, std::string>> &meta);

// Sends that fail while the server is away (QV_ERR_SEND: the reconnect buffer is full, or the
// library is connecting again) do not end the command: each is counted, the first of an outage
// is reported with the library's reason, and a short interruptible pause follows so that an
// unpaced sender does not run through its frames meanwhile. The command fails at its end.
class SendFailures {
public:
    // True when the command can go on after the failed send rc of frame.
    bool failed(const char *cmd, qv_ctx *pub, uint64_t frame, int rc);
    void succeeded() { in_outage_ = false; }
    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
    bool in_outage_ = false;
};

// A frame's payload length is a 32-bit field: false, after the usage message, for blocks of
// more samples of sample_size bytes than it holds.
bool check_block(const char *cmd, uint64_t block, size_t sample_size, const std::string &type_name);

}  // namespace qvcli
