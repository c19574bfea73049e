// qvstream replay: publish a SigMF recording as frames, capture by capture.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/recording.hpp"
#include "tools/qvstream/sample_types.hpp"
#include "tools/qvstream/send.hpp"
#include "tools/qvstream/session.hpp"
#include "tools/qvstream/sigmf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace qvcli {

namespace {

// The initial values are the defaults of the options; define hands out pointers to these fields
// for the parser to fill.
struct ReplayArgs {
    std::string base;
    std::string endpoint;
    uint64_t block = 65536;
    std::string rate_limit = "on";
    std::vector<std::pair<std::string, std::string>> meta;
    CommonArgs common;
};

// The returned definition refers to the fields of a, so a has to outlive it.
CommandDef define(ReplayArgs &a) {
    return {"replay",
            "Publish a SigMF recording of datatype " + complex_type_list(true) +
                " as frames (a frame never spans two captures) with each capture's centre "
                "frequency and timestamps from its core:datetime advanced by the samples before, "
                "paced at the recorded sample rate (as fast as possible with --rate-limit off); "
                "then end of stream and drain. The stream's directory entry carries the "
                "recording's global fields (core:description, core:hw, ...) and its file name "
                "as qvstream:recording; --meta adds to them or replaces them.",
            {{"BASENAME", &a.base}, {"ENDPOINT", &a.endpoint}},
            {
                {"--block", "N", "samples per frame at most (default 65536).", whole(a.block)},
                {"--rate-limit", "on|off", "pace at the recorded sample rate (default on).",
                 one_of(a.rate_limit, {"on", "off"})},
                {"--meta", "KEY=VALUE",
                 "metadata of the stream in the directory (qvstream ls, info), SigMF global names "
                 "where one exists: core:description, core:hw, core:author, core:geolocation, "
                 "antenna:model, ... (repeatable).",
                 key_value(a.meta)},
            }};
}

// A stretch of samples sent with one centre frequency and one time base.
struct Segment {
    // Half-open range in samples: end is the first sample not sent, and equals start when there is
    // nothing to send.
    uint64_t start, end;
    double fc;
    // Time of the sample at start, in nanoseconds; send_segments derives the time of each frame
    // from it.
    uint64_t ts0;
};

// A recording opened for replay.
struct Source {
    std::string base;
    std::string data_path;
    qvsigmf::Meta meta;
    uint32_t type = 0;
    size_t size = 0;  // bytes per sample
    bool have_rate = false;
    // Stays 0 when the recording has no rate, so test have_rate before dividing by it.
    double rate = 0;
    uint64_t total = 0;  // whole samples in the data file
    std::vector<Segment> segments;
    // Owns the descriptor as well once fdopen has succeeded; fclose releases both.
    std::unique_ptr<FILE, int (*)(FILE *)> data{nullptr, std::fclose};
};

// Segments to send: each capture up to the next, with its frequency and a time base; a capture
// without them continues the one before.
std::vector<Segment> segments_of(const Source &src) {
    // Worked on as a copy, because a capture may be put in front while src.meta stays as read.
    std::vector<qvsigmf::Capture> caps = src.meta.captures;
    if (caps.empty() || caps.front().sample_start > 0)
        caps.insert(caps.begin(), qvsigmf::Capture{});
    std::vector<Segment> segments;
    // What the first capture falls back on when it lacks a frequency or a time: 0 Hz and the
    // present moment.
    Segment prev{0, 0, 0.0, qv_get_timestamp_ns()};
    for (size_t k = 0; k < caps.size(); ++k) {
        Segment seg;
        // Both ends are clamped to the data. With 1000 samples and captures at 0, 600 and 1500,
        // the ranges are 0 to 600, 600 to 1000, and an empty 1000 to 1000 that is dropped below.
        seg.start = std::min(caps[k].sample_start, src.total);
        seg.end = std::min(k + 1 < caps.size() ? caps[k + 1].sample_start : src.total, src.total);
        seg.fc = caps[k].has_frequency ? caps[k].frequency : prev.fc;
        // A capture without a time goes on from the previous one: at 1 MHz, a start 500000 samples
        // later is 0.5 s, or 500000000 ns, later. The unsigned difference needs captures in
        // ascending order of sample_start. Without a rate the time base is carried over unchanged.
        const uint64_t advance =
            src.have_rate ? nanoseconds_of(double(seg.start - prev.start) / src.rate) : 0;
        seg.ts0 = caps[k].has_time ? caps[k].timestamp_ns : prev.ts0 + advance;
        // Set before the test for emptiness, so a capture without samples of its own, such as the
        // first of two at the same start, still passes its frequency and time on to the next.
        prev = seg;
        if (seg.start < seg.end) segments.push_back(seg);
    }
    return segments;
}

// Opens the pair named by base_text and checks that it can be sent as asked; false after the
// message (exit with kExitUsage).
bool open_source(const char *cmd, const ReplayArgs &a, Source &src) {
    std::string why;
    // BASENAME may thus be given as either file of the pair.
    src.base = strip_sigmf_suffix(a.base);
    if (!qvsigmf::read_meta(src.base + std::string(kMetaSuffix), src.meta, why)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, printable(why).c_str());
        return false;
    }
    const qvsigmf::Meta &meta = src.meta;
    src.type = qvsigmf::sample_type_of(meta.datatype);
    if (!src.type) {
        std::fprintf(stderr, "qvstream %s: datatype '%s' cannot be replayed (%s can)\n", cmd,
                     printable(meta.datatype).c_str(), complex_type_list(true, " and ").c_str());
        return false;
    }
    src.size = qv_sample_size(src.type);
    // Checked before anything divides by the rate; segments_of and send_segments rely on it.
    if (meta.has_sample_rate && !plausible_sample_rate(meta.sample_rate)) {
        std::fprintf(stderr,
                     "qvstream %s: core:sample_rate %g is not a sample rate (finite, from %g Hz "
                     "to %g Hz)\n",
                     cmd, meta.sample_rate, kMinSampleRate, kMaxSampleRate);
        return false;
    }
    src.have_rate = meta.has_sample_rate;
    // Pacing needs a rate, so send_segments can count on one whenever it is called with paced set.
    if (a.rate_limit == "on" && !src.have_rate) {
        std::fprintf(stderr,
                     "qvstream %s: the recording has no usable core:sample_rate to pace by (use "
                     "--rate-limit off)\n",
                     cmd);
        return false;
    }
    src.rate = src.have_rate ? meta.sample_rate : 0;
    if (!check_block(cmd, a.block, src.size, meta.datatype)) return false;
    src.data_path = src.base + std::string(kDataSuffix);
    // Not fopen: a FIFO in the data file's place would block it until a writer came.
    const int fd = qvsigmf::open_regular(src.data_path, why, true);
    if (fd < 0) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, printable(why).c_str());
        return false;
    }
    src.data.reset(fdopen(fd, "rb"));
    if (!src.data) {
        std::fprintf(stderr, "qvstream %s: cannot open '%s': %s\n", cmd,
                     printable(src.data_path).c_str(), std::strerror(errno));
        // A failed fdopen leaves the descriptor with the caller, and src.data is empty, so nothing
        // else would close it.
        close(fd);
        return false;
    }
    struct stat st{};
    // Asked of the open file rather than of the path, so type and size belong to the very file
    // that will be read.
    if (fstat(fileno(src.data.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qvstream %s: '%s' is not a regular file\n", cmd,
                     printable(src.data_path).c_str());
        return false;
    }
    // Trailing bytes are no samples. A file of 4100 bytes with 96 trailing leaves 4004, which at 8
    // bytes per sample is 500 samples and a rest of 4 that is ignored with a message. The
    // comparison keeps the unsigned subtraction from wrapping when the file is shorter than its
    // trailer.
    const uint64_t usable =
        uint64_t(st.st_size) > meta.trailing_bytes ? uint64_t(st.st_size) - meta.trailing_bytes : 0;
    src.total = usable / src.size;
    if (usable % src.size)
        std::fprintf(stderr,
                     "qvstream %s: ignoring the last %llu bytes of '%s', which make no whole "
                     "sample\n",
                     cmd, (unsigned long long)(usable % src.size),
                     printable(src.data_path).c_str());
    // Samples before the first capture replay at 0 Hz with no time of their own; a first
    // capture that leaves every sample so describes a different (or a cut) data file.
    if (!meta.captures.empty() && meta.captures.front().sample_start > 0 &&
        meta.captures.front().sample_start >= src.total) {
        std::fprintf(stderr,
                     "qvstream %s: the first capture starts at sample %llu, past the %llu "
                     "samples of '%s'\n",
                     cmd, (unsigned long long)meta.captures.front().sample_start,
                     (unsigned long long)src.total, printable(src.data_path).c_str());
        return false;
    }
    // Comes last because segments_of reads the captures, the rate and the total set above.
    src.segments = segments_of(src);
    return true;
}

