/* quorvel.stream._stream: Requester and Replier, the request/reply pattern. A Requester sends
 * each frame to the endpoint name with its own inbox as the reply address and receives the
 * replies there; a Replier receives the requests sent to the name and replies to the last one
 * received. Both send as Publisher does (stream_send.c) and receive as Subscriber does: frames
 * are Frame objects, a receive waits without the interpreter lock and answers Ctrl-C and the
 * interrupt flag as described at the top of stream_ext.c. */
#include "stream_send.h"

#include "qv/interrupt.h"

/* Adds receiving to the sender objects of stream_send.h, with one set of functions serving both
   types and self->pattern telling them apart. recv(), request() and iteration all end in
   reqrep_recv, which brackets the wait with sender_begin and sender_end, saves the statistics and
   wraps the message in a Frame. It returns an outcome code, and the callers differ in how they
   turn a timeout or an end of stream into a Python result. The type setup at the end gives
   iteration to the Replier alone. */
static const qv_py_receive_calls requester_calls = {qv_req_set_timeout, qv_req_recv_signal};
static const qv_py_receive_calls replier_calls = {qv_rep_set_timeout, qv_rep_recv_signal};

/* One frame within timeout_ms (-1: no limit; each transport message gets what is left of it). */
static int reqrep_recv(SenderObject *self, int32_t timeout_ms, PyObject **frame_out) {
    /* Nothing has been received or marked yet when this fails, so it returns without the matching
       sender_end. */
    if (sender_begin(self) < 0) return QV_PY_RX_ERROR;
    const int req = self->pattern == QV_REQ;
    qv_msg *got = NULL;
    qv_frame_header hdr;
    int rc;
    const int outcome = qv_py_receive(self->ctx, req ? &requester_calls : &replier_calls,
                                      timeout_ms, &self->closed, &got, &hdr, &rc);
    /* Raises for the library's status only if nothing better is known. An exception from a signal
       handler, such as KeyboardInterrupt, is kept. A wait ended by this object's own close() is
       left to the sender_end branch below, which reports it as closed. */
    if (outcome == QV_PY_RX_ERROR && !PyErr_Occurred() && !(rc == QV_ERR_CLOSED && self->closed))
        /* A requester's send status here is the server's "no responders": the context's
           text says so. */
        qv_py_raise_status(req ? "Requester.recv" : "Replier.recv", rc,
                           rc == QV_ERR_SEND ? qv_ctx_last_error(self->ctx) : NULL);
    /* The snapshot is taken after every outcome, timeouts and errors included, and before
       sender_end, after which this function no longer touches the context. It goes through a local
       copy, so if the library refuses, self->stats keeps its last good values. */
    qv_rx_stats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    if (qv_ctx_rx_stats(self->ctx, &s) == QV_OK) self->stats = s;
    /* Records that the Replier now has a request to answer; its documented send error before any
       request depends on knowing this. */
    if (outcome == QV_PY_RX_FRAME && !req) self->requests = 1;
    if (sender_end(self)) {
        /* close() ran in another thread during the receive (and cancelled its wait). */
        qv_msg_free(outcome == QV_PY_RX_FRAME ? got : NULL);
        /* An exception already set, for example by Ctrl-C during the same wait, takes precedence
           over the closed message. */
        if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "%s is closed", sender_name(self));
        return QV_PY_RX_ERROR;
    }
    if (outcome == QV_PY_RX_FRAME) {
        *frame_out = qv_py_frame_new(got, &hdr);
        if (!*frame_out) return QV_PY_RX_ERROR;
    }
    return outcome;
}

/* Missing or ...: the object's budget; None: no limit; else an int from 0 to 2**31-1. */
static int parse_recv_timeout(SenderObject *self, PyObject *obj, int32_t *out) {
    /* A missing argument and None mean different things, so they must stay distinct up to here.
       With an object budget of 500, recv() waits 500 ms, recv(timeout_ms=None) gets -1 and waits
       without limit, and recv(timeout_ms=0) gets 0. */
    if (!obj || obj == Py_Ellipsis) {
        *out = self->timeout_ms;
        return 0;
    }
    return qv_py_parse_timeout(obj, out);
}

/* Passes the caller's reference to frame straight on as the method's result. In the default case
   reqrep_recv has already set the exception. */
static PyObject *recv_result(int outcome, PyObject *frame) {
    switch (outcome) {
    case QV_PY_RX_FRAME: return frame;
    case QV_PY_RX_TIMEOUT: Py_RETURN_NONE;
    case QV_PY_RX_EOS: PyErr_SetString(PyExc_EOFError, "end of stream"); return NULL;
    default: return NULL;
    }
}

