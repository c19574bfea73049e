/* quorvel.stream._stream: the receiving side for Python. Subscriber and Puller each own one
 * stream context; every receive returns a Frame that owns the message handle, and whose
 * `samples` array lies over the received bytes.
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
 * receive in another thread marks the object closed; the context is destroyed when that receive
 * returns. A frame of a Puller keeps the Puller alive, and its ack() refuses to run once the
 * Puller is closed, since the client acknowledges through the subscription. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structseq.h>

/* NumPy 2 headers, built for the NumPy 1.25 API: the module runs on NumPy >= 1.25. */
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "qv/endpoint.h"
#include "qv/interrupt.h"
#include "qv/message.h"

#include "qv_capsule.h"
#include "stream_directory.h"

/* Conversions and power measurements of at least this many samples run without the lock. */
#define QV_PY_NOGIL_SAMPLES 16384

/* ------------------------------------------------------------------------------------------ */
/* SIGINT forwarding around a blocking receive in the main thread.                              */

static struct sigaction qv_py_sigint_previous; /* the action replaced while installed */
static uint32_t qv_py_sigint_count;            /* SIGINTs seen by the forwarder, ever */
/* Written and read with the interpreter lock held. */
static int qv_py_sigint_installed;             /* 1 while the main thread waits forwarding */
static uint32_t qv_py_sigint_count_at_install;
static unsigned long qv_py_main_thread;

/* Signal context: one atomic add, one 32-bit store (qv_interrupt), one call to the saved handler.
   The saved action is complete before this handler is installed and stays unchanged while it
   is, so reading it here is safe. */
static void qv_py_sigint_forward(int signo, siginfo_t *info, void *context) {
    __atomic_add_fetch(&qv_py_sigint_count, 1, __ATOMIC_SEQ_CST);
    qv_interrupt();
    const struct sigaction *prev = &qv_py_sigint_previous;
    if (prev->sa_handler == SIG_DFL || prev->sa_handler == SIG_IGN) return;
    if (prev->sa_flags & SA_SIGINFO)
        prev->sa_sigaction(signo, info, context);
    else
        prev->sa_handler(signo);
}

static uint32_t qv_py_sigint_seen(void) {
    return __atomic_load_n(&qv_py_sigint_count, __ATOMIC_SEQ_CST);
}

/* Lock held, main thread. 1 when the forwarder now serves SIGINT. seen: the count of forwarded
   signals read before the call, so a signal that arrives meanwhile counts as new. */
static int qv_py_sigint_install(uint32_t seen) {
    struct sigaction cur;
    if (sigaction(SIGINT, NULL, &cur) != 0) return 0;
    if (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN) return 0;
    qv_py_sigint_previous = cur;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = qv_py_sigint_forward;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    if (sigaction(SIGINT, &act, NULL) != 0) return 0;
    qv_py_sigint_count_at_install = seen;
    qv_py_sigint_installed = 1;
    return 1;
}

static void qv_py_sigint_restore(void) {
    sigaction(SIGINT, &qv_py_sigint_previous, NULL);
    qv_py_sigint_installed = 0;
}

static void qv_py_sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int64_t qv_py_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ------------------------------------------------------------------------------------------ */
/* Types.                                                                                       */

typedef struct {
    PyObject_HEAD
    qv_ctx *ctx;          /* owned; null before a successful initialisation and once closed */
    int32_t pull;         /* 1 for a Puller */
    int32_t closed;       /* 1 once close() ran (the context may still await a receive's end) */
    int32_t busy;         /* 1 while a receive runs without the interpreter lock */
    int32_t timeout_ms;   /* default receive budget; -1 waits without limit */
    PyObject *endpoint;   /* str */
    /* The context's receive statistics as of the end of the last receive (or of the close),
       so reading them never races a receive running without the lock in another thread. */
    qv_rx_stats stats;
} ReceiverObject;

typedef struct {
    PyObject_HEAD
    qv_msg *msg;          /* owned */
    PyObject *receiver;   /* the Puller it came from (strong), or null for a Subscriber's */
    qv_frame_header hdr;
    int32_t fragmented;
} FrameObject;

