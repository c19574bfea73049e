// Retention (qv/retain.h): a JetStream stream per endpoint name that captures the name's
// publisher subjects on the server. Each call makes a connection-only context, a JetStream
// context on it, does its one or two API requests and releases both.
//
// Which streams these calls treat as their own: those whose description is the one they write
// ("quorvel-stream retention of NAME"). Any other stream of the name was made by someone else:
// it is used as it is when one of its subjects captures "iq.NAME.*", never updated or removed,
// and refused with the reason when none does.
#include "qv/retain.h"

#include <climits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qv/transport.h"
#include "stream/endpoint_url.hpp"
#include "stream/last_error.hpp"
#include "stream/nats_handles.hpp"
#include "stream/nats_transport.hpp"
#include "stream/stream_internal.hpp"
#include "stream/subject_caps.hpp"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Ten years: beyond that a window is a mistake, and the nanoseconds stay far from overflow.
constexpr double kMaxAgeSeconds = 10.0 * 366 * 24 * 3600;
constexpr int kMaxReplicas = 5;  // JetStream's own bound
constexpr int kRequestWaitMs = 5000;

struct Session {
    qv_ctx *ctx = nullptr;
    qv::nats::JetStream js;
    std::string name, stream, subject, description;
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        js.reset();
        if (ctx) {
            nats_ctx_destroy(ctx);
            std::free(ctx);
        }
    }
};

// The client's status and the server's JetStream code as this thread's text; returns the
// status of the call. No JetStream gets the fix named.
int js_failure(const char *what, natsStatus s, jsErrCode jerr, int status) noexcept {
    char st[400];
    qv::transport::qv_status_text(s, st, sizeof st);
    if (s == NATS_NO_RESPONDERS || jerr == JSNotEnabledErr || jerr == JSNotEnabledForAccountErr) {
        qv::set_error("%s: no JetStream on the server (start it with -js)", what);
        return QV_ERR_INIT;
    }
    if (s == NATS_NOT_PERMITTED || s == NATS_TIMEOUT)
        qv::set_error("%s: %s (JetStream not answering, or no permission for its API)", what, st);
    else
        qv::set_error("%s: %s", what, st);
    return status;
}

// Connects and names what belongs to the endpoint's name. QV_OK or the failure's status.
int open_session(const char *endpoint, Session &s) {
    s.ctx = nats_ctx_create(QV_CONN_ONLY, endpoint, QV_KIND_SAMPLES, 0);
    if (!s.ctx) {
        const int st = qv_last_status();
        return st == QV_OK ? QV_ERR_INIT : st;
    }
    // An endpoint without a name names "default", as it does for every context.
    s.name = s.ctx->name ? s.ctx->name : "default";
    char stream[qv::kJetStreamNameCap];
    qv::jetstream_name(stream, sizeof stream, "QV_RETAIN_", s.name.c_str());
    s.stream = stream;
    s.subject = "iq." + s.name + ".*";
    s.description = "quorvel-stream retention of " + s.name;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestWaitMs;
    jsCtx *js = nullptr;
    const natsStatus st = natsConnection_JetStream(&js, s.ctx->conn, &jo);
    s.js.reset(js);
    if (st != NATS_OK)
        return js_failure("JetStream context could not be made", st, static_cast<jsErrCode>(0),
                          QV_ERR_INIT);
    return QV_OK;
}

std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t p = 0;;) {
        const size_t dot = s.find('.', p);
        out.push_back(s.substr(p, dot == std::string_view::npos ? dot : dot - p));
        if (dot == std::string_view::npos) return out;
        p = dot + 1;
    }
}

// Whether every subject "target" matches is matched by "filter": '>' takes one token or
// more, '*' any one token (the target's own '*' too); a literal only the same literal.
bool captures(std::string_view filter, std::string_view target) {
    const auto f = tokens(filter), t = tokens(target);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == ">") return i < t.size();
        if (i >= t.size()) return false;
        if (f[i] != "*" && f[i] != t[i]) return false;
    }
    return f.size() == t.size();
}

enum class Found { none, ours, foreign_capturing, foreign_other };

