// qvstream record: subscribe and write what arrives to SigMF recordings.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/directory.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/recording.hpp"
#include "tools/qvstream/sample_types.hpp"
#include "tools/qvstream/session.hpp"
#include "tools/qvstream/sigmf.hpp"
#include "stream/sample_types.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qvcli {

namespace {

struct RecordArgs {
    std::string endpoint;
    std::string base;
    double seconds = 0;
    uint64_t samples = 0;
    uint64_t max_recordings = 100;
    bool force = false;
    CommonArgs common;
};

CommandDef define(RecordArgs &a) {
    return {
        "record",
        "Subscribe and write the samples to the SigMF pair BASENAME.sigmf-data (the samples as "
        "they arrive) and BASENAME.sigmf-meta (datatype " +
            complex_type_list(true) +
            ", sample rate, captures, annotations). A new capture starts where the centre "
            "frequency changes or frames were lost, with the frame's timestamp as "
            "core:datetime; each gap gets an annotation with the number of frames lost "
            "(qvstream:frames_lost). A new sample type or sample rate starts the next "
            "recording, BASENAME-1, BASENAME-2, ..., and so does a recording whose metadata "
            "is full (" +
            std::to_string(qvsigmf::kMaxMetaEntries) +
            " captures and annotations: a long scanner stream becomes a series of "
            "recordings, each of which replay reads). Telemetry frames are counted and skipped. "
            "Stops at end of stream, after S seconds, after exactly N samples (the last frame "
            "cut) or on Ctrl-C / SIGTERM, always leaving a complete pair (the metadata is "
            "replaced atomically). Prints one line per recording and a summary.",
        {{"ENDPOINT", &a.endpoint}, {"BASENAME", &a.base}},
        {
            {"--seconds", "S", "stop after S seconds.", number(a.seconds, Sign::positive)},
            {"-n, --samples", "N", "stop after exactly N samples.", whole(a.samples)},
            {"--force", "", "overwrite existing files (refused otherwise).", flag(a.force)},
            {"--max-recordings", "N",
             "stop (exit 4) rather than start recording N + 1 for a new type or rate "
             "(default 100): a stream whose type or rate keeps changing cannot fill the "
             "directory. Recordings that continue a full one do not count.",
             whole(a.max_recordings)},
        }};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct MsgDeleter {
    void operator()(qv_msg *m) const noexcept { qv_msg_free(m); }
};
using Message = std::unique_ptr<qv_msg, MsgDeleter>;

// One recording: a pair of files with one sample type and one sample rate.
struct Recording {
    std::string base;
    DataFile data;
    qvsigmf::Meta meta;
    bool started = false;  // the first frame fixed type and rate
    uint32_t type = 0;
    double rate = 0;
    size_t sample_size = 0;
    uint64_t samples = 0;
    double fc = 0;
    bool meta_dirty = false;
    Clock::time_point meta_written{};
    // Samples reach the data file only once the metadata on storage describes them: those of
    // captures newer than the metadata written last wait here, so a recorder killed at any
    // moment leaves every sample under its true capture.
    size_t captures_written = 0;  // captures in the metadata on storage
    bool meta_on_storage = false;
    std::vector<unsigned char> held;  // samples of captures not yet written
    uint64_t samples_in_file = 0;     // samples handed to the data file
    Clock::duration meta_interval = std::chrono::seconds(1);
};

// The metadata of a long hopping recording grows with every capture and is rewritten whole:
// it is rewritten at most once a second, and less often as it grows, so that rewriting costs
// at most about this many bytes a second. Held samples force a rewrite earlier once they reach
// kMaxHeldBytes, so memory stays bounded whatever the stream does.
constexpr double kMetaBytesPerSecond = 1e6;
constexpr size_t kMaxHeldBytes = 64u << 20;

// The recordings of one run of the command and what it counts on the way.
class RecordSession {
public:
    RecordSession(const char *cmd, const RecordArgs &args, const Endpoint &ep, std::string base)
        : cmd_(cmd), args_(args), ep_(ep), base_(std::move(base)) {}

    // Opens BASENAME itself; false after the message (exit with kExitUsage).
    bool open_first();
    // Receives until the end; returns the exit code.
    int run(qv_ctx *sub);
    // Completes the last recording and prints the summary; returns the exit code.
    int finish_all();

private:
    bool open_recording(Recording &rec, unsigned k, std::string &err);
    bool write_meta(Recording &r, std::string &err);
    bool release_held(Recording &r);
    bool finish(Recording &r, std::string &err);
    void fail(int exit_code);
    void write_failed(const Recording &r);
    void note_gap(Recording &r, uint64_t at, uint64_t n, const char *where);
    // One delivered frame; false when the command stops.
    bool take(Message msg, const qv_frame_header &hdr, Clock::time_point now);
    // Finishes the current recording and opens the next numbered one, for a new type or rate
    // or (full) because the current one's metadata is full; false when stopping.
    bool next_recording(uint32_t type, double rate, bool full = false);
    // Whether the frame about to be written starts a capture.
    bool starts_capture(const Recording &r, const qv_frame_header &hdr, bool first) const;
    // The capture and the annotations the frame about to be written starts.
    void mark(Recording &r, const qv_frame_header &hdr, bool first);
    // The first frame's metadata at once, later changes at most once a second.
    bool keep_meta_close(Recording &r, bool first, Clock::time_point now);
    // A failed metadata write ends the run; a recording whose metadata never reached storage
    // is removed, leaving nothing rather than samples without a description.
    void meta_failed(Recording &r, const std::string &err);
    // The sender's announcement of the stream (the directory), for the global object.
    void look_up_sender(uint32_t type);

    const char *cmd_;
    const RecordArgs &args_;
    const Endpoint &ep_;
    const std::string base_;

    std::unique_ptr<Recording> rec_ = std::make_unique<Recording>();
    uint64_t foreign_eos_ = 0;  // ends of stream ignored as not the recorded sender's
    unsigned rec_index_ = 0;
    unsigned changes_ = 0;     // recordings started by a new type or rate
    unsigned recordings_ = 0;  // finished with samples
    SeqAccount seqs_;
    uint64_t pending_lost_ = 0;    // frames lost before the next recorded sample
    std::string pending_restart_;  // a restart to note at the next recorded sample

    uint64_t frames_ = 0, total_samples_ = 0, total_bytes_ = 0, lost_ = 0, restarts_ = 0;
    uint64_t telemetry_ = 0, skipped_ = 0, invalid_ = 0, first_bytes_ = 0;
    std::optional<Clock::time_point> first_at_, last_at_;
    Clock::time_point started_ = Clock::now(), stopped_{};
    bool warned_type_ = false;
    bool warned_late_ = false;
    // What the stream's sender announced, looked up once at the first frame.
    bool looked_up_ = false;
    std::string sender_description_;
    std::vector<std::pair<std::string, std::string>> sender_globals_;
    const char *end_reason_ = "eos";
    int exit_code_ = kExitOk;
};

// Opens recording number k (0: BASENAME itself, then BASENAME-1, ...). With force, a stale
// metadata file goes first, so no old pair is left half overwritten.
bool RecordSession::open_recording(Recording &rec, unsigned k, std::string &err) {
    rec.base = k == 0 ? base_ : base_ + "-" + std::to_string(k);
    if (k > 0 && !check_recording_path(rec.base, args_.force, err)) return false;
    std::string meta_path = rec.base + std::string(kMetaSuffix);
    if (args_.force && unlink(meta_path.c_str()) != 0 && errno != ENOENT) {
        err = "cannot remove '" + meta_path + "': " + std::strerror(errno);
        return false;
    }
    return rec.data.create(rec.base + std::string(kDataSuffix), args_.force, err);
}

bool RecordSession::open_first() {
    std::string why;
    if (open_recording(*rec_, 0, why)) return true;
    std::fprintf(stderr, "qvstream %s: %s\n", cmd_, why.c_str());
    return false;
}

bool RecordSession::write_meta(Recording &r, std::string &err) {
    r.meta.datatype = qvsigmf::datatype_of(r.type);
    // A rate replay could not pace by is left out (replay then needs --rate-limit off) rather
    // than written for replay to refuse the whole recording.
    r.meta.has_sample_rate = plausible_sample_rate(r.rate);
    r.meta.sample_rate = r.rate;
    r.meta.recorder = "qvstream";
    r.meta.description = !sender_description_.empty() ? sender_description_
                                                      : "recorded by qvstream from " + ep_.shown;
    r.meta.globals = sender_globals_;
    r.meta_dirty = false;
    r.meta_written = Clock::now();
    const std::string json = qvsigmf::to_json(r.meta);
    if (!qvsigmf::write_atomic(r.base + std::string(kMetaSuffix), json, err)) return false;
    r.meta_on_storage = true;
    r.captures_written = r.meta.captures.size();
    const double seconds = std::max(1.0, double(json.size()) / kMetaBytesPerSecond);
    r.meta_interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return true;
}

// Hands the held samples to the data file (their captures are on storage now).
bool RecordSession::release_held(Recording &r) {
    if (r.held.empty()) return true;
    const bool ok = r.data.write(r.held.data(), r.held.size());
    if (ok) r.samples_in_file += r.held.size() / r.sample_size;
    r.held.clear();
    return ok;
}

// Which of the sender's metadata the global object takes: the SigMF core fields a sender may
// describe, and any other namespaced field but ours and the format's own; each other namespace
// is then declared as an extension. Keys without a namespace have no place in SigMF.
bool global_from_sender(const std::string &key) {
    static const char *const kCore[] = {"core:author",      "core:hw",       "core:license",
                                        "core:geolocation", "core:meta_doi", "core:data_doi"};
    const size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == key.size()) return false;
    for (const char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' ||
              c == '.'))
            return false;
    const std::string ns = key.substr(0, colon);
    if (ns == "core") return std::find(std::begin(kCore), std::end(kCore), key) != std::end(kCore);
    return ns != "qvstream";
}

