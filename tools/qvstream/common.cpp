#include "tools/qvstream/common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvcli {

double seconds_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
}

Clock::time_point after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int receive_slice_ms(double max_seconds, Clock::time_point deadline) {
    if (!(max_seconds > 0)) return 1000;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // A short budget near the end may cut off a frame still being reassembled; the command is
    // stopping then anyway.
    return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

double arrival_rate(uint64_t frames, uint64_t amount_after_first,
                    const std::optional<Clock::time_point> &first_at,
                    const std::optional<Clock::time_point> &last_at) {
    if (frames < 2 || !first_at || !last_at || !(*last_at > *first_at)) return 0;
    return double(amount_after_first) / seconds_since(*first_at, *last_at);
}

double mega_per_second(double amount, double seconds) {
    return seconds > 0 ? amount / seconds / 1e6 : 0.0;
}

std::string dbfs(double power) {
    if (!(power > 0)) return "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 10.0 * std::log10(power));
    return buf;
}

std::string timestamp_text(uint64_t ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%09llu",
                  static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return buf;
}

}  // namespace qvcli
