/* quorvel.stream._stream: stream endpoints for Python. This file holds the receiving side and
 * the module's initialisation: Subscriber and Puller each own one stream context; every receive
 * returns a Frame (stream_frame.c) that owns the message handle, and whose `samples` array lies
 * over the received bytes. The senders are in stream_send.c and stream_reqrep.c, the exceptions
 * in stream_error.c.
 *
 * The module carries its own copy of the library, so at import it points that copy's interrupt
 * state at the record of the sibling module quorvel.interrupt.interrupt: every native module of
 * the package then shares one flag and one polling latency.
 *
 * Waiting and Ctrl-C. A receive runs without the interpreter lock, in the library's sliced wait,
 * which returns QV_ERR_INTERRUPTED within one latency period once the shared flag is set.
 * Python's own SIGINT handler only notes the signal for the interpreter, which cannot act while
 * the main thread sits in C. So, for the duration of a blocking receive in the main thread (and
 * only when SIGINT has a real handler, not SIG_DFL or SIG_IGN), SIGINT goes first to
 * qv_py_sigint_forward: it counts the signal, sets the shared flag and calls the handler it
 * replaced, so Python's handler still runs. When the receive returns, the previous action is put
 * back, the flag that the signal set is cleared, and PyErr_CheckSignals runs the Python handler:
 * KeyboardInterrupt propagates, and a handler that returns normally lets the receive go on with
 * what is left of its budget (as Python retries system calls after EINTR). Nothing polls: the
 * wait wakes once per latency period, as any receive does. The forwarder is the extension's own
 * rather than qv_interrupt_on_signal because the count is needed: the flag alone cannot tell a
 * signal from an explicit interrupt. Receiving in short timeouts instead, with the lock taken
 * back between them, would abandon a fragmented frame whose next fragment takes longer than
 * one slice.
 *
 * A flag set by anyone else (qv_interrupt, quorvel.interrupt.interrupt.interrupt()) is an
 * explicit request to stop waiting: the receive raises InterruptedError and leaves the flag set.
 * Receives in other threads that the flag of a forwarded SIGINT woke wait, without the lock,
 * until the main thread has cleared it, then go on waiting.
 *
 * Threads: one receive at a time per object (a second one raises RuntimeError). close() during a
 * receive in another thread marks the object closed and cancels the context's wait, so that
 * receive returns within a slice (raising RuntimeError) and destroys the context. A frame of a
 * Puller keeps the Puller alive; its ack() raises RuntimeError once the context it came from is
 * gone (closed, or the Puller initialised anew), which the library answers safely. */
#define QV_PY_STREAM_IMPORTS_ARRAY
#include "stream_module.h"

#include "qv/interrupt.h"

#include "qv_capsule.h"

/* ------------------------------------------------------------------------------------------ */
/* Types.                                                                                       */

typedef struct {
    PyObject_HEAD qv_ctx *ctx; /* owned; null before a successful initialisation and once closed */
    int32_t pull;              /* 1 for a Puller */
    int32_t closed;     /* 1 once close() ran (the context may still await a receive's end) */
    int32_t busy;       /* 1 while a receive runs without the interpreter lock */
    int32_t timeout_ms; /* default receive budget; -1 waits without limit */
    pid_t owner_pid;    /* the process that made the context */
    PyObject *endpoint; /* str */
    /* The context's receive statistics as of the end of the last receive (or of the close),
       so reading them never races a receive running without the lock in another thread. */
    qv_rx_stats stats;
} ReceiverObject;

static PyTypeObject SubscriberType;
static PyTypeObject PullerType;

static const char *receiver_name(ReceiverObject *self) {
    return self->pull ? "Puller" : "Subscriber";
}

int qv_py_receiver_closed(PyObject *receiver) { return ((ReceiverObject *)receiver)->closed; }

/* Lock held, no receive running on the context. */
static void receiver_take_stats(ReceiverObject *self) {
    if (!self->ctx) return;
    qv_rx_stats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    if (qv_ctx_rx_stats(self->ctx, &s) == QV_OK) self->stats = s;
}

/* ------------------------------------------------------------------------------------------ */
/* Subscriber and Puller.                                                                       */

static void receiver_destroy_ctx(ReceiverObject *self) {
    if (!self->ctx) return;
    receiver_take_stats(self); /* the statistics outlive the context */
    if (self->pull)
        qv_pull_destroy(self->ctx);
    else
        qv_sub_destroy(self->ctx);
    self->ctx = NULL;
}

