// What differs between the patterns, in one table: one constexpr row per pattern, read by every
// place whose behaviour depends on the pattern (the transport's set-up, send, receive and
// connection options, the announcer). A context holds a pointer to its row from its creation
// on, so a per-frame question is one load from a row that never changes; no call goes through
// the table on the frame path.
//
// Adding a pattern: its row here (and its place in pattern_row), a set-up function in
// nats_setup.cpp if none of the existing ones fits, its public constant, and a create/destroy
// pair in stream_pattern.cpp and qv/endpoint.h (or only the constant in qv/transport.h for a
// transport-level one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/transport.h"

namespace qv {

// How a pattern's frames leave (nats_publish).
enum class SendWay : uint8_t {
    none,        // sends nothing: every send is QV_ERR_INVALID
    publish,     // {prefix}.{name}.{TOKEN}, queued in the client for its flusher
    js_publish,  // {prefix}.{name}.{TOKEN} into JetStream, waiting for the stream's ack
    request,     // {name} with the context's inbox as reply subject, then flushed
    reply,       // the reply subject of the last message received, then flushed
};

// How a pattern's messages arrive (next_until in nats_recv.cpp).
enum class RecvWay : uint8_t {
    none,      // receives nothing: every receive is QV_ERR_INVALID
    next_msg,  // the next message of a core subscription
    fetch,     // one message fetched from a JetStream pull subscription
};

// The server resources of a pattern, made on every new connection (the first, and each one the
// library makes again after the client closed it for good). False with the context's text set.
using SetupFn = bool (*)(qv_ctx *ctx) noexcept;

namespace transport {
// nats_setup.cpp
bool setup_nothing(qv_ctx *ctx) noexcept;            // the connection alone
bool setup_subscription(qv_ctx *ctx) noexcept;       // {prefix}.{name}.*, interest confirmed
bool setup_work_stream(qv_ctx *ctx) noexcept;        // the work-queue stream on {prefix}.{name}.*
bool setup_work_consumer(qv_ctx *ctx) noexcept;      // the shared durable and a pull subscription
bool setup_inbox(qv_ctx *ctx) noexcept;              // an inbox of its own, subscribed
bool setup_name_subscription(qv_ctx *ctx) noexcept;  // {name} itself, interest confirmed
}  // namespace transport

struct PatternRow {
    uint32_t value;      // the public constant (QV_PUB ... QV_REP, QV_WORK_WATCH, QV_CONN_ONLY)
    const char *prefix;  // first subject token of its subjects ("iq", "work"); null: none
    SendWay send;
    RecvWay recv;
    // Cuts a frame above the server's max_payload into fragments (else QV_ERR_TOO_BIG).
    bool fragments = false;
    // Puts received fragments together (else each is delivered alone).
    bool reassembles = false;
    // Keeps its frames while the connection is away and sends them when it is back (qv_outage).
    bool keeps_outage = false;
    // Runs the client's flusher thread and has no client reconnect buffer; every other
    // connection writes in the caller's thread (SendAsap). See qv_build_options.
    bool flusher = false;
    // A JetStream consumer: messages acknowledged, refusals terminated, redeliveries
    // recognised, a PullCore shared with its messages.
    bool acks = false;
    // Remembers the reply subject of each message received (the next send goes there).
    bool replies = false;
    const char *announces = nullptr;  // the directory's "pattern" value; null: announces nothing
    SetupFn setup = nullptr;
};

namespace patterns {
using transport::setup_inbox;
using transport::setup_name_subscription;
using transport::setup_nothing;
using transport::setup_subscription;
using transport::setup_work_consumer;
using transport::setup_work_stream;

// Flags not named in a row are false.
inline constexpr PatternRow kPub{
    .value = QV_PUB,
    .prefix = "iq",
    .send = SendWay::publish,
    .recv = RecvWay::none,
    .fragments = true,
    .keeps_outage = true,
    .flusher = true,
    .announces = "pub",
    .setup = setup_nothing,
};
inline constexpr PatternRow kSub{
    .value = QV_SUB,
    .prefix = "iq",
    .send = SendWay::none,
    .recv = RecvWay::next_msg,
    .reassembles = true,
    .announces = nullptr,
    .setup = setup_subscription,
};
inline constexpr PatternRow kPush{
    .value = QV_PUSH,
    .prefix = "work",
    .send = SendWay::js_publish,
    .recv = RecvWay::none,
    .announces = "push",
    .setup = setup_work_stream,
};
inline constexpr PatternRow kPull{
    .value = QV_PULL,
    .prefix = "work",
    .send = SendWay::none,
    .recv = RecvWay::fetch,
    .acks = true,
    .announces = nullptr,
    .setup = setup_work_consumer,
};
inline constexpr PatternRow kReq{
    .value = QV_REQ,
    .prefix = nullptr,
    .send = SendWay::request,
    .recv = RecvWay::next_msg,
    .reassembles = true,
    .announces = nullptr,
    .setup = setup_inbox,
};
inline constexpr PatternRow kRep{
    .value = QV_REP,
    .prefix = nullptr,
    .send = SendWay::reply,
    .recv = RecvWay::next_msg,
    .reassembles = true,
    .replies = true,
    .announces = nullptr,
    .setup = setup_name_subscription,
};
// A core subscription on a work queue's subjects: it sees what producers publish from now on
// while the stream stores it for the workers (JetStream refuses a second consumer on a
// work-queue stream's subjects; a subscription is no consumer).
inline constexpr PatternRow kWorkWatch{
    .value = QV_WORK_WATCH,
    .prefix = "work",
    .send = SendWay::none,
    .recv = RecvWay::next_msg,
    .reassembles = true,
    .announces = nullptr,
    .setup = setup_subscription,
};
// The connection alone (the directory's reader; any value that names no pattern).
inline constexpr PatternRow kConnOnly{
    .value = QV_CONN_ONLY,
    .prefix = nullptr,
    .send = SendWay::none,
    .recv = RecvWay::none,
    .announces = nullptr,
    .setup = setup_nothing,
};

// The rows of QV_PUB ... QV_REP, indexed by their value.
inline constexpr const PatternRow *kByValue[] = {&kPub, &kSub, &kPush, &kPull, &kReq, &kRep};
inline constexpr const PatternRow *kAll[] = {&kPub, &kSub, &kPush,      &kPull,
                                             &kReq, &kRep, &kWorkWatch, &kConnOnly};

// What the transport's code takes for granted of every row.
consteval bool rows_consistent() {
    for (uint32_t v = 0; v < sizeof kByValue / sizeof kByValue[0]; ++v)
        if (kByValue[v]->value != v) return false;
    for (const PatternRow *r : kAll) {
        // Frames are cut, and kept through an outage, only on a plain publish: the client's
        // publish that fails at once while the connection is away (no reconnect buffer, which
        // is what a flusher connection gets) is what tells the send to keep the frame.
        if ((r->fragments || r->keeps_outage) && (r->send != SendWay::publish || !r->flusher))
            return false;
        // A flusher connection has no subscription (see qv_build_options).
        if (r->flusher && r->recv != RecvWay::none) return false;
        // Only a fetched JetStream message can be acknowledged, and it is never reassembled
        // (the workers share the fragments).
        if (r->acks != (r->recv == RecvWay::fetch) || (r->acks && r->reassembles)) return false;
        if (r->replies && r->send != SendWay::reply) return false;
        if ((r->send == SendWay::publish || r->send == SendWay::js_publish) && !r->prefix)
            return false;
        // Every row names its set-up function (setup_nothing where there is nothing to set
        // up); that is not checked here: with GCC's sanitizers a function's address is no
        // constant expression, so the transport's set-up call checks it instead.
    }
    return true;
}
static_assert(rows_consistent());

}  // namespace patterns

// The row of a pattern value as nats_ctx_create takes it: any value that names no pattern owns
// only its connection.
constexpr const PatternRow &pattern_row(int value) noexcept {
    if (value >= 0 && static_cast<size_t>(value) < sizeof patterns::kByValue / sizeof(void *))
        return *patterns::kByValue[value];
    if (value == QV_WORK_WATCH) return patterns::kWorkWatch;
    return patterns::kConnOnly;
}

}  // namespace qv
