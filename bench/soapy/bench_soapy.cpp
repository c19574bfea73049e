// The SoapySDR module's readStream against qv_sub_recv of the same frames, same server, same run.
// Rows: case | ours (Msamples/s) | reference (Msamples/s) | ratio (targets: CS16 from ci16
// >= 0.9, CF32 from ci16 >= 0.8).
//
// Each repetition subscribes, then a publisher thread sends kFrames ci16 frames of kFrameSamples
// as fast as it can while the receiver takes them: readStream through SoapySDR (ours) or
// qv_sub_recv and qv_msg_free (reference, which does not touch the samples). The rate is the
// samples over the time from the first received sample to the last, so it is what a consumer of
// the stream gets end to end. Repetitions alternate ours and the reference; the ratio is the
// median of the paired ratios.
//
// The server is $QV_BENCH_URL (bench/run.sh starts one); without it a private one is started.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <qv/qvstream.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "support/nats_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReps = 7;
constexpr size_t kFrameSamples = 16384;
constexpr int kFrames = 600;

std::string g_url;
unsigned g_seq = 0;

std::string fresh_name() {
    return "bench_soapy_" + std::to_string(getpid()) + "_" + std::to_string(g_seq++);
}

using qvbench::median;

// Publishes the frames as fast as the client takes them.
bool publish(const std::string &name) {
    qv_ctx *pub = qv_pub_create((g_url + "/" + name).c_str(), QV_SAMPLE_CI16);
    if (!pub) return false;
    std::vector<int16_t> iq(2 * kFrameSamples);
    for (size_t i = 0; i < iq.size(); ++i) iq[i] = static_cast<int16_t>((i * 7919) & 0x7fff);
    bool ok = true;
    for (int f = 0; f < kFrames && ok; ++f)
        ok = qv_pub_send_ci16(pub, iq.data(), kFrameSamples, 1e6, 0) == QV_OK;
    ok = ok && qv_pub_flush(pub, 10000) == QV_OK;
    qv_pub_destroy(pub);
    return ok;
}

// Samples per second of the library's own receive draining the queue.
double reference_rate() {
    const std::string name = fresh_name();
    qv_ctx *sub = qv_sub_create((g_url + "/" + name).c_str());
    if (!sub) return 0;
    qv_sub_set_timeout(sub, 5000);
    double rate = 0;
    bool sent = false;
    std::thread publisher([&] { sent = publish(name); });
    uint64_t samples = 0;
    Clock::time_point t0{};
    for (int f = 0; f < kFrames; ++f) {
        qv_msg *m = nullptr;
        if (qv_sub_recv(sub, &m, nullptr) != QV_OK) break;
        if (f == 0)
            t0 = Clock::now();
        else
            samples += qv_msg_num_samples(m);
        qv_msg_free(m);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    publisher.join();
    if (sent && samples == uint64_t{kFrames - 1} * kFrameSamples)
        rate = static_cast<double>(samples) / s;
    qv_sub_destroy(sub);
    return rate;
}

// Samples per second of readStream in the given format draining the same queue.
double soapy_rate(const char *format) {
    const std::string name = fresh_name();
    SoapySDR::Kwargs args{{"driver", "quorvel"}, {"url", g_url}, {"stream", name}};
    SoapySDR::Device *dev = nullptr;
    try {
        dev = SoapySDR::Device::make(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_soapy: %s\n", e.what());
        return 0;
    }
    double rate = 0;
    SoapySDR::Stream *rx = dev->setupStream(SOAPY_SDR_RX, format, {0}, {});
    dev->activateStream(rx);
    {
        bool sent = false;
        std::thread publisher([&] { sent = publish(name); });
        std::vector<double> buf(kFrameSamples);  // room for CF32 (and anything smaller)
        void *buffs[] = {buf.data()};
        const uint64_t want = uint64_t{kFrames} * kFrameSamples;
        uint64_t samples = 0, timed = 0;
        Clock::time_point t0{};
        while (samples < want) {
            int flags = 0;
            long long t = 0;
            const int n = dev->readStream(rx, buffs, kFrameSamples, flags, t, 5000000);
            if (n <= 0) break;
            // The clock starts with the first read, as the reference's starts with its first frame.
            if (samples == 0)
                t0 = Clock::now();
            else
                timed += static_cast<uint64_t>(n);
            samples += static_cast<uint64_t>(n);
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        publisher.join();
        if (sent && samples == want) rate = static_cast<double>(timed) / s;
    }
    dev->deactivateStream(rx);
    dev->closeStream(rx);
    SoapySDR::Device::unmake(dev);
    return rate;
}

void bench(const char *label, const char *format) {
    std::vector<double> ours, ref, ratios;
    for (int r = 0; r < kReps; ++r) {
        const double a = soapy_rate(format);
        const double b = reference_rate();
        if (a <= 0 || b <= 0) {
            std::printf("%-72s | FAILED: a run did not receive every frame\n", label);
            return;
        }
        ours.push_back(a);
        ref.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("%-72s | %10.1f | %10.1f | %6.3f\n", label, median(ours) / 1e6, median(ref) / 1e6,
                median(ratios));
    std::fflush(stdout);
}

}  // namespace

int main() {
    // This build's module and no other: installed modules of real radios stay unloaded.
    setenv("SOAPY_SDR_PLUGIN_PATH", QV_SOAPY_MODULE_DIR, 1);
    setenv("SOAPY_SDR_ROOT", "/nonexistent-quorvel-bench", 1);
    std::unique_ptr<qvtest::NatsServer> own;
    const char *env = std::getenv("QV_BENCH_URL");
    if (env && *env) {
        g_url = env;
    } else {
        own = std::make_unique<qvtest::NatsServer>();
        g_url = own->url();
    }
    std::printf("%-72s | %10s | %10s | %s\n", "case (Msamples/s, 16384-sample ci16 frames)", "ours",
                "reference", "ratio");
    bench("readStream CS16 from ci16 vs qv_sub_recv of the same frames", SOAPY_SDR_CS16);
    bench("readStream CF32 from ci16 (conversion) vs qv_sub_recv", SOAPY_SDR_CF32);
    return 0;
}