struct Progress {
    // Counts what was sent; blocks that failed are counted in failures alone.
    uint64_t frames = 0, samples = 0;
    bool interrupted = false;
    SendFailures failures;  // blocks lost to an outage
};

// What the stream announces of the recording: its description and text-valued global fields,
// and its file name (not the path) as qvstream:recording. The file is anyone's: an entry the
// directory refuses (control characters, beyond its bounds) stays in the file only.
void announce_recording(qv_ctx *pub, const Source &src) {
    if (!src.meta.description.empty())
        (void)qv_ctx_set_meta(pub, "core:description", src.meta.description.c_str());
    for (const auto &[k, v] : src.meta.globals) (void)qv_ctx_set_meta(pub, k.c_str(), v.c_str());
    const size_t slash = src.base.rfind('/');
    const std::string file = slash == std::string::npos ? src.base : src.base.substr(slash + 1);
    (void)qv_ctx_set_meta(pub, "qvstream:recording", file.c_str());
}

// Sends the segments in blocks of at most buf's size; returns kExitOk or kExitStream.
int send_segments(const char *cmd, qv_ctx *pub, Source &src, std::vector<unsigned char> &buf,
                  bool paced, Clock::time_point t0, Progress &sent) {
    // Samples per frame at most, taken from the buffer so that a read cannot overrun it. It must
    // be at least 1, or the loop below would not advance.
    const uint64_t block = buf.size() / src.size;
    for (const Segment &seg : src.segments) {
        // Segments count samples and the file counts bytes: sample 600 at 8 bytes each lies at
        // byte 4800.
        if (std::fseek(src.data.get(), long(seg.start * src.size), SEEK_SET) != 0) {
            std::fprintf(stderr, "qvstream %s: cannot seek in '%s': %s\n", cmd,
                         printable(src.data_path).c_str(), std::strerror(errno));
            return kExitStream;
        }
        for (uint64_t pos = seg.start; pos < seg.end;) {
            // The last frame of a segment is cut short so that it keeps to one frequency and time
            // base. A segment of 150000 samples at a block of 65536 goes out as 65536, 65536 and
            // 18928.
            const uint64_t n = std::min<uint64_t>(block, seg.end - pos);
            if (std::fread(buf.data(), src.size, size_t(n), src.data.get()) != size_t(n)) {
                std::fprintf(stderr, "qvstream %s: '%s' ended early (changed while replaying?)\n",
                             cmd, printable(src.data_path).c_str());
                return kExitStream;
            }
            // A block is due when its last sample would have been taken: at 1 MHz the first 65536
            // samples are due 65.536 ms after t0. The count runs over all segments, so a gap
            // between the times of two captures adds no wait.
            if (!wait_turn(paced, t0, double(sent.samples + n) / src.rate)) {
                // An interruption is no failure: with kExitOk, run still ends the stream in order.
                sent.interrupted = true;
                return kExitOk;
            }
            // Computed afresh from the segment's start instead of summed frame by frame, so
            // rounding errors do not add up.
            const uint64_t offset_ns =
                src.have_rate ? nanoseconds_of(double(pos - seg.start) / src.rate) : 0;
            qv_ctx_set_timestamp_ns(pub, seg.ts0 + offset_ns);
            int rc = send_block(pub, src.type, buf.data(), size_t(n), src.rate, seg.fc);
            if (rc != QV_OK) {
                // The block's number is the frames sent plus those lost before it. A false result
                // gives up on the stream.
                if (!sent.failures.failed(cmd, pub, sent.frames + sent.failures.count(), rc))
                    return kExitStream;
                pos += n;  // the block is lost; the stream goes on with the next
                continue;
            }
            sent.failures.succeeded();
            ++sent.frames;
            sent.samples += n;
            pos += n;
        }
    }
    return kExitOk;
}