static PyObject *ReqRep_recv(SenderObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"timeout_ms", NULL};
    PyObject *timeout = NULL;
    int32_t timeout_ms;
    /* The timeout is checked before the object is touched, so a bad argument raises without
       starting a receive. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &timeout) ||
        parse_recv_timeout(self, timeout, &timeout_ms) < 0)
        return NULL;
    PyObject *frame = NULL;
    const int outcome = reqrep_recv(self, timeout_ms, &frame);
    return recv_result(outcome, frame);
}

static PyObject *Requester_request(SenderObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"samples",      "sample_rate", "center_freq",
                             "timestamp_ns", "timeout_ms",  NULL};
    /* timestamp defaults to None because PyTuple_Pack needs a real object. timeout defaults to
       null so that parse_recv_timeout can tell a missing argument from None. */
    PyObject *samples, *fs, *fc, *timestamp = Py_None, *timeout = NULL;
    int32_t timeout_ms;
    /* A bad timeout is refused here, before the request goes out; otherwise the server could get a
       request whose reply nobody waits for. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|OO", kwlist, &samples, &fs, &fc, &timestamp,
                                     &timeout) ||
        parse_recv_timeout(self, timeout, &timeout_ms) < 0)
        return NULL;
    PyObject *send_args = PyTuple_Pack(4, samples, fs, fc, timestamp);
    if (!send_args) return NULL;
    /* The send is given the call's own timeout in place of the object's. If it fails, its
       exception is returned and no receive is tried. */
    PyObject *sent = sender_send_within(self, send_args, NULL, timeout_ms);
    Py_DECREF(send_args);
    if (!sent) return NULL;
    Py_DECREF(sent);
    PyObject *frame = NULL;
    /* The reply wait starts with the full budget again, not with what the send left of it. With
       timeout_ms=1000 and a send confirmed after 300 ms, the reply may still take 1000 ms, so the
       call can last about 1300 ms. */
    const int outcome = reqrep_recv(self, timeout_ms, &frame);
    return recv_result(outcome, frame);
}

static PyObject *ReqRep_iter(PyObject *self) { return Py_NewRef(self); }

/* A timeout has to raise here, while recv() returns None for it: in a loop, None would look like
   an item. An end of stream returns null with no exception set, which Python reads as the end of
   the iteration. */
static PyObject *ReqRep_next(SenderObject *self) {
    PyObject *frame = NULL;
    switch (reqrep_recv(self, self->timeout_ms, &frame)) {
    case QV_PY_RX_FRAME: return frame;
    case QV_PY_RX_TIMEOUT:
        return qv_py_raise_text(
            QV_ERR_TIMEOUT, PyUnicode_FromFormat("no frame within %d ms", (int)self->timeout_ms));
    default: return NULL; /* at the end of stream without an exception: StopIteration */
    }
}

static PyObject *ReqRep_reset_stats(SenderObject *self, PyObject *unused) {
    (void)unused;
    /* Goes through sender_begin like a receive, as it works on the same context. */
    if (sender_begin(self) < 0) return NULL;
    qv_ctx_rx_stats_reset(self->ctx);
    /* Clears the saved copy as well, since stats reads that copy and would show the old counts
       until the next receive replaced it. */
    memset(&self->stats, 0, sizeof self->stats);
    sender_end(self);
    Py_RETURN_NONE;
}

static PyObject *ReqRep_get_stats(SenderObject *self, void *c) {
    (void)c;
    /* Reads the saved copy and never the context, so it needs no sender_begin and also works while
       another thread is receiving. */
    return qv_py_rx_stats_new(&self->stats);
}

static PyObject *ReqRep_get_timeout_ms(SenderObject *self, void *c) {
    (void)c;
    /* The internal -1 for no limit is shown as None, the same value the setter takes for it. */
    if (self->timeout_ms < 0) Py_RETURN_NONE;
    return PyLong_FromLong(self->timeout_ms);
}

static int ReqRep_set_timeout_ms(SenderObject *self, PyObject *value, void *c) {
    (void)c;
    /* Python calls a setter with a null value for del, so this must be caught before the value is
       parsed. */
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "timeout_ms cannot be deleted");
        return -1;
    }
    /* Affects later receives only; one already waiting was given its budget by value. */
    return qv_py_parse_timeout(value, &self->timeout_ms);
}

