/* quorvel-stream: stream endpoints over NATS, the pattern layer.
 *
 * Endpoint strings, in the conventions of the NATS tools:
 *
 *   nats://host:port/name                    plain
 *   tls://host:port/name                     TLS required
 *   nats://user:password@host:port/name      user and password (percent-encode ':' '@' '/' '?')
 *   nats://token@host:port/name              token
 *   nats://h1:4222,h2:4222/name              a server list (a cluster); IPv6 as [::1]:4222
 *   ...name?creds=F&nkey=F&user=U&ca=F&cert=F&key=F&reconnect_buf=N&announce=0
 *
 * Query options, each also read from an environment variable when the endpoint does not give
 * it (the endpoint wins): creds NATS_CREDS (credentials file: JWT and NKey seed), nkey
 * NATS_NKEY (NKey seed file), user NATS_USER (with NATS_PASSWORD), ca NATS_CA (trusted CA file),
 * cert NATS_CERT and key NATS_KEY (client certificate for mutual TLS), reconnect_buf
 * QV_RECONNECT_BUF (bytes kept while the connection is away, suffix k, M or G; 8 MiB by
 * default: a publisher keeps its frames itself, counting each with what keeping it takes, about
 * 140 bytes more; every other context leaves them to the client's reconnect buffer), announce
 * QV_ANNOUNCE (0, off, no or false: a publisher or producer does not announce its stream in the
 * directory, qv/directory.h).
 * QV_WRITE_DEADLINE_MS (100 to 600000, 10000 by default) bounds one write to a server that
 * stops reading: past it the connection is given up and made again, as after any loss.
 * Authentication is taken as a whole: when the endpoint names any (a user part, creds, nkey or
 * user), none is taken from the environment. A CA or client certificate requires TLS.
 *
 * A bare name, as the nats tool takes one: "rx1" or "rx1?ca=F" (no "://"; no ':', '/' or '@'
 * in the name, so that "host:4222/rx1" is refused with a hint rather than read as a name) is
 * read as if written SERVERS/rx1?ca=F, with SERVERS the first of:
 *   1. NATS_URL, when set and not empty: one URL or a comma-separated list, each
 *      nats://host:port, tls://host:port or host:port, an optional user part as in an endpoint;
 *   2. the selected nats context: the file NAME.json in $XDG_CONFIG_HOME/nats/context
 *      (~/.config/nats/context when XDG_CONFIG_HOME is not set), NAME being NATS_CONTEXT when
 *      set and not empty, else the one line of ../context.txt there (what `nats context
 *      select` writes); its "url" (comma-separated, empty for the default below);
 *   3. nats://127.0.0.1:4222, the nats tool's default.
 * A context is only ever read for a bare name: an endpoint that names its servers uses no
 * context (its credentials belong to the context's servers). For a bare name, each setting is
 * taken from the first place that gives it: the endpoint's query, then the environment
 * (NATS_URL, NATS_CREDS, NATS_NKEY, NATS_USER with NATS_PASSWORD, NATS_CA, NATS_CERT,
 * NATS_KEY), then the context ("user", "password", "token", "creds", "nkey", "ca", "cert",
 * "key"; a leading "~/" in a path is the home folder) -- the nats tool's order, where flags and
 * their environment variables override the context's values. Authentication is still one group,
 * taken whole from the first of these that names any (a user part in NATS_URL or the context's
 * url counts as the endpoint's). The context's other fields (description, nsc, socks_proxy,
 * jetstream_domain, jetstream_api_prefix, jetstream_event_prefix, inbox_prefix, user_jwt,
 * tls_first, color_scheme, ...) are ignored: the library has no use for them. A context named
 * but missing, unreadable, above 64 KiB, not a JSON object, or with a non-string value in a
 * field it reads, fails the creation with the file's path and the reason; its secrets
 * (password, token, a url's user part) are never shown. A bare name whose server cannot be
 * reached says where the server came from. NATS_URL and the context are read when a context
 * is created; a connection made again later keeps what was read then (the credential and
 * certificate files it names are read again, as for any endpoint).
 * Tools that take the nats tool's options map them onto this: --context NAME sets
 * NATS_CONTEXT=NAME, and -s/--server URL sets NATS_URL=URL, in their own environment before
 * creating contexts, and pass the bare name on unchanged (a name that already names its
 * servers is used as it is).
 *
 * The name (after the first "/" behind the servers, up to "?"; "default" when empty) must be
 * one or more NATS subject tokens separated by ".": no empty token, no whitespace, control
 * character, "*", ">" or byte outside printable ASCII. Creation refuses any other name. A
 * context (qv_ctx) owns one NATS connection and, by pattern, a subscription, a JetStream
 * context or an inbox.
 *
 * Threads: a context has no lock; it is used by one thread at a time (or its users serialise
 * among themselves). Different contexts are independent. The NATS client runs threads of its
 * own per connection; its callbacks only record server refusals and reconnects in a record of
 * their own, never touching the context. Every call runs in the caller's
 * thread and blocks only it. The transport layer beneath these functions is in qv/transport.h. */
