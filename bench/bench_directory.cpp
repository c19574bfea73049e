// The stream directory's cost on the send path: publish -> subscribe throughput of a publisher
// that announces itself against one that does not (QV_ANNOUNCE=0), same server, same run.
// Rows: case | announcing | not announcing | ratio (target at least 0.98).
//
// The server is $QV_BENCH_URL (bench/run.sh starts one); without it a private one is started.
#include <qv/qvstream.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "support/nats_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReps = 15;  // alternating, the ratio is the median of the paired ratios
std::string g_url;
unsigned g_seq = 0;

using qvbench::median;

// Payload MB/s of frames of `samples` cf32 samples from a publisher (announcing or not, with
// the given period) to a subscriber thread that checks every frame's seq and size.
std::optional<double> run(size_t samples, int frames, bool announce, const char *period_ms) {
    const std::string ep =
        g_url + "/bench_dir_" + std::to_string(getpid()) + "_" + std::to_string(g_seq++);
    qv_ctx *sub = qv_sub_create(ep.c_str());
    if (!announce) setenv("QV_ANNOUNCE", "0", 1);
    if (period_ms) setenv("QV_ANNOUNCE_PERIOD_MS", period_ms, 1);
    qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
    unsetenv("QV_ANNOUNCE");
    unsetenv("QV_ANNOUNCE_PERIOD_MS");
    if (!sub || !pub || qv_pub_flush(sub, 5000) != QV_OK) {
        qv_sub_destroy(sub);
        qv_pub_destroy(pub);
        return std::nullopt;
    }
    if (announce) (void)qv_ctx_set_meta(pub, "core:description", "benchmark stream");
    return qvbench::timed_pubsub(pub, sub, std::vector<float>(2 * samples, 0.25f), frames, 1e8);
}

void bench(const char *name, size_t samples, int frames, const char *period_ms) {
    std::vector<double> on, off, ratio;
    (void)run(samples, frames / 10, true, period_ms);  // warm-up
    for (int r = 0; r < kReps; ++r) {
        // Alternating which goes first, so neither always meets a warmer server.
        std::optional<double> a, b;
        if (r % 2) {
            b = run(samples, frames, false, nullptr);
            a = run(samples, frames, true, period_ms);
        } else {
            a = run(samples, frames, true, period_ms);
            b = run(samples, frames, false, nullptr);
        }
        if (!a || !b) {
            std::printf("%-64s | FAILED: a frame was lost or refused\n", name);
            return;
        }
        on.push_back(*a), off.push_back(*b), ratio.push_back(*a / *b);
    }
    std::printf("%-64s | %10.1f | %10.1f | %6.3f\n", name, median(on), median(off), median(ratio));
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::unique_ptr<qvtest::NatsServer> own;
    const char *env = std::getenv("QV_BENCH_URL");
    if (env && *env) {
        g_url = env;
    } else {
        own = std::make_unique<qvtest::NatsServer>();
        g_url = own->url();
    }
    // The last-value bucket exists, as on any server where someone listed the streams: every
    // announcement is then stored by JetStream too.
    (void)qv_streams_list(
        g_url.c_str(), 0, [](const qv_stream_info *, void *) { return 0; }, nullptr, nullptr);
    std::printf("%-64s | %10s | %10s | %s\n", "case (MB/s)", "announcing", "off", "ratio");
    bench("pub->sub cf32 4 KiB, announcing every 1 s vs off", 4096 / 8, 100000, nullptr);
    bench("pub->sub cf32 64 KiB, announcing every 1 s vs off", 65536 / 8, 12000, nullptr);
    bench("pub->sub cf32 4 KiB, announcing every 100 ms vs off", 4096 / 8, 100000, "100");
    return 0;
}