// The stream of the name as it stands; *info keeps its information when found. Writes the
// reason for a foreign stream that does not capture.
Found look_up(Session &s, qv::nats::StreamInfo &info, natsStatus *st, jsErrCode *jerr) {
    jsStreamInfo *raw = nullptr;
    *jerr = static_cast<jsErrCode>(0);
    *st = js_GetStreamInfo(&raw, s.js.get(), s.stream.c_str(), nullptr, jerr);
    info.reset(raw);
    if (*st != NATS_OK || !raw) return Found::none;
    const jsStreamConfig *c = raw->Config;
    if (c && c->Description && s.description == c->Description) return Found::ours;
    std::string subjects;
    for (int i = 0; c && i < c->SubjectsLen; ++i) {
        const char *subj = c->Subjects[i] ? c->Subjects[i] : "";
        if (captures(subj, s.subject)) return Found::foreign_capturing;
        subjects += (subjects.empty() ? "" : ", ") + std::string(subj);
    }
    char shown[300], want[300];
    qv::escape_text(subjects.empty() ? "none" : subjects, shown, sizeof shown);
    qv::escape_text(s.subject, want, sizeof want);
    qv::set_error("stream %s was made by someone else and does not capture '%s' (its subjects: "
                  "%s): remove it or give retention another name",
                  s.stream.c_str(), want, shown);
    return Found::foreign_other;
}

bool looked_up(natsStatus st, jsErrCode jerr) {
    return st == NATS_OK || st == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr;
}

int check_config(const qv_retain_config *cfg) {
    if (!cfg || cfg->size < sizeof(qv_retain_config))
        return qv::set_error("retention: no configuration, or one of an unknown size"),
               QV_ERR_INVALID;
    if (!(cfg->max_age_s > 0 && cfg->max_age_s <= kMaxAgeSeconds))
        return qv::set_error("retention: max_age_s must be above 0 and at most ten years"),
               QV_ERR_INVALID;
    if (cfg->max_bytes > static_cast<uint64_t>(INT64_MAX))
        return qv::set_error("retention: max_bytes too large"), QV_ERR_INVALID;
    if (cfg->replicas < 0 || cfg->replicas > kMaxReplicas)
        return qv::set_error("retention: replicas must be 1 to %d", kMaxReplicas), QV_ERR_INVALID;
    if (cfg->storage != QV_RETAIN_FILE && cfg->storage != QV_RETAIN_MEMORY)
        return qv::set_error("retention: storage must be QV_RETAIN_FILE or QV_RETAIN_MEMORY"),
               QV_ERR_INVALID;
    return QV_OK;
}

int retain_set(const char *endpoint, const qv_retain_config *cfg) {
    if (const int rc = check_config(cfg); rc != QV_OK) return rc;
    Session s;
    if (const int rc = open_session(endpoint, s); rc != QV_OK) return rc;
    qv::nats::StreamInfo info;
    natsStatus st = NATS_OK;
    jsErrCode jerr{};
    const Found f = look_up(s, info, &st, &jerr);
    if (f == Found::foreign_other) return QV_ERR_INVALID;
    if (f == Found::foreign_capturing) return QV_OK;
    if (!looked_up(st, jerr))
        return js_failure("retention stream lookup failed", st, jerr, QV_ERR_SEND);
    const char *subjects[] = {s.subject.c_str()};
    jsStreamConfig c;
    jsStreamConfig_Init(&c);
    c.Name = s.stream.c_str();
    c.Description = s.description.c_str();
    c.Subjects = subjects;
    c.SubjectsLen = 1;
    c.Retention = js_LimitsPolicy;
    c.Discard = js_DiscardOld;
    c.MaxAge = static_cast<int64_t>(cfg->max_age_s * static_cast<double>(kNanosPerSecond));
    c.MaxBytes = cfg->max_bytes ? static_cast<int64_t>(cfg->max_bytes) : -1;
    c.Storage = cfg->storage == QV_RETAIN_MEMORY ? js_MemoryStorage : js_FileStorage;
    c.Replicas = cfg->replicas > 0 ? cfg->replicas : 1;
    // A rewinding reader fetches by sequence or time from any replica without a consumer.
    c.AllowDirect = true;
    jerr = static_cast<jsErrCode>(0);
    st = f == Found::ours ? js_UpdateStream(nullptr, s.js.get(), &c, nullptr, &jerr)
                          : js_AddStream(nullptr, s.js.get(), &c, nullptr, &jerr);
    if (st == NATS_OK) return QV_OK;
    char what[400];
    std::snprintf(what, sizeof what, "retention stream %.200s could not be %s", s.stream.c_str(),
                  f == Found::ours ? "updated" : "made");
    return js_failure(what, st, jerr, QV_ERR_SEND);
}

