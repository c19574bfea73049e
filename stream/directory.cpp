// The reading side of the stream directory: qv_streams_list. Every announcement is hostile
// input until it passed the checks here: bounded in size, nesting, field lengths and count of
// streams kept, refused whole when anything in it is off.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qv/directory.h"
#include "qv/transport.h"
#include "stream/announce.hpp"
#include "stream/directory.hpp"
#include "stream/json_text.hpp"
#include "stream/nats_handles.hpp"

namespace {

using qv::directory::kMaxDepth;
using qv::directory::kMaxFieldLen;
using qv::directory::kMaxIdLen;
using qv::directory::kMaxNameLen;

bool get_text(const qv::json::Value &obj, const char *key, size_t max, bool required,
              std::string *out) {
    const qv::json::Value *v = obj.find(key);
    if (!v) return !required;
    if (v->type != qv::json::Value::String || v->text.size() > max ||
        !qv::json::text_ok(v->text, false))
        return false;
    if (required && v->text.empty()) return false;
    *out = v->text;
    return true;
}

// Numbers may be null (a sender writes a non-finite rate so).
bool get_double(const qv::json::Value &obj, const char *key, double *out) {
    const qv::json::Value *v = obj.find(key);
    if (!v || v->type == qv::json::Value::Null) return true;
    return qv::json::as_double(*v, out);
}

bool get_u64(const qv::json::Value &obj, const char *key, uint64_t *out) {
    const qv::json::Value *v = obj.find(key);
    return !v || qv::json::as_u64(*v, out);
}

bool id_ok(std::string_view id) noexcept {
    if (id.empty() || id.size() > kMaxIdLen) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

}  // namespace

namespace qv::directory {

bool check_announcement(std::string_view text, const std::string *subject_name, Record *r) {
    if (text.size() > QV_ANNOUNCE_MAX_BYTES) return false;
    qv::json::Value v;
    if (!qv::json::parse(text, &v, kMaxDepth) || v.type != qv::json::Value::Object) return false;
    uint64_t version = 0;
    const qv::json::Value *qv = v.find("qv");
    if (!qv || !qv::json::as_u64(*qv, &version) || version != 1) return false;
    std::string state;
    if (!get_text(v, "state", 8, true, &state)) return false;
    if (state != "live" && state != "gone") return false;
    r->gone = state == "gone";
    if (!get_text(v, "id", kMaxIdLen, true, &r->id) || !id_ok(r->id)) return false;
    if (!get_text(v, "name", kMaxNameLen, true, &r->name)) return false;
    if (subject_name && *subject_name != r->name) return false;
    if (!get_text(v, "pattern", kMaxFieldLen, false, &r->pattern) ||
        !get_text(v, "type", kMaxFieldLen, false, &r->type) ||
        !get_text(v, "host", kMaxFieldLen, false, &r->host) ||
        !get_text(v, "version", kMaxFieldLen, false, &r->version))
        return false;
    if (!get_double(v, "fs", &r->fs) || !get_double(v, "fc", &r->fc) ||
        !get_double(v, "rate", &r->rate))
        return false;
    if (!get_u64(v, "frames", &r->frames) || !get_u64(v, "samples", &r->samples) ||
        !get_u64(v, "start_ns", &r->start_ns) || !get_u64(v, "time_ns", &r->time_ns))
        return false;
    if (const qv::json::Value *pid = v.find("pid"); pid && !qv::json::as_i64(*pid, &r->pid))
        return false;
    if (const qv::json::Value *meta = v.find("meta")) {
        if (meta->type != qv::json::Value::Object || meta->members.size() > QV_META_MAX_ENTRIES)
            return false;
        for (const auto &[k, val] : meta->members) {
            if (k.empty() || k.size() > QV_META_KEY_MAX || !qv::json::text_ok(k, false) ||
                val.type != qv::json::Value::String || val.text.size() > QV_META_VALUE_MAX ||
                !qv::json::text_ok(val.text, true))
                return false;
            r->keys.push_back(k);
            r->values.push_back(val.text);
        }
    }
    return true;
}

std::string canonical(const Record &r, double age_s) {
    std::string buf(2 * QV_ANNOUNCE_MAX_BYTES + 256, '\0');
    qv::json::Writer w(buf.data(), buf.size());
    w.open();
    w.key("qv"), w.integer(uint64_t{1});
    w.key("state"), w.string("live");
    w.key("id"), w.string(r.id);
    w.key("name"), w.string(r.name);
    w.key("pattern"), w.string(r.pattern);
    w.key("type"), w.string(r.type);
    w.key("fs"), w.number(r.fs);
    w.key("fc"), w.number(r.fc);
    w.key("frames"), w.integer(r.frames);
    w.key("samples"), w.integer(r.samples);
    w.key("rate"), w.number(r.rate);
    w.key("host"), w.string(r.host);
    w.key("pid"), w.integer(r.pid);
    w.key("version"), w.string(r.version);
    w.key("start_ns"), w.integer(r.start_ns);
    w.key("time_ns"), w.integer(r.time_ns);
    w.key("age_s"), w.number(age_s);
    w.key("meta");
    w.open();
    for (size_t i = 0; i < r.keys.size(); ++i) w.key(r.keys[i]), w.string(r.values[i]);
    w.close();
    w.close();
    buf.resize(w.ok() ? w.size() : 0);
    return buf;
}

}  // namespace qv::directory

namespace {

using qv::directory::Record;

int64_t mono_ms() noexcept { return qv::announce_clock_ns() / 1000000; }

constexpr size_t kMaxStreams = 4096;
constexpr int kDefaultWaitMs = 2200;   // two periods and a margin
constexpr int kBucketBudgetMs = 3000;  // reading the bucket's last values
constexpr int kJetStreamWaitMs = 2000;
constexpr int kPendingMsgs = 65536;  // what the client may queue for the reader
constexpr int kPendingBytes = 64 * 1024 * 1024;

class Listing {
public:
    Listing(qv_streams_report &rep, std::string only) : rep_(rep), only_(std::move(only)) {}

