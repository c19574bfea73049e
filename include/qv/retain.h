/* quorvel-stream: retention. The server keeps the last part of a stream for rewinding.
 *
 * Retention is a JetStream stream on the server, named "QV_RETAIN_{name}" (the endpoint name
 * with every space, '*', '.' and '>' replaced by '_'), capturing the stream's subjects
 * "iq.{name}.*": every frame a publisher sends, whole or as its fragments, with its end of
 * stream. Publishers change nothing and know nothing of it; a stream without retention costs
 * nothing. The window is bounded by age and by bytes, whichever is reached first, and the
 * oldest messages go first (discard old). The layout is in docs/wire-format.md, so that a
 * peer in another language finds and reads the same stream.
 *
 * A retention stream of that name made by someone else is used as it is when its subjects
 * capture "iq.{name}.*" (qv_retain_info then says it is foreign); one that does not is refused
 * with the reason, and never changed or removed by these calls.
 *
 * Each call makes its own connection (the endpoint as for the contexts; without a name it names
 * "default") and may run in any thread. Failures leave a text in qv_last_error(); a server without
 * JetStream gets "no JetStream on the server (start it with -js)". */
#ifndef QV_RETAIN_H
#define QV_RETAIN_H

#include "qv/stream.h"

QV_BEGIN_DECLS

#define QV_RETAIN_FILE   0 /* kept on the server's disk */
#define QV_RETAIN_MEMORY 1 /* kept in the server's memory */

typedef struct qv_retain_config {
    size_t size;        /* sizeof(qv_retain_config) as the caller knows it */
    double max_age_s;   /* the window: messages older than this go (> 0, at most 10 years) */
    uint64_t max_bytes; /* at most this many bytes held; 0: no bound but the age */
    int replicas;       /* copies on a cluster, 1 to 5 (0 counts as 1) */
    int storage;        /* QV_RETAIN_FILE or QV_RETAIN_MEMORY */
} qv_retain_config;

typedef struct qv_retain_state {
    size_t size; /* in: sizeof(qv_retain_state) as the caller knows it */
    int foreign; /* 1: a stream made by someone else, used as it is */
    int storage; /* QV_RETAIN_FILE or QV_RETAIN_MEMORY */
    int replicas;
    int reserved;
    double max_age_s;         /* the window; 0 when the stream has no age bound */
    uint64_t max_bytes;       /* 0 when the stream has no byte bound */
    uint64_t messages;        /* messages held (a fragmented frame counts its fragments) */
    uint64_t bytes;           /* bytes held, as the server counts them */
    uint64_t first_seq;       /* the oldest message's stream sequence (0 when empty) */
    uint64_t oldest_ns;       /* when the server stored the oldest message (0 when empty) */
    uint64_t oldest_frame_ns; /* the oldest message's own frame timestamp (0 when empty or
                                 not a frame) */
    char stream[256];         /* the JetStream stream's name */
} qv_retain_state;

/* Makes the retention stream of the endpoint's name, or updates its limits. QV_OK;
   QV_ERR_INVALID (null or endpoint, a config out of range, or a foreign stream of that
   name whose subjects do not capture the stream's: qv_last_error() says which);
   QV_ERR_INIT (no connection, or no JetStream); QV_ERR_SEND (the server refused: its text);
   QV_ERR_NOMEM. A foreign stream that captures the stream is left unchanged and gives QV_OK. */
QV_API int qv_retain_set(const char *endpoint, const qv_retain_config *cfg) QV_NOEXCEPT;
/* Ends retention: deletes the retention stream and what it holds. QV_OK (also when there was
   none); QV_ERR_INVALID (as above, and for a foreign stream that does not capture the stream);
   QV_ERR_INIT; QV_ERR_SEND. */
QV_API int qv_retain_remove(const char *endpoint) QV_NOEXCEPT;
/* What is kept: 1 with *out filled when the name is retained, 0 when it is not (out then zero
   but for size and stream), or QV_ERR_INVALID (null argument, out->size below the whole
   struct, a foreign stream that does not capture the stream), QV_ERR_INIT, QV_ERR_RECV. */
QV_API int qv_retain_info(const char *endpoint, qv_retain_state *out) QV_NOEXCEPT;

/* Called once per retained name; nonzero stops the listing. Both pointers are valid only during
   the call. */
typedef int (*qv_retain_fn)(const char *name, const qv_retain_state *state, void *user);
/* Every retention on the server of url (an endpoint; its name, if any, is not used), in one
   request of the JetStream API per 256 streams: each stream named QV_RETAIN_... that keeps a
   name (ours, or one made by someone else whose subject iq.NAME.* or iq.NAME.> gives its name)
   is passed to fn, with oldest_frame_ns 0 (qv_retain_info reads it). Returns the number passed
   (>= 0), or QV_ERR_INVALID (null url or fn), QV_ERR_INIT (no connection, no JetStream),
   QV_ERR_RECV. */
QV_API int qv_retain_list(const char *url, qv_retain_fn fn, void *user) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_RETAIN_H */
