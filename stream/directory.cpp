// The reading side of the stream directory: qv_streams_list. Every announcement is hostile
// input until it passed the checks here: bounded in size, nesting, field lengths and count of
// streams kept, refused whole when anything in it is off.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv/directory.h"
#include "qv/transport.h"
#include "stream/announce.hpp"
#include "stream/directory.hpp"
#include "stream/endpoint_url.hpp"
#include "stream/json_text.hpp"
#include "stream/last_error.hpp"
#include "stream/nats_handles.hpp"

namespace {

using qv::directory::kMaxDepth;
using qv::directory::kMaxFieldLen;
using qv::directory::kMaxIdLen;
using qv::directory::kMaxNameLen;

// Reads an optional or required string member. A missing optional one succeeds and leaves *out as
// it was; one that is present must still be a string within max that text_ok accepts. Only a
// required one must also be non-empty.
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
    // Missing and null both succeed without writing *out, so the caller's initial value stands.
    if (!v || v->type == qv::json::Value::Null) return true;
    return qv::json::as_double(*v, out);
}

// As get_double, but null gets no exception here: a member that is present goes to as_u64 whatever
// its type.
bool get_u64(const qv::json::Value &obj, const char *key, uint64_t *out) {
    const qv::json::Value *v = obj.find(key);
    return !v || qv::json::as_u64(*v, out);
}

// ASCII letters and digits only, which keeps out the '.', '*' and '>' that have a meaning in NATS
// subjects. The sender's own ids, 16 hexadecimal digits, pass.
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
    // A name no create accepts ("a b", "a.*", "rx1" and U+200B) names no stream anyone can
    // receive, and is one that could pass for another when printed.
    if (!qv::check_name(r->name, nullptr, 0)) return false;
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
    // Read leniently, as it always was: only how long a bucket entry counts as fresh uses it.
    if (const qv::json::Value *p = v.find("period_ms"); p && !qv::json::as_u64(*p, &r->period_ms))
        r->period_ms = 0;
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
    qv::json::Writer w(buf.data(), buf.size(), true);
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

// Monotonic, so a step of the wall clock neither shortens nor stretches the deadlines built on it.
int64_t mono_ms() noexcept { return qv::announce_clock_ns() / 1000000; }

constexpr size_t kMaxStreams = 4096;
constexpr int kDefaultWaitMs = 2200;   // two periods and a margin
constexpr int kBucketBudgetMs = 3000;  // reading the bucket's last values
constexpr int kJetStreamWaitMs = 2000;
constexpr int kPendingMsgs = 65536;  // what the client may queue for the reader
constexpr int kPendingBytes = 64 * 1024 * 1024;

// Bounds of a listing: what a reader keeps of announcements that anyone may publish, so that
// memory stays bounded whatever arrives, and that no one sender can crowd out the others.
constexpr size_t kMaxPerSender = 1024;  // streams of one announced host and process id
constexpr int kStalePeriods = 5;        // a bucket entry older than this many periods is dropped
// ... and never younger than this: a sender announces on its sends, and one on a loaded host (or
// announcing every 100 ms) may let a few short periods pass without being dead.
constexpr int64_t kStaleFloorMs = 2000;
constexpr uint64_t kDefaultPeriodMs = 1000, kMinPeriodMs = 100, kMaxPeriodMs = 60000;

// Keys and counts of the listing's own types: a standard container of standard types only
// would be instantiated with default visibility, and its functions exported.
struct SenderCount {
    size_t n = 0;
};
struct BucketKey {
    int64_t stored_ns;
    std::string id;
    bool operator<(const BucketKey &o) const noexcept {
        return stored_ns != o.stored_ns ? stored_ns < o.stored_ns : id < o.id;
    }
};

// The streams of a listing, by id. Each announcement passes the checks, then the bounds: at
// most kMaxStreams streams, at most kMaxPerSender of one (host, pid). When the listing is full,
// a stream heard live on the subject takes the place of the bucket entry stored longest ago
// that was not heard live: a flood of fake bucket entries gives way to what senders are saying
// now. Whatever does not fit is counted in the report (truncated), so that the listing says it
// is incomplete.
class Listing {
public:
    Listing(qv_streams_report &rep, std::string only) : rep_(rep), only_(std::move(only)) {}