int run(int argc, char **argv) {
    const char *cmd = "replay";
    ReplayArgs a;
    // A value here is an exit code to return at once; without one, the arguments are filled in.
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    // The endpoint first, as tap and record take it: say which order replay takes.
    if (a.base.find("://") != std::string::npos && a.endpoint.find("://") == std::string::npos) {
        std::fprintf(stderr,
                     "qvstream %s: '%s' is an endpoint: the recording comes first\n"
                     "usage: qvstream replay BASENAME ENDPOINT [OPTIONS]\n",
                     cmd, printable(a.base).c_str());
        return kExitUsage;
    }
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    Source src;
    // The recording is opened and checked before the session begins, so an unusable one is refused
    // before anything is published.
    if (!open_source(cmd, a, src)) return kExitUsage;

    std::vector<unsigned char> buf;
    try {
        // A short recording takes no more memory than it has samples: 1000 samples at the default
        // block allocate room for 1000. An empty one still gets room for one, which keeps the
        // block size in send_segments above 0.
        buf.resize(size_t(std::min<uint64_t>(a.block, std::max<uint64_t>(src.total, 1))) *
                   src.size);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "qvstream %s: not enough memory for blocks of %llu samples\n", cmd,
                     (unsigned long long)a.block);
        return kExitUsage;
    }

    // Declared before pub, so on an early return the publisher is destroyed first and the session
    // after it.
    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Publisher pub;
    if (int rc = session.publish(cmd, ep, src.type, pub); rc != kExitOk) return rc;
    // The recording's own fields go first, so that --meta, applied next, can replace them.
    announce_recording(pub.get(), src);
    if (!set_stream_meta(cmd, pub.get(), a.meta)) return kExitUsage;
    std::fprintf(stderr,
                 "qvstream %s: publishing %s (%s, samples %llu, captures %zu) to %s (subject "
                 "iq.%s.%s)\n",
                 cmd, printable(src.base).c_str(), printable(src.meta.datatype).c_str(),
                 (unsigned long long)src.total, src.segments.size(), ep.shown.c_str(),
                 ep.name.c_str(), qv_sample_type_str(src.type));

    // Taken after the connection is up, or the time spent connecting would count against the pace
    // and the first blocks would go out in a burst.
    const auto t0 = Clock::now();
    Progress sent;
    int exit_code = send_segments(cmd, pub.get(), src, buf, a.rate_limit == "on", t0, sent);
    // Also runs after an interruption, but not once the stream itself has failed.
    if (exit_code == kExitOk) exit_code = end_stream(cmd, pub.get());
    // Lost blocks make the exit code a failure even though the stream was ended properly.
    if (exit_code == kExitOk && sent.failures.count()) exit_code = kExitStream;
    // Includes ending the stream, but not the teardown of the publisher below.
    const double elapsed = seconds_since(t0, Clock::now());
    pub.reset();
    // Room enough for the largest count: 9 characters, up to 20 digits, 2 spaces and the
    // terminator make 32.
    char captures[40];
    std::snprintf(captures, sizeof captures, "captures %zu  ", src.segments.size());
    print_send_summary("replay",
                       {sent.frames, sent.samples, src.type, captures,
                        double(sent.samples) * double(src.size), elapsed, sent.failures.count(),
                        send_end_reason(exit_code, sent.interrupted)});
    return exit_code;
}

std::string usage() {
    // Nothing is parsed into it; define needs fields to refer to and takes the defaults from them.
    ReplayArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kReplayCommand{"replay", "send a SigMF recording as a stream", usage, run};

}  // namespace qvcli