void RecordSession::look_up_sender(uint32_t type) {
    looked_up_ = true;
    const Listing l = list_directory(ep_.text, -1);
    const AnnouncedStream *pick = nullptr;
    const char *name = qv_stype_pyname(type);
    for (const auto &s : l.streams)
        if (!pick || (name && s.type == name && pick->type != name)) pick = &s;
    if (!pick) return;
    for (const auto &[k, v] : pick->meta) {
        if (k == "core:description")
            sender_description_ = v;
        else if (global_from_sender(k))
            sender_globals_.emplace_back(k, v);
    }
    sender_globals_.emplace_back("qvstream:sender_host", pick->host);
    sender_globals_.emplace_back("qvstream:sender_version", pick->version);
}

// Completes a recording: data on storage, then its metadata. One without samples leaves
// nothing behind.
bool RecordSession::finish(Recording &r, std::string &err) {
    if (!r.started) {
        r.data.close();
        unlink(r.data.path().c_str());
        return true;
    }
    bool ok = true;
    std::string merr;
    // The samples described so far on storage; then metadata for everything (held samples
    // included), then those.
    if (!r.held.empty()) {
        if (!r.data.sync()) {
            err = "cannot write '" + r.data.path() + "': " + std::strerror(r.data.error());
            r.samples = r.data.cut_to_whole(r.sample_size);
            r.held.clear();
            ok = false;
        } else if (!write_meta(r, merr)) {
            // Held samples without their captures on storage are not written.
            r.samples = r.samples_in_file;
            r.held.clear();
        } else if (!release_held(r)) {
            ok = false;
        }
    }
    if (!r.data.sync()) {
        if (ok) err = "cannot write '" + r.data.path() + "': " + std::strerror(r.data.error());
        r.samples = r.data.cut_to_whole(r.sample_size);
        ok = false;
    }
    r.data.close();
    std::erase_if(r.meta.captures,
                  [&](const qvsigmf::Capture &c) { return c.sample_start > r.samples; });
    std::erase_if(r.meta.annotations,
                  [&](const qvsigmf::Annotation &a) { return a.sample_start > r.samples; });
    if (!write_meta(r, merr)) {
        if (ok) err = merr;
        ok = false;
    }
    ++recordings_;
    std::printf("recording %s: datatype %s  sample_rate %.9g Hz  samples %llu  captures %zu  "
                "annotations %zu\n",
                r.base.c_str(), r.meta.datatype.c_str(), r.rate, (unsigned long long)r.samples,
                r.meta.captures.size(), r.meta.annotations.size());
    return ok;
}

