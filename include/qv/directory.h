/* quorvel-stream: the stream directory. Sending contexts announce themselves; readers list them.
 *
 * Every publisher (samples or telemetry) and producer announces its stream: a small JSON object
 * (at most QV_ANNOUNCE_MAX_BYTES) on the subject "qv.announce.{name}", and the same object as
 * the last value under the context's id in the JetStream key-value bucket "QV_ANNOUNCE" (a plain
 * publish on its subject, stored where the bucket exists; the first reader that finds it
 * missing on a server with JetStream makes it, with a time to live). A sender never waits for
 * JetStream. The first announcement goes out when the context is created, followed by one
 * round trip to the server: a connection whose permissions leave out the directory's subjects
 * stops announcing there, and its frames' errors stay its own. The next ones ride on its
 * sends: the first frame, and then a send that finds the period (1 s) passed, announce after
 * the frame went out; a metadata change announces at once. The library starts no thread, so a
 * context that stops sending for longer than five periods, at least 2 s (or the bucket's time to
 * live, if shorter) drops out of listings until its next send (or qv_ctx_announce). Destruction
 * publishes a last announcement with "state":"gone" and deletes the key; a sender that dies without
 * destruction disappears when its key's time to live ends and it stops being heard on the subject.
 *
 * An announcement carries the endpoint name, pattern, sample type, sample rate and centre
 * frequency of the last frame, frames and samples sent, the measured sample rate, the host
 * name, process id and library version of the sender, its start time, and the metadata set
 * with qv_ctx_set_meta. It never carries the endpoint's address, user or credentials. The
 * format is in docs/wire-format.md.
 *
 * Off switch, read at each context creation: the endpoint query option announce=0 (or off, no,
 * false), else the environment variable QV_ANNOUNCE with the same values, makes a context start
 * with announcements off (qv_ctx_set_announce turns them on again). QV_ANNOUNCE_PERIOD_MS (100 to
 * 60000, default 1000; read by senders) and QV_ANNOUNCE_TTL_MS (the time to live of a bucket a
 * reader makes: 1000 to 3600000, default 10000) exist for tests and unusual deployments.
 *
 * Threads: the context functions follow the context's rule (one thread at a time per
 * context). qv_streams_list makes its own connection and may run in any thread. */
#ifndef QV_DIRECTORY_H
#define QV_DIRECTORY_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* Bounds of what is sent and of what a reader accepts. */
#define QV_ANNOUNCE_MAX_BYTES 8192u /* one announcement, JSON text */
#define QV_META_MAX_ENTRIES   32u   /* metadata entries per context */
#define QV_META_KEY_MAX       64u   /* bytes of a key, without NUL */
#define QV_META_VALUE_MAX     1024u /* bytes of a value, without NUL */
#define QV_META_TOTAL_MAX     4096u /* all keys and values together, as escaped JSON */

/* ---- The sending side. QV_ERR_INVALID for a null ctx and for a context that does not
        announce (subscriber, pull, requester, replier). ---- */

/* Sets (value non-null) or removes (value null) one metadata entry, and announces the change
   at once (when announcing). Keys are free-form; SigMF global field names are used where one
   exists: "core:description", "core:hw", "core:author", "core:license", "core:geolocation" (a
   GeoJSON point as JSON text), and of SigMF's antenna extension "antenna:model", "antenna:gain"
   (dBi). The recorder copies every entry into the SigMF global object. Key and value are UTF-8
   without control characters other than tab. QV_OK; QV_ERR_INVALID for a null or empty key, a key
   or value that is not such text; QV_ERR_TOO_BIG beyond the QV_META_* bounds (nothing changed);
   QV_ERR_NOMEM. */
QV_API int qv_ctx_set_meta(qv_ctx *ctx, const char *key, const char *value) QV_NOEXCEPT;
/* on nonzero: announce from now on (at once, handed to the server before the call returns
   within 200 ms, then with the sends); 0: stop announcing, with a
   "gone" announcement and the key deleted, as at destruction. Counting goes on while off.
   QV_OK or QV_ERR_INVALID. */
QV_API int qv_ctx_set_announce(qv_ctx *ctx, int on) QV_NOEXCEPT;
/* Announces now, whatever the period (an idle sender keeps its entry alive with it), and hands
   the announcement to the server before returning (a round trip of at most 200 ms). QV_OK;
   QV_ERR_INVALID; QV_ERR_CLOSED when announcements are off or the connection is closed;
   QV_ERR_SEND. */
QV_API int qv_ctx_announce(qv_ctx *ctx) QV_NOEXCEPT;

/* ---- The reading side. ---- */