    // stored_ns: the server's time of a bucket entry (its clock, ns since the epoch); 0 for an
    // announcement heard on the subject.
    void take(std::string_view text, const std::string *subject_name, int64_t stored_ns) {
        ++rep_.received;
        Record r;
        if (!qv::directory::check_announcement(text, subject_name, &r)) {
            ++rep_.skipped;
            return;
        }
        if (!only_.empty() && r.name != only_) return;
        if (r.gone) {
            ++rep_.gone;
            erase(r.id);
            return;
        }
        const bool live = stored_ns == 0;
        if (!live && stale(r, stored_ns)) {
            ++rep_.stale;
            return;
        }
        auto it = streams_.find(r.id);
        if (it != streams_.end()) {
            Entry &e = it->second;
            if (live && !e.live) {
                bucket_only_.erase({e.stored_ns, it->first});
                e.live = true;
            }
            if (r.time_ns >= e.r.time_ns) e.r = std::move(r);
            return;
        }
        char pid[24];
        std::snprintf(pid, sizeof pid, "%lld", static_cast<long long>(r.pid));
        std::string sender = r.host + '\n' + pid;
        if (per_sender_[sender].n >= kMaxPerSender ||
            (streams_.size() >= kMaxStreams && !make_room(live))) {
            if (per_sender_[sender].n == 0) per_sender_.erase(sender);
            ++rep_.truncated;
            return;
        }
        ++per_sender_[sender].n;
        if (!live) bucket_only_.insert({stored_ns, r.id});
        std::string id = r.id;
        streams_.emplace(std::move(id), Entry{std::move(r), std::move(sender), live, stored_ns});
    }

    int deliver(qv_stream_fn fn, void *user) {
        std::vector<const Record *> order;
        order.reserve(streams_.size());
        for (const auto &[id, e] : streams_) order.push_back(&e.r);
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
    struct Entry {
        Record r;
        std::string sender;  // host and pid, as first announced
        bool live;           // heard on the subject
        int64_t stored_ns;   // of the bucket entry it came from
    };

    // Whether a bucket entry was stored longer ago than kStalePeriods of its sender's period,
    // by this host's clock against the server's: the bucket's own time to live may be long, or
    // none (a bucket someone else made), and a sender killed without its "gone" stops
    // refreshing its entry.
    static bool stale(const Record &r, int64_t stored_ns) noexcept {
        const uint64_t p = r.period_ms == 0 ? kDefaultPeriodMs
                                            : std::clamp(r.period_ms, kMinPeriodMs, kMaxPeriodMs);
        const auto now = static_cast<int64_t>(qv_get_timestamp_ns());
        const int64_t ms =
            std::max<int64_t>(static_cast<int64_t>(p) * kStalePeriods, kStaleFloorMs);
        return now - stored_ns > ms * 1000000;
    }

    // A full listing gives a live stream the place of the oldest bucket entry not heard live.
    bool make_room(bool live) {
        if (!live || bucket_only_.empty()) return false;
        const std::string id = bucket_only_.begin()->id;
        erase(id);
        ++rep_.truncated;
        return true;
    }

    void erase(const std::string &id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        if (!it->second.live) bucket_only_.erase({it->second.stored_ns, id});
        if (--per_sender_[it->second.sender].n == 0) per_sender_.erase(it->second.sender);
        streams_.erase(it);
    }

    qv_streams_report &rep_;
    std::string only_;  // when not empty, the one name listed
    std::map<std::string, Entry> streams_;
    std::map<std::string, SenderCount> per_sender_;  // streams kept per sender
    std::set<BucketKey> bucket_only_;                // entries not heard live, oldest first
};

// Owns the reader's context on every way out of list_streams. The destroy comes first because it
// still works on the struct that free then releases.
struct CtxHolder {
    qv_ctx *ctx = nullptr;
    ~CtxHolder() {
        if (ctx) {
            nats_ctx_destroy(ctx);
            std::free(ctx);
        }
    }
};

// The same limit qv_build writes within, so a bucket made here takes the largest announcement a
// sender can build.
constexpr int32_t kBucketMaxValue = static_cast<int32_t>(QV_ANNOUNCE_MAX_BYTES);
constexpr int64_t kBucketMaxBytes = 64ll * 1024 * 1024;
constexpr int64_t kNanosPerMilli = 1000000;

// The time to live of a bucket this reader makes: QV_ANNOUNCE_TTL_MS (1000 to 3600000), else
// the default.
int64_t bucket_ttl_ms() noexcept {
    const char *v = std::getenv("QV_ANNOUNCE_TTL_MS");
    if (!v || !*v) return qv::kAnnounceDefaultTtlMs;
    char *end = nullptr;
    // "5000" gives 5000; "500" is below the range and "10s" leaves an unread 's', so both give the
    // default of 10000. An overflowing number is clamped by strtoll and falls out of range too.
    const long long n = std::strtoll(v, &end, 10);
    return *end == '\0' && n >= 1000 && n <= 3600000 ? n : qv::kAnnounceDefaultTtlMs;
}

enum class Bucket { none, made, read, unfit };

// Whether a bucket that exists (made by a reader, or by someone else) can stand for the
// directory: values as large as an announcement may be, and a time to live. A bucket that
// refuses announcements above some smaller size holds none of them; one without a time to
// live keeps every sender that died without its "gone". Its entries are still read (and
// dropped when stale), but the reader listens as if there were no bucket.
bool bucket_fit(jsCtx *js) noexcept {
    jsStreamInfo *raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string stream = std::string("KV_") + qv::kAnnounceBucket;
    if (js_GetStreamInfo(&raw, js, stream.c_str(), nullptr, &jerr) != NATS_OK || !raw ||
        !raw->Config)
        return false;
    const qv::nats::StreamInfo hold(raw);
    const int32_t max_msg = raw->Config->MaxMsgSize;
    return (max_msg <= 0 || max_msg >= kBucketMaxValue) && raw->Config->MaxAge > 0;
}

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
    const bool fit = bucket_fit(js);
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
        // The server's time of storing it: a bucket entry without one counts as stored now.
        const int64_t stored = kvEntry_Created(e);
        listing.take(std::string_view(data ? static_cast<const char *>(data) : "",
                                      len > 0 && data ? static_cast<size_t>(len) : 0),
                     nullptr, stored > 0 ? stored : static_cast<int64_t>(qv_get_timestamp_ns()));
    }
    return fit ? Bucket::read : Bucket::unfit;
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
        if (s == NATS_SLOW_CONSUMER) {
            // A flood beyond the subscription's limits: what the client dropped was not heard,
            // and the listing says it is incomplete (the dropped ones are counted at the end).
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
            &name, 0);
    }
}