int retain_remove(const char *endpoint) {
    Session s;
    if (const int rc = open_session(endpoint, s); rc != QV_OK) return rc;
    qv::nats::StreamInfo info;
    natsStatus st = NATS_OK;
    jsErrCode jerr{};
    const Found f = look_up(s, info, &st, &jerr);
    if (f == Found::none)
        return looked_up(st, jerr)
                   ? QV_OK
                   : js_failure("retention stream lookup failed", st, jerr, QV_ERR_SEND);
    if (f != Found::ours) {
        if (f == Found::foreign_capturing)
            qv::set_error("stream %s was made by someone else: it is left as it is",
                          s.stream.c_str());
        return QV_ERR_INVALID;
    }
    jerr = static_cast<jsErrCode>(0);
    st = js_DeleteStream(s.js.get(), s.stream.c_str(), nullptr, &jerr);
    if (st == NATS_OK || jerr == JSStreamNotFoundErr) return QV_OK;
    return js_failure("retention stream could not be removed", st, jerr, QV_ERR_SEND);
}

// The frame timestamp of the message at seq, 0 when it cannot be read or is no frame.
uint64_t frame_time(Session &s, uint64_t seq) {
    natsMsg *raw = nullptr;
    if (js_GetMsg(&raw, s.js.get(), s.stream.c_str(), seq, nullptr, nullptr) != NATS_OK) return 0;
    const qv::nats::Msg m(raw);
    const char *data = natsMsg_GetData(raw);
    const int len = natsMsg_GetDataLength(raw);
    qv_frame_header hdr;
    qv_fragment_ext ext;
    int fragmented = 0;
    const void *payload = nullptr;
    size_t payload_len = 0;
    if (!data || len <= 0 ||
        qv_frame_parse(data, static_cast<size_t>(len), &hdr, &ext, &fragmented, &payload,
                       &payload_len) != QV_OK)
        return 0;
    return hdr.timestamp_ns;
}

// The limits and the state of a stream's information into out (oldest_frame_ns aside).
void fill(const jsStreamInfo &info, qv_retain_state *out) {
    const jsStreamConfig *c = info.Config;
    const jsStreamState &state = info.State;
    if (c) {
        out->storage = c->Storage == js_MemoryStorage ? QV_RETAIN_MEMORY : QV_RETAIN_FILE;
        out->replicas = static_cast<int>(c->Replicas > 0 ? c->Replicas : 1);
        out->max_age_s = c->MaxAge > 0
                             ? static_cast<double>(c->MaxAge) / static_cast<double>(kNanosPerSecond)
                             : 0;
        out->max_bytes = c->MaxBytes > 0 ? static_cast<uint64_t>(c->MaxBytes) : 0;
    }
    out->messages = state.Msgs;
    out->bytes = state.Bytes;
    if (state.Msgs > 0) {
        out->first_seq = state.FirstSeq;
        out->oldest_ns = state.FirstTime > 0 ? static_cast<uint64_t>(state.FirstTime) : 0;
    }
}

int retain_info(const char *endpoint, qv_retain_state *out) {
    Session s;
    if (const int rc = open_session(endpoint, s); rc != QV_OK) return rc;
    std::snprintf(out->stream, sizeof out->stream, "%s", s.stream.c_str());
    qv::nats::StreamInfo info;
    natsStatus st = NATS_OK;
    jsErrCode jerr{};
    const Found f = look_up(s, info, &st, &jerr);
    if (f == Found::foreign_other) return QV_ERR_INVALID;
    if (f == Found::none)
        return looked_up(st, jerr)
                   ? 0
                   : js_failure("retention stream lookup failed", st, jerr, QV_ERR_RECV);
    out->foreign = f == Found::foreign_capturing ? 1 : 0;
    fill(*info, out);
    if (out->messages > 0) out->oldest_frame_ns = frame_time(s, out->first_seq);
    return 1;
}

