/* What the sources of quorvel.stream._stream share: the Frame type that every receive hands
 * out, the receive statistics, and the SIGINT forwarding around blocking calls (stream_wait.c).
 * Every source includes this first. Only stream_ext.c imports NumPy's array API; the others
 * use the table it fills (NO_IMPORT_ARRAY). */
#ifndef QV_PY_STREAM_MODULE_H
#define QV_PY_STREAM_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structseq.h>

/* NumPy 2 headers, built for the NumPy 1.25 API: the module runs on NumPy >= 1.25. */
#define NPY_NO_DEPRECATED_API  NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION     NPY_1_25_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qv_py_stream_ARRAY_API
#ifndef QV_PY_STREAM_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "qv/endpoint.h"
#include "qv/message.h"

#include "qv_errors.h"

/* Conversions and power measurements of at least this many samples run without the lock. */
#define QV_PY_NOGIL_SAMPLES 16384

/* A receive budget argument (stream_send.c): None is no limit (-1); else an int from 0 to
   2**31-1. -1 with an exception set. */
int qv_py_parse_timeout(PyObject *obj, int32_t *out);

/* ---- Frame (stream_frame.c) ---- */

typedef struct {
    PyObject_HEAD qv_msg *msg; /* owned */
    PyObject *receiver;        /* the Puller it came from (strong), or null for other receivers' */
    qv_frame_header hdr;
    int32_t fragmented;
} FrameObject;

extern PyTypeObject FrameType;
extern PyTypeObject RecvStatsType;

/* A new frame owning msg (received with header hdr); null with an exception set, and msg freed. */
PyObject *qv_py_frame_new(qv_msg *msg, const qv_frame_header *hdr);
/* A RecvStats of the library's statistics; null with an exception set. */
PyObject *qv_py_rx_stats_new(const qv_rx_stats *st);
/* Readies Frame and RecvStats and adds them to the module; -1 with an exception set. */
int qv_py_frame_add_types(PyObject *module);

/* Defined with the Puller (stream_ext.c): 1 when the receiver a frame came from is closed, so
   the frame cannot be acknowledged through it any more. */
int qv_py_receiver_closed(PyObject *receiver);

/* ---- Errors: qv_errors.h (stream_error.c) ---- */

/* ---- Sending endpoints (stream_send.c, stream_reqrep.c) ---- */

/* Readies Publisher, Producer, Requester and Replier and adds them; -1 with an exception set. */
int qv_py_send_add_types(PyObject *module);

/* ---- The stream directory's reader (stream_directory.c) ---- */

/* Adds _list_streams() to the module; -1 with an exception set. */
int qv_py_directory_add(PyObject *module);
/* qv_ctx_set_meta for every item of the dict meta (str to str): -1 with TypeError for another
   item type, ValueError for one the library refuses. */
int qv_py_set_meta(qv_ctx *ctx, PyObject *meta);

/* ---- Retention (stream_retain.c) ---- */

/* Adds _retain_set(), _retain_remove() and _retain_info() to the module; -1 with an exception
   set. */
int qv_py_retain_add(PyObject *module);

/* ---- SIGINT forwarding and waiting (stream_wait.c) ---- */

/* Written and read with the interpreter lock held. */
extern int qv_py_sigint_installed; /* 1 while the main thread waits forwarding */
extern uint32_t qv_py_sigint_count_at_install;
extern unsigned long qv_py_main_thread;

uint32_t qv_py_sigint_seen(void);
int qv_py_sigint_install(uint32_t seen);
void qv_py_sigint_restore(void);
void qv_py_sleep_ms(long ms);
int64_t qv_py_now_ms(void);
int wait_for_sigint_clear(void);
/* Notes the main thread's identity; -1 with an exception set. */
int qv_py_wait_init(void);

/* The library calls of one receiving pattern. */
typedef struct {
    void (*set_timeout)(qv_ctx *ctx, int timeout_ms);
    int (*recv)(qv_ctx *ctx, qv_msg **msg, qv_frame_header *hdr);
} qv_py_receive_calls;

/* Outcome of one receive. */
enum { QV_PY_RX_FRAME, QV_PY_RX_TIMEOUT, QV_PY_RX_EOS, QV_PY_RX_ERROR };

/* One frame on ctx within timeout_ms (-1: no limit; each wait gets what is left of it), with
   the lock released while waiting and SIGINT and the interrupt flag answered as told at the top
   of stream_ext.c; messages that fail the frame check are skipped. *closed is the object's
   closed flag, read between waits. *rc_out is the library's last status. QV_PY_RX_ERROR comes
   with an exception set when Python raised one (a signal handler's); else the caller raises
   for *rc_out, which is QV_ERR_CLOSED when *closed ended the wait. The object is busy
   throughout: the caller marks it so. */
int qv_py_receive(qv_ctx *ctx, const qv_py_receive_calls *calls, int32_t timeout_ms,
                  const int32_t *closed, qv_msg **msg, qv_frame_header *hdr, int *rc_out);

#endif /* QV_PY_STREAM_MODULE_H */
