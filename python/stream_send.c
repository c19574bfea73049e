/* quorvel.stream._stream: the sending side for Python. Publisher (fire and forget, fragmenting
 * large frames), Producer (into the endpoint's work queue, each send waiting for the stream's
 * acknowledgement), and the members that Requester and Replier (stream_reqrep.c) share with
 * them. Each object owns one stream context and sends frames of one sample type.
 *
 * Arrays go out as they are: a send takes exactly the NumPy array that a Frame of its sample
 * type gives on receive (complex64 for cf32, complex128 for cf64, (n, 2) int8/int16/int32 with
 * I and Q as columns for ci8/ci16/ci32), C-contiguous and native-endian, and hands its memory to
 * the library, whose one copy into the frame buffer is the only copy. Nothing is converted:
 * any other array is refused, a wrong dtype with TypeError, a right dtype in a wrong shape or
 * layout with ValueError. An empty array is refused too (ValueError): the library sends no
 * frame without samples. Failures the library reports raise StreamError (stream_error.c).
 *
 * Threads: one call at a time per object (a second one raises RuntimeError). The library's
 * send, flush and drain run without the interpreter lock; close() from another thread meanwhile
 * marks the object closed and the context is destroyed when that call returns. */
#include "stream_send.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

static qv_ctx *req_create(const char *endpoint, uint32_t type) {
    (void)type;
    return qv_req_create(endpoint);
}
static qv_ctx *rep_create(const char *endpoint, uint32_t type) {
    (void)type;
    return qv_rep_create(endpoint);
}

static const struct {
    const char *type_name;
    qv_ctx *(*create)(const char *endpoint, uint32_t sample_type);
    void (*destroy)(qv_ctx *ctx);
} patterns[] = {
    [QV_PUB] = {"Publisher", qv_pub_create, qv_pub_destroy},
    [QV_PUSH] = {"Producer", qv_push_create, qv_push_destroy},
    [QV_REQ] = {"Requester", req_create, qv_req_destroy},
    [QV_REP] = {"Replier", rep_create, qv_rep_destroy},
};

static int pattern_of(const SenderObject *self) {
    if (Py_IS_TYPE(self, &ProducerType)) return QV_PUSH;
    if (Py_IS_TYPE(self, &RequesterType)) return QV_REQ;
    if (Py_IS_TYPE(self, &ReplierType)) return QV_REP;
    return QV_PUB;
}

const char *sender_name(const SenderObject *self) { return patterns[pattern_of(self)].type_name; }

static void sender_destroy_ctx(SenderObject *self) {
    if (!self->ctx) return;
    if (self->pattern == QV_REQ || self->pattern == QV_REP) {
        qv_rx_stats s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        if (qv_ctx_rx_stats(self->ctx, &s) == QV_OK) self->stats = s; /* they outlive it */
    }
    patterns[self->pattern].destroy(self->ctx);
    self->ctx = NULL;
}

static int sender_check_open(SenderObject *self) {
    if (self->closed || !self->ctx) {
        PyErr_Format(PyExc_RuntimeError, "%s is closed", sender_name(self));
        return -1;
    }
    return 0;
}

int sender_begin(SenderObject *self) {
    if (sender_check_open(self) < 0) return -1;
    if (qv_py_refuse_in_child(sender_name(self), self->owner_pid) < 0) return -1;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy in another thread", sender_name(self));
        return -1;
    }
    self->busy = 1;
    Py_INCREF(self);
    return 0;
}

int sender_end(SenderObject *self) {
    self->busy = 0;
    int closed = self->closed;
    if (closed) sender_destroy_ctx(self); /* close() ran in another thread meanwhile */
    Py_DECREF(self);
    return closed;
}

void Sender_dealloc(SenderObject *self) {
    sender_destroy_ctx(self);
    Py_XDECREF(self->endpoint);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

int qv_py_parse_timeout(PyObject *obj, int32_t *out) {
    if (obj == Py_None) {
        *out = -1;
        return 0;
    }
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 0 || v > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "timeout_ms must be None or an int from 0 to 2**31-1");
        return -1;
    }
    *out = (int32_t)v;
    return 0;
}