void RecordSession::fail(int exit_code) {
    end_reason_ = "error";
    exit_code_ = exit_code;
}

void RecordSession::write_failed(const Recording &r) {
    std::fprintf(stderr, "qvstream %s: cannot write '%s': %s\n", cmd_, r.data.path().c_str(),
                 std::strerror(r.data.error()));
    fail(kExitStream);
}

void RecordSession::note_gap(Recording &r, uint64_t at, uint64_t n, const char *where) {
    qvsigmf::Annotation a;
    a.sample_start = at;
    a.sample_count = 0;
    a.comment = std::to_string(n) + (n == 1 ? " frame" : " frames") + " lost" + where;
    a.has_frames_lost = true;
    a.frames_lost = n;
    r.meta.annotations.push_back(std::move(a));
    r.meta_dirty = true;
}

int RecordSession::run(qv_ctx *sub) {
    started_ = Clock::now();
    const auto deadline = after(started_, args_.seconds);
    while (true) {
        if (args_.samples && total_samples_ >= args_.samples) {
            end_reason_ = "samples";
            break;
        }
        const int timeout_ms = receive_slice_ms(args_.seconds, deadline);
        if (timeout_ms == 0) {
            end_reason_ = "seconds";
            break;
        }
        qv_sub_set_timeout(sub, timeout_ms);
        qv_msg *msg = nullptr;
        qv_frame_header hdr{};
        int rc = qv_sub_recv(sub, &msg, &hdr);
        if (rc == QV_ERR_TIMEOUT) continue;
        if (rc == QV_ERR_INTERRUPTED) {
            end_reason_ = "interrupted";
            break;
        }
        if (rc == QV_ERR_INVALID) {
            ++invalid_;
            continue;
        }
        if (rc == QV_ERR_EOS) {
            Recording &r = *rec_;
            if (r.started && !seqs_.eos_follows(r.type, hdr.seq)) {
                // Anyone can publish 64 bytes on the subject; an end of stream that does not
                // follow the recorded sender's frames does not end its recording.
                if (foreign_eos_++ == 0)
                    std::fprintf(stderr,
                                 "qvstream %s: ignoring an end of stream with seq %llu that does "
                                 "not follow the stream recorded (not its sender's)\n",
                                 cmd_, (unsigned long long)hdr.seq);
                continue;
            }
            SeqAccount::Step s = seqs_.account_eos(r.type, hdr.seq);
            lost_ += s.lost;
            if (r.started && s.lost + pending_lost_)
                note_gap(r, r.samples, s.lost + pending_lost_, " before end of stream");
            break;
        }
        if (rc != QV_OK) {
            std::fprintf(stderr, "qvstream %s: receive failed: %s\n", cmd_, qv_strerror(rc));
            fail(kExitStream);
            break;
        }
        if (!take(Message(msg), hdr, Clock::now())) break;
    }
    stopped_ = Clock::now();
    return exit_code_;
}

