// Connections of the NATS transport: the client's options (servers, reconnection,
// credentials, TLS), connecting (the diagnosis of a failed connect is in nats_diagnosis.cpp),
// the record the connection's callbacks write and the refusals they report, releasing a
// connection, and making one again after the client closed it for good.
#include "stream/nats_transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stream/announce.hpp"
#include "stream/env_setting.hpp"
#include "stream/fork_guard.hpp"
#include "stream/last_error.hpp"
#include "stream/nats_handles.hpp"
#include "stream/nkey_seed.hpp"

namespace qv::transport {

namespace {

void qv_cs_release(qv_conn_state *cs) noexcept {
    if (cs && cs->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cs;
}

// The client's default handler prints (3.6 and later); this one keeps the first unread text
// of the server's permission violations for the context to report.
void qv_on_async_error(natsConnection *nc, natsSubscription *, natsStatus err, void *closure) {
    auto *cs = static_cast<qv_conn_state *>(closure);
    // Only refusals of what a context did are its errors; the rest (a failed authorization
    // while reconnecting, a slow consumer) shows in the connection's state.
    if (err != NATS_NOT_PERMITTED) return;
    const char *t = nullptr;
    // The status returned is the error itself (err here); only its text is wanted.
    (void)natsConnection_GetLastError(nc, &t);
    // Refused announcements (stream/announce.hpp) are not the context's frames.
    if (qv::directory_refusal(t)) return;
    uint32_t empty = 0;
    if (cs->slot.compare_exchange_strong(empty, 1, std::memory_order_acquire)) {
        std::snprintf(cs->text, sizeof cs->text, "%s", t && *t ? t : natsStatus_GetText(err));
        cs->slot.store(2, std::memory_order_release);
    }
    cs->errors.fetch_add(1, std::memory_order_release);
}

void qv_on_closed(natsConnection *, void *closure) {
    qv_cs_release(static_cast<qv_conn_state *>(closure));
}

void qv_on_reconnected(natsConnection *, void *closure) {
    static_cast<qv_conn_state *>(closure)->reconnects.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// True, with the context's text set, when the server refused something since the last call.
bool qv_take_async_error(qv_ctx *ctx, const char *what) noexcept {
    qv_conn_state *cs = ctx->cs;
    if (!cs) return false;
    const uint64_t n = cs->errors.load(std::memory_order_acquire);
    if (n == ctx->errors_reported) return false;
    ctx->errors_reported = n;
    char shown[300] = "an asynchronous error";
    if (cs->slot.load(std::memory_order_acquire) == 2) {
        qv::escape_text(cs->text, shown, sizeof shown);
        std::memcpy(cs->reported, cs->text, sizeof cs->reported);
        cs->slot.store(0, std::memory_order_release);
    }
    return !qv::set_ctx_error(ctx, "%s: the server refused it: %s", what, shown);
}

// After a round trip the client knows of every refusal of what was sent before it, but the
// callback carrying it may still be on its way: wait for it (bounded) when the connection's
// last error is a refusal not reported yet. The connection's last error stays set once it
// happened; a repeat of the refusal already reported surfaces with its callback, at the next
// call.
bool qv_refused(qv_ctx *ctx, const char *what) noexcept {
    if (qv_take_async_error(ctx, what)) return true;
    const char *t = nullptr;
    if (natsConnection_GetLastError(ctx->conn, &t) != NATS_NOT_PERMITTED) return false;
    if (qv::directory_refusal(t)) return false;
    if (t && ctx->cs && std::strncmp(t, ctx->cs->reported, sizeof ctx->cs->reported - 1) == 0)
        return false;
    for (int i = 0; i < kRefusalWaitMs; ++i) {
        nats_Sleep(1);
        if (qv_take_async_error(ctx, what)) return true;
    }
    return false;
}
// Where a connection's authentication comes from: one place only, the first that names any.
enum class AuthFrom { Endpoint, Environment, Context };

bool qv_is_auth(size_t k) noexcept {
    return k == qv::kOptCreds || k == qv::kOptNkey || k == qv::kOptUser;
}

const char *qv_env_option(size_t k) noexcept {
    const char *env = qv::kOptionSpecs[k].env ? std::getenv(qv::kOptionSpecs[k].env) : nullptr;
    return env && *env ? env : nullptr;
}

// Authentication is one group: when the endpoint names any (a user part, creds, nkey or user),
// neither the environment's nor a context's is used at all, so that one shell set-up cannot
// mix into an endpoint's own credentials; likewise the environment's hides a context's.
AuthFrom qv_auth_from(const qv::EndpointConfig &c) noexcept {
    if (c.has_userinfo || c.option_set[qv::kOptCreds] || c.option_set[qv::kOptNkey] ||
        c.option_set[qv::kOptUser])
        return AuthFrom::Endpoint;
    for (size_t k : {qv::kOptCreds, qv::kOptNkey, qv::kOptUser})
        if (qv_env_option(k)) return AuthFrom::Environment;
    return AuthFrom::Context;
}

// An option's value: the endpoint's, else its environment variable's, else the selected nats
// context's (a bare name's only); an authentication option only from the place auth names.
const char *qv_option(const qv::EndpointConfig &c, size_t k,
                      AuthFrom auth = AuthFrom::Endpoint) noexcept {
    const bool any = !qv_is_auth(k);
    if (c.option_set[k] && (any || auth == AuthFrom::Endpoint)) return c.option[k].c_str();
    if (any || auth == AuthFrom::Environment)
        if (const char *env = qv_env_option(k)) return env;
    if (c.context_set[k] && (any || auth == AuthFrom::Context)) return c.context_option[k].c_str();
    return nullptr;
}

// The form the connect diagnosis asks with: endpoint_auth, the endpoint names credentials of
// its own; else they come from wherever qv_auth_from finds them.
const char *qv_option(const qv::EndpointConfig &c, size_t k, bool endpoint_auth) noexcept {
    return qv_option(c, k, endpoint_auth ? AuthFrom::Endpoint : qv_auth_from(c));
}

// A byte-count option (the endpoint's, else its environment variable's): false, with the
// context's error, for a value that is not one; *out untouched when neither gives it.
bool qv_bytes_option(qv_ctx *ctx, size_t k, int64_t *out) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    const char *v = qv_option(c, k);
    if (!v) return true;
    if (c.option_set[k]) {
        *out = c.option_bytes[k];
        return true;
    }
    qv::EndpointConfig probe;
    char why[200];
    std::string q;
    try {
        q = std::string("nats://?") + qv::kOptionSpecs[k].key + "=" + v;
    } catch (...) {
        return qv::set_ctx_error(ctx, "out of memory");
    }
    if (!qv::parse_endpoint(q.c_str(), &probe, why, sizeof why))
        return qv::set_ctx_error(ctx,
                                 "%s needs a byte count from 1 to 2147483647 (suffix k, M or "
                                 "G allowed)",
                                 qv::kOptionSpecs[k].env);
    *out = probe.option_bytes[k];
    return true;
}

namespace {

// Servers learn the other members of their cluster and advertise them to clients (INFO
// connect_urls), and the client connects to them on reconnecting. A password or token goes in
// plain text to whichever server the client connects to (TLS or not: a certificate proves a
// host name, not that the host is one the user meant), so a member that advertises an address
// of someone else's would receive it. A connection that sends one therefore keeps to the
// servers its endpoint names, unless discover=1 asks for more; one that proves its identity by
// signing (NKey, credentials file) or sends nothing follows them, unless discover=0.
bool qv_discovery(qv_ctx *ctx, natsOptions *o, bool sends_secret) noexcept {
    const char *v = qv_option(*ctx->cfg, qv::kOptDiscover);
    bool follow = !sends_secret;
    if (v) {
        const std::string_view w(v);
        if (w == "1" || w == "on" || w == "yes" || w == "true") {
            follow = true;
        } else if (w == "0" || w == "off" || w == "no" || w == "false") {
            follow = false;
        } else {
            char shown[80];
            qv::escape_text(w, shown, sizeof shown);
            return qv::set_ctx_error(ctx,
                                     "discover (QV_DISCOVER) is '%s': expected 1 or 0 (on, yes, "
                                     "true / off, no, false)",
                                     shown);
        }
    }
    const natsStatus s = natsOptions_SetIgnoreDiscoveredServers(o, !follow);
    if (s == NATS_OK) return true;
    char st[400];
    qv_status_text(s, st, sizeof st);
    return qv::set_ctx_error(ctx, "discovered servers: %s", st);
}

// The token or the user and password the connection sends, from where auth says (a token and
// a user part of the endpoint's own, the context's, or NATS_USER with NATS_PASSWORD);
// *sends_secret when a password or token goes out. A setter's failure, *what naming it.
natsStatus qv_set_secret(const qv::EndpointConfig &c, natsOptions *o, AuthFrom auth,
                         bool *sends_secret, const char **what) noexcept {
    *sends_secret = !c.url_password.empty();
    const char *token = !c.url_token.empty() ? c.url_token.c_str()
                        : auth == AuthFrom::Context && !c.context_token.empty()
                            ? c.context_token.c_str()
                            : nullptr;
    if (token) {
        *sends_secret = true;
        *what = "token";
        if (const natsStatus s = natsOptions_SetToken(o, token); s != NATS_OK) return s;
    }
    *what = "user and password";
    if (!c.url_user.empty())
        return natsOptions_SetUserInfo(o, c.url_user.c_str(), c.url_password.c_str());
    if (const char *user = qv_option(c, qv::kOptUser, auth)) {
        const char *pw =
            auth == AuthFrom::Context ? c.context_password.c_str() : std::getenv("NATS_PASSWORD");
        *sends_secret = *sends_secret || (pw && *pw);
        return natsOptions_SetUserInfo(o, user, pw ? pw : "");
    }
    return NATS_OK;
}

// *signs: the connection proves its identity by signing the server's nonce (NKey seed or
// credentials file).
bool qv_build_options(qv_ctx *ctx, natsOptions *o, qv_conn_state *cs, bool *signs,
                      int64_t budget_ms) noexcept {
    const qv::EndpointConfig &c = *ctx->cfg;
    bool ok = true;
    *signs = false;
    // Every setter's status counts: a file that cannot be loaded or an option the client
    // refuses fails the creation with the setter's reason.
    auto check = [&](natsStatus s, const char *what) {
        if (!ok || s == NATS_OK) return;
        char st[400];
        qv_status_text(s, st, sizeof st);
        qv::set_ctx_error(ctx, "%s: %s", what, st);
        ok = false;
    };
    std::vector<const char *> urls;
    try {
        for (const auto &u : c.servers) urls.push_back(u.c_str());
    } catch (...) {
        return qv::set_ctx_error(ctx, "out of memory");
    }
    check(natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size())), "server list");
    check(natsOptions_SetAllowReconnect(o, true), "reconnection");
    check(natsOptions_SetMaxReconnect(o, -1), "reconnection");
    check(natsOptions_SetReconnectWait(o, kReconnectWaitMs), "reconnection");
    // A connect inside a call with a budget (a receive, flush or drain connecting again)
    // spends at most that budget: the client tries each server in turn with this timeout.
    if (budget_ms >= 0) {
        const int64_t n = static_cast<int64_t>(c.servers.empty() ? 1 : c.servers.size());
        int64_t each = budget_ms / n;
        if (each < kConnectMinMs) each = kConnectMinMs;
        if (each < kConnectTimeoutMs) check(natsOptions_SetTimeout(o, each), "connect timeout");
    }
    int64_t buf = kReconnectBufBytes;
    if (!qv_bytes_option(ctx, qv::kOptReconnectBuf, &buf)) return false;
    // nats.c 3.4.1 leaves a flusher thread running when a reconnect attempt fails after the
    // connection came up; the two flushers then share one condition, the next reconnect's stop
    // signal wakes the stale one, and the reconnect thread joins the live one for ever: the
    // connection never comes back and natsConnection_Close, joining that thread, never returns.
    // After the connection comes up, an attempt writes only the subscriptions and the reconnect
    // buffer, and fails only there (a server that closes the connection at once: a buffered
    // message above its max_payload).
    //   - A publisher has no subscription (announcements publish and flush only), and its
    //     client buffers nothing: every publish while the connection is away fails at once
    //     (NATS_INSUFFICIENT_BUFFER) and the frame is kept by the library (qv_outage), to go out
    //     cut to the limit of the server it reconnected to. A flush asks for its round trip
    //     only once the connection is up (nats_flush; announcements too), so the client's
    //     pending buffer holds at most a PING from a disconnect in between, which an attempt
    //     appends to its write buffer without writing. Nothing can fail such an attempt after
    //     spin-up, so publishers keep the client's flusher, which batches small frames into
    //     few writes.
    //   - Every other connection writes in the caller's thread (SendAsap), without a flusher to
    //     leave behind; the patterns that wait for an answer get a third of the round trip
    //     that way too.
    // Which connections are of the first kind is the pattern row's flusher flag.
    const bool flusher = ctx->row->flusher;
    check(natsOptions_SetReconnectBufSize(o, flusher ? 0 : static_cast<int>(buf)),
          "reconnect buffer");
    check(natsOptions_SetErrorHandler(o, qv_on_async_error, cs), "error handler");
    check(natsOptions_SetClosedCB(o, qv_on_closed, cs), "closed handler");
    check(natsOptions_SetReconnectedCB(o, qv_on_reconnected, cs), "reconnected handler");
    check(natsOptions_SetSendAsap(o, !flusher), "send mode");
    // A server that stops reading (stopped, or gone without a reset) fills the socket and a
    // blocking write would wait for ever; with a deadline the write fails and the connection
    // is given up and made again, as for any other loss. QV_WRITE_DEADLINE_MS sets it.
    check(natsOptions_SetWriteDeadline(o, qv::env_ms("QV_WRITE_DEADLINE_MS", kWriteDeadlineMs,
                                                     kWriteDeadlineMinMs, kWriteDeadlineMaxMs)),
          "write deadline");
    check(natsOptions_SetIOBufSize(o, kIoBufBytes), "write buffer");

    // Credentials. Files are read by the client at every connect, so a rotated file is used
    // by the next reconnect.
    const AuthFrom auth = qv_auth_from(c);
    bool sends_secret = false;
    const char *what = "";
    const natsStatus secret = qv_set_secret(c, o, auth, &sends_secret, &what);
    check(secret, what);
    if (!qv_discovery(ctx, o, sends_secret)) return false;
    if (const char *creds = qv_option(c, qv::kOptCreds, auth)) {
        // The client reads the file only when connecting; a missing one is named here.
        if (ok && access(creds, R_OK) != 0) {
            char shown[300];
            qv::escape_text(creds, shown, sizeof shown);
            return qv::set_ctx_error(ctx, "credentials file '%s' cannot be read: %s", shown,
                                     std::strerror(errno));
        }
        check(natsOptions_SetUserCredentialsFromFiles(o, creds, nullptr), "credentials file");
        *signs = true;
    }
    if (const char *seed = qv_option(c, qv::kOptNkey, auth)) {
        char pub[57];
        char why[qv::kErrorCap - 40];
        if (ok && !qv::nkey_public_from_seed_file(seed, pub, why, sizeof why))
            return qv::set_ctx_error(ctx, "%s", why);
        check(natsOptions_SetNKeyFromSeed(o, pub, seed), "NKey seed file");
        *signs = true;
    }

    // TLS: required by tls://, and by a CA or client certificate given for the endpoint.
    const char *ca = qv_option(c, qv::kOptCa);
    const char *cert = qv_option(c, qv::kOptCert);
    const char *key = qv_option(c, qv::kOptKey);
    if (!ok) return false;
    if ((cert == nullptr) != (key == nullptr))
        return qv::set_ctx_error(ctx, "a client certificate needs both cert and key "
                                      "(NATS_CERT and NATS_KEY)");
    if ((ca || cert) && !qv_tls_files_readable(ctx)) return false;
    if (c.tls || ca || cert) {
        check(natsOptions_SetSecure(o, true), "TLS");
        if (ca) check(natsOptions_LoadCATrustedCertificates(o, ca), "CA file");
        if (cert) check(natsOptions_LoadCertificatesChain(o, cert, key), "client certificate");
    }
    return ok;
}

}  // namespace

// Connects the context and sets up its pattern. On failure the context's text says why and
// whatever was made stays in the context for qv_release_connection.
bool qv_open(qv_ctx *ctx, int64_t budget_ms) noexcept {
    // The client's library threads (made by its first call) and this connection's reader and
    // flusher (made by the connect; reconnect threads are made by those) inherit this mask.
    const qv::SignalHold hold;
    std::unique_ptr<qv_conn_state> cs(new (std::nothrow) qv_conn_state);
    natsOptions *raw_opts = nullptr;
    const natsStatus created = cs ? natsOptions_Create(&raw_opts) : NATS_NO_MEMORY;
    nats::Options opts(raw_opts);
    if (created != NATS_OK) return qv::set_ctx_error(ctx, "out of memory");
    bool signs = false;
    if (!qv_build_options(ctx, opts.get(), cs.get(), &signs, budget_ms)) return false;
    natsConnection *raw_conn = nullptr;
    // nats.c 3.4.1 leaves the signature out of its CONNECT when the signature's first byte is 0
    // (it is encoded as a string), so one signed connect in 256 is refused for a sound key.
    // Each attempt signs a new nonce: a few attempts make that as good as never, and a key the
    // server does not know is still refused, after as many round trips.
    natsStatus s = NATS_OK;
    for (int attempt = 1;; ++attempt) {
        s = natsConnection_Connect(&raw_conn, opts.get());
        if (s != NATS_CONNECTION_AUTH_FAILED || !signs || attempt == kSignedConnectAttempts) break;
        natsConnection_Destroy(raw_conn);
        raw_conn = nullptr;
    }
    nats::Connection conn(raw_conn);  // the client returns none on failure; held either way
    // A connection that never came up delivers no callbacks: cs is released with it here.
    if (s != NATS_OK || !conn) return qv_connect_failure(ctx, s);
    ctx->conn = conn.release();
    ctx->cs = cs.release();  // from here the closed callback holds its own reference
    ctx->errors_reported = 0;
    ctx->payload_epoch = 0;
    if (!ctx->row->setup || !ctx->row->setup(ctx)) return false;
    if (ctx->row->acks) {
        ctx->core = static_cast<qv::PullCore *>(std::calloc(1, sizeof(qv::PullCore)));
        if (!ctx->core) return qv::set_ctx_error(ctx, "out of memory");
        ctx->core->refs = 1;
        ctx->core->owner_pid = ctx->owner_pid;
    }
    ctx->max_payload = natsConnection_GetMaxPayload(ctx->conn);
    return true;
}

void qv_release_connection(qv_ctx *ctx) noexcept {
    const qv::SignalHold hold;  // the close writes what the client still buffers
    // 3.4.1 can crash in its read loop when a subscription is destroyed while a message for it
    // arrives; closing the connection first stops all delivery before anything is released.
    if (ctx->conn) natsConnection_Close(ctx->conn);
    if (ctx->core) {
        // Messages still out keep the client objects their acknowledgement goes through; the
        // last of them (or this) releases them. Their acknowledgements now answer closed.
        ctx->core->conn = ctx->conn;
        ctx->core->sub = ctx->sub;
        ctx->core->js = ctx->js;
        __atomic_store_n(&ctx->core->closed, 1, __ATOMIC_RELEASE);
        qv::pull_core_release(ctx->core);
        ctx->core = nullptr;
        ctx->conn = nullptr;
        ctx->sub = nullptr;
        ctx->js = nullptr;
    }
    if (ctx->sub) natsSubscription_Destroy(ctx->sub);
    if (ctx->js) jsCtx_Destroy(ctx->js);
    if (ctx->conn) natsConnection_Destroy(ctx->conn);
    if (ctx->inbox) natsInbox_Destroy(ctx->inbox);
    if (ctx->cs) {
        ctx->reconnects += ctx->cs->reconnects.load(std::memory_order_relaxed);
        qv_cs_release(ctx->cs);
    }
    ctx->sub = nullptr;
    ctx->js = nullptr;
    ctx->conn = nullptr;
    ctx->inbox = nullptr;
    ctx->cs = nullptr;
    std::free(ctx->durable_filter);  // the next set-up binds again
    ctx->durable_filter = nullptr;
}

// A connection the client closed for good under the context (the server refused the
// credentials on reconnecting, or dropped the connection for a violation the client does not
// retry) is made again here, in the caller's thread, at most once per backoff step (100 ms
// doubling to 5 s): subscriptions and consumers are set up again and the credentials re-read.
// Only a drained context stays closed. False while the context has no usable connection.
bool qv_ensure_open(qv_ctx *ctx, int64_t budget_ms) noexcept {
    if (ctx->app_closed) return ctx->conn != nullptr;
    if (ctx->conn && !natsConnection_IsClosed(ctx->conn)) return true;
    const int64_t now = qv_mono_ns();
    if (now < ctx->next_reopen_ns) return false;
    char cause[300] = "no connection";
    if (ctx->conn) {
        const char *t = nullptr;
        const natsStatus s = natsConnection_GetLastError(ctx->conn, &t);
        qv::escape_text(t && *t ? t : natsStatus_GetText(s), cause, sizeof cause);
    }
    qv_release_connection(ctx);
    if (qv_open(ctx, budget_ms)) {
        ++ctx->reconnects;
        ctx->reopen_backoff_ms = 0;
        ctx->next_reopen_ns = 0;
        return true;
    }
    char why[qv::kErrorCap];
    std::snprintf(why, sizeof why, "%s", ctx->last_error);
    qv_release_connection(ctx);
    const int32_t b = ctx->reopen_backoff_ms;
    ctx->reopen_backoff_ms =
        b <= 0 ? kReopenFirstMs : (b >= kReopenMaxMs / 2 ? kReopenMaxMs : b * 2);
    ctx->next_reopen_ns = now + static_cast<int64_t>(ctx->reopen_backoff_ms) * kNanosPerMilli;
    return qv::set_ctx_error(ctx, "connection lost (%s); reconnecting: %s", cause, why);
}

}  // namespace qv::transport

void qv::pull_core_release(PullCore *core) noexcept {
    if (__atomic_sub_fetch(&core->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (qv::foreign_process(core->owner_pid)) {
        std::free(core);  // a forked child's copy: the client's objects are the parent's
        return;
    }
    if (core->conn) natsConnection_Close(core->conn);
    if (core->sub) natsSubscription_Destroy(core->sub);
    if (core->js) jsCtx_Destroy(core->js);
    if (core->conn) natsConnection_Destroy(core->conn);
    std::free(core);
}