// The endpoint name a retention stream keeps, "" when it keeps none: ours name it in their
// description; one made by someone else counts when one of its subjects iq.NAME.* or
// iq.NAME.> gives a NAME whose retention stream has its name.
std::string kept_name(const jsStreamInfo &info) {
    const jsStreamConfig *c = info.Config;
    if (!c || !c->Name) return "";
    const std::string_view prefix = "quorvel-stream retention of ";
    auto named = [&](const std::string &name) {
        char stream[qv::kJetStreamNameCap];
        qv::jetstream_name(stream, sizeof stream, "QV_RETAIN_", name.c_str());
        return !name.empty() && std::strcmp(stream, c->Name) == 0;
    };
    if (c->Description && std::string_view(c->Description).substr(0, prefix.size()) == prefix) {
        const std::string name = c->Description + prefix.size();
        if (named(name)) return name;
    }
    for (int i = 0; i < c->SubjectsLen; ++i) {
        const std::string_view subj = c->Subjects[i] ? c->Subjects[i] : "";
        if (subj.size() < 6 || subj.substr(0, 3) != "iq.") continue;
        const std::string_view end = subj.substr(subj.size() - 2);
        if (end != ".*" && end != ".>") continue;
        const std::string name(subj.substr(3, subj.size() - 5));
        if (named(name)) return name;
    }
    return "";
}

int retain_list(const char *url, qv_retain_fn fn, void *user) {
    Session s;
    if (const int rc = open_session(url, s); rc != QV_OK) return rc;
    jsStreamInfoList *raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus st = js_Streams(&raw, s.js.get(), nullptr, &jerr);
    const std::unique_ptr<jsStreamInfoList, qv::nats::Deleter<jsStreamInfoList_Destroy>> list(raw);
    // A server without streams answers "not found".
    if (st == NATS_NOT_FOUND) return 0;
    if (st != NATS_OK)
        return js_failure("retention streams could not be listed", st, jerr, QV_ERR_RECV);
    int delivered = 0;
    const std::string_view prefix = "QV_RETAIN_";
    for (int i = 0; raw && i < raw->Count; ++i) {
        const jsStreamInfo *info = raw->List[i];
        if (!info || !info->Config || !info->Config->Name ||
            std::string_view(info->Config->Name).substr(0, prefix.size()) != prefix)
            continue;
        const std::string name = kept_name(*info);
        if (name.empty()) continue;
        qv_retain_state out{};
        out.size = sizeof out;
        std::snprintf(out.stream, sizeof out.stream, "%s", info->Config->Name);
        out.foreign = info->Config->Description &&
                              ("quorvel-stream retention of " + name) == info->Config->Description
                          ? 0
                          : 1;
        fill(*info, &out);
        ++delivered;
        if (fn(name.c_str(), &out, user)) break;
    }
    return delivered;
}

template <typename F>
int guarded(F &&f, int on_other) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        qv::set_error("out of memory");
        return QV_ERR_NOMEM;
    } catch (...) {
        return on_other;
    }
}

}  // namespace

extern "C" {

QV_API int qv_retain_set(const char *endpoint, const qv_retain_config *cfg) noexcept {
    qv::clear_error();
    if (!endpoint) return qv::set_error("retention: no endpoint"), QV_ERR_INVALID;
    return guarded([&] { return retain_set(endpoint, cfg); }, QV_ERR_SEND);
}

QV_API int qv_retain_remove(const char *endpoint) noexcept {
    qv::clear_error();
    if (!endpoint) return qv::set_error("retention: no endpoint"), QV_ERR_INVALID;
    return guarded([&] { return retain_remove(endpoint); }, QV_ERR_SEND);
}

QV_API int qv_retain_info(const char *endpoint, qv_retain_state *out) noexcept {
    qv::clear_error();
    if (!endpoint || !out || out->size < sizeof(qv_retain_state))
        return qv::set_error("retention: no endpoint, or no state of the whole size"),
               QV_ERR_INVALID;
    const size_t size = out->size;
    std::memset(out, 0, sizeof *out);
    out->size = size;
    return guarded([&] { return retain_info(endpoint, out); }, QV_ERR_RECV);
}

QV_API int qv_retain_list(const char *url, qv_retain_fn fn, void *user) noexcept {
    qv::clear_error();
    if (!url || !fn) return qv::set_error("retention: no url or no callback"), QV_ERR_INVALID;
    return guarded([&] { return retain_list(url, fn, user); }, QV_ERR_RECV);
}

}  // extern "C"
