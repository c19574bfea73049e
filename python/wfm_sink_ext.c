/* wfm_sink: the CPython extension over the waveform sink. One type, quorvel.wfm.StreamSink,
 * whose instances each own one wfm_stream_sink and take NumPy arrays of complex samples.
 *
 * At import the library adopts the interrupt record of the sibling module
 * quorvel.interrupt.interrupt, so every native module of the package shares one flag and one
 * polling latency.
 *
 * Threads: every member runs with the interpreter lock held except the sink call inside send.
 * While that call runs, the object is marked busy. Every other member that touches the sink
 * (close, re-initialisation, send_eos, drain, track_clipping, the getters, a second send) first
 * waits, with the interpreter lock released, until no send is in flight on the object, so the
 * sink can never be closed, replaced or used concurrently under a running send: sends from
 * several threads on one object are serialised and a close from another thread takes effect
 * after the send in progress. Deallocation cannot overlap a send because send holds a strong
 * reference to the object while the lock is released.
 *
 * Errors: what the library refuses raises the package's StreamError family, the classes of
 * quorvel.stream (stream_error.c, compiled into this module too): they are taken from
 * quorvel.stream._stream the first time one is raised, so that this module imports without it
 * and both modules raise the same classes. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* NumPy 2 headers, built for the NumPy 1.25 API: the module runs on NumPy >= 1.25. */
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION    NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <math.h>
#include <time.h>

#include "qv/endpoint.h"
#include "qv/interrupt.h"
#include "qv/wfm_sink.h"

#include "qv_capsule.h"
#include "qv_errors.h"
#include "qv_meta_dict.h"
#include "qv_sample_types.h"

typedef struct {
    PyObject_HEAD wfm_stream_sink *sink; /* owned; null until an initialisation succeeds */
    int32_t closed;                      /* 1 once the sink has been closed */
    int32_t stype_index;                 /* wire type index of the last successful initialisation */
    /* The concurrency guard; both fields are read and written only with the interpreter lock
       held, which orders them. */
    int32_t busy;    /* 1 while a send runs without the interpreter lock */
    int32_t waiters; /* threads waiting in StreamSink_wait_idle for the send to end */
} StreamSinkObject;

/* The sink's wire types by wire type index (WFM_WIRE_*), from the vocabulary's WFM_WIRE column.
   Only these can be opened, so only these names are accepted. */
static const qv_py_stype *wire_type(int index) { return qv_py_stype_by_wfm_wire(index); }
static const char *wire_name(int index) { return wire_type(index)->name; }

static PyTypeObject StreamSinkType;

/* Before raising one of the family: takes the classes from quorvel.stream._stream. Should that
   module be missing (a package tree without it), the errors are raised as plain OSError with
   the same text and attributes, which old callers' `except OSError` catches alike. */
static void sink_errors_ready(void) {
    if (qv_py_errors_import() < 0) PyErr_Clear();
}

/* Sleeps without the interpreter lock, backing off from 10 us to 160 us. */
static void StreamSink_pause(long *ns) {
    struct timespec ts = {0, *ns};
    Py_BEGIN_ALLOW_THREADS nanosleep(&ts, NULL);
    Py_END_ALLOW_THREADS if (*ns < 160000) *ns *= 2;
}

/* Waits, without the interpreter lock, until no send is in flight on this object. The state of
   the object may change meanwhile: callers check it after this returns. */
static void StreamSink_wait_idle(StreamSinkObject *self) {
    if (!self->busy) return;
    long ns = 10000;
    self->waiters++;
    while (self->busy) StreamSink_pause(&ns);
    self->waiters--;
}

/* Before a send takes the object: waits for a send in flight, and gives way to threads that
   are already waiting for one to end (a close, another send), so that a thread sending in a
   loop cannot starve them. Waiters leave as soon as nothing is in flight, so this ends. */
static void StreamSink_take_turn(StreamSinkObject *self) {
    long ns = 10000;
    for (;;) {
        if (self->busy)
            StreamSink_wait_idle(self);
        else if (self->waiters > 0)
            StreamSink_pause(&ns);
        else
            return;
    }
}

