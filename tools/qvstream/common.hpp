// What every qvstream command shares: exit codes, the clock and the small texts of the
// progress lines.
//
// Output contract (scripts rely on it): progress and summaries go to stdout, one line each;
// diagnostics, the "listening" lines of tap and record and the local-server notes go to
// stderr. Exit codes: 0 done (an interrupted command included), 2 usage, bad option, bad
// endpoint or unusable recording path, 3 cannot connect (or cannot start the local server),
// 4 stream or write error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qvcli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConnect = 3;
constexpr int kExitStream = 4;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0, Clock::time_point t1);
// t + seconds, the seconds held to [0, 10^9] (NaN as 0): no product of a count and a rate from
// outside can overflow the clock's integer.
Clock::time_point after(Clock::time_point t, double seconds);
// Seconds as whole nanoseconds, rounded and held to [0, 2^63): the same for timestamps.
uint64_t nanoseconds_of(double seconds);

// Sample rates a command accepts from a file or the wire: finite, from 1 mHz to 1 THz. Outside
// that no radio recorded it, and pacing by it would mean waiting for ages or not at all.
constexpr double kMinSampleRate = 1e-3;
constexpr double kMaxSampleRate = 1e12;
bool plausible_sample_rate(double rate);

// text with every control character (C0, DEL, and C1 as UTF-8 sequences) written as \xHH and
// backslashes doubled, so that names and strings from files or peers print as what they are
// and cannot move the cursor or retitle a terminal. Unicode format and separator characters
// (U+200B, U+202E, U+2066, U+2028, U+FEFF, U+00A0, ...) are written as \uHHHH (\UHHHHHHHH
// above U+FFFF): "rx1" and U+200B would print exactly as "rx1", U+202E turns a line around.
std::string printable(const std::string &text);

// The timeout of the next receive: slices of 1 s, the last one cut to what is left of a
// --seconds budget (max_seconds > 0, ending at deadline). 0 once that budget is spent.
int receive_slice_ms(double max_seconds, Clock::time_point deadline);

// Throughput between the first and the last arrival: the first frame marks the start, so its
// share (not part of amount_after_first) does not count. 0 without two frames apart in time.
double arrival_rate(uint64_t frames, uint64_t amount_after_first,
                    const std::optional<Clock::time_point> &first_at,
                    const std::optional<Clock::time_point> &last_at);

// amount per second in millions; 0 when no time passed.
double mega_per_second(double amount, double seconds);

// 10 log10(power) with two decimals, "-inf" for no power.
std::string dbfs(double power);

// Nanoseconds since the epoch as "seconds.nanoseconds".
std::string timestamp_text(uint64_t ns);

// For people (the --json output keeps the exact numbers): a value with an SI prefix and unit,
// up to 9 significant digits and no trailing zeros, "2.4 Msps", "433.92 MHz", "0 Hz".
std::string si_text(double value, const char *unit);
inline std::string rate_text(double hz) { return si_text(hz, "sps"); }
inline std::string frequency_text(double hz) { return si_text(hz, "Hz"); }
// Nanoseconds since the epoch as ISO 8601 in UTC, "2027-01-04T12:05:31.123456789Z".
std::string iso_time(uint64_t ns);

}  // namespace qvcli
