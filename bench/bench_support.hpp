// What the benchmarks share: the median of repeated runs, and the publish -> subscribe timing
// loop of the endpoint and directory benchmarks.
#pragma once

#include <qv/qvstream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace qvbench {

// The median (the mean of the middle two for an even count; 0 for none).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sends `frames` frames of data (cf32, samples = data.size() / 2) from pub while a thread
// receives them on sub and checks each one's seq and size; destroys both. Payload MB/s from
// the first send to the last frame received, or nothing when a send or receive failed.
inline std::optional<double> timed_pubsub(qv_ctx *pub, qv_ctx *sub, const std::vector<float> &data,
                                          int frames, double center_freq) {
    using Clock = std::chrono::steady_clock;
    const size_t samples = data.size() / 2;
    qv_sub_set_timeout(sub, 20000);
    std::atomic<bool> ok{true};
    Clock::time_point end;
    std::thread rx([&] {
        for (int i = 0; i < frames; ++i) {
            qv_msg *m = nullptr;
            qv_frame_header h;
            if (qv_sub_recv(sub, &m, &h) != QV_OK || h.seq != uint64_t(i) ||
                qv_msg_size(m) != samples * 8) {
                ok = false;
                if (m) qv_msg_free(m);
                return;
            }
            qv_msg_free(m);
        }
        end = Clock::now();
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < frames && ok; ++i)
        if (qv_pub_send_cf32(pub, data.data(), samples, 1e6, center_freq) != QV_OK) ok = false;
    rx.join();
    qv_pub_destroy(pub);
    qv_sub_destroy(sub);
    if (!ok) return std::nullopt;
    return double(frames) * double(samples * 8) / std::chrono::duration<double>(end - t0).count() /
           1e6;
}

}  // namespace qvbench