static int StreamSink_check_open(StreamSinkObject *self) {
    if (self->closed) {
        PyErr_SetString(PyExc_RuntimeError, "StreamSink is closed");
        return -1;
    }
    return 0;
}

static void StreamSink_release(StreamSinkObject *self) {
    if (!self->closed && self->sink) {
        wfm_stream_sink_close(self->sink);
        self->sink = NULL;
        self->closed = 1;
    }
}

static void StreamSink_dealloc(StreamSinkObject *self) {
    StreamSink_release(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* One entry of the stream directory's metadata of the sink's stream. */
static int set_sink_meta(void *sink, const char *key, const char *value) {
    return wfm_stream_sink_set_meta((wfm_stream_sink *)sink, key, value);
}

static int StreamSink_init(StreamSinkObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"endpoint", "sample_type", "meta", NULL};
    const char *endpoint = NULL;
    const char *sample_type = "cf32";
    PyObject *meta = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|s$O", kwlist, &endpoint, &sample_type, &meta))
        return -1;
    if (meta == Py_None) meta = NULL;
    if (meta && !PyDict_Check(meta)) {
        PyErr_SetString(PyExc_TypeError, "meta must be a dict of str to str");
        return -1;
    }
    int index = -1;
    for (int i = 0; wire_type(i); i++) {
        if (strcmp(sample_type, wire_name(i)) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        char choices[64] = "";
        for (int i = 0; wire_type(i); i++) {
            if (i) strcat(choices, ", ");
            strcat(choices, wire_name(i));
        }
        PyErr_Format(PyExc_ValueError, "invalid sample_type '%s' (choices: %s)", sample_type,
                     choices);
        return -1;
    }
    StreamSink_wait_idle(self);
    StreamSink_release(self);
    wfm_stream_sink *sink = wfm_stream_sink_open(endpoint, (uint32_t)index);
    if (!sink) {
        /* Read before the import, which runs Python code. */
        const int status = qv_last_status();
        sink_errors_ready();
        qv_py_raise_open("StreamSink", endpoint, status, NULL);
        return -1;
    }
    self->sink = sink;
    self->closed = 0;
    self->stype_index = index;
    if (meta && qv_py_meta_from_dict(meta, set_sink_meta, sink) < 0) {
        StreamSink_release(self);
        return -1;
    }
    return 0;
}

/* Refuses, with a TypeError naming what was given and what to use instead, the arrays that
   NumPy would turn into complex64 silently and wrongly: integer and boolean arrays (raw integer
   I/Q is never a block at full scale 1.0, and an (n, 2) array of it would go out as 2n samples
   with Q = 0) and real arrays whose last axis has length 2 (I/Q columns, the same 2n samples).
   Only NumPy arrays and NumPy scalars are looked at; 0 when iq may go on to the conversion. */
static int StreamSink_refuse(PyObject *iq) {
    PyArray_Descr *descr;
    int nd = 0;
    npy_intp last = 0;
    if (PyArray_Check(iq)) {
        descr = PyArray_DESCR((PyArrayObject *)iq);
        Py_INCREF(descr);
        nd = PyArray_NDIM((PyArrayObject *)iq);
        if (nd > 0) last = PyArray_DIM((PyArrayObject *)iq, nd - 1);
    } else if (PyArray_IsScalar(iq, Generic)) {
        descr = PyArray_DescrFromScalar(iq);
        if (!descr) return -1;
    } else {
        return 0;
    }
    const int integer = PyDataType_ISINTEGER(descr) || PyDataType_ISBOOL(descr);
    const int columns = PyDataType_ISFLOAT(descr) && nd > 0 && last == 2;
    /* complex128 (NumPy's default), float64 and the long types: NumPy would refuse the cast
       with its own text, which does not say what to do. */
    int wide = 0;
    if (!integer && !columns && (PyDataType_ISCOMPLEX(descr) || PyDataType_ISFLOAT(descr))) {
        PyArray_Descr *c64 = PyArray_DescrFromType(NPY_CFLOAT);
        if (!c64) {
            Py_DECREF(descr);
            return -1;
        }
        wide = !PyArray_CanCastTo(descr, c64);
        Py_DECREF(c64);
    }
    if (!integer && !columns && !wide) {
        Py_DECREF(descr);
        return 0;
    }
    PyObject *shape = nd > 0 ? PyObject_GetAttrString(iq, "shape") : PyTuple_New(0);
    if (!shape) {
        Py_DECREF(descr);
        return -1;
    }
    if (integer) {
        /* An (n, 2) array of a wire integer type goes out as it is through a Publisher. */
        const char *wire = NULL;
        if (nd == 2 && last == 2 && PyArray_ISNBO(descr->byteorder)) {
            for (int i = 0; wire_type(i); i++) {
                const qv_py_stype *t = wire_type(i);
                if (t->complex_dtype < 0 && t->component == descr->type_num) wire = t->name;
            }
        }
        if (wire)
            PyErr_Format(PyExc_TypeError,
                         "StreamSink.send() takes complex samples at full scale 1.0, not %S "
                         "of shape %R; send integer I/Q as it is with "
                         "quorvel.stream.Publisher(endpoint, '%s')",
                         (PyObject *)descr, shape, wire);
        else
            PyErr_Format(PyExc_TypeError,
                         "StreamSink.send() takes complex samples at full scale 1.0, not %S "
                         "of shape %R; integer I/Q goes out as it is through "
                         "quorvel.stream.Publisher as an (n, 2) int8, int16 or int32 array",
                         (PyObject *)descr, shape);
    } else if (wide) {
        PyErr_Format(PyExc_TypeError,
                     "StreamSink.send() takes complex64 samples, not %S of shape %R (nothing is "
                     "narrowed silently): convert with iq.astype(np.complex64), or send "
                     "complex128 as it is with quorvel.stream.Publisher(endpoint, 'cf64')",
                     (PyObject *)descr, shape);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "StreamSink.send() takes complex samples, not %S of shape %R: real I/Q "
                     "columns would go out as real samples with Q = 0; make them complex "
                     "(x[..., 0] + 1j * x[..., 1]) or send complex64 with "
                     "quorvel.stream.Publisher(endpoint, 'cf32')",
                     (PyObject *)descr, shape);
    }
    Py_DECREF(shape);
    Py_DECREF(descr);
    return -1;
}

static PyObject *StreamSink_send(StreamSinkObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"iq", "fs", "fc", NULL};
    PyObject *iq = NULL;
    double fs = 0.0, fc = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Odd", kwlist, &iq, &fs, &fc)) return NULL;
    if (StreamSink_check_open(self) < 0) return NULL;
    if (StreamSink_refuse(iq) < 0) return NULL;
    /* Contiguous native complex64, copied or cast only when the input is not one already; no
       force-cast, so NumPy's safe-casting rule refuses complex128 and float64 arrays. */
    PyArrayObject *arr = (PyArrayObject *)PyArray_FromAny(iq, PyArray_DescrFromType(NPY_CFLOAT), 0,
                                                          0, NPY_ARRAY_C_CONTIGUOUS, NULL);
    if (!arr) return NULL;
    npy_intp n = PyArray_MultiplyList(PyArray_DIMS(arr), PyArray_NDIM(arr));
    const float *data = (const float *)PyArray_DATA(arr);

    StreamSink_take_turn(self);
    if (StreamSink_check_open(self) < 0) { /* closed by another thread meanwhile */
        Py_DECREF(arr);
        return NULL;
    }
    wfm_stream_sink *sink = self->sink;
    self->busy = 1;
    Py_INCREF(self);
    PyThreadState *ts = PyEval_SaveThread();
    int rc = wfm_stream_sink_send(sink, data, (uint64_t)n, fs, fc);
    PyEval_RestoreThread(ts);
    self->busy = 0;
    Py_DECREF(self);
    Py_DECREF(arr);
    return PyLong_FromLong(rc);
}