/* The sample types a sender takes: those the library has a send for, in vocabulary order. */
static void sendable_names(char *out, size_t cap) {
    size_t n;
    const qv_py_stype *t = qv_py_stypes(&n);
    out[0] = '\0';
    for (size_t i = 0; i < n; i++) {
        if (!t[i].send) continue;
        if (out[0]) strncat(out, ", ", cap - strlen(out) - 1);
        strncat(out, t[i].name, cap - strlen(out) - 1);
    }
}

int Sender_init(SenderObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"endpoint", "sample_type", "timeout_ms", NULL};
    static char *send_kwlist[] = {"endpoint", "sample_type", "meta", NULL};
    const int pattern = pattern_of(self);
    const int receives = pattern == QV_REQ || pattern == QV_REP;
    PyObject *endpoint = NULL, *timeout = Py_None, *meta = Py_None;
    const char *name = NULL;
    if (!(receives
              ? PyArg_ParseTupleAndKeywords(args, kwds, "Us|O", kwlist, &endpoint, &name, &timeout)
              : PyArg_ParseTupleAndKeywords(args, kwds, "Us|$O", send_kwlist, &endpoint, &name,
                                            &meta)))
        return -1;
    if (meta != Py_None && !PyDict_Check(meta)) {
        PyErr_SetString(PyExc_TypeError, "meta must be a dict of str to str");
        return -1;
    }
    int32_t timeout_ms = -1;
    if (receives && qv_py_parse_timeout(timeout, &timeout_ms) < 0) return -1;
    const qv_py_stype *t = qv_py_stype_by_name(name);
    if (!t || !t->send) {
        char choices[96];
        sendable_names(choices, sizeof choices);
        PyErr_Format(PyExc_ValueError, "invalid sample_type '%s' (choices: %s)", name, choices);
        return -1;
    }
    const char *ep = PyUnicode_AsUTF8(endpoint);
    if (!ep) return -1;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is busy in another thread", sender_name(self));
        return -1;
    }
    if (self->endpoint) {
        /* A second initialisation would swap the context under frames and callers that
           rely on the first; a new object does that plainly. */
        PyErr_Format(PyExc_RuntimeError, "%s is initialised already", sender_name(self));
        return -1;
    }
    /* Connecting takes a while; the object is busy and closed meanwhile, so another thread's
       call cannot meet a half-made object. */
    self->closed = 1;
    self->busy = 1;
    qv_ctx *ctx;
    Py_BEGIN_ALLOW_THREADS ctx = patterns[pattern].create(ep, t->code);
    Py_END_ALLOW_THREADS self->busy = 0;
    if (!ctx) {
        qv_py_raise_open(patterns[pattern].type_name, ep, qv_last_status(), NULL);
        return -1;
    }
    if (meta != Py_None && qv_py_set_meta(ctx, meta) < 0) {
        patterns[pattern].destroy(ctx);
        return -1;
    }
    self->ctx = ctx;
    self->stype = t;
    self->pattern = pattern;
    self->owner_pid = getpid();
    self->closed = 0;
    self->timeout_ms = timeout_ms;
    self->requests = 0;
    memset(&self->stats, 0, sizeof self->stats);
    Py_INCREF(endpoint);
    self->endpoint = endpoint;
    return 0;
}

/* ---- The checks of one send ---- */

/* What a sender of type t takes, for the error texts: "(n, 2) int16 arrays" or "1-D complex64
   arrays". */
static PyObject *expected(const qv_py_stype *t) {
    const int columns = t->complex_dtype < 0;
    PyArray_Descr *d = PyArray_DescrFromType(columns ? t->component : t->complex_dtype);
    if (!d) return NULL;
    PyObject *s =
        PyUnicode_FromFormat(columns ? "(n, 2) %S arrays" : "1-D %S arrays", (PyObject *)d);
    Py_DECREF(d);
    return s;
}