static PyTypeObject SubscriberType;
static PyTypeObject PullerType;
static PyTypeObject FrameType;
static PyTypeObject RecvStatsType;
static PyArray_Descr *qv_py_tlm_descr; /* the telemetry record as a structured dtype */

static const char *receiver_name(ReceiverObject *self) {
    return self->pull ? "Puller" : "Subscriber";
}

/* The documented layout of a message handle begins with its 32-bit storage field. */
static uint32_t qv_py_msg_storage(const qv_msg *msg) {
    uint32_t storage;
    memcpy(&storage, msg, sizeof storage);
    return storage;
}

/* ------------------------------------------------------------------------------------------ */
/* Frame.                                                                                       */

static const char *frame_type_name(const FrameObject *f) {
    if (f->hdr.kind == QV_KIND_TLM) return "tlm";
    switch (f->hdr.sample_type) {
    case QV_SAMPLE_CF32: return "cf32";
    case QV_SAMPLE_CF64: return "cf64";
    case QV_SAMPLE_CI32: return "ci32";
    case QV_SAMPLE_CI16: return "ci16";
    case QV_SAMPLE_CI8: return "ci8";
    case QV_SAMPLE_F32: return "f32";
    case QV_SAMPLE_F64: return "f64";
    case QV_SAMPLE_I32: return "i32";
    case QV_SAMPLE_I16: return "i16";
    case QV_SAMPLE_I8: return "i8";
    default: return "unknown";
    }
}

static void Frame_dealloc(FrameObject *self) {
    qv_msg_free(self->msg);
    Py_XDECREF(self->receiver);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Samples actually present: the header's count, bounded by the payload. */
static npy_intp frame_count(const FrameObject *f, size_t element) {
    uint64_t n = qv_msg_num_samples(f->msg);
    uint64_t fit = element ? qv_msg_size(f->msg) / element : 0;
    return (npy_intp)(n < fit ? n : fit);
}

/* A new array over the message's payload; it holds a reference to the frame as its base. */
static PyObject *frame_view(FrameObject *self, PyArray_Descr *descr, int nd, npy_intp *dims) {
    void *data = (void *)qv_msg_data(self->msg);
    static char empty[16];
    if (!data) data = empty; /* zero samples: any valid address */
    PyObject *arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, NULL, data,
                                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE, NULL);
    if (!arr) return NULL;
    Py_INCREF(self);
    if (PyArray_SetBaseObject((PyArrayObject *)arr, (PyObject *)self) < 0) {
        Py_DECREF(arr);
        return NULL;
    }
    return arr;
}

static PyObject *Frame_get_samples(FrameObject *self, void *closure) {
    (void)closure;
    npy_intp dims[2];
    if (self->hdr.kind == QV_KIND_TLM) {
        Py_INCREF(qv_py_tlm_descr);
        dims[0] = frame_count(self, sizeof(qv_tlm_record));
        return frame_view(self, qv_py_tlm_descr, 1, dims);
    }
    int npy_type, nd = 1;
    switch (self->hdr.sample_type) {
    case QV_SAMPLE_CF32: npy_type = NPY_COMPLEX64; break;
    case QV_SAMPLE_CF64: npy_type = NPY_COMPLEX128; break;
    case QV_SAMPLE_CI32: npy_type = NPY_INT32; nd = 2; break;
    case QV_SAMPLE_CI16: npy_type = NPY_INT16; nd = 2; break;
    case QV_SAMPLE_CI8: npy_type = NPY_INT8; nd = 2; break;
    case QV_SAMPLE_F32: npy_type = NPY_FLOAT32; break;
    case QV_SAMPLE_F64: npy_type = NPY_FLOAT64; break;
    case QV_SAMPLE_I32: npy_type = NPY_INT32; break;
    case QV_SAMPLE_I16: npy_type = NPY_INT16; break;
    case QV_SAMPLE_I8: npy_type = NPY_INT8; break;
    default: npy_type = NPY_UINT8; break; /* cannot pass the frame check; bytes as a fallback */
    }
    PyArray_Descr *descr = PyArray_DescrFromType(npy_type);
    if (!descr) return NULL;
    size_t item = (size_t)PyDataType_ELSIZE(descr);
    dims[0] = frame_count(self, item * (size_t)nd);
    dims[1] = 2;
    return frame_view(self, descr, nd, dims);
}