static void Receiver_dealloc(ReceiverObject *self) {
    receiver_destroy_ctx(self);
    Py_XDECREF(self->endpoint);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static int Receiver_init(ReceiverObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"endpoint", "timeout_ms", NULL};
    PyObject *endpoint = NULL, *timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|O", kwlist, &endpoint, &timeout)) return -1;
    int32_t timeout_ms;
    if (qv_py_parse_timeout(timeout, &timeout_ms) < 0) return -1;
    const char *ep = PyUnicode_AsUTF8(endpoint);
    if (!ep) return -1;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is receiving in another thread", receiver_name(self));
        return -1;
    }
    receiver_destroy_ctx(self);
    self->pull = Py_IS_TYPE(self, &PullerType);
    /* Connecting takes a while; the object is busy meanwhile, so another thread's recv,
       close or re-initialisation cannot meet a half-made object. */
    self->closed = 1;
    self->busy = 1;
    qv_ctx *ctx;
    Py_BEGIN_ALLOW_THREADS ctx = self->pull ? qv_pull_create(ep) : qv_sub_create(ep);
    Py_END_ALLOW_THREADS self->busy = 0;
    if (!ctx) {
        self->closed = 1;
        qv_py_raise_open(receiver_name(self), ep, qv_last_status(), NULL);
        return -1;
    }
    self->ctx = ctx;
    self->owner_pid = getpid();
    self->closed = 0;
    memset(&self->stats, 0, sizeof self->stats);
    self->timeout_ms = timeout_ms;
    Py_INCREF(endpoint);
    Py_XSETREF(self->endpoint, endpoint);
    return 0;
}

static int receiver_check_open(ReceiverObject *self) {
    if (self->closed || !self->ctx) {
        PyErr_Format(PyExc_RuntimeError, "%s is closed", receiver_name(self));
        return -1;
    }
    return 0;
}

static const qv_py_receive_calls subscriber_calls = {qv_sub_set_timeout, qv_sub_recv};
static const qv_py_receive_calls puller_calls = {qv_pull_set_timeout, qv_pull_recv};

/* Raises what a failed receive's status says (no exception set yet). */
static void receiver_raise(int rc) {
    if (rc == QV_ERR_INTERRUPTED)
        qv_py_raise_text(rc, PyUnicode_FromString(qv_strerror(rc)));
    else if (rc == QV_ERR_NOMEM)
        PyErr_NoMemory();
    else
        qv_py_raise_text(rc, PyUnicode_FromFormat("%s (rc=%d)", qv_strerror(rc), rc));
}

static int receiver_recv(ReceiverObject *self, int32_t timeout_ms, PyObject **frame_out) {
    if (receiver_check_open(self) < 0) return QV_PY_RX_ERROR;
    if (qv_py_refuse_in_child(self->pull ? "Puller.recv" : "Subscriber.recv", self->owner_pid) < 0)
        return QV_PY_RX_ERROR;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is receiving in another thread", receiver_name(self));
        return QV_PY_RX_ERROR;
    }
    /* Made before the receive, so that a frame received is never lost to a failed allocation. */
    FrameObject *frame = PyObject_New(FrameObject, &FrameType);
    if (!frame) return QV_PY_RX_ERROR;
    frame->msg = NULL;
    frame->receiver = NULL;
    frame->fragmented = 0;

    Py_INCREF(self);
    self->busy = 1;
    qv_msg *msg = NULL;
    qv_frame_header hdr;
    int rc;
    int outcome = qv_py_receive(self->ctx, self->pull ? &puller_calls : &subscriber_calls,
                                timeout_ms, &self->closed, &msg, &hdr, &rc);
    if (outcome == QV_PY_RX_FRAME) {
        frame->msg = msg;
        frame->hdr = hdr;
        frame->fragmented =
            qv_msg_storage(msg) == QV_MSG_STORAGE_BUFFER || (hdr.flags & QV_FLAG_FRAGMENT) != 0;
        if (self->pull) {
            Py_INCREF(self);
            frame->receiver = (PyObject *)self;
        }
    } else if (outcome == QV_PY_RX_ERROR && !PyErr_Occurred() &&
               !(rc == QV_ERR_CLOSED && self->closed)) {
        receiver_raise(rc);
    }
    self->busy = 0;
    receiver_take_stats(self);
    if (self->closed) {
        /* close() ran in another thread during the receive (and cancelled its wait). */
        receiver_destroy_ctx(self);
        if (outcome == QV_PY_RX_FRAME) {
            Py_CLEAR(frame->receiver);
        }
        outcome = QV_PY_RX_ERROR;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "%s is closed", receiver_name(self));
    }
    Py_DECREF(self);
    if (outcome == QV_PY_RX_FRAME)
        *frame_out = (PyObject *)frame;
    else
        Py_DECREF(frame);
    return outcome;
}

