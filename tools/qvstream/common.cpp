/*
 * Clamps times and rates, escapes text for a terminal and formats numbers for the output lines of
 * the commands. The functions share no changing state: each takes its input by value or const
 * reference and returns a new value, and receive_slice_ms alone also reads the clock. Range tests
 * are often written as !(x > 0), so that NaN takes the same branch as zero or a negative number.
 * printable hands multi-byte characters to invisible_at first and deals with control bytes and
 * backslashes itself.
 */
#include "tools/qvstream/common.hpp"

#include "stream/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qvcli {

double seconds_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
}

Clock::time_point after(Clock::time_point t, double seconds) {
    if (!(seconds > 0)) seconds = 0;
    // On a clock that counts nanoseconds, 10^9 s is 10^18 ticks, well below the 9.22 * 10^18 of a
    // signed 64-bit count, so room is left for t itself.
    if (seconds > 1e9) seconds = 1e9;
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

uint64_t nanoseconds_of(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ns = std::round(seconds * 1e9);
    // The test comes before the cast because converting a double outside the target's range is
    // undefined. 10^10 s would be 10^19 ns and is held at 9.2 * 10^18; infinity ends here too.
    if (!(ns < 9.2e18)) return 9200000000000000000ull;
    return static_cast<uint64_t>(ns);
}

bool plausible_sample_rate(double rate) {
    return std::isfinite(rate) && rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

namespace {

// The length of the well-formed UTF-8 sequence of at least two bytes at text[i] whose code
// point is invisible (writing it into *cp), else 0.
size_t invisible_at(const std::string &text, size_t i, uint32_t *cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const size_t n = b0 >= 0xf0 && b0 < 0xf5 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 ? 2 : 0;
    // A lead byte of 0xf5 or more got n = 3 from the line above and has to be refused here. The
    // length test keeps text[i + k] inside the string when a sequence is cut off at its end.
    if (n == 0 || b0 >= 0xf5 || i + n > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. E2
    // 80 8B gives 0x2, then 0x80, then 0x200b.
    uint32_t c = b0 & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3f);
    }
    // The characters the library's reader escapes in its JSON (qv::json::invisible): format
    // characters and separators other than the ASCII space, which change or hide how the text
    // around them prints without being controls.
    if (!qv::json::invisible(c)) return 0;
    *cp = c;
    return n;
}

}  // namespace

std::string printable(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        if (const size_t n = c >= 0xc2 ? invisible_at(text, i, &cp) : 0) {
            char u[16];
            std::snprintf(u, sizeof u, cp > 0xffff ? "\\U%08x" : "\\u%04x", cp);
            out += u;
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
            continue;
        }
        // C1 controls are C2 80 to C2 9F in UTF-8. Both bytes are escaped, so C2 9B becomes
        // \xc2\x9b and no half sequence is left behind.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            const unsigned char next = c1 ? static_cast<unsigned char>(text[i + 1]) : 0;
            const unsigned char bytes[2] = {c, next};
            for (int k = 0; k < (c1 ? 2 : 1); ++k) {
                out += "\\x";
                out += hex[bytes[k] >> 4];
                out += hex[bytes[k] & 15];
            }
            if (c1) ++i;
        } else if (c == '\\') {
            // Without the doubling, a name holding the four characters \x1b would print the same
            // as one holding a real ESC byte.
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int receive_slice_ms(double max_seconds, Clock::time_point deadline) {
    if (!(max_seconds > 0)) return 1000;
    // The cast drops fractions, so less than 1 ms left counts as spent. With 2500 ms left and full
    // waits, the slices are 1000, 1000 and about 500.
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
    // Eleven frames of 100 samples with 2 s between first and last pass 1000 here and give 500 per
    // second.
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
    // The zero padding carries the value: 1000000005 ns is "1.000000005" and would read "1.5"
    // without it.
    std::snprintf(buf, sizeof buf, "%llu.%09llu",
                  static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return buf;
}

std::string si_text(double value, const char *unit) {
    static const struct {
        double scale;
        const char *prefix;
    } prefixes[] = {{1e12, "T"}, {1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
    char buf[64];
    // Infinity would otherwise match the largest scale and print with a "T" prefix.
    if (!std::isfinite(value)) {
        std::snprintf(buf, sizeof buf, "%g %s", value, unit);
        return buf;
    }
    for (const auto &p : prefixes) {
        if (std::fabs(value) >= p.scale) {
            std::snprintf(buf, sizeof buf, "%.9g %s%s", value / p.scale, p.prefix, unit);
            return buf;
        }
    }
    std::snprintf(buf, sizeof buf, "%.9g %s", value, unit);
    return buf;
}

std::string iso_time(uint64_t ns) {
    const auto seconds = static_cast<time_t>(ns / 1000000000ull);
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) return timestamp_text(ns);
    char date[40], buf[64];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buf, sizeof buf, "%s.%09lluZ", date,
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return buf;
}

}  // namespace qvcli