/* Integer components to float32 through the same double scale as the mean power. */
#define QV_PY_SCALE_LOOP(T, scale)                                                               \
    do {                                                                                       \
        const unsigned char *p = (const unsigned char *)src;                                   \
        for (npy_intp i = 0; i < 2 * n; i++) {                                                 \
            T v;                                                                               \
            memcpy(&v, p + (size_t)i * sizeof(T), sizeof(T));                                  \
            dst[i] = (float)((double)v * (scale));                                             \
        }                                                                                      \
    } while (0)

static void convert_to_cf32(uint32_t type, const void *src, float *dst, npy_intp n) {
    switch (type) {
    case QV_SAMPLE_CI8: QV_PY_SCALE_LOOP(int8_t, 1.0 / 127.0); break;
    case QV_SAMPLE_CI16: QV_PY_SCALE_LOOP(int16_t, 1.0 / 32767.0); break;
    case QV_SAMPLE_CI32: QV_PY_SCALE_LOOP(int32_t, 1.0 / 2147483647.0); break;
    case QV_SAMPLE_CF64: {
        const unsigned char *p = (const unsigned char *)src;
        for (npy_intp i = 0; i < 2 * n; i++) {
            double v;
            memcpy(&v, p + (size_t)i * sizeof v, sizeof v);
            dst[i] = (float)v;
        }
        break;
    }
    default: memcpy(dst, src, (size_t)n * 8); break; /* cf32 */
    }
}

static PyObject *Frame_as_complex(FrameObject *self, PyObject *unused) {
    (void)unused;
    uint32_t type = self->hdr.sample_type;
    if (self->hdr.kind != QV_KIND_SAMPLES ||
        (type != QV_SAMPLE_CF32 && type != QV_SAMPLE_CF64 && type != QV_SAMPLE_CI32 &&
         type != QV_SAMPLE_CI16 && type != QV_SAMPLE_CI8)) {
        PyErr_Format(PyExc_TypeError, "as_complex() needs complex samples, not '%s'",
                     frame_type_name(self));
        return NULL;
    }
    const void *src = qv_msg_data(self->msg);
    npy_intp n = frame_count(self, qv_sample_size(type));
    /* An aligned cf32 payload is returned as it is. */
    if (type == QV_SAMPLE_CF32 && ((uintptr_t)src % _Alignof(float)) == 0)
        return Frame_get_samples(self, NULL);
    PyObject *out = PyArray_SimpleNew(1, &n, NPY_COMPLEX64);
    if (!out || n == 0) return out;
    float *dst = (float *)PyArray_DATA((PyArrayObject *)out);
    if (n >= QV_PY_NOGIL_SAMPLES) {
        Py_BEGIN_ALLOW_THREADS
        convert_to_cf32(type, src, dst, n);
        Py_END_ALLOW_THREADS
    } else {
        convert_to_cf32(type, src, dst, n);
    }
    return out;
}

static PyObject *Frame_mean_power(FrameObject *self, PyObject *unused) {
    (void)unused;
    double p;
    if (qv_msg_num_samples(self->msg) >= QV_PY_NOGIL_SAMPLES) {
        Py_BEGIN_ALLOW_THREADS
        p = qv_msg_mean_power(self->msg);
        Py_END_ALLOW_THREADS
    } else {
        p = qv_msg_mean_power(self->msg);
    }
    return PyFloat_FromDouble(p);
}

