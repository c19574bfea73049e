/* The sending endpoints of quorvel.stream._stream: Publisher and Producer (stream_send.c),
 * Requester and Replier (stream_reqrep.c), one object record for all four. */
#ifndef QV_PY_STREAM_SEND_H
#define QV_PY_STREAM_SEND_H

#include "stream_module.h"

#include "qv_sample_types.h"

typedef struct {
    PyObject_HEAD qv_ctx *ctx; /* owned; null before a successful initialisation and once closed */
    const qv_py_stype *stype;  /* the sample type every send takes; null before initialisation */
    int32_t pattern;           /* QV_PUB, QV_PUSH, QV_REQ or QV_REP */
    int32_t closed;            /* 1 once close() ran (the context may await a call's end) */
    int32_t busy;              /* 1 while a call runs without the interpreter lock */
    int32_t timeout_ms;        /* receive budget of a Requester or Replier; -1 without limit */
    int32_t requests;          /* Replier: 1 once a request came, so a reply has somewhere to go */
    pid_t owner_pid;           /* the process that made the context */
    PyObject *endpoint;        /* str */
    /* The receive statistics as of the end of the last receive (Requester, Replier). */
    qv_rx_stats stats;
} SenderObject;

extern PyTypeObject PublisherType;
extern PyTypeObject ProducerType;
extern PyTypeObject RequesterType;
extern PyTypeObject ReplierType;

/* "Publisher", "Producer", "Requester" or "Replier". */
const char *sender_name(const SenderObject *self);

/* Takes the object for one call: RuntimeError when it is closed, not yet initialised or busy
   in another thread (-1); else marks it busy and holds a reference (0). */
int sender_begin(SenderObject *self);
/* Ends the call begun by sender_begin; destroys the context when close() ran meanwhile.
   Returns 1 when that happened. */
int sender_end(SenderObject *self);

/* tp_init of all four types; the receiving two take timeout_ms as well. */
int Sender_init(SenderObject *self, PyObject *args, PyObject *kwds);
void Sender_dealloc(SenderObject *self);

/* The shared members: the method table entries and getters below are written once in
   stream_send.c and listed in each type's tables. */
PyObject *Sender_send(SenderObject *self, PyObject *args, PyObject *kwds);
/* send() of a Requester or Replier whose round trip waits within budget_ms (-1: the library's
   default); Sender_send gives the object's timeout_ms. */
PyObject *sender_send_within(SenderObject *self, PyObject *args, PyObject *kwds, int32_t budget_ms);
PyObject *Sender_send_eos(SenderObject *self, PyObject *unused);
PyObject *Sender_flush(SenderObject *self, PyObject *args, PyObject *kwds);
PyObject *Sender_drain(SenderObject *self, PyObject *args, PyObject *kwds);
PyObject *Sender_close(SenderObject *self, PyObject *unused);
PyObject *Sender_enter(PyObject *self, PyObject *unused);
PyObject *Sender_exit(SenderObject *self, PyObject *args);
PyObject *Sender_get_endpoint(SenderObject *self, void *closure);
PyObject *Sender_get_sample_type(SenderObject *self, void *closure);
PyObject *Sender_get_closed(SenderObject *self, void *closure);

#define QV_PY_SEND_DOC_ARGS "samples, sample_rate, center_freq, timestamp_ns=None"

#define QV_PY_SENDER_METHODS                                                                       \
    {"send", (PyCFunction)(void (*)(void))Sender_send, METH_VARARGS | METH_KEYWORDS,               \
     Sender_send_doc},                                                                             \
        {"send_eos", (PyCFunction)Sender_send_eos, METH_NOARGS, Sender_send_eos_doc},              \
        {"flush", (PyCFunction)(void (*)(void))Sender_flush, METH_VARARGS | METH_KEYWORDS,         \
         Sender_flush_doc},                                                                        \
        {"drain", (PyCFunction)(void (*)(void))Sender_drain, METH_VARARGS | METH_KEYWORDS,         \
         Sender_drain_doc},                                                                        \
        {"close", (PyCFunction)Sender_close, METH_NOARGS, Sender_close_doc},                       \
        {"__enter__", (PyCFunction)Sender_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},      \
        {"__exit__", (PyCFunction)Sender_exit, METH_VARARGS,                                       \
         "__exit__($self, /, *exc_info)\n--\n\nclose(); an exception in the block propagates."}

#define QV_PY_SENDER_GETSET                                                                        \
    {"endpoint", (getter)Sender_get_endpoint, NULL, "The endpoint string, user part masked.",      \
     NULL},                                                                                        \
        {"sample_type", (getter)Sender_get_sample_type, NULL,                                      \
         "The sample type of every frame sent: 'ci8', 'ci16', 'ci32', 'cf32' or 'cf64'.", NULL},   \
    {                                                                                              \
        "closed", (getter)Sender_get_closed, NULL, "True once closed.", NULL                       \
    }

extern const char Sender_send_doc[];
extern const char Sender_send_eos_doc[];
extern const char Sender_flush_doc[];
extern const char Sender_drain_doc[];
extern const char Sender_close_doc[];

/* Fills the slots every sender type shares and readies it; -1 with an exception set. */
int sender_ready_type(PyTypeObject *t, const char *doc, PyMethodDef *methods, PyGetSetDef *getset);

/* stream_reqrep.c: readies Requester and Replier (before they are added). */
int qv_py_reqrep_ready(void);

#endif /* QV_PY_STREAM_SEND_H */
