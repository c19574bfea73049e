// A transmit stream's sends, made in a thread of the stream's own. The library's send of a frame
// larger than the room in the client's write buffer writes on the socket in the calling thread,
// and a server that stops reading keeps that write waiting for the client's write deadline
// (QV_WRITE_DEADLINE_MS, 10 s); a write is never cut in the middle of its message. So the
// stream's writeStream hands each frame to this thread and waits for it only within the
// caller's timeout: the frame then goes out whole in the background, and the next write waits
// (again within its timeout) for the thread to take another one, answering SOAPY_SDR_TIMEOUT
// while it cannot. One frame is on its way while the caller fills the next.
//
// The stream's context is used by one thread at a time: the sender's while it is busy, the
// caller's (activation, deactivation, the stream's own checks) only once idle_by or wait_idle
// said it is idle. A failure of a send nobody waited for is kept for the next write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/qvstream.h"
#include "soapy/convert.hpp"

namespace qv::soapy {

class EventQueue;

class TxSender {
public:
    using Clock = std::chrono::steady_clock;

    // What one hand-over sends: a frame of n samples of wire type (n 0: none), stamped with ts
    // when stamp is set, then, when eos is set, the end of stream (eos_flags: the write's
    // flags, and eos_ts the time after the frame, for the END_BURST event).
    struct Job {
        size_t n = 0;
        Fmt wire = Fmt::None;
        double rate = 0.0, fc = 0.0;
        bool stamp = false;
        uint64_t ts = 0;
        bool eos = false;
        int eos_flags = 0;
        uint64_t eos_ts = 0;
    };

    // Starts the thread, with every signal blocked in it (signals are for the application's
    // threads; a signal handled inside the client's socket write would cut the message).
    TxSender(qv_ctx *ctx, EventQueue &events, size_t frame_bytes);
    ~TxSender();  // after the job under way, if any, has ended
    TxSender(const TxSender &) = delete;
    TxSender &operator=(const TxSender &) = delete;

    // True once the thread has no job, waiting at most until deadline.
    bool idle_by(Clock::time_point deadline);
    void wait_idle();
    // The idle thread takes the job, and the frame's samples by swapping buf (of frame_bytes)
    // with its own buffer; waits until deadline for the job's end: 0 when it ended well or
    // goes on in the background, SOAPY_SDR_STREAM_ERROR when it failed.
    int run(const Job &job, std::vector<unsigned char> &buf, Clock::time_point deadline);
    // A failure of a job that went on in the background, once (cleared by the call).
    bool take_late_failure();

private:
    void loop();
    int send(const Job &job);

    qv_ctx *ctx_;
    EventQueue &events_;
    std::vector<unsigned char> frame_;
    std::mutex mu_;
    std::condition_variable cv_;
    Job job_{};
    bool busy_ = false, stop_ = false;
    bool waited_ = false;  // the job's caller is still waiting for its end
    int rc_ = 0;
    bool late_failure_ = false;
    std::thread thread_;
};

}  // namespace qv::soapy