static PyObject *Receiver_recv(ReceiverObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"timeout_ms", NULL};
    PyObject *timeout = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &timeout)) return NULL;
    int32_t timeout_ms = self->timeout_ms;
    if (timeout && timeout != Py_Ellipsis && qv_py_parse_timeout(timeout, &timeout_ms) < 0)
        return NULL;
    PyObject *frame = NULL;
    switch (receiver_recv(self, timeout_ms, &frame)) {
    case QV_PY_RX_FRAME: return frame;
    case QV_PY_RX_TIMEOUT: Py_RETURN_NONE;
    case QV_PY_RX_EOS: PyErr_SetString(PyExc_EOFError, "end of stream"); return NULL;
    default: return NULL;
    }
}

static PyObject *Receiver_iter(PyObject *self) {
    Py_INCREF(self);
    return self;
}

static PyObject *Receiver_next(ReceiverObject *self) {
    PyObject *frame = NULL;
    switch (receiver_recv(self, self->timeout_ms, &frame)) {
    case QV_PY_RX_FRAME: return frame;
    case QV_PY_RX_TIMEOUT:
        return qv_py_raise_text(
            QV_ERR_TIMEOUT, PyUnicode_FromFormat("no frame within %d ms", (int)self->timeout_ms));
    case QV_PY_RX_EOS: return NULL; /* StopIteration */
    default: return NULL;
    }
}

static PyObject *Receiver_close(ReceiverObject *self, PyObject *unused) {
    (void)unused;
    self->closed = 1;
    /* A forked child has none of its parent's threads: a receive that was running there at
       the fork never ends here. */
    if (self->busy && self->ctx && self->owner_pid != getpid()) self->busy = 0;
    if (!self->busy)
        receiver_destroy_ctx(self);
    else
        qv_ctx_cancel(self->ctx); /* the running receive returns within a slice and destroys it */
    Py_RETURN_NONE;
}

static PyObject *Receiver_enter(PyObject *self, PyObject *unused) {
    (void)unused;
    Py_INCREF(self);
    return self;
}

static PyObject *Receiver_exit(ReceiverObject *self, PyObject *args) {
    (void)args;
    return Receiver_close(self, NULL);
}

static PyObject *Receiver_reset_stats(ReceiverObject *self, PyObject *unused) {
    (void)unused;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is receiving in another thread", receiver_name(self));
        return NULL;
    }
    qv_ctx_rx_stats_reset(self->ctx);
    memset(&self->stats, 0, sizeof self->stats);
    Py_RETURN_NONE;
}

static PyObject *Receiver_get_stats(ReceiverObject *self, void *c) {
    (void)c;
    return qv_py_rx_stats_new(&self->stats);
}

static PyObject *Receiver_get_closed(ReceiverObject *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->closed || !self->ctx);
}

static PyObject *Receiver_get_endpoint(ReceiverObject *self, void *c) {
    (void)c;
    return qv_py_masked_endpoint(self->endpoint);
}

static PyObject *Receiver_get_timeout_ms(ReceiverObject *self, void *c) {
    (void)c;
    if (self->timeout_ms < 0) Py_RETURN_NONE;
    return PyLong_FromLong(self->timeout_ms);
}

static int Receiver_set_timeout_ms(ReceiverObject *self, PyObject *value, void *c) {
    (void)c;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "timeout_ms cannot be deleted");
        return -1;
    }
    return qv_py_parse_timeout(value, &self->timeout_ms);
}