/* The sample type whose frames give exactly this array on receive, or null. */
static const qv_py_stype *matching(PyArrayObject *a) {
    PyArray_Descr *d = PyArray_DESCR(a);
    if (!PyArray_ISNBO(d->byteorder)) return NULL;
    const int nd = PyArray_NDIM(a);
    size_t n;
    const qv_py_stype *t = qv_py_stypes(&n);
    for (size_t i = 0; i < n; i++) {
        if (!t[i].send) continue;
        if (t[i].complex_dtype >= 0
                ? t[i].complex_dtype == d->type_num && nd == 1
                : t[i].component == d->type_num && nd == 2 && PyArray_DIM(a, 1) == 2)
            return &t[i];
    }
    return NULL;
}

/* Raises exc with "<who> of '<type>' sends <what the sender takes><rest>", rest a format
   taking the remaining arguments after the three strings; the texts are built on failure only,
   so a good send pays nothing for them. */
static int refuse(PyObject *exc, SenderObject *self, const char *rest, ...) {
    PyObject *want = expected(self->stype);
    if (!want) return -1;
    va_list va;
    va_start(va, rest);
    PyObject *tail = PyUnicode_FromFormatV(rest, va);
    va_end(va);
    if (tail)
        PyErr_Format(exc, "%s of '%s' sends %U%U", sender_name(self), self->stype->name, want,
                     tail);
    Py_XDECREF(tail);
    Py_DECREF(want);
    return -1;
}

/* 0 with the array's memory and sample count, or -1 with TypeError (not an array of the
   sender's dtype) or ValueError (the dtype, but not the shape or layout a frame carries). */
static int check_samples(SenderObject *self, PyObject *obj, const void **data, size_t *count) {
    const qv_py_stype *t = self->stype;
    const char *who = sender_name(self);
    if (!PyArray_Check(obj))
        return refuse(PyExc_TypeError, self, " as they are, not %.200s", Py_TYPE(obj)->tp_name);
    PyArrayObject *a = (PyArrayObject *)obj;
    PyArray_Descr *d = PyArray_DESCR(a);
    const int columns = t->complex_dtype < 0;
    const int nd = PyArray_NDIM(a);
    if (d->type_num != (columns ? t->component : t->complex_dtype) ||
        !PyArray_ISNBO(d->byteorder)) {
        /* The text names the fix: the conversion to the sender's dtype (for the integer types
           only where the values are in range already: nothing scales them), and the sender
           whose frames give this array, when there is one. */
        PyObject *shape = PyObject_GetAttrString(obj, "shape");
        if (!shape) return -1;
        PyArray_Descr *want = PyArray_DescrFromType(columns ? t->component : t->complex_dtype);
        if (!want) {
            Py_DECREF(shape);
            return -1;
        }
        const char *range = columns ? " (values already in range: nothing scales them)" : "";
        const int fits = columns ? nd == 2 && PyArray_DIM(a, 1) == 2 : nd == 1;
        const qv_py_stype *m = matching(a);
        if (fits && m)
            refuse(PyExc_TypeError, self,
                   " as they are, not %S of shape %R; nothing is converted: convert it with "
                   "samples.astype(np.%S)%s, or send it as it is with a %s of '%s'",
                   (PyObject *)d, shape, (PyObject *)want, range, who, m->name);
        else if (fits)
            refuse(PyExc_TypeError, self,
                   " as they are, not %S of shape %R; nothing is converted: convert it with "
                   "samples.astype(np.%S)%s",
                   (PyObject *)d, shape, (PyObject *)want, range);
        else if (m)
            refuse(PyExc_TypeError, self,
                   " as they are, not %S of shape %R; nothing is converted: a %s of '%s' sends "
                   "this array",
                   (PyObject *)d, shape, who, m->name);
        else
            refuse(PyExc_TypeError, self,
                   " as they are, not %S of shape %R; nothing is converted: convert the array "
                   "yourself",
                   (PyObject *)d, shape);
        Py_DECREF(want);
        Py_DECREF(shape);
        return -1;
    }
    if (nd == 0) return refuse(PyExc_ValueError, self, ", not a 0-d array");
    if (columns ? nd != 2 || PyArray_DIM(a, 1) != 2 : nd != 1) {
        PyObject *shape = PyObject_GetAttrString(obj, "shape");
        if (!shape) return -1;
        refuse(PyExc_ValueError, self, ", not shape %R%s", shape,
               columns ? "" : "; flatten it with samples.ravel()");
        Py_DECREF(shape);
        return -1;
    }
    const npy_intp n = PyArray_DIM(a, 0);
    if (n == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s of '%s' got an empty array: a frame carries at least one sample", who,
                     t->name);
        return -1;
    }
    if (!PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_Format(PyExc_ValueError,
                     "%s of '%s' sends C-contiguous arrays (a frame carries its samples back to "
                     "back), and this one is not; pass np.ascontiguousarray(samples)",
                     who, t->name);
        return -1;
    }
    /* A payload of 2**32 bytes or more cannot be framed; refused here, before a timestamp is
       set that the library's refusal would leave pending for the next frame. */
    if ((uint64_t)n > UINT32_MAX / t->size) {
        char what[64];
        snprintf(what, sizeof what, "%s.send", who);
        qv_py_raise_status(what, QV_ERR_TOO_BIG, "a frame's payload must stay below 4 GiB");
        return -1;
    }
    *data = PyArray_DATA(a);
    *count = (size_t)n;
    return 0;
}