/* who has to be a string literal, because it is joined to its neighbours at compile time. */
#define QV_PY_RECV_DOC(who)                                                                        \
    "recv($self, /, timeout_ms=...)\n--\n\n"                                                       \
    "Wait for the next " who ". Returns None when timeout_ms passes without one (... uses the\n"   \
    "object's timeout_ms, None waits without limit) and raises EOFError at an end-of-stream\n"     \
    "frame. The interpreter lock is released while waiting; Ctrl-C raises KeyboardInterrupt\n"     \
    "within one interrupt latency period, and an explicit interrupt\n"                             \
    "(quorvel.interrupt.interrupt.interrupt()) raises StreamInterruptedError. Messages that\n"     \
    "fail the frame check are counted in stats.refused and skipped."

static PyMethodDef Requester_methods[] = {
    {"request", (PyCFunction)(void (*)(void))Requester_request, METH_VARARGS | METH_KEYWORDS,
     "request($self, /, " QV_PY_SEND_DOC_ARGS ", timeout_ms=...)\n--\n\n"
     "send() the request, then recv() its reply: the reply Frame, or None when timeout_ms\n"
     "passes without one."},
    {"recv", (PyCFunction)(void (*)(void))ReqRep_recv, METH_VARARGS | METH_KEYWORDS,
     QV_PY_RECV_DOC("reply")},
    {"reset_stats", (PyCFunction)ReqRep_reset_stats, METH_NOARGS,
     "reset_stats($self, /)\n--\n\nSet every receive counter to 0 and forget the last sequence "
     "number."},
    QV_PY_SENDER_METHODS,
    {NULL, NULL, 0, NULL},
};

/* The Requester's table without request(); the receive functions are the very same. */
static PyMethodDef Replier_methods[] = {
    {"recv", (PyCFunction)(void (*)(void))ReqRep_recv, METH_VARARGS | METH_KEYWORDS,
     QV_PY_RECV_DOC("request")},
    {"reset_stats", (PyCFunction)ReqRep_reset_stats, METH_NOARGS,
     "reset_stats($self, /)\n--\n\nSet every receive counter to 0 and forget the last sequence "
     "number."},
    QV_PY_SENDER_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef ReqRep_getset[] = {
    QV_PY_SENDER_GETSET,
    {"timeout_ms", (getter)ReqRep_get_timeout_ms, (setter)ReqRep_set_timeout_ms,
     "Default receive budget in milliseconds, None for no limit.", NULL},
    {"stats", (getter)ReqRep_get_stats, NULL,
     "Receive statistics (RecvStats) as of the end of the last receive; kept after close().", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(
    Requester_doc,
    "Requester(endpoint, sample_type, timeout_ms=None)\n--\n\n"
    "Sends request frames of one sample type to the endpoint name and receives the replies, each "
    "a\n"
    "Frame as Subscriber gives them. request() sends and waits for the reply; send() and recv()\n"
    "do the two halves. Frames are not fragmented: one larger than the server's limit raises\n"
    "StreamError with status -7. A send waits for the server to confirm it within timeout_ms\n"
    "(request()'s own; 2 s when None or 0), its write to a server that stopped reading at most "
    "the\n"
    "write deadline (QV_WRITE_DEADLINE_MS).");

PyDoc_STRVAR(
    Replier_doc,
    "Replier(endpoint, sample_type, timeout_ms=None)\n--\n\n"
    "Receives the requests sent to the endpoint name (recv(), or iteration until an end-of-stream\n"
    "frame, where a budget that passes raises StreamTimeoutError) and sends replies of one sample\n"
    "type to the last request received. A send before any request raises StreamError with status\n"
    "-2. A send waits for the server to confirm it as a Requester's does.");

/* Only the name is set here; sender_ready_type gets the docstring, methods and attributes of each
   type. */
PyTypeObject RequesterType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Requester"};
PyTypeObject ReplierType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Replier"};

int qv_py_reqrep_ready(void) {
    /* The iteration slots have to be in place before the type is readied, because PyType_Ready
       creates __iter__ and __next__ from the slots it finds. */
    ReplierType.tp_iter = ReqRep_iter;
    ReplierType.tp_iternext = (iternextfunc)ReqRep_next;
    if (sender_ready_type(&RequesterType, Requester_doc, Requester_methods, ReqRep_getset) < 0 ||
        sender_ready_type(&ReplierType, Replier_doc, Replier_methods, ReqRep_getset) < 0)
        return -1;
    return 0;
}
