// The transmit stream's sending thread (soapy/tx_sender.hpp).
#include "soapy/tx_sender.hpp"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.hpp>

#include <csignal>
#include <pthread.h>
#include <utility>

#include "soapy/quorvel_device.hpp"

namespace qv::soapy {
namespace {

// The library's send of the wire type: every qv_pub_send_* takes (ctx, samples, count, rate, fc)
// and differs only in the component type.
int send_frame(qv_ctx *ctx, Fmt wire, const void *p, size_t n, double rate, double fc) {
    switch (wire) {
    case Fmt::CI8: return qv_pub_send_ci8(ctx, static_cast<const int8_t *>(p), n, rate, fc);
    case Fmt::CI16: return qv_pub_send_ci16(ctx, static_cast<const int16_t *>(p), n, rate, fc);
    case Fmt::CI32: return qv_pub_send_ci32(ctx, static_cast<const int32_t *>(p), n, rate, fc);
    case Fmt::CF32: return qv_pub_send_cf32(ctx, static_cast<const float *>(p), n, rate, fc);
    case Fmt::CF64: return qv_pub_send_cf64(ctx, static_cast<const double *>(p), n, rate, fc);
    default: return QV_ERR_INVALID;
    }
}

}  // namespace

TxSender::TxSender(qv_ctx *ctx, EventQueue &events, size_t frame_bytes)
    : ctx_(ctx), events_(events), frame_(frame_bytes) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);  // the thread inherits the mask
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TxSender::~TxSender() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

bool TxSender::idle_by(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return !busy_; });
}

void TxSender::wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
}

int TxSender::run(const Job &job, std::vector<unsigned char> &buf, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });  // the caller made sure it is idle
    job_ = job;
    frame_.swap(buf);
    buf.resize(frame_.size());
    busy_ = waited_ = true;
    cv_.notify_all();
    const bool ended = cv_.wait_until(lock, deadline, [&] { return !busy_; });
    if (!ended) {
        waited_ = false;  // the thread keeps its failure for the next write
        return 0;
    }
    return rc_;
}

bool TxSender::take_late_failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(late_failure_, false);
}

void TxSender::loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;
        const Job job = job_;
        lock.unlock();
        const int rc = send(job);
        lock.lock();
        rc_ = rc;
        if (!waited_ && rc != 0) late_failure_ = true;
        busy_ = false;
        cv_.notify_all();
    }
}

// The frame, then the end of stream; a failure is also reported as a status event.
int TxSender::send(const Job &job) {
    if (job.n) {
        if (job.stamp) qv_ctx_set_timestamp_ns(ctx_, job.ts);
        if (send_frame(ctx_, job.wire, frame_.data(), job.n, job.rate, job.fc) != QV_OK) {
            events_.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
            return SOAPY_SDR_STREAM_ERROR;
        }
    }
    if (!job.eos) return 0;
    if (qv_pub_send_eos(ctx_) != QV_OK) {
        events_.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
        return SOAPY_SDR_STREAM_ERROR;
    }
    events_.push({0, SOAPY_SDR_END_BURST | (job.eos_flags & SOAPY_SDR_HAS_TIME),
                  static_cast<long long>(job.eos_ts)});
    return 0;
}

}  // namespace qv::soapy