static int check_hz(const char *name, double v) {
    if (isfinite(v)) return 0;
    PyObject *f = PyFloat_FromDouble(v);
    if (f) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number of Hz, not %R", name, f);
        Py_DECREF(f);
    }
    return -1;
}

/* None: 0 (no timestamp of the caller's); else 1 with *ts, or -1. */
static int parse_timestamp(PyObject *obj, uint64_t *ts) {
    if (!obj || obj == Py_None) return 0;
    if (PyFloat_Check(obj) || !PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "timestamp_ns must be an int or None, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    PyObject *i = PyNumber_Index(obj);
    if (!i) return -1;
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            Py_DECREF(i);
            return -1;
        }
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "timestamp_ns must be from 0 to 2**64-1 (nanoseconds since the Unix "
                     "epoch), not %R",
                     i);
        Py_DECREF(i);
        return -1;
    }
    Py_DECREF(i);
    *ts = v;
    return 1;
}

/* The exception of a failed call `member` of this object. */
static PyObject *raise_call(SenderObject *self, const char *member, int rc) {
    char what[64];
    snprintf(what, sizeof what, "%s.%s", sender_name(self), member);
    const char *reason = NULL;
    if (self->pattern == QV_REP && rc == QV_ERR_SEND && !self->requests)
        reason = "no request has been received yet, so a reply has nowhere to go";
    /* A send or flush the transport failed says why in the context's text (a producer's "no
       responders" after its retries, a refusal by the server). A drain's failures do not all
       write it, so a drain's text could be an earlier failure's. */
    else if (rc == QV_ERR_SEND && self->ctx && strcmp(member, "drain") != 0)
        reason = qv_ctx_last_error(self->ctx);
    return qv_py_raise_status(what, rc, reason);
}

/* ---- Members ---- */

PyObject *Sender_send(SenderObject *self, PyObject *args, PyObject *kwds) {
    return sender_send_within(self, args, kwds, self->timeout_ms);
}

PyObject *sender_send_within(SenderObject *self, PyObject *args, PyObject *kwds,
                             int32_t budget_ms) {
    static char *kwlist[] = {"samples", "sample_rate", "center_freq", "timestamp_ns", NULL};
    PyObject *samples = NULL, *timestamp = Py_None;
    double fs = 0.0, fc = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Odd|O", kwlist, &samples, &fs, &fc, &timestamp))
        return NULL;
    if (sender_check_open(self) < 0) return NULL;
    const void *data = NULL;
    size_t count = 0;
    uint64_t ts = 0;
    if (check_samples(self, samples, &data, &count) < 0 || check_hz("sample_rate", fs) < 0 ||
        check_hz("center_freq", fc) < 0)
        return NULL;
    const int stamped = parse_timestamp(timestamp, &ts);
    if (stamped < 0) return NULL;
    if (sender_begin(self) < 0) return NULL;
    qv_ctx *ctx = self->ctx;
    const qv_py_send_fn send = self->stype->send;
    if (stamped) qv_ctx_set_timestamp_ns(ctx, ts);
    /* A request or reply waits for its round trip within the context's timeout: the object's
       (a request()'s own), not whatever the last receive set. */
    if (self->pattern == QV_REQ) qv_req_set_timeout(ctx, budget_ms);
    if (self->pattern == QV_REP) qv_rep_set_timeout(ctx, budget_ms);
    int rc;
    Py_INCREF(samples); /* the memory the library reads without the lock */
    Py_BEGIN_ALLOW_THREADS rc = send(ctx, data, count, fs, fc);
    Py_END_ALLOW_THREADS Py_DECREF(samples);
    sender_end(self);
    if (rc != QV_OK) return raise_call(self, "send", rc);
    Py_RETURN_NONE;
}