#ifndef QV_ENDPOINT_H
#define QV_ENDPOINT_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* ---- Creation. Each returns a new connected context that the caller owns and releases with
        the destroy function of its pattern, or null on any failure (null or malformed
        endpoint, an invalid sample type where one is taken, an unreachable server, a server
        resource that cannot be made, an allocation failure); qv_last_error() then says why and
        nothing is left open. The client reconnects by itself, every 100 ms without limit; a
        connection it closes for good is made again by the library (qv_ctx_reconnects).
        A context belongs to the process that made it: in a child of fork() every call that
        would reach its connection (sends, receives, flush, drain, acknowledgements of its
        messages, announcements, receive statistics, queue limits) returns QV_ERR_INVALID with
        the reason in qv_ctx_last_error, and its destroy only frees memory, leaving the
        connection, which the parent shares, as it is. A child makes contexts of its own. ---- */
/* Publisher on iq.{name}.*; sample_type must be valid (qv_sample_type_is_valid) but each send
   function writes its own type. Frames larger than the server's max_payload are fragmented. */
QV_API qv_ctx *qv_pub_create(const char *endpoint, uint32_t sample_type) QV_NOEXCEPT;
/* Telemetry publisher: its frames are of kind QV_KIND_TLM (qv_pub_send_tlm16). Destroy it with
   qv_pub_destroy. */
QV_API qv_ctx *qv_pub_create_tlm(const char *endpoint) QV_NOEXCEPT;
/* Subscriber on iq.{name}.* (one level: rx1 does not take rx1.b's frames); interest is confirmed
   with the server before it returns, and a subscription the server refuses fails the create. */
QV_API qv_ctx *qv_sub_create(const char *endpoint) QV_NOEXCEPT;
/* Producer into the JetStream work queue QV_WORK_{name} (created on work.{name}.*, or an
   existing one used unchanged); each send waits for the stream's acknowledgement (5 s at
   most). A send that no member of the stream took ("no responders": a replicated stream
   electing a new leader) is published again, 20 ms apart doubling to 500 ms, within 10 s for
   the whole send; a send whose acknowledgement does not come is not (the stream may hold it).
   Needs JetStream. */
QV_API qv_ctx *qv_push_create(const char *endpoint, uint32_t sample_type) QV_NOEXCEPT;
/* Consumer bound to the shared durable QV_PULL_{name}: an existing one is used unchanged (its
   own ack wait, limits and filter; a filter outside work.{name}. fails the create), a missing
   one is created on work.{name}.*; never removed by a context's exit. The stream QV_WORK_{name}
   is made as qv_push_create makes it when it does not exist (so workers may start before any
   producer), and one that exists is used unchanged, as the producer uses it.
   A durable that vanishes later (the server back with an empty store, the stream deleted and
   made again) is made again by a receive, with the filter it was bound with; while the stream
   is gone the receive waits as through an outage and qv_ctx_last_error says so. Receives check
   after every reconnect, after a fetch the server ended, and after 5 s without work.
 */
QV_API qv_ctx *qv_pull_create(const char *endpoint) QV_NOEXCEPT;
/* Requester: sends to {name} with its own inbox as reply subject, receives on that inbox. */
QV_API qv_ctx *qv_req_create(const char *endpoint) QV_NOEXCEPT;
/* Replier on {name}: replies go to the reply subject of the last message received. */
QV_API qv_ctx *qv_rep_create(const char *endpoint) QV_NOEXCEPT;

/* ---- Destruction: accept null; release the connection and everything the context owns.
        Drains nothing: call qv_stream_drain first for an orderly stop. A publisher's destroy
        sends the frames it kept through an outage when the connection is back within about a
        second and lets the client write what it holds (about a second more); bounded either
        way. Messages received on the context stay valid (see qv_msg_ack for the one
        exception). ---- */
