// The files of a SigMF recording as record writes them and replay reads them:
// BASENAME.sigmf-data with the samples as they came off the wire, BASENAME.sigmf-meta with the
// datatype, rate, captures and annotations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvcli {

constexpr std::string_view kDataSuffix = ".sigmf-data";
constexpr std::string_view kMetaSuffix = ".sigmf-meta";

// Either file of a pair names the pair: BASENAME without either suffix.
std::string strip_sigmf_suffix(std::string base);

// Refuses a BASENAME whose directory is missing, and files that exist unless force (a directory
// in the way is refused even then). Nothing is touched.
bool check_recording_path(const std::string &base, bool force, std::string &why);

// The data file of one recording: samples appended through a large buffer, so that small frames
// cost no system call each while large ones go straight through.
class DataFile {
public:
    DataFile() = default;
    DataFile(const DataFile &) = delete;
    DataFile &operator=(const DataFile &) = delete;
    ~DataFile() { close(); }

    // Creates path: exclusively, or truncating an existing file when force.
    bool create(const std::string &path, bool force, std::string &why);
    bool write(const void *data, size_t len);
    bool flush();
    // Flushes and waits for the bytes to reach the storage, so metadata never describes samples
    // that a crash could still take back. False as well when any earlier write failed.
    bool sync();
    // After a failed write: cuts the file back to whole samples of what did reach it; returns
    // their number.
    uint64_t cut_to_whole(size_t sample_size);
    void close();

    const std::string &path() const { return path_; }
    int error() const { return errno_; }

private:
    static constexpr size_t kBuffer = 4u << 20;

    bool write_all(const char *p, size_t len);

    int fd_ = -1;
    std::string path_;
    std::vector<char> buf_;
    size_t used_ = 0;
    uint64_t written_ = 0;  // bytes that reached the file
    int errno_ = 0;
    bool failed_ = false;
};

// Frames lost and sender restarts by the rule every receive of the library counts by
// (qv::rx_track_seq, stream/rx_stats.hpp), kept per sample type: a publisher context sends one
// sample type, so two senders of different types on one name number independently. The
// subscriber's own statistics hold one reference for everything on the name, telemetry
// included, and would count the interleaving as losses and restarts.
class SeqAccount {
public:
    struct Step {
        uint64_t lost = 0;
        bool restarted = false;
        bool late = false;      // a frame counted lost so far, delivered behind later ones
        uint64_t previous = 0;  // the reference before this frame
    };

    SeqAccount();
    ~SeqAccount();
    SeqAccount(const SeqAccount &) = delete;
    SeqAccount &operator=(const SeqAccount &) = delete;

    // A frame of a sample type with its seq.
    Step account(uint32_t type, uint64_t seq);
    // An end-of-stream frame carries no sample type; it ends the stream of the type recorded
    // (nothing when no frame of that type came before).
    Step account_eos(uint32_t type, uint64_t seq);
    // Whether an end-of-stream frame with seq can be the recorded sender's: its seq follows the
    // last frame of type by a plausible step (or nothing of type was seen). A stranger's end of
    // stream (seq 0 in the middle of a stream, or a jump no outage explains) is not.
    bool eos_follows(uint32_t type, uint64_t seq) const;

private:
    struct Reference;  // the library's record (stream/rx_stats.hpp stays out of this header)
    std::vector<std::pair<uint32_t, std::unique_ptr<Reference>>> refs_;
};

}  // namespace qvcli