PyObject *Sender_send_eos(SenderObject *self, PyObject *unused) {
    (void)unused;
    if (sender_begin(self) < 0) return NULL;
    qv_ctx *ctx = self->ctx;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = qv_pub_send_eos(ctx);
    Py_END_ALLOW_THREADS sender_end(self);
    if (rc != QV_OK) return raise_call(self, "send_eos", rc);
    Py_RETURN_NONE;
}

/* None: 0, the library's default budget; else an int from 1 to 2**31-1. */
static int parse_budget(PyObject *obj, int *out) {
    if (!obj || obj == Py_None) {
        *out = 0;
        return 0;
    }
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 1 || v > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "timeout_ms must be None or an int from 1 to 2**31-1");
        return -1;
    }
    *out = (int)v;
    return 0;
}

static PyObject *flush_or_drain(SenderObject *self, PyObject *args, PyObject *kwds, int drain) {
    static char *kwlist[] = {"timeout_ms", NULL};
    PyObject *timeout = Py_None;
    int budget;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &timeout) ||
        parse_budget(timeout, &budget) < 0)
        return NULL;
    if (sender_begin(self) < 0) return NULL;
    qv_ctx *ctx = self->ctx;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = drain ? qv_stream_drain(ctx, budget) : qv_pub_flush(ctx, budget);
    Py_END_ALLOW_THREADS sender_end(self);
    if (rc != QV_OK) return raise_call(self, drain ? "drain" : "flush", rc);
    Py_RETURN_NONE;
}

PyObject *Sender_flush(SenderObject *self, PyObject *args, PyObject *kwds) {
    return flush_or_drain(self, args, kwds, 0);
}

PyObject *Sender_drain(SenderObject *self, PyObject *args, PyObject *kwds) {
    return flush_or_drain(self, args, kwds, 1);
}

PyObject *Sender_close(SenderObject *self, PyObject *unused) {
    (void)unused;
    self->closed = 1;
    /* A forked child has none of its parent's threads: a call that was running there at the
       fork never ends here. */
    if (self->busy && self->ctx && self->owner_pid != getpid()) self->busy = 0;
    if (!self->busy)
        sender_destroy_ctx(self);
    else /* the running call destroys it; a Requester's or Replier's wait ends within a slice */
        qv_ctx_cancel(self->ctx);
    Py_RETURN_NONE;
}

PyObject *Sender_enter(PyObject *self, PyObject *unused) {
    (void)unused;
    return Py_NewRef(self);
}

PyObject *Sender_exit(SenderObject *self, PyObject *args) {
    (void)args;
    return Sender_close(self, NULL);
}

PyObject *Sender_get_endpoint(SenderObject *self, void *c) {
    (void)c;
    return qv_py_masked_endpoint(self->endpoint);
}

PyObject *Sender_get_sample_type(SenderObject *self, void *c) {
    (void)c;
    if (!self->stype) Py_RETURN_NONE;
    return PyUnicode_FromString(self->stype->name);
}

PyObject *Sender_get_closed(SenderObject *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->closed || !self->ctx);
}

