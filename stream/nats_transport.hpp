// Internal to the NATS transport's own sources (stream_nats.cpp, nats_connect.cpp,
// nats_setup.cpp, nats_send.cpp, nats_recv.cpp): the record the connection's callbacks write,
// the constants the sources share, and the helpers one of them defines for the others. These
// sources map the client's statuses of the stream contexts to the library's status codes; the
// stream directory (announce.cpp, directory.cpp) maps those of its own client calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>

#include <nats/nats.h>

#include "stream/patterns.hpp"
#include "stream/signal_hold.hpp"
#include "stream/stream_nats.hpp"

// What the connection's callbacks report, in a record of its own: the client's callback thread
// may still deliver the closed event after the context released the connection, so the record
// lives until both have let go of it.
struct qv_conn_state {
    std::atomic<int> refs{2};         // the context's and the connection's (closed callback)
    std::atomic<uint64_t> errors{0};  // asynchronous errors reported by the server
    std::atomic<uint32_t> slot{0};    // 0 empty, 1 being written, 2 holds an unread text
    std::atomic<uint64_t> reconnects{0};
    char text[256] = {};
    char reported[256] = {};  // the caller's thread only: the last text reported
};

// A publisher's frames while its connection is away. Its client buffers nothing then (a reconnect
// buffer of 0 bytes, qv_build_options): every publish fails at once and the frame, whole, is kept
// here, within reconnect_buf bytes (each message counted with what keeping it takes: its copy's
// allocation and its record; qv_kept_bytes). Once the connection is back the
// kept frames go out first, oldest first, cut to the limit of the server it came back to, in the
// caller's thread: by the next send, flush or drain (those two wait for the connection within
// their budget) or the destroy (a short wait). The library starts no thread for it.
struct qv_outage {
    struct Frame {
        const char *token;     // last subject token (static text); null for a raw message
        qv_frame_header hdr;   // as built for the frame's send: its seq and timestamp stay
        unsigned char *bytes;  // the frame's payload, or the raw message
        size_t len;
        // Payload bytes per fragment when some of the frame's fragments went out before the
        // outage (0 otherwise). The frame goes out again whole, by the same cut when the new
        // limit allows it: a receiver that has some of those fragments completes the frame
        // with the rest (repeats of a fragment are dropped by index), one that lost them (in
        // the client's buffer when the connection dropped) gets all. A frame cut anew has
        // another frag_count, so a receiver gives up the partial one under its own key; that
        // seq has been delivered by then, so the loss accounting is unchanged (rx_abandoned).
        uint64_t chunk;
    };
    std::deque<Frame> frames;
    uint64_t bytes = 0;  // counted against cap: every frame's qv_kept_bytes
    uint64_t cap = 0;    // reconnect_buf
    // The server the connection came back to refused a kept raw message (one above its
    // max_payload: only frames can be cut anew): reported by the next call, as a refusal.
    uint64_t refused = 0;
    char refusal[300] = {};
    qv_outage() = default;
    qv_outage(const qv_outage &) = delete;
    qv_outage &operator=(const qv_outage &) = delete;
    ~qv_outage() {
        for (Frame &f : frames) std::free(f.bytes);
    }
};

