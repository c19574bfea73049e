/*
 * Checks where a recording may be written, appends its samples to the data file, and counts the
 * frames its stream lost. DataFile gathers small writes in buf_ and hands them to write_all, which
 * adds to written_ just what the kernel accepted and marks failures, so sync and cut_to_whole
 * judge by bytes in the file and not by bytes buffered. SeqAccount keeps one sequence reference
 * per sample type and reads loss, lateness and restarts from how the library's counters move.
 */
#include "tools/qvstream/recording.hpp"

#include "stream/rx_stats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qvcli {

std::string strip_sigmf_suffix(std::string base) {
    // One suffix comes off at most: run.sigmf-data gives run. A name that is nothing but the
    // suffix stays whole, since cutting it would leave an empty base.
    for (std::string_view suffix : {kDataSuffix, kMetaSuffix})
        if (base.size() > suffix.size() &&
            base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
            return base.substr(0, base.size() - suffix.size());
    return base;
}

namespace {

bool path_exists(const std::string &path, bool *is_dir = nullptr) {
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as existing, just as O_EXCL in
    // DataFile::create would refuse it. On false, is_dir is left as it was.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return true;
}

}  // namespace

bool check_recording_path(const std::string &base, bool force, std::string &why) {
    if (base.empty() || base.back() == '/') {
        why = "BASENAME '" + base + "' names a directory, not a file name within one";
        return false;
    }
    std::string dir = std::filesystem::path(base).parent_path().string();
    if (dir.empty()) dir.push_back('.');  // not = ".": GCC 12 warns falsely (-Wrestrict) at -O2
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
        why = "directory '" + dir + "' does not exist";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "'" + dir + "' is not a directory";
        return false;
    }
    bool is_dir = false;
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = "cannot write in directory '" + dir + "': " + std::strerror(errno);
        return false;
    }
    for (std::string_view suffix : {kDataSuffix, kMetaSuffix}) {
        std::string path = base + std::string(suffix);
        if (path_exists(path, &is_dir)) {
            if (is_dir) {
                why = "'" + path + "' is a directory";
                return false;
            }
            if (!force) {
                why = "'" + path + "' already exists (--force overwrites it)";
                return false;
            }
        }
    }
    return true;
}

bool DataFile::create(const std::string &path, bool force, std::string &why) {
    // O_EXCL tests and creates in one step, so a file that appeared after check_recording_path is
    // still refused.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0666);
    if (fd_ < 0) {
        why = errno == EEXIST ? "'" + path + "' already exists (--force overwrites it)"
                              : "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    path_ = path;
    buf_.resize(kBuffer);
    return true;
}

bool DataFile::write(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    // With 4194000 of the 4194304 bytes used, 304 more still fit; 305 flush the buffer first,
    // which keeps the bytes in order.
    if (used_ + len <= buf_.size()) {
        std::memcpy(buf_.data() + used_, p, len);
        used_ += len;
        return true;
    }
    if (!flush()) return false;
    if (len < buf_.size()) {
        std::memcpy(buf_.data(), p, len);
        used_ = len;
        return true;
    }
    return write_all(p, len);
}

bool DataFile::flush() {
    if (used_ == 0) return true;
    bool ok = write_all(buf_.data(), used_);
    // Emptied after a failure too: part of the bytes may be in the file, and a second flush would
    // write them twice.
    used_ = 0;
    return ok;
}

// flush succeeds on an empty buffer, so failed_ is what remembers a write lost earlier.
bool DataFile::sync() { return flush() && !failed_ && fdatasync(fd_) == 0; }

uint64_t DataFile::cut_to_whole(size_t sample_size) {
    // With 1003 bytes written and samples of 8, the file is cut to 1000 and 125 is returned.
    // sample_size must not be 0.
    uint64_t whole = written_ / sample_size * sample_size;
    if (ftruncate(fd_, off_t(whole)) == 0) written_ = whole;
    return written_ / sample_size;
}

void DataFile::close() {
    // Bytes still in buf_ are not written here; flush or sync has to come first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DataFile::write_all(const char *p, size_t len) {
    while (len) {
        ssize_t w = ::write(fd_, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            errno_ = w < 0 ? errno : ENOSPC;
            failed_ = true;
            return false;
        }
        written_ += uint64_t(w);
        p += w;
        len -= size_t(w);
    }
    return true;
}

struct SeqAccount::Reference {
    qv_rx_record record{};

    Step step(uint64_t seq) {
        const qv_rx_stats before = record.counters;
        Step s;
        s.previous = record.last_seq;
        qv::rx_track_seq(record, seq);
        // A frame that comes late takes its seq back out of the loss counted when the frames
        // sent after it came first.
        s.late = record.counters.lost < before.lost;
        // The counters are unsigned, so the late case must be split off: 5 to 7 lost gives 2,
        // while 5 to 4 would wrap.
        s.lost = s.late ? 0 : record.counters.lost - before.lost;
        s.restarted = record.counters.restarts != before.restarts;
        return s;
    }
};

SeqAccount::SeqAccount() = default;
SeqAccount::~SeqAccount() = default;

SeqAccount::Step SeqAccount::account(uint32_t type, uint64_t seq) {
    for (auto &[t, ref] : refs_)
        if (t == type) return ref->step(seq);
    refs_.emplace_back(type, std::make_unique<Reference>());
    return refs_.back().second->step(seq);
}

bool SeqAccount::eos_follows(uint32_t type, uint64_t seq) const {
    for (const auto &[t, ref] : refs_) {
        if (t != type) continue;
        const qv_rx_record &r = ref->record;
        // Testing seq > last_seq first keeps the unsigned difference from wrapping.
        return !r.have_seq || (seq > r.last_seq && seq - r.last_seq <= qv::kMaxPlausibleSeqStep);
    }
    return true;
}

SeqAccount::Step SeqAccount::account_eos(uint32_t type, uint64_t seq) {
    for (auto &[t, ref] : refs_)
        if (t == type) return ref->step(seq);
    return Step{};
}

}  // namespace qvcli