const char Sender_send_doc[] =
    "send($self, /, " QV_PY_SEND_DOC_ARGS ")\n--\n\n"
    "Send one frame of samples as they are: a 1-D complex64 (cf32) or complex128 (cf64) array,\n"
    "or an (n, 2) int8, int16 or int32 array with I and Q as columns (ci8, ci16, ci32), of the\n"
    "object's sample type, C-contiguous and native-endian, exactly what Frame.samples gives.\n"
    "Nothing is converted: another dtype raises TypeError; another shape, a 0-d, empty or\n"
    "non-contiguous array ValueError. sample_rate and center_freq (Hz, finite, else ValueError)\n"
    "go into the frame header; timestamp_ns (int nanoseconds since the Unix epoch) stamps the\n"
    "frame instead of the clock. The interpreter lock is released while the library sends.\n"
    "A failure the library reports raises StreamError with its status.";

const char Sender_send_eos_doc[] =
    "send_eos($self, /)\n--\n\n"
    "Send an end-of-stream frame: receivers' iteration stops there and recv() raises EOFError.\n"
    "Send it before drain().";

const char Sender_flush_doc[] =
    "flush($self, /, timeout_ms=None)\n--\n\n"
    "Wait until the server has processed everything sent so far (None: up to 2000 ms). Raises\n"
    "StreamTimeoutError when it has not within the budget.";

const char Sender_drain_doc[] =
    "drain($self, /, timeout_ms=None)\n--\n\n"
    "Let everything sent reach the server, then close the connection for good (None: up to\n"
    "5000 ms); later sends raise StreamError with status -9. Raises StreamTimeoutError when the\n"
    "budget passes first (the drain goes on in the background). close() is still needed.";

const char Sender_close_doc[] =
    "close($self, /)\n--\n\n"
    "Release the endpoint without flushing (the client's own best-effort flush applies); call\n"
    "drain() first when the tail matters. A second close() does nothing.";

/* ---- Publisher and Producer ---- */

static PyMethodDef Sender_methods[] = {
    QV_PY_SENDER_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Sender_getset[] = {
    QV_PY_SENDER_GETSET,
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(
    Publisher_doc,
    "Publisher(endpoint, sample_type, *, meta=None)\n--\n\n"
    "Publishes frames of one sample type ('ci8', 'ci16', 'ci32', 'cf32', 'cf64') on a stream\n"
    "endpoint \"nats://host:port/name\", for every Subscriber of it. A send returns once the "
    "client\n"
    "has queued the frame; frames larger than the server's limit go out in fragments, which a\n"
    "Subscriber puts back together. meta, a dict of str to str, is the stream's metadata in the\n"
    "stream directory (quorvel.stream.list_streams). Raises StreamConnectionError when the "
    "endpoint\n"
    "cannot be opened.");

PyDoc_STRVAR(
    Producer_doc,
    "Producer(endpoint, sample_type, *, meta=None)\n--\n\n"
    "Puts frames of one sample type into the endpoint's work queue (a JetStream stream, made when\n"
    "missing), for Pullers to take and acknowledge. Each send returns once the stream has stored\n"
    "the frame. Frames are not fragmented: one larger than the server's limit raises StreamError\n"
    "with status -7. meta as for Publisher.");

PyTypeObject PublisherType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Publisher"};
PyTypeObject ProducerType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Producer"};

int sender_ready_type(PyTypeObject *t, const char *doc, PyMethodDef *methods, PyGetSetDef *getset) {
    t->tp_basicsize = sizeof(SenderObject);
    t->tp_dealloc = (destructor)Sender_dealloc;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = doc;
    t->tp_methods = methods;
    t->tp_getset = getset;
    t->tp_init = (initproc)Sender_init;
    t->tp_new = PyType_GenericNew;
    return PyType_Ready(t);
}

int qv_py_send_add_types(PyObject *m) {
    if (sender_ready_type(&PublisherType, Publisher_doc, Sender_methods, Sender_getset) < 0 ||
        sender_ready_type(&ProducerType, Producer_doc, Sender_methods, Sender_getset) < 0 ||
        qv_py_reqrep_ready() < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "Publisher", (PyObject *)&PublisherType) < 0 ||
        PyModule_AddObjectRef(m, "Producer", (PyObject *)&ProducerType) < 0 ||
        PyModule_AddObjectRef(m, "Requester", (PyObject *)&RequesterType) < 0 ||
        PyModule_AddObjectRef(m, "Replier", (PyObject *)&ReplierType) < 0)
        return -1;
    return 0;
}