// A full recording goes on in the next without limit: each one it adds holds
// kMaxMetaEntries captures or annotations, so they grow with the data as the data file does.
bool RecordSession::next_recording(uint32_t type, double rate, bool full) {
    if (!full && uint64_t(changes_) + 1 >= args_.max_recordings) {
        std::fprintf(stderr,
                     "qvstream %s: stopping: %s at %.9g Hz would start recording %u, beyond "
                     "--max-recordings %llu\n",
                     cmd_, qv_sample_type_str(type), rate, changes_ + 2,
                     (unsigned long long)args_.max_recordings);
        end_reason_ = "max-recordings";
        exit_code_ = kExitStream;
        return false;
    }
    std::string err;
    const bool ok = finish(*rec_, err);
    auto next = std::make_unique<Recording>();
    const bool opened = ok && open_recording(*next, ++rec_index_, err);
    if (!opened) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd_, err.c_str());
        rec_ = std::move(next);
        fail(ok ? kExitUsage : kExitStream);  // a path refused, or a write failed
        return false;
    }
    if (full) {
        std::fprintf(stderr,
                     "qvstream %s: %s holds %zu captures and annotations, as many as one "
                     "recording's metadata holds: going on in %s\n",
                     cmd_, rec_->base.c_str(),
                     rec_->meta.captures.size() + rec_->meta.annotations.size(),
                     next->base.c_str());
    } else {
        ++changes_;
        std::fprintf(stderr, "qvstream %s: %s at %.9g Hz: new recording %s\n", cmd_,
                     qv_sample_type_str(type), rate, next->base.c_str());
    }
    rec_ = std::move(next);
    return true;
}