namespace qv::transport {

// Our own time constants: nats.c's NATS_*_TO_NANOS macros are internal to the client.
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kAckWaitNanos = 5000 * kNanosPerMilli;
constexpr int64_t kDefaultLimit = 1048576;  // assumed max_payload when the server gives none
constexpr int kReconnectWaitMs = 100;
constexpr int kReconnectBufBytes = 8388608;
constexpr int64_t kMaxAckPending = 1000;
constexpr int kDefaultFlushMs = 2000;
constexpr int kDefaultDrainMs = 5000;
constexpr int kDrainPollMs = 20;
constexpr int kRefusalWaitMs = 100;      // wait for the callback of a refusal already known
constexpr int kProbeTimeoutMs = 1000;    // diagnosis of an unreachable server
constexpr int32_t kReopenFirstMs = 100;  // backoff of connecting again in the caller's thread
constexpr int32_t kReopenMaxMs = 5000;
constexpr int64_t kWriteDeadlineMs = 10000;   // one write to a server that takes nothing
constexpr int64_t kWriteDeadlineMinMs = 100;  // QV_WRITE_DEADLINE_MS's range
constexpr int64_t kWriteDeadlineMaxMs = 600000;
constexpr int kSignedConnectAttempts = 4;    // connects of a signing identity refused as such
constexpr int64_t kConnectTimeoutMs = 2000;  // the client's connect timeout for each server
constexpr int64_t kConnectMinMs = 20;        // the least a connect within a budget is given
// The client's write buffer, set explicitly (qv_build_options) because ClientWrite relies on it.
constexpr int kIoBufBytes = 32768;
// A producer's send: its whole budget, the wait for each acknowledgement (the client's
// default), and the pauses between publishes that nothing took (nats_send.cpp).
constexpr int kPushSendBudgetMs = 10000;
constexpr int kPushAckWaitMs = 5000;
constexpr int kPushRetryFirstMs = 20;
constexpr int kPushRetryMaxMs = 500;
// A pull context's checks that its durable consumer is still on the server: after every
// reconnect and every fetch the server ended with an error, and once per this many ms of
// fetches that found nothing; again after this pause while the check cannot tell.
constexpr int64_t kDurableQuietCheckMs = 5000;
constexpr int64_t kDurableRetryMs = 250;

// Client statuses the mapping relies on; identical in every nats.c release.
static_assert(NATS_CONNECTION_CLOSED == 5);
static_assert(NATS_TIMEOUT == 26);
static_assert(NATS_DRAINING == 32);
// NATS_LIMIT_REACHED, which releases after 3.4.1 add right after NATS_MISSED_HEARTBEAT.
constexpr natsStatus kNatsLimitReached = static_cast<natsStatus>(NATS_MISSED_HEARTBEAT + 1);

inline int64_t qv_mono_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Holds signals (qv::SignalHold) for one client call that hands the client about `bytes` to
// write, when that call may write on the socket in this thread. A connection with a flusher
// (batched: a publisher's) writes in the caller's thread only when the message does not fit the
// room left in its write buffer; every other connection writes each message at once.
class ClientWrite {
public:
    ClientWrite(natsConnection *c, bool batched, int64_t bytes) noexcept {
        if (!batched || !c) {
            hold_.emplace();
            return;
        }
        const int buffered = natsConnection_Buffered(c);
        if (buffered < 0 || buffered + bytes + kProtoBytes > kIoBufBytes) hold_.emplace();
    }

private:
    // A message's protocol line and trailer beyond its subject and payload, with room to spare.
    static constexpr int64_t kProtoBytes = 320;
    std::optional<qv::SignalHold> hold_;
};

// ---- nats_diagnosis.cpp ----

// A client status with whatever the client said about it.
void qv_status_text(natsStatus s, char *out, size_t cap) noexcept;
// Sets the context's text for a connect that failed with s (what went wrong, found out where
// the client does not say, and what to do about it); returns false.
bool qv_connect_failure(qv_ctx *ctx, natsStatus s) noexcept;
// False, with the context's text, when a TLS file of the endpoint (CA, certificate, key)
// cannot be read.
bool qv_tls_files_readable(qv_ctx *ctx) noexcept;

// ---- nats_connect.cpp ----

// An option's value: the endpoint's, else its environment variable's (authentication options
// only when the endpoint names none of its own, endpoint_auth false).
const char *qv_option(const qv::EndpointConfig &c, size_t k, bool endpoint_auth) noexcept;
// True, with the context's text set, when the server refused something since the last call.
bool qv_take_async_error(qv_ctx *ctx, const char *what) noexcept;
// As qv_take_async_error, after a round trip: waits (bounded) for a refusal's callback.
bool qv_refused(qv_ctx *ctx, const char *what) noexcept;
// A byte-count option (the endpoint's, else its environment variable's): false, with the
// context's error, for a value that is not one; *out untouched when neither gives it.
bool qv_bytes_option(qv_ctx *ctx, size_t k, int64_t *out) noexcept;
// Connects the context and sets up its pattern. On failure the context's text says why and
// whatever was made stays in the context for qv_release_connection.
// budget_ms (>= 0) bounds the time the connect may take, over all servers of the endpoint;
// -1: the client's connect timeout for each.
bool qv_open(qv_ctx *ctx, int64_t budget_ms = -1) noexcept;
void qv_release_connection(qv_ctx *ctx) noexcept;
// Makes a connection the client closed for good again (bounded by a backoff); false while the
// context has no usable connection.
bool qv_ensure_open(qv_ctx *ctx, int64_t budget_ms = -1) noexcept;

// ---- nats_send.cpp ----

// A publisher's part of its destroy: the frames it kept through an outage go out when the
// connection comes back within a short wait, what the client holds is written, and the kept
// frames are freed. Bounded; nothing for other patterns.
void qv_publisher_finish(qv_ctx *ctx) noexcept;

// ---- nats_setup.cpp ----

// The set-up functions of the pattern rows (subscriptions, JetStream stream and durable
// consumer) are declared in stream/patterns.hpp.
// The client queue limit of the context's subscription.
natsStatus qv_apply_queue_limit(qv_ctx *ctx) noexcept;
// A pull context's check, when one is due, that its durable consumer is still on the server:
// one that vanished (the server came back with an empty store, the stream was deleted and made
// again) is made again with the filter it was bound with; while its stream is gone the
// context's text says so. Each request waits at most wait_ms.
void qv_check_durable(qv_ctx *ctx, int wait_ms) noexcept;

}  // namespace qv::transport