QV_API void qv_pub_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_sub_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_push_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_pull_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_req_destroy(qv_ctx *ctx) QV_NOEXCEPT;
QV_API void qv_rep_destroy(qv_ctx *ctx) QV_NOEXCEPT;

/* ---- Flush and drain, on a context of any pattern; QV_ERR_INVALID for null. ---- */
/* Returns once the server has processed everything sent before it; timeout_ms <= 0 means
   2000 ms. QV_OK, QV_ERR_TIMEOUT, or QV_ERR_SEND for any other client failure. */
QV_API int qv_pub_flush(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
/* Orderly stop: the subscription stops (unread messages are abandoned), queued frames reach
   the server, the connection closes; timeout_ms <= 0 means 5000 ms. QV_OK once closed,
   QV_ERR_TIMEOUT when not closed in time (it goes on in the background), QV_ERR_SEND when the
   client refuses to start. Final: afterwards sends return QV_ERR_CLOSED, receives fail, and
   only destruction remains. */
QV_API int qv_stream_drain(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

/* The next frame built on ctx (every fragment of it) carries ts instead of the realtime clock;
   a second call before that frame replaces the value. A send refused for its arguments leaves
   it pending. Null is ignored. */
QV_API void qv_ctx_set_timestamp_ns(qv_ctx *ctx, uint64_t ts) QV_NOEXCEPT;

/* ---- Sample sends: qv_{pub,push,req,rep}_send_{ci8,ci16,ci32,cf32,cf64}. samples holds count
        interleaved complex samples (I, Q, I, Q, ...) of the function's type; sample_rate and
        center_freq (Hz) go into the header. The four functions of one type are identical:
        the frame goes out by the context's own pattern, whatever the prefix (publisher:
        iq.{name}.{TYPE}, fragmented when too large; producer: work.{name}.{TYPE}, waiting for
        the stream's acknowledgement; requester: {name}, then a flush; replier: the last reply
        subject, then a flush). The caller's buffer is copied into the frame buffer before the
        call returns and is not kept; a publisher send does not wait for the server. The
        flush of a request or reply waits within the context's receive timeout (2000 ms when
        it is not positive); the write before it, to a server that stopped reading, waits at
        most the write deadline (QV_WRITE_DEADLINE_MS), so such a send ends within the two.

        Statuses: QV_OK; QV_ERR_INVALID (null ctx or samples, count 0, a subscriber or pull
        context, a publisher limit too small for one element); QV_ERR_TOO_BIG (count x size
        reaches 2^32, or a non-publisher frame above the server's max_payload);
        QV_ERR_NOMEM; QV_ERR_CLOSED (after a drain); QV_ERR_SEND (any other client failure,
        a connection the library could not make again yet; a replier that has received
        nothing to reply to). A publisher whose connection is away keeps the frame and
        returns QV_OK, or QV_ERR_SEND once reconnect_buf is full. A frame that passed the
        argument checks uses up the context's sequence number and pending timestamp even when
        the transport then fails (the receiver sees a gap).
        On a telemetry publisher every sample send builds a telemetry frame of count 16-byte
        records from samples. ---- */
QV_API int qv_pub_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count, double sample_rate,
                           double center_freq) QV_NOEXCEPT;
QV_API int qv_pub_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_pub_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_pub_send_cf32(qv_ctx *ctx, const float *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_pub_send_cf64(qv_ctx *ctx, const double *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;

QV_API int qv_push_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_push_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count, double sample_rate,
                             double center_freq) QV_NOEXCEPT;
QV_API int qv_push_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count, double sample_rate,
                             double center_freq) QV_NOEXCEPT;
QV_API int qv_push_send_cf32(qv_ctx *ctx, const float *samples, size_t count, double sample_rate,
                             double center_freq) QV_NOEXCEPT;
QV_API int qv_push_send_cf64(qv_ctx *ctx, const double *samples, size_t count, double sample_rate,
                             double center_freq) QV_NOEXCEPT;

QV_API int qv_req_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count, double sample_rate,
                           double center_freq) QV_NOEXCEPT;
