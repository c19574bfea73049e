// A scripted peer for the hostile-input and fault tests: publishes arbitrary bytes (frames from
// support/frames.hpp, valid or deliberately broken) on any subject over its own NATS connection,
// bypassing the library's send path; and the process figures (memory, descriptors) they check.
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
#include "support/frames.hpp"

namespace qvtest {

// A NATS connection of its own that sees and sends exactly what is on the wire, bypassing the
// library; every call throws on a client failure.
class RawPeer {
public:
    explicit RawPeer(const std::string &url) {
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK)
            throw std::runtime_error("raw peer: cannot connect to " + url);
    }
    RawPeer(const std::string &url, const std::string &subject) : RawPeer(url) {
        subscribe(subject);
    }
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
        natsStatus s = reply
                           ? natsConnection_PublishRequest(nc_, subject.c_str(), reply, data.data(),
                                                           static_cast<int>(data.size()))
                           : natsConnection_Publish(nc_, subject.c_str(), data.data(),
                                                    static_cast<int>(data.size()));
        if (s != NATS_OK)
            throw std::runtime_error("raw peer: publish failed: " +
                                     std::string(natsStatus_GetText(s)));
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

    // Makes the work-queue stream a producer of name uses (QV_WORK_name on work.name.*) with
    // the given replicas, as an operator makes one beforehand on a cluster; tries again for up
    // to seconds while the cluster elects its meta leader. The client's status at the end.
    natsStatus add_work_queue(const std::string &name, int64_t replicas, int seconds) {
        const std::string stream = "QV_WORK_" + name, subject = "work." + name + ".*";
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = stream.c_str();
        const char *subjects[] = {subject.c_str()};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Retention = js_WorkQueuePolicy;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = replicas;
        natsStatus s = NATS_ERR;
        for (int i = 0; i < seconds * 5 && s != NATS_OK; ++i) {
            s = js_AddStream(nullptr, js(), &cfg, nullptr, nullptr);
            if (s != NATS_OK) nats_Sleep(200);
        }
        return s;
    }

private:
    natsConnection *nc_ = nullptr;
    natsSubscription *sub_ = nullptr;
    jsCtx *js_ = nullptr;
};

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