bool RecordSession::starts_capture(const Recording &r, const qv_frame_header &hdr,
                                   bool first) const {
    return first || pending_lost_ || !pending_restart_.empty() || !same_bits(r.fc, hdr.center_freq);
}

void RecordSession::mark(Recording &r, const qv_frame_header &hdr, bool first) {
    if (starts_capture(r, hdr, first)) {
        qvsigmf::Capture c;
        c.sample_start = r.samples;
        c.has_frequency = std::isfinite(hdr.center_freq);
        c.frequency = hdr.center_freq;
        c.has_time = hdr.timestamp_ns != 0;  // 0: the sender gave no time
        c.timestamp_ns = hdr.timestamp_ns;
        r.meta.captures.push_back(c);
        r.fc = hdr.center_freq;
        r.meta_dirty = true;
    }
    if (pending_lost_) note_gap(r, r.samples, pending_lost_, "");
    if (!pending_restart_.empty()) {
        qvsigmf::Annotation a;
        a.sample_start = r.samples;
        a.comment = pending_restart_;
        r.meta.annotations.push_back(std::move(a));
    }
    pending_lost_ = 0;
    pending_restart_.clear();
}

bool RecordSession::take(Message msg, const qv_frame_header &hdr, Clock::time_point now) {
    if (qv_msg_kind(msg.get()) != QV_KIND_SAMPLES) {
        ++telemetry_;
        return true;
    }
    const uint32_t type = qv_msg_sample_type(msg.get());
    if (!qvsigmf::datatype_of(type)) {
        if (!warned_type_)
            std::fprintf(stderr,
                         "qvstream %s: skipping %s frames: only complex samples are recorded\n",
                         cmd_, qv_sample_type_str(type));
        warned_type_ = true;
        ++skipped_;
        return true;
    }
    const SeqAccount::Step step = seqs_.account(type, hdr.seq);
    if (step.late) {
        // Its place in the file has passed: written now, its samples would stand after later
        // ones. It stays counted lost, as the gap the recording already notes.
        if (!warned_late_)
            std::fprintf(stderr,
                         "qvstream %s: skipping frames that came late, behind frames sent after "
                         "them (a server that stalled delivers them so): a recording keeps its "
                         "samples in time order\n",
                         cmd_);
        warned_late_ = true;
        ++skipped_;
        return true;
    }
    lost_ += step.lost;
    pending_lost_ += step.lost;
    if (step.restarted) {
        ++restarts_;
        pending_restart_ = "sender restarted: sequence number " + std::to_string(hdr.seq) +
                           " after " + std::to_string(step.previous);
    }
    const uint64_t n = qv_msg_num_samples(msg.get());
    if (n == 0) return true;
    // A new sample type or rate starts the next numbered recording.
    if (rec_->started && (rec_->type != type || !same_bits(rec_->rate, hdr.sample_rate)) &&
        !next_recording(type, hdr.sample_rate))
        return false;
    // A capture (with a gap and a restart noted) that the metadata has no room for, and the gap
    // an end of stream may note after it, start the next numbered recording.
    if (rec_->started && starts_capture(*rec_, hdr, false) &&
        rec_->meta.captures.size() + rec_->meta.annotations.size() + 4 > qvsigmf::kMaxMetaEntries &&
        !next_recording(type, hdr.sample_rate, true))
        return false;
    Recording &r = *rec_;
    const bool first = !r.started;
    if (first) {
        if (!looked_up_) look_up_sender(type);
        r.started = true;
        r.type = type;
        r.rate = hdr.sample_rate;
        r.sample_size = qv_sample_size(type);
    }
    mark(r, hdr, first);

    uint64_t count = std::min<uint64_t>(n, qv_msg_size(msg.get()) / r.sample_size);
    if (args_.samples) count = std::min<uint64_t>(count, args_.samples - total_samples_);
    const size_t bytes = size_t(count) * r.sample_size;
    bool wrote = true;
    if (r.meta.captures.size() > r.captures_written) {
        const auto *p = static_cast<const unsigned char *>(qv_msg_data(msg.get()));
        r.held.insert(r.held.end(), p, p + bytes);
    } else {
        wrote = r.data.write(qv_msg_data(msg.get()), bytes);
        r.samples_in_file += count;
    }
    msg.reset();
    if (!wrote) {
        write_failed(r);
        return false;
    }
    r.samples += count;
    total_samples_ += count;
    total_bytes_ += bytes;
    ++frames_;
    if (!first_at_) {
        first_at_ = now;
        first_bytes_ = bytes;
    }
    last_at_ = now;
    return keep_meta_close(r, first, now);
}

