/*
 * Carries out the steps around a sending command's loop: wait for a block's turn, deal with a
 * failed send, finish the stream, report. A command checks its block size and sets metadata first,
 * then calls wait_turn ahead of each block and SendFailures after a failed send. Pacing and the
 * pause after a failure share one interruptible sleep. Failures come back as false or an exit code
 * with the message already on stderr, while the summary goes to stdout.
 */
#include "tools/qvstream/send.hpp"

#include "tools/qvstream/args.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace qvcli {

namespace {

// Sleeps until t, waking every 50 ms to look at the interrupt flag; false when interrupted.
bool sleep_until(Clock::time_point t) {
    while (true) {
        // The flag is looked at before the clock, so an interrupt wins even when t has already
        // passed.
        if (qv_interrupted()) return false;
        auto now = Clock::now();
        if (now >= t) return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(t - now, std::chrono::milliseconds(50)));
    }
}

}  // namespace

bool wait_turn(bool paced, Clock::time_point t0, double seconds) {
    return paced ? sleep_until(after(t0, seconds)) : !qv_interrupted();
}

int end_stream(const char *cmd, qv_ctx *pub) {
    int erc = qv_pub_send_eos(pub);
    if (erc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: sending end of stream failed: %s\n", cmd,
                     qv_strerror(erc));
        return kExitStream;
    }
    int drc = qv_stream_drain(pub, 30000);
    if (drc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: drain failed: %s\n", cmd, qv_strerror(drc));
        return kExitStream;
    }
    return kExitOk;
}

bool SendFailures::failed(const char *cmd, qv_ctx *pub, uint64_t frame, int rc) {
    const char *why = qv_ctx_last_error(pub);
    if (rc != QV_ERR_SEND) {
        std::fprintf(stderr, "qvstream %s: send of frame %llu failed: %s%s%s\n", cmd,
                     (unsigned long long)frame, qv_strerror(rc), *why ? ": " : "", why);
        return false;
    }
    ++count_;
    // Three failures in a row, a success and one more failure count 4 but print 2 messages, since
    // succeeded() ends the outage.
    if (!in_outage_)
        std::fprintf(stderr, "qvstream %s: send of frame %llu failed: %s%s%s; going on\n", cmd,
                     (unsigned long long)frame, qv_strerror(rc), *why ? ": " : "", why);
    // The pause's result can be dropped: the interrupt flag is looked at again by the next
    // wait_turn, paced or not.
    in_outage_ = true;
    (void)sleep_until(Clock::now() + std::chrono::milliseconds(100));
    return true;
}

const char *send_end_reason(int exit_code, bool interrupted) {
    // An error outranks an interrupt when both happened.
    return exit_code != kExitOk ? "error" : interrupted ? "interrupted" : "eos";
}

void print_send_summary(const char *cmd, const SendSummary &s) {
    std::printf("%s: frames %llu  samples %llu  type %s  %sbytes %.0f  seconds %.3f  "
                "throughput %.2f MB/s  %.3f Msamples/s  failed %llu  end %s\n",
                cmd, (unsigned long long)s.frames, (unsigned long long)s.samples,
                qv_sample_type_str(s.type), s.extra, s.bytes, s.seconds,
                mega_per_second(s.bytes, s.seconds), mega_per_second(double(s.samples), s.seconds),
                (unsigned long long)s.failed, s.end);
    std::fflush(stdout);
}

bool check_block(const char *cmd, uint64_t block, size_t sample_size,
                 const std::string &type_name) {
    // Dividing keeps block * sample_size from overflowing. Samples of 8 bytes give 536870911,
    // rounded down; sample_size must not be 0.
    const uint64_t max_block = 4294967295ull / sample_size;
    if (block <= max_block) return true;
    usage_error(cmd, "--block: a frame holds at most " + std::to_string(max_block) + " " +
                         type_name + " samples");
    return false;
}

bool set_stream_meta(const char *cmd, qv_ctx *pub,
                     const std::vector<std::pair<std::string, std::string>> &meta) {
    // Stops at the first refused entry; those before it stay set on pub.
    for (const auto &[key, value] : meta) {
        const int rc = qv_ctx_set_meta(pub, key.c_str(), value.c_str());
        if (rc != QV_OK) {
            std::fprintf(stderr,
                         "qvstream %s: --meta %s: %s (keys up to %u bytes, values up to %u, no "
                         "control characters)\n",
                         cmd, key.c_str(), qv_strerror(rc), QV_META_KEY_MAX, QV_META_VALUE_MAX);
            return false;
        }
    }
    return true;
}

}  // namespace qvcli