// After the subscription's round trip the client knows of a refusal: the server's text
// naming the announcement subject. The connection's error handling leaves refusals of the
// directory's subjects out of a context's errors (they are a sender's business), so the
// reader looks itself, and says why in this thread's error text.
bool refused_subscription(natsConnection *conn, const std::string &subject) noexcept {
    const char *t = nullptr;
    if (natsConnection_GetLastError(conn, &t) != NATS_NOT_PERMITTED || !t) return false;
    if (!std::strstr(t, "ubscription") || !std::strstr(t, "\"qv.announce.")) return false;
    char shown[300], text[300];
    qv::escape_text(subject, shown, sizeof shown);
    qv::escape_text(t, text, sizeof text);
    (void)qv::set_error("permission denied to subscribe to '%s', which a directory reader "
                        "needs: %s",
                        shown, text);
    return true;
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
    if (refused_subscription(conn, subject)) return QV_ERR_RECV;

    Listing listing(rep, only);
    const Bucket b = read_bucket(conn, listing);
    rep.last_values = b == Bucket::read ? 1u : 0u;
    rep.bucket_unfit = b == Bucket::unfit ? 1u : 0u;
    // The bucket's last values stand for the directory only when nothing of them was left
    // out: when entries were stale (a dead sender, or this host's clock ahead of the server's)
    // or did not fit, the senders that are alive are heard on the subject within two periods.
    const bool whole = rep.last_values && rep.truncated == 0 && rep.stale == 0;
    const int wait = wait_ms >= 0 ? wait_ms : (whole ? 0 : kDefaultWaitMs);
    if (const int rc = listen(sub, wait, listing); rc != QV_OK) return rc;
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK && dropped > 0)
        rep.truncated += static_cast<uint64_t>(dropped);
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