QV_API int qv_req_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_req_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_req_send_cf32(qv_ctx *ctx, const float *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_req_send_cf64(qv_ctx *ctx, const double *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;

QV_API int qv_rep_send_ci8(qv_ctx *ctx, const int8_t *samples, size_t count, double sample_rate,
                           double center_freq) QV_NOEXCEPT;
QV_API int qv_rep_send_ci16(qv_ctx *ctx, const int16_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_rep_send_ci32(qv_ctx *ctx, const int32_t *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_rep_send_cf32(qv_ctx *ctx, const float *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
QV_API int qv_rep_send_cf64(qv_ctx *ctx, const double *samples, size_t count, double sample_rate,
                            double center_freq) QV_NOEXCEPT;
/* Telemetry frame of count 16-byte records on iq.{name}.TLM16; only on a context from
   qv_pub_create_tlm (QV_ERR_INVALID on any other). Statuses as the sample sends. */
QV_API int qv_pub_send_tlm16(qv_ctx *ctx, const qv_tlm_record *records, size_t count,
                             double sample_rate, double center_freq) QV_NOEXCEPT;
/* End-of-stream frame (no payload), on any sending pattern; its pattern decides where it goes.
   QV_ERR_INVALID for null; otherwise as the sample sends. */
QV_API int qv_pub_send_eos(qv_ctx *ctx) QV_NOEXCEPT;
/* Raw bytes without a frame header: a request from a requester, a reply from a replier (both
   then flushed); on a publisher or producer to iq.{name}.RAW / work.{name}.RAW.
   QV_ERR_INVALID for null ctx or data, len 0, or a receiving pattern; QV_ERR_TOO_BIG above
   INT_MAX bytes; otherwise as the sample sends. */
QV_API int qv_req_send(qv_ctx *ctx, const void *data, size_t len) QV_NOEXCEPT;
QV_API int qv_rep_send(qv_ctx *ctx, const void *data, size_t len) QV_NOEXCEPT;

/* ---- Receives. The four frame receives are identical, as are the two raw ones: the context's
        pattern decides. On QV_OK *msg is a new handle that the caller owns and frees with
        qv_msg_free; on QV_ERR_EOS *msg is set to null; on any other status it is left alone.
        hdr is optional; when given it receives the frame's header (for a reassembled frame:
        flags 0, payload_len and num_samples of the whole frame; for QV_ERR_EOS the
        end-of-stream header).

        A receive waits at most the context's timeout in all, however many messages it reads,
        in slices no longer than the interrupt latency, and looks at the interrupt flag (and
        qv_ctx_cancel) before the first slice and after each empty one. Fragmented frames in
        progress (two at most: fragments of two frames may interleave) are kept in the context
        from one receive to the next; a whole frame or a fragment of another frame arriving
        meanwhile is taken as it is, never lost with the frame in progress. Statuses: QV_OK;
        QV_ERR_EOS (not a fault: the sender finished); QV_ERR_INVALID (null ctx or msg, a
        publisher or producer context, a message that fails the frame check, a fragment whose
        claims are refused or that lies outside its frame); QV_ERR_TIMEOUT;
        QV_ERR_INTERRUPTED; QV_ERR_CLOSED (qv_ctx_cancel); QV_ERR_SEND on a requester whose
        request nothing is subscribed to (the server says so at once; qv_ctx_last_error says
        "no responders"); QV_ERR_RECV (any other client failure, e.g. a drained or closed
        connection); QV_ERR_NOMEM. A failure leaves nothing allocated but the frames in
        progress.
        On a pull context fragments are delivered one by one, never reassembled, every
        message must be acknowledged (qv_msg_ack) within the durable's ack wait (5 s for a
        durable the library created; an existing one keeps its own) or it comes again, end of
        stream
        is acknowledged by the receive itself, and a message that fails the frame check is
        terminated on the server. ---- */
QV_API int qv_sub_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_pull_recv(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_req_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
QV_API int qv_rep_recv_signal(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr) QV_NOEXCEPT;
/* Raw receive: the message bytes as they came, header included, no frame check; *len is the
   full length, and the handle reports QV_SAMPLE_CF64 and 0 samples. QV_ERR_INVALID for any
   null argument; otherwise as the frame receives (never QV_ERR_EOS). A replier remembers the
   message's reply subject for its next reply, as with frame receives. */
QV_API int qv_req_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;
QV_API int qv_rep_recv(qv_ctx *ctx, qv_msg **msg, size_t *len) QV_NOEXCEPT;

/* Receive timeout: negative waits without limit (the default), 0 is one 1 ms wait, positive is
   the budget of one receive, whatever the messages it reads (the fragments of a frame share
   it). Null is ignored. */
QV_API void qv_sub_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_pull_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_req_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_rep_set_timeout(qv_ctx *ctx, int timeout_ms) QV_NOEXCEPT;

/* ---- Receive statistics, kept by every frame receive of a context (subscriber, pull,
        requester and replier alike; raw receives are not counted). Sequence accounting
        assumes one publisher per stream, and on a pull context one consumer.

   seq tracking: the first frame after creation or reset only sets the reference. A later
   frame (EOS included) with seq > last adds seq - last - 1 to `lost` and becomes the
   reference; seq == last is a `duplicate`; seq < last is a `restart` (the publisher started
   again; nothing counts as lost) and becomes the reference, unless it is one or two behind
   and was counted lost (or is just below the first frame accounted): then it came late (two
   fragmented frames completing in the other order) and is taken back out of `lost`. A
   forward step above 2^32 is a restart too (no outage loses four billion frames; a sender
   that lost its counter, or a stranger's seq, can jump that far). On a pull context a
   message that the server delivers again (its delivery count above 1) counts as a `duplicate` and
   leaves the reference alone, and the fragments of one frame, delivered one by one there, share its
   seq: the later ones count as neither duplicates nor losses. Frames that fail the frame check
   carry no trustworthy seq and are left out of it.

   Counters (all uint64, never wrapping in practice):
     frames      frames handed to the caller with QV_OK (a reassembled frame is one; on a pull
                 context each fragment is one; duplicates included)
     samples     num_samples of those frames
     bytes       payload bytes of those frames
     lost        frames missing from the sequence, by the rule above, and not abandoned:
                 never sent, dropped on the way or by the client's queue limit, refused
     restarts    backward seq steps and implausible forward ones
     duplicates  repeated seq (and pull redeliveries)
     refused     messages refused as malformed: failing qv_frame_parse (or without data), and
                 fragments whose claims the reassembly refuses (no element size, count 0,
                 length not a multiple of the element, above the context's largest frame,
                 outside the frame)
     abandoned   fragmented frames given up after at least one of their fragments was taken:
                 pushed out by two newer frames in progress, passed by sixteen whole frames
                 while receiving nothing, spoilt by a fragment outside them, ended by an end
                 of stream, or an allocation failure. Such a frame takes its place in the seq
                 accounting and is not also counted lost. (Frames in progress when a receive
                 times out or is interrupted are kept for the next receive.)
     eos         end-of-stream frames received
     dropped     (appended) messages the client discarded because the context's queue limit
                 was reached (qv_ctx_set_queue_limit): non-zero means the reader fell behind,
                 a slow consumer. The frames they carried show in `lost` or `abandoned`.

   Invariant, one publisher, no restart and no fragments on a pull context:
   frames + eos - duplicates + lost + abandoned = last seq - first seq + 1. */
typedef struct qv_rx_stats {
    size_t size; /* in: sizeof(qv_rx_stats) as the caller knows it; out: bytes filled */
    uint64_t frames;
    uint64_t samples;
    uint64_t bytes;
    uint64_t lost;
    uint64_t restarts;
    uint64_t duplicates;
    uint64_t refused;
    uint64_t abandoned;
    uint64_t eos;
    uint64_t dropped;
} qv_rx_stats;

/* The smallest size accepted: the layout above, which later versions only extend. */
#define QV_RX_STATS_MIN_SIZE 80u

/* Copies the context's statistics into out, as many whole fields as out->size holds (at most
   the library's own layout), and sets out->size to the bytes filled. QV_ERR_INVALID for a
   null argument or out->size below QV_RX_STATS_MIN_SIZE. A context that never received
   reports zeros. */
QV_API int qv_ctx_rx_stats(const qv_ctx *ctx, qv_rx_stats *out) QV_NOEXCEPT;
/* Zeroes every counter and forgets the seq reference; null is ignored. */
QV_API void qv_ctx_rx_stats_reset(qv_ctx *ctx) QV_NOEXCEPT;

/* Makes every receive on ctx return QV_ERR_CLOSED: one blocked in another thread at the end
   of its current slice (the interrupt latency), later ones at once. For closing a context
   whose receive runs in another thread: the owner destroys it once that receive returned.
   Safe from any thread and from a signal handler; null is ignored. */
QV_API void qv_ctx_cancel(qv_ctx *ctx) QV_NOEXCEPT;

/* 1 while the context's connection to its server is up, 0 while the client reconnects (a
   receive then only times out, whatever the peer sends) or once it is closed; 0 for null. */
QV_API int qv_ctx_connected(const qv_ctx *ctx) QV_NOEXCEPT;

/* ---- Receive limits. Everything a peer sends is held on its word only as far as it came:
        a fragmented frame's buffer grows with the fragments received, whatever its first
        fragment claims. ---- */

/* Largest frame (payload bytes) a context reassembles; fragments claiming more are refused
   (counted in `refused`) before anything is reserved. Default 256 MiB, or the endpoint option
   ?max_frame=N (else the environment variable QV_MAX_FRAME_BYTES) at creation: bytes, with a
   k, M or G suffix, up to 2147483647. QV_ERR_INVALID for a null context or 0. */
QV_API int qv_ctx_set_max_frame_bytes(qv_ctx *ctx, uint64_t max_bytes) QV_NOEXCEPT;
/* Limits the client's queue of messages waiting for a receive: at most max_msgs messages and
   max_bytes bytes (0 or less: no limit on that count). Unlimited by default, or as the
   endpoint options ?queue=BYTES and ?queue_msgs=N (else the environment variables
   QV_QUEUE_LIMIT_BYTES and QV_QUEUE_LIMIT_MSGS) give at creation. A
   reader that falls behind then loses messages (`dropped`, and the frames in `lost`) instead
   of growing without bound. QV_ERR_INVALID for a null context or a limit the client refuses. */
QV_API int qv_ctx_set_queue_limit(qv_ctx *ctx, int64_t max_msgs, int64_t max_bytes) QV_NOEXCEPT;

/* ---- Errors that say why.

   qv_last_error: the text of the last failure in the calling thread: of a creation (a malformed
   endpoint and which part, a bad name and which character, host not resolved, connection
   refused, timed out, TLS handshake or verification failure, authorization violation,
   permission denied on which subject, no JetStream, stream or consumer configuration
   conflict, beginning with the endpoint, its user part masked), or the last failure a context
   reported in this thread (the same text as qv_ctx_last_error). "" after a successful
   creation. Thread-local, valid until the thread's next call into the library.

   qv_ctx_last_error: the text of the context's last failure: a send, flush, drain or receive
   that failed, a refusal by the server (a publish without permission makes that context's
   next send, flush or drain return QV_ERR_SEND with the server's text here), an outage while
   receiving. "" when none, and for null. Valid until the context's next call or destruction.
   Neither text ever holds a password, a token or a seed.

   qv_last_status: the status of the calling thread's last failed creation, beside its text:
   QV_ERR_INVALID when the arguments were at fault (a null or malformed endpoint string, a bad
   name, a receive-limit option that is not a byte count, an invalid sample type), QV_ERR_NOMEM,
   QV_ERR_INIT when the endpoint was well formed but the connection (the server, the TLS and
   credentials files it names, the environment's settings) or the server resources could not
   be made. QV_OK after a successful creation. Thread-local, like qv_last_error. ---- */
QV_API const char *qv_last_error(void) QV_NOEXCEPT;
QV_API const char *qv_ctx_last_error(const qv_ctx *ctx) QV_NOEXCEPT;
QV_API int qv_last_status(void) QV_NOEXCEPT;

/* Writes endpoint with its user part masked ("nats://alice:***@h:4222/x"; a token becomes
   "***") into out: at most cap - 1 characters and a NUL when cap > 0. Returns the length of
   the whole masked text (a result >= cap means it was cut). Null endpoint: "". For showing
   and storing endpoints. */
QV_API size_t qv_endpoint_mask(const char *endpoint, char *out, size_t cap) QV_NOEXCEPT;

/* Writes the servers endpoint connects to, as a comma-separated list of URLs
   ("nats://127.0.0.1:4222", "tls://h1:4222,tls://h2:4222"), never with a user part: the
   endpoint's own, or for a bare name those NATS_URL, the selected nats context or the default
   give, read now (see the top of this file). Written as qv_endpoint_mask writes; returns the
   whole length, or 0 with qv_last_error saying why for a null or malformed endpoint, a bad
   name, or a NATS_URL or context that cannot be read. Reads files, connects to nothing: for
   tools that show, probe or start the server before creating a context. */
QV_API size_t qv_endpoint_servers(const char *endpoint, char *out, size_t cap) QV_NOEXCEPT;

/* Connections re-established since creation: by the client after losing the server, and by
   the library when the client had closed the connection for good (the library then connects
   again inside the context's next send, flush or receive, with a backoff from 100 ms to 5 s,
   restoring subscriptions and consumers and re-reading credentials files). 0 for null. */
QV_API uint64_t qv_ctx_reconnects(const qv_ctx *ctx) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_ENDPOINT_H */