static PyMethodDef Receiver_methods[] = {
    {"recv", (PyCFunction)(void (*)(void))Receiver_recv, METH_VARARGS | METH_KEYWORDS,
     "recv($self, /, timeout_ms=...)\n--\n\n"
     "Wait for the next frame. Returns None when timeout_ms passes without one (... uses the\n"
     "object's timeout_ms, None waits without limit) and raises EOFError at an end-of-stream\n"
     "frame. The interpreter lock is released while waiting; Ctrl-C raises KeyboardInterrupt\n"
     "within one interrupt latency period, and an explicit interrupt\n"
     "(quorvel.interrupt.interrupt.interrupt()) raises StreamInterruptedError, an\n"
     "InterruptedError. Messages that fail the frame check are counted in stats.refused and\n"
     "skipped."},
    {"close", (PyCFunction)Receiver_close, METH_NOARGS,
     "close($self, /)\n--\n\nClose the endpoint. Frames already received stay valid."},
    {"reset_stats", (PyCFunction)Receiver_reset_stats, METH_NOARGS,
     "reset_stats($self, /)\n--\n\n"
     "Set every receive counter to 0 and forget the last sequence number."},
    {"__enter__", (PyCFunction)Receiver_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", (PyCFunction)Receiver_exit, METH_VARARGS, "__exit__($self, /, *exc_info)\n--\n\n"},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Receiver_getset[] = {
    {"stats", (getter)Receiver_get_stats, NULL,
     "Receive statistics (RecvStats) as of the end of the last receive; kept after close().", NULL},
    {"closed", (getter)Receiver_get_closed, NULL, "True once closed.", NULL},
    {"endpoint", (getter)Receiver_get_endpoint, NULL,
     "The endpoint string, its user part masked ('***' for a password or token).", NULL},
    {"timeout_ms", (getter)Receiver_get_timeout_ms, (setter)Receiver_set_timeout_ms,
     "Default receive budget in milliseconds, None for no limit.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(
    Subscriber_doc,
    "Subscriber(endpoint, timeout_ms=None)\n--\n\n"
    "Receives the frames published on a stream endpoint \"nats://host:port/name\", putting\n"
    "fragmented frames back together. Raises StreamConnectionError when the endpoint cannot be\n"
    "opened.\n"
    "\n"
    "Iterating yields frames until an end-of-stream frame; there a timeout_ms that passes raises\n"
    "StreamTimeoutError (a TimeoutError), where recv() returns None. The difference is chosen: a\n"
    "for loop cannot be handed \"nothing yet\" (None would be a non-frame that every loop body\n"
    "must test) and its natural end is the end of the stream, while recv() is the polling call,\n"
    "for which a quiet budget is an ordinary answer and the end of stream (EOFError) is not.");

PyDoc_STRVAR(
    Puller_doc,
    "Puller(endpoint, timeout_ms=None)\n--\n\n"
    "Takes frames from the endpoint's work queue (a JetStream durable consumer; the queue is made\n"
    "as a Producer makes it when missing, so workers may start first). Acknowledge each\n"
    "frame with frame.ack() within 5 s, or the server delivers it again. Fragments are delivered\n"
    "one by one, each as a frame of its own. Iteration and recv() end and time out as a\n"
    "Subscriber's do.");

static void init_receiver_type(PyTypeObject *t, const char *doc) {
    t->tp_basicsize = sizeof(ReceiverObject);
    t->tp_dealloc = (destructor)Receiver_dealloc;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = doc;
    t->tp_iter = Receiver_iter;
    t->tp_iternext = (iternextfunc)Receiver_next;
    t->tp_methods = Receiver_methods;
    t->tp_getset = Receiver_getset;
    t->tp_init = (initproc)Receiver_init;
    t->tp_new = PyType_GenericNew;
}

static PyTypeObject SubscriberType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name =
                                          "quorvel.stream.Subscriber"};
static PyTypeObject PullerType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Puller"};

static struct PyModuleDef _moduledef = {
    PyModuleDef_HEAD_INIT,
    "_stream",
    "Stream frames between NATS and NumPy arrays: senders, receivers, frames, errors.",
    -1,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__stream(void) {
    import_array();

    init_receiver_type(&SubscriberType, Subscriber_doc);
    init_receiver_type(&PullerType, Puller_doc);
    if (PyType_Ready(&SubscriberType) < 0 || PyType_Ready(&PullerType) < 0) return NULL;
    if (qv_py_wait_init() < 0) return NULL;

    PyObject *m = PyModule_Create2(&_moduledef, 1013);
    if (!m) return NULL;
    if (PyModule_AddObjectRef(m, "Subscriber", (PyObject *)&SubscriberType) < 0 ||
        PyModule_AddObjectRef(m, "Puller", (PyObject *)&PullerType) < 0 ||
        qv_py_frame_add_types(m) < 0 || qv_py_errors_add(m) < 0 || qv_py_send_add_types(m) < 0 ||
        qv_py_directory_add(m) < 0 || qv_py_retain_add(m) < 0 ||
        PyModule_AddIntConstant(m, "KIND_SAMPLES", QV_KIND_SAMPLES) < 0 ||
        PyModule_AddIntConstant(m, "KIND_TLM", QV_KIND_TLM) < 0)
        goto fail;

    if (qv_py_adopt_interrupt_record() < 0) goto fail;
    return m;

fail:
    Py_DECREF(m);
    return NULL;
}