// The pair is valid from the first frame on and kept close to the data, so even a killed
// recorder leaves a readable recording.
bool RecordSession::keep_meta_close(Recording &r, bool first, Clock::time_point now) {
    const bool due = first || r.held.size() >= kMaxHeldBytes ||
                     (r.meta_dirty && now - r.meta_written >= r.meta_interval);
    if (!due) return true;
    // The samples described already go to the file first, then the metadata, then the
    // samples it now describes too.
    if (!r.data.flush()) {
        write_failed(r);
        return false;
    }
    std::string err;
    if (!write_meta(r, err)) {
        meta_failed(r, err);
        return false;
    }
    if (!release_held(r)) {
        write_failed(r);
        return false;
    }
    return true;
}

void RecordSession::meta_failed(Recording &r, const std::string &err) {
    std::fprintf(stderr, "qvstream %s: %s\n", cmd_, err.c_str());
    fail(kExitStream);
    if (!r.meta_on_storage) {
        std::fprintf(stderr,
                     "qvstream %s: no metadata could be written for %s; its data file is "
                     "removed\n",
                     cmd_, r.base.c_str());
        r.data.close();
        unlink(r.data.path().c_str());
        r.held.clear();
        r.started = false;  // nothing left to finish
    }
}

int RecordSession::finish_all() {
    std::string err;
    if (!finish(*rec_, err)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd_, err.c_str());
        fail(kExitStream);
    }
    if (recordings_ == 0)
        std::fprintf(stderr, "qvstream %s: no samples arrived; nothing recorded\n", cmd_);
    if (foreign_eos_ > 1)
        std::fprintf(stderr,
                     "qvstream %s: ignored %llu ends of stream not of the recorded sender\n", cmd_,
                     (unsigned long long)foreign_eos_);

    const double rate_bytes =
        arrival_rate(frames_, total_bytes_ - first_bytes_, first_at_, last_at_);
    std::printf("record: recordings %u  frames %llu  samples %llu  bytes %llu  lost %llu  "
                "restarts %llu  telemetry %llu  skipped %llu  invalid %llu  seconds %.3f  "
                "throughput %.2f MB/s  end %s\n",
                recordings_, (unsigned long long)frames_, (unsigned long long)total_samples_,
                (unsigned long long)total_bytes_, (unsigned long long)lost_,
                (unsigned long long)restarts_, (unsigned long long)telemetry_,
                (unsigned long long)skipped_, (unsigned long long)invalid_,
                seconds_since(started_, stopped_), rate_bytes / 1e6, end_reason_);
    std::fflush(stdout);
    return exit_code_;
}

int run(int argc, char **argv) {
    const char *cmd = "record";
    RecordArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    std::string why;
    const std::string base = strip_sigmf_suffix(a.base);
    if (!check_recording_path(base, a.force, why)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, why.c_str());
        return kExitUsage;
    }

    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    Subscriber sub;
    if (int rc = session.subscribe(cmd, ep, sub); rc != kExitOk) return rc;
    RecordSession rec(cmd, a, ep, base);
    if (!rec.open_first()) return kExitUsage;
    std::fprintf(stderr, "qvstream %s: listening on %s (subject iq.%s.*), recording to %s%s\n", cmd,
                 ep.shown.c_str(), ep.name.c_str(), base.c_str(), std::string(kDataSuffix).c_str());
    rec.run(sub.get());
    sub.reset();
    return rec.finish_all();
}

std::string usage() {
    RecordArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kRecordCommand{"record", "record a stream to SigMF files", usage, run};

}  // namespace qvcli