static PyObject *StreamSink_raise_status(const char *what, int rc) {
    sink_errors_ready();
    return qv_py_raise_status(what, rc, NULL);
}

static PyObject *StreamSink_send_eos(StreamSinkObject *self, PyObject *args) {
    (void)args;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    int rc = wfm_stream_sink_send_eos(self->sink);
    if (rc != 0) return StreamSink_raise_status("StreamSink.send_eos", rc);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_drain(StreamSinkObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"timeout_ms", NULL};
    int timeout_ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", kwlist, &timeout_ms)) return NULL;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    int rc = wfm_stream_sink_drain(self->sink, timeout_ms);
    if (rc != 0) return StreamSink_raise_status("StreamSink.drain", rc);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_track_clipping(StreamSinkObject *self, PyObject *args, PyObject *kwds) {
    static char *kwlist[] = {"on", NULL};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", kwlist, &on)) return NULL;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    wfm_stream_sink_track_clipping(self->sink, on);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_close(StreamSinkObject *self, PyObject *unused) {
    (void)unused;
    StreamSink_wait_idle(self);
    StreamSink_release(self);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_enter(StreamSinkObject *self, PyObject *unused) {
    (void)unused;
    Py_INCREF(self);
    return (PyObject *)self;
}

static PyObject *StreamSink_exit(StreamSinkObject *self, PyObject *args) {
    (void)args;
    StreamSink_wait_idle(self);
    StreamSink_release(self);
    Py_RETURN_NONE;
}

static PyObject *StreamSink_get_clip_fraction(StreamSinkObject *self, void *closure) {
    (void)closure;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    return PyFloat_FromDouble(wfm_stream_sink_clip_fraction(self->sink));
}

static PyObject *StreamSink_get_peak_dbfs(StreamSinkObject *self, void *closure) {
    (void)closure;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    double p = wfm_stream_sink_peak(self->sink);
    return PyFloat_FromDouble(p > 0.0 ? 20.0 * log10(p) : -INFINITY);
}

static PyObject *StreamSink_get_clipped(StreamSinkObject *self, void *closure) {
    (void)closure;
    StreamSink_wait_idle(self);
    if (StreamSink_check_open(self) < 0) return NULL;
    double p = wfm_stream_sink_peak(self->sink);
    /* Only the integer wire types saturate. */
    const int integer = wire_type(self->stype_index)->complex_dtype < 0;
    return PyBool_FromLong(p > 1.0 && integer);
}

/* Each docstring begins with its text signature ("--" line), which inspect.signature and help()
   read and __doc__ leaves out. */
PyDoc_STRVAR(StreamSink_doc, "StreamSink(endpoint, sample_type='cf32', *, meta=None)\n--\n\n"
                             "StreamSink \xe2\x80\x94 handle over `wfm_stream_sink`.");

PyDoc_STRVAR(StreamSink_send_doc, "send($self, /, iq, fs, fc)\n--\n\n"
                                  "Convert a cf32 block to the wire type and publish it.\n"
                                  "\n"
                                  "Parameters\n"
                                  "----------\n"
                                  "iq : NDArray[Any]\n"
                                  "    The complex-float samples.\n"
                                  "fs : float\n"
                                  "    The sample rate in Hz.\n"
                                  "fc : float\n"
                                  "    The centre frequency in Hz, carried in the wire header.\n"
                                  "\n"
                                  "Returns\n"
                                  "-------\n"
                                  "int\n"
                                  "    0 on success, non-zero on a send/allocation error.\n");

PyDoc_STRVAR(StreamSink_send_eos_doc,
             "send_eos($self, /, *args)\n--\n\n"
             "Tell subscribers this stream has ended.\n"
             "\n"
             "Publishes an end-of-stream frame, so a consumer learns the sender\n"
             "finished rather than inferring it from silence. Send it BEFORE\n"
             "draining: a drain cannot be reversed and refuses sends once it reaches\n"
             "its publish-flushing phase.\n"
             "\n"
             "Raises\n"
             "------\n"
             "quorvel.stream.StreamError\n"
             "    (an OSError) with the library's status in ``status``, e.g. -9 after a\n"
             "    drain.\n");

PyDoc_STRVAR(StreamSink_drain_doc,
             "drain($self, /, timeout_ms=0)\n--\n\n"
             "Let everything already sent reach the server, then stop.\n"
             "\n"
             "A send hands a block to the NATS client and returns; the client writes\n"
             "it in the background. So \"send returned\" is not \"the server has it\",\n"
             "and closing without asking relies on the client's own best-effort flush\n"
             "-- capped at 500 ms, with no way to report failure, so a backlog that\n"
             "cannot clear in half a second is dropped silently.\n"
             "\n"
             "Call this before closing the sink on any run whose tail matters. After\n"
             "it returns the sink is finished: close it next, which is then just the\n"
             "free.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "timeout_ms : int\n"
             "    Budget; <= 0 uses the stream layer's 5 s default.\n"
             "\n"
             "Raises\n"
             "------\n"
             "quorvel.stream.StreamError\n"
             "    (an OSError) with the library's status in ``status``; a budget that\n"
             "    runs out raises StreamTimeoutError (a TimeoutError).\n");

PyDoc_STRVAR(StreamSink_track_clipping_doc,
             "track_clipping($self, /, on=1)\n--\n\n"
             "Enable the per-component clip counter (off by default; peak always\n"
             "on).\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "on : int\n"
             "    Input.\n");

PyDoc_STRVAR(StreamSink_close_doc, "close($self, /)\n--\n\nRelease the handle and free resources.");

static PyMethodDef StreamSink_methods[] = {
    {"send", (PyCFunction)(void (*)(void))StreamSink_send, METH_VARARGS | METH_KEYWORDS,
     StreamSink_send_doc},
    {"send_eos", (PyCFunction)StreamSink_send_eos, METH_VARARGS, StreamSink_send_eos_doc},
    {"drain", (PyCFunction)(void (*)(void))StreamSink_drain, METH_VARARGS | METH_KEYWORDS,
     StreamSink_drain_doc},
    {"track_clipping", (PyCFunction)(void (*)(void))StreamSink_track_clipping,
     METH_VARARGS | METH_KEYWORDS, StreamSink_track_clipping_doc},
    {"close", (PyCFunction)StreamSink_close, METH_NOARGS, StreamSink_close_doc},
    {"__enter__", (PyCFunction)StreamSink_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", (PyCFunction)StreamSink_exit, METH_VARARGS, "__exit__($self, /, *args)\n--\n\n"},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef StreamSink_getset[] = {
    {"clip_fraction", (getter)StreamSink_get_clip_fraction, NULL, NULL, NULL},
    {"peak_dbfs", (getter)StreamSink_get_peak_dbfs, NULL, NULL, NULL},
    {"clipped", (getter)StreamSink_get_clipped, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject StreamSinkType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.wfm.StreamSink",
    .tp_basicsize = sizeof(StreamSinkObject),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)StreamSink_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = StreamSink_doc,
    .tp_methods = StreamSink_methods,
    .tp_getset = StreamSink_getset,
    .tp_init = (initproc)StreamSink_init,
    .tp_new = PyType_GenericNew,
};

static struct PyModuleDef _moduledef = {
    PyModuleDef_HEAD_INIT,
    "wfm_sink", /* m_name */
    NULL,       /* m_doc */
    -1,         /* m_size: no per-module state, single-phase initialisation */
    NULL,       /* m_methods */
    NULL,       /* m_slots */
    NULL,       /* m_traverse */
    NULL,       /* m_clear */
    NULL,       /* m_free */
};

PyMODINIT_FUNC PyInit_wfm_sink(void) {
    /* Prints the pending error and raises ImportError when NumPy is missing or unsuitable. */
    import_array();

    if (PyType_Ready(&StreamSinkType) < 0) return NULL;
    PyObject *m = PyModule_Create2(&_moduledef, 1013);
    if (!m) return NULL;

    Py_INCREF(&StreamSinkType);
    if (PyModule_AddObject(m, "StreamSink", (PyObject *)&StreamSinkType) < 0) {
        Py_DECREF(&StreamSinkType);
        Py_DECREF(m);
        return NULL;
    }

    if (qv_py_adopt_interrupt_record() < 0) goto fail;
    return m;

fail:
    Py_DECREF(m);
    return NULL;
}