    void take(std::string_view text, const std::string *subject_name) {
        ++rep_.received;
        Record r;
        if (!qv::directory::check_announcement(text, subject_name, &r)) {
            ++rep_.skipped;
            return;
        }
        if (!only_.empty() && r.name != only_) return;
        if (r.gone) {
            ++rep_.gone;
            streams_.erase(r.id);
            return;
        }
        auto it = streams_.find(r.id);
        if (it == streams_.end()) {
            if (streams_.size() >= kMaxStreams) {
                ++rep_.skipped;
                return;
            }
            streams_.emplace(r.id, std::move(r));
        } else if (r.time_ns >= it->second.time_ns) {
            it->second = std::move(r);
        }
    }

    int deliver(qv_stream_fn fn, void *user) {
        std::vector<const Record *> order;
        order.reserve(streams_.size());
        for (const auto &[id, r] : streams_) order.push_back(&r);
        std::sort(order.begin(), order.end(), [](const Record *a, const Record *b) {
            return a->name != b->name ? a->name < b->name : a->id < b->id;
        });
        const uint64_t now = qv_get_timestamp_ns();
        int n = 0;
        for (const Record *r : order) {
            const double age =
                now > r->time_ns ? static_cast<double>(now - r->time_ns) * 1e-9 : 0.0;
            const std::string json = qv::directory::canonical(*r, age);
            std::vector<const char *> keys, values;
            for (const auto &k : r->keys) keys.push_back(k.c_str());
            for (const auto &v : r->values) values.push_back(v.c_str());
            qv_stream_info info{};
            info.size = sizeof info;
            info.id = r->id.c_str();
            info.name = r->name.c_str();
            info.pattern = r->pattern.c_str();
            info.sample_type = r->type.c_str();
            info.sample_rate = r->fs;
            info.center_freq = r->fc;
            info.frames = r->frames;
            info.samples = r->samples;
            info.measured_rate = r->rate;
            info.host = r->host.c_str();
            info.pid = r->pid;
            info.version = r->version.c_str();
            info.start_ns = r->start_ns;
            info.time_ns = r->time_ns;
            info.age_s = age;
            info.meta_count = keys.size();
            info.meta_keys = keys.data();
            info.meta_values = values.data();
            info.json = json.c_str();
            ++n;
            if (n == INT_MAX || fn(&info, user) != 0) break;
        }
        return n;
    }

private:
    qv_streams_report &rep_;
    std::string only_;  // when not empty, the one name listed
    std::map<std::string, Record> streams_;
};

struct CtxHolder {
    qv_ctx *ctx = nullptr;
    ~CtxHolder() {
        if (ctx) {
            nats_ctx_destroy(ctx);
            std::free(ctx);
        }
    }
};

constexpr int32_t kBucketMaxValue = static_cast<int32_t>(QV_ANNOUNCE_MAX_BYTES);
constexpr int64_t kBucketMaxBytes = 64ll * 1024 * 1024;
constexpr int64_t kNanosPerMilli = 1000000;

// The time to live of a bucket this reader makes: QV_ANNOUNCE_TTL_MS (1000 to 3600000), else
// the default.
int64_t bucket_ttl_ms() noexcept {
    const char *v = std::getenv("QV_ANNOUNCE_TTL_MS");
    if (!v || !*v) return qv::kAnnounceDefaultTtlMs;
    char *end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return *end == '\0' && n >= 1000 && n <= 3600000 ? n : qv::kAnnounceDefaultTtlMs;
}

enum class Bucket { none, made, read };

// Reads every last value of the bucket. Where JetStream has none yet, the reader makes it:
// senders only ever publish into it, so that none waits for JetStream. A bucket made now holds
// nothing yet (Bucket::made); without JetStream, or without the permissions, Bucket::none.
Bucket read_bucket(natsConnection *conn, Listing &listing) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kJetStreamWaitMs;
    jsCtx *js = nullptr;
    if (natsConnection_JetStream(&js, conn, &jo) != NATS_OK) return Bucket::none;
    qv::nats::JetStream js_hold(js);
    kvStore *kv = nullptr;
    natsStatus s = js_KeyValue(&kv, js, qv::kAnnounceBucket);
    if (s == NATS_NOT_FOUND) {
        kvConfig cfg;
        kvConfig_Init(&cfg);
        cfg.Bucket = qv::kAnnounceBucket;
        cfg.Description = "quorvel-stream directory: last announcement of every sending context";
        cfg.History = 1;
        cfg.TTL = bucket_ttl_ms() * kNanosPerMilli;
        cfg.MaxValueSize = kBucketMaxValue;
        cfg.MaxBytes = kBucketMaxBytes;
        cfg.StorageType = js_MemoryStorage;
        cfg.Replicas = 1;
        s = js_CreateKeyValue(&kv, js, &cfg);
        if (s == NATS_OK) {
            const qv::nats::KvStore made(kv);
            return Bucket::made;
        }
        // Another reader may have made it meanwhile; then it is read as it is.
        s = js_KeyValue(&kv, js, qv::kAnnounceBucket);
    }
    if (s != NATS_OK) return Bucket::none;
    const qv::nats::KvStore kv_hold(kv);
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.IgnoreDeletes = true;
    kvWatcher *w = nullptr;
    if (kvStore_WatchAll(&w, kv, &wo) != NATS_OK) return Bucket::none;
    const qv::nats::KvWatcher w_hold(w);
    const int64_t end = mono_ms() + kBucketBudgetMs;
    for (;;) {
        const int64_t left = end - mono_ms();
        if (left <= 0) break;
        kvEntry *e = nullptr;
        if (kvWatcher_Next(&e, w, left) != NATS_OK) break;
        if (!e) break;  // the end of the values present when the watch began
        const qv::nats::KvEntry e_hold(e);
        if (kvEntry_Operation(e) != kvOp_Put) continue;
        const void *data = kvEntry_Value(e);
        const int len = kvEntry_ValueLen(e);
        listing.take(std::string_view(data ? static_cast<const char *>(data) : "",
                                      len > 0 && data ? static_cast<size_t>(len) : 0),
                     nullptr);
    }
    return Bucket::read;
}

// Listens on the subject for wait_ms, honouring the interrupt flag as a receive does.
int listen(natsSubscription *sub, int wait_ms, Listing &listing) {
    const size_t prefix = std::strlen(qv::kAnnounceSubjectPrefix);
    const int64_t end = mono_ms() + wait_ms;
    for (;;) {
        if (qv_stream_interrupted()) return QV_ERR_INTERRUPTED;
        const int64_t left = end - mono_ms();
        int64_t slice = qv_stream_interrupt_latency_ms();
        if (slice < 1) slice = 1;
        if (left < slice) slice = left;
        natsMsg *m = nullptr;
        // A slice of 0 takes only what is queued already.
        const natsStatus s = natsSubscription_NextMsg(&m, sub, slice > 0 ? slice : 0);
        if (s == NATS_TIMEOUT) {
            if (left <= 0) return QV_OK;
            continue;
        }
        if (s != NATS_OK) return QV_ERR_RECV;
        qv::nats::Msg hold(m);
        const char *subject = natsMsg_GetSubject(m);
        const char *data = natsMsg_GetData(m);
        const int len = natsMsg_GetDataLength(m);
        const std::string name = subject && std::strlen(subject) > prefix ? subject + prefix : "";
        listing.take(
            std::string_view(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0),
            &name);
    }
}

int list_streams(const char *url, int wait_ms, qv_stream_fn fn, void *user,
                 qv_streams_report &rep) {
    // An endpoint with a name lists only that name's streams. The name is read as the endpoint
    // parser reads it: the servers end at the first '/' or '?' after the scheme, the name runs
    // from that '/' to the '?' (the context's own parse, below, refuses a malformed one).
    std::string only;
    if (const char *scheme = std::strstr(url, "://")) {
        const std::string_view rest(scheme + 3);
        const size_t end = rest.find_first_of("/?");
        if (end != std::string_view::npos && rest[end] == '/') {
            const std::string_view tail = rest.substr(end + 1);
            only = std::string(tail.substr(0, tail.find('?')));
        }
    }
    CtxHolder holder;
    holder.ctx = nats_ctx_create(QV_CONN_ONLY, url, QV_KIND_SAMPLES, 0);
    if (!holder.ctx) return QV_ERR_INIT;
    natsConnection *conn = holder.ctx->conn;
    const std::string subject =
        std::string(qv::kAnnounceSubjectPrefix) + (only.empty() ? std::string(">") : only);
    natsSubscription *sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, conn, subject.c_str()) != NATS_OK) return QV_ERR_RECV;
    qv::nats::Subscription sub_hold(sub);
    // A limit the client refuses leaves its default one, which bounds the queue as well.
    (void)natsSubscription_SetPendingLimits(sub, kPendingMsgs, kPendingBytes);
    // Interest first, then the bucket: an announcement made meanwhile is heard on the subject.
    if (natsConnection_FlushTimeout(conn, kJetStreamWaitMs) != NATS_OK) return QV_ERR_RECV;

    Listing listing(rep, only);
    if (read_bucket(conn, listing) == Bucket::read) rep.last_values = 1;
    const int wait = wait_ms >= 0 ? wait_ms : (rep.last_values ? 0 : kDefaultWaitMs);
    if (const int rc = listen(sub, wait, listing); rc != QV_OK) return rc;
    return listing.deliver(fn, user);
}

}  // namespace

extern "C" {

QV_API int qv_streams_list(const char *url, int wait_ms, qv_stream_fn fn, void *user,
                           qv_streams_report *report) noexcept {
    qv_streams_report rep{};
    int rc = QV_ERR_INVALID;
    if (url && fn && (!report || report->size >= 2 * sizeof(uint64_t))) {
        try {
            rc = list_streams(url, wait_ms, fn, user, rep);
        } catch (const std::bad_alloc &) {
            rc = QV_ERR_NOMEM;
        } catch (...) {
            rc = QV_ERR_RECV;
        }
    }
    // Filled on every outcome, a refused call too: the whole fields its size holds (for a
    // size below 16 bytes that is the size field alone, or nothing), size set to the bytes.
    if (report) {
        size_t n = report->size < sizeof rep ? report->size : sizeof rep;
        n -= n % sizeof(uint64_t);
        rep.size = n;
        std::memcpy(report, &rep, n);
    }
    return rc;
}

}  // extern "C"