static PyObject *Frame_ack(FrameObject *self, PyObject *unused) {
    (void)unused;
    if (!self->receiver) {
        PyErr_SetString(PyExc_TypeError, "only frames received by a Puller can be acknowledged");
        return NULL;
    }
    if (((ReceiverObject *)self->receiver)->closed) {
        PyErr_SetString(PyExc_RuntimeError, "Puller is closed");
        return NULL;
    }
    int rc = qv_msg_ack(self->msg);
    if (rc != QV_OK) {
        PyErr_Format(PyExc_OSError, "%s (rc=%lld)", "qv_msg_ack failed", (long long)rc);
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyObject *Frame_get_seq(FrameObject *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLongLong(self->hdr.seq);
}
static PyObject *Frame_get_timestamp_ns(FrameObject *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLongLong(self->hdr.timestamp_ns);
}
static PyObject *Frame_get_sample_rate(FrameObject *self, void *c) {
    (void)c;
    return PyFloat_FromDouble(self->hdr.sample_rate);
}
static PyObject *Frame_get_center_freq(FrameObject *self, void *c) {
    (void)c;
    return PyFloat_FromDouble(self->hdr.center_freq);
}
static PyObject *Frame_get_sample_type(FrameObject *self, void *c) {
    (void)c;
    return PyUnicode_FromString(frame_type_name(self));
}
static PyObject *Frame_get_kind(FrameObject *self, void *c) {
    (void)c;
    return PyLong_FromLong(self->hdr.kind);
}
static PyObject *Frame_get_fragmented(FrameObject *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->fragmented);
}
static PyObject *Frame_get_num_samples(FrameObject *self, void *c) {
    (void)c;
    return PyLong_FromUnsignedLongLong(qv_msg_num_samples(self->msg));
}
static PyObject *Frame_get_nbytes(FrameObject *self, void *c) {
    (void)c;
    return PyLong_FromSize_t(qv_msg_size(self->msg));
}

static PyObject *Frame_repr(FrameObject *self) {
    return PyUnicode_FromFormat("<quorvel.stream.Frame seq=%llu %s n=%llu%s>",
                                (unsigned long long)self->hdr.seq, frame_type_name(self),
                                (unsigned long long)qv_msg_num_samples(self->msg),
                                self->fragmented ? " fragmented" : "");
}

static PyMethodDef Frame_methods[] = {
    {"as_complex", (PyCFunction)Frame_as_complex, METH_NOARGS,
     "The samples as complex64, integers scaled so that full scale is 1.0 (1/127, 1/32767,\n"
     "1/2147483647). An aligned cf32 payload is returned without a copy."},
    {"mean_power", (PyCFunction)Frame_mean_power, METH_NOARGS,
     "Mean of I^2 + Q^2 over the frame, integers scaled to full scale 1.0; 0.0 for telemetry."},
    {"ack", (PyCFunction)Frame_ack, METH_NOARGS,
     "Acknowledge a frame received by a Puller, so the work queue does not deliver it again."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Frame_getset[] = {
    {"samples", (getter)Frame_get_samples, NULL,
     "The payload as a NumPy array over the received bytes (no copy): complex64 (cf32),\n"
     "complex128 (cf64), shape (n, 2) int8/int16/int32 with I and Q as columns (ci8/ci16/ci32),\n"
     "a structured array of records (telemetry). The array keeps the frame alive.", NULL},
    {"seq", (getter)Frame_get_seq, NULL, "Sequence number of the frame.", NULL},
    {"timestamp_ns", (getter)Frame_get_timestamp_ns, NULL,
     "Sender's timestamp, nanoseconds since the Unix epoch.", NULL},
    {"sample_rate", (getter)Frame_get_sample_rate, NULL, "Sample rate in Hz.", NULL},
    {"center_freq", (getter)Frame_get_center_freq, NULL, "Centre frequency in Hz.", NULL},
    {"sample_type", (getter)Frame_get_sample_type, NULL,
     "'cf32', 'cf64', 'ci32', 'ci16', 'ci8' (or a real type 'f32' ... 'i8'); 'tlm' for\n"
     "telemetry frames.", NULL},
    {"kind", (getter)Frame_get_kind, NULL, "0 samples, 1 telemetry.", NULL},
    {"fragmented", (getter)Frame_get_fragmented, NULL,
     "True when the frame travelled in fragments (on a Puller: this frame is one fragment).",
     NULL},
    {"num_samples", (getter)Frame_get_num_samples, NULL, "Number of payload elements.", NULL},
    {"nbytes", (getter)Frame_get_nbytes, NULL, "Payload bytes.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* ------------------------------------------------------------------------------------------ */
/* Receive statistics: the library's, field for field.                                         */

static PyStructSequence_Field RecvStats_fields[] = {
    {"frames", "frames delivered (a reassembled frame is one; on a Puller each fragment is one)"},
    {"samples", "elements in the frames delivered"},
    {"bytes", "payload bytes of the frames delivered"},
    {"lost", "frames missing from the sequence: the sum of forward seq jumps beyond one"},
    {"restarts", "backward seq steps (a sender that started again)"},
    {"duplicates", "repeated seq, and redeliveries on a Puller"},
    {"refused", "messages refused as malformed"},
    {"abandoned", "reassemblies that ended without a frame"},
    {"eos", "end-of-stream frames"},
    {NULL, NULL},
};
#define QV_PY_STATS_FIELDS 9

static PyStructSequence_Desc RecvStats_desc = {
    "quorvel.stream.RecvStats",
    "Receive statistics of a Subscriber or Puller (the library's qv_rx_stats).",
    RecvStats_fields,
    QV_PY_STATS_FIELDS,
};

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

/* None: no limit (-1); else an int >= 0. */
static int parse_timeout(PyObject *obj, int32_t *out) {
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

static int Receiver_init(ReceiverObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"endpoint", "timeout_ms", NULL};
    PyObject *endpoint = NULL, *timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|O", kwlist, &endpoint, &timeout)) return -1;
    int32_t timeout_ms;
    if (parse_timeout(timeout, &timeout_ms) < 0) return -1;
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
    Py_BEGIN_ALLOW_THREADS
    ctx = self->pull ? qv_pull_create(ep) : qv_sub_create(ep);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    if (!ctx) {
        self->closed = 1;
        PyErr_Format(PyExc_ConnectionError, "%s failed for '%s'",
                     self->pull ? "qv_pull_create" : "qv_sub_create", ep);
        return -1;
    }
    self->ctx = ctx;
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

/* Outcome of one receive. */
enum { RX_FRAME, RX_TIMEOUT, RX_EOS, RX_ERROR };

/* Waits, in an interrupted receive of a thread that did not forward SIGINT itself, until the
   main thread has cleared a flag that a forwarded SIGINT set. 1: the flag is clear, go on. */
static int wait_for_sigint_clear(void) {
    int64_t give_up = qv_py_now_ms() + 2 * (int64_t)qv_interrupt_latency_ms() + 1000;
    while (qv_interrupted()) {
        if (!qv_py_sigint_installed || qv_py_sigint_seen() == qv_py_sigint_count_at_install)
            return 0; /* not a forwarded SIGINT: an explicit interrupt */
        if (qv_py_now_ms() > give_up) return 0;
        Py_BEGIN_ALLOW_THREADS
        qv_py_sleep_ms(1);
        Py_END_ALLOW_THREADS
    }
    return 1;
}

static int receiver_recv(ReceiverObject *self, int32_t timeout_ms, PyObject **frame_out) {
    if (receiver_check_open(self) < 0) return RX_ERROR;
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is receiving in another thread", receiver_name(self));
        return RX_ERROR;
    }
    FrameObject *frame = PyObject_New(FrameObject, &FrameType);
    if (!frame) return RX_ERROR;
    frame->msg = NULL;
    frame->receiver = NULL;
    frame->fragmented = 0;

    Py_INCREF(self);
    self->busy = 1;
    const int main_thread = PyThread_get_thread_ident() == qv_py_main_thread;
    const int64_t deadline = timeout_ms >= 0 ? qv_py_now_ms() + (timeout_ms ? timeout_ms : 1) : 0;
    int budget = timeout_ms;
    int outcome = RX_ERROR;
    int rc;
    for (;;) {
        qv_msg *msg = NULL;
        qv_frame_header hdr;
        if (self->pull)
            qv_pull_set_timeout(self->ctx, budget);
        else
            qv_sub_set_timeout(self->ctx, budget);
        /* Read before the forwarder is in place, so that no signal it forwards is missed. */
        const uint32_t signals_before = qv_py_sigint_seen();
        const int forwarding = main_thread && qv_py_sigint_install(signals_before);
        qv_ctx *ctx = self->ctx;
        const int pull = self->pull;
        Py_BEGIN_ALLOW_THREADS
        rc = pull ? qv_pull_recv(ctx, &msg, &hdr) : qv_sub_recv(ctx, &msg, &hdr);
        Py_END_ALLOW_THREADS
        int signalled = 0;
        if (forwarding) {
            qv_py_sigint_restore();
            /* The flag a SIGINT set through the forwarder is cleared before anything else
               looks at it; other threads' receives that it woke go on once it is clear. */
            if (qv_py_sigint_seen() != signals_before) {
                qv_resume();
                signalled = 1;
            }
        }
        if (rc == QV_OK) {
            frame->msg = msg;
            frame->hdr = hdr;
            frame->fragmented = qv_py_msg_storage(msg) == QV_MSG_STORAGE_BUFFER ||
                                (hdr.flags & QV_FLAG_FRAGMENT) != 0;
            if (self->pull) {
                Py_INCREF(self);
                frame->receiver = (PyObject *)self;
            }
            outcome = RX_FRAME;
            break;
        }
        if (rc == QV_ERR_EOS) {
            outcome = RX_EOS;
            break;
        }
        if (rc == QV_ERR_TIMEOUT) {
            outcome = RX_TIMEOUT;
            break;
        }
        if (rc == QV_ERR_INTERRUPTED) {
            if (signalled) {
                if (PyErr_CheckSignals() < 0) break; /* KeyboardInterrupt, usually */
            } else if (!main_thread && wait_for_sigint_clear()) {
                /* woken by the main thread's SIGINT, now cleared */
            } else {
                if (PyErr_CheckSignals() < 0) break;
                PyErr_SetString(PyExc_InterruptedError, qv_strerror(rc));
                break;
            }
        } else if (rc == QV_ERR_INVALID) {
            /* A message that failed the frame check, or a reassembly that a stray message
               broke (the statistics count both): the wait goes on for the next frame. */
        } else if (rc == QV_ERR_NOMEM) {
            PyErr_NoMemory();
            break;
        } else {
            PyErr_Format(PyExc_ConnectionError, "%s (rc=%lld)", qv_strerror(rc), (long long)rc);
            break;
        }
        if (self->closed) break; /* closed from another thread meanwhile */
        if (timeout_ms >= 0) {
            int64_t left = deadline - qv_py_now_ms();
            if (left <= 0) {
                outcome = RX_TIMEOUT;
                break;
            }
            budget = (int)left;
        }
    }
    self->busy = 0;
    receiver_take_stats(self);
    if (self->closed) {
        /* close() ran in another thread during the receive. */
        receiver_destroy_ctx(self);
        if (outcome != RX_ERROR) {
            if (outcome == RX_FRAME) {
                Py_CLEAR(frame->receiver);
            }
            outcome = RX_ERROR;
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_RuntimeError, "%s is closed", receiver_name(self));
        }
    }
    Py_DECREF(self);
    if (outcome == RX_FRAME)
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
    if (timeout && parse_timeout(timeout, &timeout_ms) < 0) return NULL;
    PyObject *frame = NULL;
    switch (receiver_recv(self, timeout_ms, &frame)) {
    case RX_FRAME: return frame;
    case RX_TIMEOUT: Py_RETURN_NONE;
    case RX_EOS: PyErr_SetString(PyExc_EOFError, "end of stream"); return NULL;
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
    case RX_FRAME: return frame;
    case RX_TIMEOUT:
        PyErr_Format(PyExc_TimeoutError, "no frame within %d ms", (int)self->timeout_ms);
        return NULL;
    case RX_EOS: return NULL; /* StopIteration */
    default: return NULL;
    }
}

static PyObject *Receiver_close(ReceiverObject *self, PyObject *unused) {
    (void)unused;
    self->closed = 1;
    if (!self->busy) receiver_destroy_ctx(self); /* else the running receive destroys it */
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
    PyObject *s = PyStructSequence_New(&RecvStatsType);
    if (!s) return NULL;
    const qv_rx_stats *st = &self->stats;
    const uint64_t values[QV_PY_STATS_FIELDS] = {st->frames,   st->samples,    st->bytes,
                                                 st->lost,     st->restarts,   st->duplicates,
                                                 st->refused,  st->abandoned,  st->eos};
    for (int i = 0; i < QV_PY_STATS_FIELDS; i++) {
        PyObject *v = PyLong_FromUnsignedLongLong(values[i]);
        if (!v) {
            Py_DECREF(s);
            return NULL;
        }
        PyStructSequence_SetItem(s, i, v);
    }
    return s;
}

static PyObject *Receiver_get_closed(ReceiverObject *self, void *c) {
    (void)c;
    return PyBool_FromLong(self->closed || !self->ctx);
}

static PyObject *Receiver_get_endpoint(ReceiverObject *self, void *c) {
    (void)c;
    if (!self->endpoint) Py_RETURN_NONE;
    Py_INCREF(self->endpoint);
    return self->endpoint;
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
    return parse_timeout(value, &self->timeout_ms);
}

static PyMethodDef Receiver_methods[] = {
    {"recv", (PyCFunction)(void (*)(void))Receiver_recv, METH_VARARGS | METH_KEYWORDS,
     "recv(timeout_ms=<the object's>) -> Frame | None\n"
     "\n"
     "Wait for the next frame. Returns None when timeout_ms passes without one (None waits\n"
     "without limit) and raises EOFError at an end-of-stream frame. The interpreter lock is\n"
     "released while waiting; Ctrl-C raises KeyboardInterrupt within one interrupt latency\n"
     "period, and an explicit interrupt (quorvel.interrupt.interrupt.interrupt()) raises\n"
     "InterruptedError. Messages that fail the frame check are counted in stats.invalid and\n"
     "skipped."},
    {"close", (PyCFunction)Receiver_close, METH_NOARGS,
     "Close the endpoint. Frames already received stay valid."},
    {"reset_stats", (PyCFunction)Receiver_reset_stats, METH_NOARGS,
     "Set every receive counter to 0 and forget the last sequence number."},
    {"__enter__", (PyCFunction)Receiver_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Receiver_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Receiver_getset[] = {
    {"stats", (getter)Receiver_get_stats, NULL,
     "Receive statistics (RecvStats) as of the end of the last receive; kept after close().",
     NULL},
    {"closed", (getter)Receiver_get_closed, NULL, "True once closed.", NULL},
    {"endpoint", (getter)Receiver_get_endpoint, NULL, "The endpoint string.", NULL},
    {"timeout_ms", (getter)Receiver_get_timeout_ms, (setter)Receiver_set_timeout_ms,
     "Default receive budget in milliseconds, None for no limit.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(Subscriber_doc,
"Subscriber(endpoint, timeout_ms=None)\n"
"\n"
"Receives the frames published on a stream endpoint \"nats://host:port/name\", putting\n"
"fragmented frames back together. Iterating yields frames until an end-of-stream frame\n"
"(a timeout raises TimeoutError).");

PyDoc_STRVAR(Puller_doc,
"Puller(endpoint, timeout_ms=None)\n"
"\n"
"Takes frames from the endpoint's work queue (a JetStream durable consumer). Acknowledge each\n"
"frame with frame.ack() within 5 s, or the server delivers it again. Fragments are delivered\n"
"one by one, each as a frame of its own.");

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

static PyTypeObject SubscriberType = {PyVarObject_HEAD_INIT(NULL, 0) .tp_name = "quorvel.stream.Subscriber"};
static PyTypeObject PullerType = {PyVarObject_HEAD_INIT(NULL, 0) .tp_name = "quorvel.stream.Puller"};
static PyTypeObject FrameType = {PyVarObject_HEAD_INIT(NULL, 0) .tp_name = "quorvel.stream.Frame"};
static PyTypeObject RecvStatsType;

static struct PyModuleDef _moduledef = {
    PyModuleDef_HEAD_INIT,
    "_stream",
    "Receiving stream frames from NATS into NumPy arrays.",
    -1,
    qv_py_directory_methods,
    NULL, NULL, NULL, NULL,
};

static int add_type(PyObject *m, const char *name, PyTypeObject *t) {
    Py_INCREF(t);
    if (PyModule_AddObject(m, name, (PyObject *)t) < 0) {
        Py_DECREF(t);
        return -1;
    }
    return 0;
}

static PyArray_Descr *make_tlm_descr(void) {
    PyObject *fields = Py_BuildValue("[(ss)(ss)(ss)(ss)]", "stamp", "<u8", "value", "<f4",
                                   "probe_id", "<u2", "reserved", "<u2");
    if (!fields) return NULL;
    PyArray_Descr *d = NULL;
    int ok = PyArray_DescrConverter(fields, &d);
    Py_DECREF(fields);
    if (!ok) return NULL;
    if (PyDataType_ELSIZE(d) != (npy_intp)sizeof(qv_tlm_record)) {
        Py_DECREF(d);
        PyErr_SetString(PyExc_SystemError, "telemetry record dtype is not 16 bytes");
        return NULL;
    }
    return d;
}

static unsigned long main_thread_ident(void) {
    PyObject *threading = PyImport_ImportModule("threading");
    if (!threading) return 0;
    PyObject *main = PyObject_CallMethod(threading, "main_thread", NULL);
    Py_DECREF(threading);
    if (!main) return 0;
    PyObject *ident = PyObject_GetAttrString(main, "ident");
    Py_DECREF(main);
    if (!ident) return 0;
    unsigned long v = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    return v;
}

PyMODINIT_FUNC PyInit__stream(void) {
    import_array();

    init_receiver_type(&SubscriberType, Subscriber_doc);
    init_receiver_type(&PullerType, Puller_doc);
    FrameType.tp_basicsize = sizeof(FrameObject);
    FrameType.tp_dealloc = (destructor)Frame_dealloc;
    FrameType.tp_repr = (reprfunc)Frame_repr;
    FrameType.tp_flags = Py_TPFLAGS_DEFAULT;
    FrameType.tp_doc = "One received frame; made by Subscriber.recv and Puller.recv only.";
    FrameType.tp_methods = Frame_methods;
    FrameType.tp_getset = Frame_getset;
    if (PyType_Ready(&SubscriberType) < 0 || PyType_Ready(&PullerType) < 0 ||
        PyType_Ready(&FrameType) < 0)
        return NULL;
    if (!RecvStatsType.tp_name && PyStructSequence_InitType2(&RecvStatsType, &RecvStats_desc) < 0)
        return NULL;
    if (!qv_py_tlm_descr && !(qv_py_tlm_descr = make_tlm_descr())) return NULL;
    qv_py_main_thread = main_thread_ident();
    if (PyErr_Occurred()) return NULL;

    PyObject *m = PyModule_Create2(&_moduledef, 1013);
    if (!m) return NULL;
    if (add_type(m, "Subscriber", &SubscriberType) < 0 || add_type(m, "Puller", &PullerType) < 0 ||
        add_type(m, "Frame", &FrameType) < 0 || add_type(m, "RecvStats", &RecvStatsType) < 0 ||
        PyModule_AddIntConstant(m, "KIND_SAMPLES", QV_KIND_SAMPLES) < 0 ||
        PyModule_AddIntConstant(m, "KIND_TLM", QV_KIND_TLM) < 0)
        goto fail;

    if (qv_py_adopt_interrupt_record() < 0) goto fail;
    return m;

fail:
    Py_DECREF(m);
    return NULL;
}