/* One stream as a reader saw it. Every pointer is valid only during the callback. Strings are
   as announced: valid UTF-8 without control characters (an announcement holding one, raw or
   as a JSON escape, is refused), except tab in metadata values; absent fields are "" or 0. */
typedef struct qv_stream_info {
    size_t size;             /* sizeof(qv_stream_info) as the library knows it */
    const char *id;          /* the sending context's id, 16 hex digits */
    const char *name;        /* endpoint name */
    const char *pattern;     /* "pub", "push" */
    const char *sample_type; /* "ci16", ..., "tlm16" */
    double sample_rate;      /* of the last frame sent (Hz) */
    double center_freq;      /* of the last frame sent (Hz) */
    uint64_t frames;         /* frames sent */
    uint64_t samples;        /* samples sent */
    double measured_rate;    /* samples per second over the last period */
    const char *host;        /* sender's host name */
    int64_t pid;             /* sender's process id */
    const char *version;     /* sender's library version */
    uint64_t start_ns;       /* sender's realtime clock at context creation */
    uint64_t time_ns;        /* sender's realtime clock at this announcement */
    double age_s;            /* reader's realtime clock less time_ns, at least 0 */
    size_t meta_count;
    const char *const *meta_keys; /* meta_count entries, in the order announced */
    const char *const *meta_values;
    const char *json; /* the announcement re-written by the reader as one line
                         of JSON, every control character escaped */
} qv_stream_info;

/* What a listing met. */
typedef struct qv_streams_report {
    size_t size;          /* in: sizeof(qv_streams_report) as the caller knows it */
    uint64_t received;    /* announcements read (bucket entries and subject messages) */
    uint64_t skipped;     /* of those, refused: oversized, malformed, inconsistent */
    uint64_t gone;        /* "gone" announcements heard */
    uint32_t last_values; /* 1 when a bucket fit for the directory was read */
    uint32_t reserved;
    /* The fields below came later; a caller whose size stops before them gets the ones above. */
    uint64_t truncated;    /* announcements of streams the listing had no room for, or
                              streams it gave up for a live one: nonzero means incomplete */
    uint64_t stale;        /* bucket entries dropped as stored more than five of their
                              sender's periods ago */
    uint32_t bucket_unfit; /* 1 when the bucket exists but cannot stand for the directory
                              (values limited below QV_ANNOUNCE_MAX_BYTES, or no time to live):
                              its entries were read, and the subject listened to */
    uint32_t reserved2;
} qv_streams_report;

/* Returns nonzero to stop the listing. */
typedef int (*qv_stream_fn)(const qv_stream_info *info, void *user);

/* Lists the streams announced on the server of url (an endpoint as for the contexts, without a
   name; with "/name" only the streams of that name), connecting as a stream context does.
   Reads the bucket's last values first where there is one (making it where JetStream has
   none yet: that listing finds no last values), then listens on the announcement subject for
   wait_ms (negative: 0 when a bucket fit for the directory was read and nothing of it was
   left out as stale or for room, else 2200 ms, two periods and a margin); "gone" removes a
   stream, a later announcement of one id replaces an earlier one. Then calls fn once per
   stream, sorted by name and id. Every announcement is untrusted input: one that is
   oversized, not the JSON object described, of another version, whose name no create accepts
   (NATS subject tokens of printable ASCII without wildcards), or whose subject names another
   stream is skipped and counted in report->skipped.

   What a listing keeps is bounded, and never silently: at most 4096 streams, and at most 1024
   of one announced host and process id, so that a flood of fake announcements cannot take
   every place. When it is full, a stream heard on the subject takes the place of the bucket
   entry stored longest ago that was not. Every announcement of a stream it had no room for is
   counted in report->truncated (nonzero: the listing is incomplete; a listing of one name
   still finds that name). A bucket entry stored (by the server's clock, against this host's)
   more than five of its sender's periods ago (and at least 2 s ago) is dropped and counted in
   report->stale, whatever the bucket's own time to live, or lack of one.

   Returns the number of streams passed to fn (>= 0), or QV_ERR_INVALID (null url or fn, a
   report whose size is below 16 bytes), QV_ERR_INIT (no connection), QV_ERR_RECV (the client
   failed; or the server refused the subscription to the announcement subject, the user's
   permissions leaving it out: qv_last_error() then says "permission denied to subscribe to
   'qv.announce...'" with the server's text), QV_ERR_NOMEM, QV_ERR_INTERRUPTED (the interrupt
   flag, looked at as a receive does). report is optional; when given it is filled (the whole
   fields its size holds; size is set to the bytes filled) also on failure. */
QV_API int qv_streams_list(const char *url, int wait_ms, qv_stream_fn fn, void *user,
                           qv_streams_report *report) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_DIRECTORY_H */
