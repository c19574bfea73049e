// A scripted peer for the hostile-input and fault tests: builds frames byte by byte (valid or
// deliberately broken) and publishes arbitrary bytes on any subject over its own NATS
// connection, bypassing the library's send path.
#pragma once

#include <dirent.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qv/stream.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Header fields as a sender writes them; tests change single fields to break a frame.
struct FrameSpec {
    char     magic[8] = {'Q', 'V', 'S', 'T', 'R', 'E', 'A', 'M'};
    char     rep[4] = {'E', 'E', 'E', 'I'};
    uint16_t sample_type = QV_SAMPLE_CF32;
    uint16_t kind = QV_KIND_SAMPLES;
    uint16_t version = QV_FRAME_VERSION;
    uint16_t flags = 0;
    int64_t  payload_len = -1;  // -1: the payload's real size
    uint64_t seq = 0;
    uint64_t timestamp_ns = 1;
    double   sample_rate = 1.0e6;
    double   center_freq = 1.0e8;
    int64_t  num_samples = -1;  // -1: payload size / element size
};

inline Bytes build_header(const FrameSpec &s, size_t payload_size) {
    qv_frame_header h{};
    std::memcpy(h.magic, s.magic, 8);
    std::memcpy(h.rep, s.rep, 4);
    h.sample_type = s.sample_type;
    h.kind = s.kind;
    h.version = s.version;
    h.flags = s.flags;
    h.payload_len = s.payload_len >= 0 ? static_cast<uint32_t>(s.payload_len)
                                       : static_cast<uint32_t>(payload_size);
    h.seq = s.seq;
    h.timestamp_ns = s.timestamp_ns;
    h.sample_rate = s.sample_rate;
    h.center_freq = s.center_freq;
    const size_t e = qv_element_size(s.kind, s.sample_type);
    h.num_samples = s.num_samples >= 0 ? static_cast<uint64_t>(s.num_samples)
                                       : (e ? payload_size / e : 0);
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// A whole frame: header then payload.
inline Bytes build_frame(const FrameSpec &s, const Bytes &payload) {
    Bytes out = build_header(s, payload.size());
    if (!payload.empty()) out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One fragment: header (flags bit 0 set), extension, then this fragment's payload slice.
inline Bytes build_fragment(FrameSpec s, const qv_fragment_ext &ext, const Bytes &part) {
    s.flags |= QV_FLAG_FRAGMENT;
    Bytes out = build_header(s, part.size());
    const size_t at = out.size();
    out.resize(at + sizeof ext);
    std::memcpy(out.data() + at, &ext, sizeof ext);
    if (!part.empty()) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bytes that identify a frame by its number, so a receiver can check content and order.
inline Bytes pattern_payload(size_t n, uint64_t salt) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 131u + salt * 7u + 3u) & 0xFF);
    return p;
}

// A NATS connection of its own that sees and sends exactly what is on the wire, bypassing the
// library; every call throws on a client failure.
class RawPeer {
public:
    explicit RawPeer(const std::string &url) {
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK)
            throw std::runtime_error("raw peer: cannot connect to " + url);
    }
    RawPeer(const std::string &url, const std::string &subject) : RawPeer(url) { subscribe(subject); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    ~RawPeer() {
        natsSubscription_Destroy(sub_);
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }

    // Subscribes with no pending limits and returns once the server has the interest.
    void subscribe(const std::string &subject) {
        if (natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK ||
            natsSubscription_SetPendingLimits(sub_, -1, -1) != NATS_OK ||
            natsConnection_Flush(nc_) != NATS_OK)
            throw std::runtime_error("raw peer: cannot subscribe to " + subject);
    }
    // The next message's subject and bytes; an empty subject on timeout.
    std::pair<std::string, Bytes> next(int timeout_ms = 10000) {
        natsMsg *m = nullptr;
        if (!sub_ || natsSubscription_NextMsg(&m, sub_, timeout_ms) != NATS_OK) return {};
        std::string subject = natsMsg_GetSubject(m);
        const auto *d = reinterpret_cast<const uint8_t *>(natsMsg_GetData(m));
        Bytes bytes(d, d + natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
        return {subject, bytes};
    }
    void publish(const std::string &subject, const Bytes &data, const char *reply = nullptr) {
        natsStatus s = reply ? natsConnection_PublishRequest(nc_, subject.c_str(), reply,
                                                             data.data(), static_cast<int>(data.size()))
                             : natsConnection_Publish(nc_, subject.c_str(), data.data(),
                                                      static_cast<int>(data.size()));
        if (s != NATS_OK) throw std::runtime_error("raw peer: publish failed: " + std::string(natsStatus_GetText(s)));
    }
    // Returns once the server has processed everything published before.
    void flush() {
        if (natsConnection_FlushTimeout(nc_, 10000) != NATS_OK)
            throw std::runtime_error("raw peer: flush failed");
    }
    jsCtx *js() {
        if (!js_ && natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK)
            throw std::runtime_error("raw peer: no JetStream context");
        return js_;
    }
    natsConnection *conn() { return nc_; }

private:
    natsConnection   *nc_ = nullptr;
    natsSubscription *sub_ = nullptr;
    jsCtx            *js_ = nullptr;
};

// The header and extension of a message as it travels, read without regard to alignment.
inline qv_frame_header header_of(const std::vector<unsigned char> &b) {
    qv_frame_header h{};
    if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
    return h;
}

inline qv_fragment_ext ext_of(const std::vector<unsigned char> &b) {
    qv_fragment_ext x{};
    if (b.size() >= QV_FRAGMENT_HEADER_SIZE) std::memcpy(&x, b.data() + QV_HEADER_SIZE, sizeof x);
    return x;
}

// Resident set size of this process in bytes (from /proc/self/statm).
inline size_t rss_bytes() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Peak resident set size of this process in bytes (VmHWM), 0 when unknown.
inline size_t peak_rss_bytes() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmHWM:") {
            size_t kib = 0;
            f >> kib;
            return kib * 1024;
        }
        f.ignore(4096, '\n');
    }
    return 0;
}

// Open descriptors of this process.
inline size_t open_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace qvtest
