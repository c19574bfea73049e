// Internal records of the stream layer: the context and message handles. Field order follows
// the documented layouts; later fields are appended. Included by the library's own sources,
// their tests and benchmarks only: the CLI and the other modules use the public headers and the
// pure parts (tests/native/tool_includes.cmake holds the CLI to that).
#pragma once

#include <nats/nats.h>
#include <sys/types.h>

#include <cstdint>

namespace qv {
struct EndpointConfig;
struct PatternRow;  // stream/patterns.hpp: what the context's pattern does
}  // namespace qv
struct qv_conn_state;  // nats_transport.hpp: what the connection's callbacks report
struct qv_outage;      // nats_transport.hpp: a publisher's frames kept while the connection is away

#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/transport.h"
#include "stream/rx_stats.hpp"

struct qv_announcer;  // stream/announce.hpp
namespace qv {
class Reassembler;

// What a pull context's messages need for their acknowledgement: the subscription and the
// connection under it. Shared by the context and every message it delivered, released by the
// last of them, so a message acknowledged (or freed) after its context was destroyed never
// reaches released client objects.
struct PullCore {
    uint32_t refs;    // atomic (__atomic builtins)
    uint32_t closed;  // atomic: 1 once the context is destroyed or drained
    natsConnection *conn;
    natsSubscription *sub;
    jsCtx *js;
    pid_t owner_pid;  // the process that made it (stream/fork_guard.hpp)
};
void pull_core_release(PullCore *core) noexcept;
}  // namespace qv

struct qv_ctx {
    uint32_t kind;                 // frame kind of the frames this context builds
    uint64_t seq;                  // sequence number of the next frame built
    uint64_t ts_override_ns;       // caller's timestamp for the next frame
    uint32_t ts_override_pending;  // 1 while ts_override_ns waits to be used
    natsConnection *conn;
    natsSubscription *sub;
    jsCtx *js;
    uint32_t pattern;  // the value given to nats_ctx_create; the row below says what it does
    char *name;
    natsInbox *inbox;
    char *reply_subject;      // replier: reply subject of the last message received
    int32_t recv_timeout_ms;  // -1 at creation
    int64_t max_payload;      // server's limit: read after connecting and every reconnect
    // Appended after the documented fields: receive statistics (stream/rx_stats.hpp).
    qv_rx_record rx;
    // Appended: the connection's configuration and recovery state (nats_connect.cpp).
    qv::EndpointConfig *cfg;   // parsed endpoint, kept to connect again
    qv_conn_state *cs;         // shared with the connection's callbacks
    uint64_t errors_reported;  // cs->errors already turned into a status
    uint64_t reconnects;       // connections re-established, by either side
    uint64_t payload_epoch;    // cs->reconnects when max_payload was last read
    int64_t next_reopen_ns;    // monotonic time of the next attempt to reconnect
    int32_t reopen_backoff_ms;
    uint32_t app_closed;   // 1 once drained: stays closed
    char last_error[512];  // qv_ctx_last_error
    // Frames in progress, carried from one receive to the next (null until a fragment came).
    qv::Reassembler *reasm;
    uint64_t max_frame_bytes;  // largest frame reassembled; larger claims refused
    int64_t queue_max_msgs;    // client queue limit (subscriptions); <= 0: none
    int64_t queue_max_bytes;
    qv::PullCore *core;  // pull contexts: shared with their messages
    uint32_t cancelled;  // atomic: 1 once qv_ctx_cancel ran
    // Publishers and producers: the stream directory's announcer (stream/announce.hpp), or null.
    qv_announcer *announce;
    // Publishers: frames kept while the connection is away (nats_send.cpp), or null.
    qv_outage *outage;
    // The row of the pattern (stream/patterns.hpp), set first by nats_ctx_create; never null.
    const qv::PatternRow *row;
    // The process that made the context: a forked child may only free it (stream/fork_guard.hpp).
    pid_t owner_pid;
    // Pull contexts: the filter the durable consumer was bound with (to make it again when it
    // vanished from the server), the monotonic time of the next check that it is still there,
    // and cs->reconnects at the last check (nats_setup.cpp, qv_check_durable).
    char *durable_filter;
    int64_t durable_check_ns;
    uint64_t durable_epoch;
};

struct qv_msg {
    uint32_t storage;  // QV_MSG_STORAGE_NATS or QV_MSG_STORAGE_BUFFER
    uint32_t kind;
    uint32_t sample_type;
    uint64_t num_samples;
    uint64_t data_offset;
    void *backing;        // natsMsg* (storage 1) or the reassembly buffer (storage 2)
    uint64_t buffer_len;  // storage 2 only
    // Appended after the documented fields: 1 when the message was fetched on a pull context,
    // the only messages the client can acknowledge safely, and the part of that context its
    // acknowledgement needs (one reference held).
    uint32_t from_pull;
    qv::PullCore *core;
};
