/* quorvel.stream._stream: the Frame that every receive of the module hands out, and the
 * receive statistics. A frame owns its message handle; `samples` is a NumPy array over the
 * received bytes, with the frame as its base, so the message lives as long as any view of it.
 * What a frame of each sample type looks like from NumPy is derived from the vocabulary
 * (qv_sample_types.h). */
#include "stream_module.h"

#include "qv_sample_types.h"

/* Turns a received message and its header into a Python object, and the library's receive counters
   into a struct sequence. qv_py_frame_new stores the handle and a copy of the header; the getters
   answer from one or the other, and nothing changes them afterwards. Payload access goes through
   frame_count, which bounds the length, and then either frame_view for an array in place or
   convert_to_cf32 for a scaled copy. qv_py_frame_add_types has to run before the first frame is
   made, because it readies both types and builds the telemetry dtype that Frame_get_samples uses. */
static PyArray_Descr *qv_py_tlm_descr; /* the telemetry record as a structured dtype */

/* ------------------------------------------------------------------------------------------ */
/* Frame.                                                                                       */

static const char *frame_type_name(const FrameObject *f) {
    /* The kind is tested first, so a telemetry frame is "tlm" whatever its sample_type field
       holds. */
    if (f->hdr.kind == QV_KIND_TLM) return "tlm";
    const qv_py_stype *t = qv_py_stype_by_code(f->hdr.sample_type);
    /* An unlisted code still gives a real string, which Frame_repr and the TypeError of as_complex
       rely on for their %s. */
    return t ? t->name : "unknown";
}

/* Runs only when no array is left over the payload, since frame_view gives each array its own
   reference to the frame. */
static void Frame_dealloc(FrameObject *self) {
    qv_msg_free(self->msg);
    /* The receiver is null for frames that did not come from a Puller, hence the X form. */
    Py_XDECREF(self->receiver);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Samples actually present: the header's count, bounded by the payload. */
static npy_intp frame_count(const FrameObject *f, size_t element) {
    /* The smaller of two counts wins, so an array never reaches past the payload. A count of 1000
       with 4000 payload bytes and 8-byte elements gives fit = 500 and thus 500 elements; a partial
       element at the end is dropped by the division. An element size of 0 gives 0 instead of a
       division by zero. */
    uint64_t n = qv_msg_num_samples(f->msg);
    uint64_t fit = element ? qv_msg_size(f->msg) / element : 0;
    return (npy_intp)(n < fit ? n : fit);
}

/* A new array over the message's payload; it holds a reference to the frame as its base. */
static PyObject *frame_view(FrameObject *self, PyArray_Descr *descr, int nd, npy_intp *dims) {
    void *data = (void *)qv_msg_data(self->msg);
    /* Static, because an array may keep this address long after the call. Passing NumPy a null
       data pointer would make it allocate memory of its own instead. */
    static char empty[16];
    if (!data) data = empty; /* zero samples: any valid address */
    /* With null strides NumPy works them out from the shape and the item size, as fits a tightly
       packed payload. The array does not own the data, so it needs the base object set below. */
    PyObject *arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, NULL, data,
                                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE, NULL);
    if (!arr) return NULL;
    /* PyArray_SetBaseObject steals this reference, also on failure, so the error path releases
       only the array. */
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
        /* frame_view uses up one reference to the descriptor. Without this one, each access would
           eat into the module's own reference until the shared dtype was freed. */
        Py_INCREF(qv_py_tlm_descr);
        /* One array element is one whole record, so the bound divides by the record size: 160
           payload bytes hold at most 10 records. */
        dims[0] = frame_count(self, sizeof(qv_tlm_record));
        return frame_view(self, qv_py_tlm_descr, 1, dims);
    }
    /* Complex floats as NumPy complex values, complex integers as (n, 2) with I and Q as
       columns, real types as their component; an unknown type cannot pass the frame check,
       bytes serve as a fallback. */
    const qv_py_stype *t = qv_py_stype_by_code(self->hdr.sample_type);
    int npy_type = NPY_UINT8, nd = 1;
    /* A negative complex_dtype means NumPy has no matching complex type. Where there is one, a
       sample is a single array element and nd stays 1. */
    if (t && t->complex_dtype >= 0) {
        npy_type = t->complex_dtype;
    } else if (t) {
        npy_type = t->component;
        /* Two components make a two-dimensional array, one component a flat one; ncomp serves
           directly as the number of dimensions. */
        nd = t->ncomp;
    }
    PyArray_Descr *descr = PyArray_DescrFromType(npy_type);
    if (!descr) return NULL;
    size_t item = (size_t)PyDataType_ELSIZE(descr);
    /* The bound needs the size of a whole sample, not of one component. For ci16 that is 2 * 2 = 4
       bytes, so 4096 payload bytes allow at most 1024 rows and the shape is (1024, 2). For cf32 it
       is 8 * 1. */
    dims[0] = frame_count(self, item * (size_t)nd);
    /* Read by NumPy only when nd is 2; for a flat array it is ignored. */
    dims[1] = 2;
    return frame_view(self, descr, nd, dims);
}

/* Components to float32 through the same double scale as the mean power (1.0 for floats, an
   exact multiplication). */
#define QV_PY_SCALE_LOOP(T, scale)                                                                 \
    do {                                                                                           \
        const unsigned char *p = (const unsigned char *)src;                                       \
        for (npy_intp i = 0; i < 2 * n; i++) {                                                     \
            T v;                                                                                   \
            memcpy(&v, p + (size_t)i * sizeof(T), sizeof(T));                                      \
            dst[i] = (float)((double)v * (scale));                                                 \
        }                                                                                          \
    } while (0)

/* Complex samples of any complex type to float32 pairs; cf32 is copied as it is. */
static void convert_to_cf32(uint32_t type, const void *src, float *dst, npy_intp n) {
    if (type == QV_SAMPLE_CF32) {
        /* Eight bytes are one pair of floats; a byte copy also serves a source that is not aligned
           for float. */
        memcpy(dst, src, (size_t)n * 8);
        return;
    }
    switch (type) {
/* Expands the vocabulary into one case per sample type, so a type added to the list is converted
   without a change here. Real types get a case that writes nothing; Frame_as_complex turns them
   away beforehand, as dst would otherwise stay uninitialised. */
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE:                                                                                     \
        if ((NCOMP) == 2) QV_PY_SCALE_LOOP(COMPONENT, 1.0 / (FULL_SCALE));                         \
        break;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: break;
    }
}

static PyObject *Frame_as_complex(FrameObject *self, PyObject *unused) {
    (void)unused;
    uint32_t type = self->hdr.sample_type;
    const qv_py_stype *t = qv_py_stype_by_code(type);
    /* Telemetry has to be excluded by kind, since its sample_type is not what describes its
       payload. Real types fail on ncomp, and unknown codes on the null t. */
    if (self->hdr.kind != QV_KIND_SAMPLES || !t || t->ncomp != 2) {
        PyErr_Format(PyExc_TypeError, "as_complex() needs complex samples, not '%s'",
                     frame_type_name(self));
        return NULL;
    }
    const void *src = qv_msg_data(self->msg);
    /* The same bound as for samples, so the conversion reads only bytes that are present. */
    npy_intp n = frame_count(self, qv_sample_size(type));
    /* An aligned cf32 payload is returned as it is. */
    if (type == QV_SAMPLE_CF32 && ((uintptr_t)src % _Alignof(float)) == 0)
        return Frame_get_samples(self, NULL);
    /* From here on the result is a new array independent of the frame, unlike the direct return
       above, which shares the message's memory. A cf32 payload at an address that is not a
       multiple of the float alignment also comes this way and is copied. */
    PyObject *out = PyArray_SimpleNew(1, &n, NPY_COMPLEX64);
    /* One return for two cases: null with NumPy's exception set, or a finished empty array.
       Stopping at n == 0 also keeps a null src away from the copy. */
    if (!out || n == 0) return out;
    float *dst = (float *)PyArray_DATA((PyArrayObject *)out);
    /* Below the threshold the work is short enough that giving up and retaking the lock is not
       worth it. While the lock is released, the caller's reference to self keeps src alive, and
       out is not yet visible to other threads. */
    if (n >= QV_PY_NOGIL_SAMPLES) {
        Py_BEGIN_ALLOW_THREADS convert_to_cf32(type, src, dst, n);
        Py_END_ALLOW_THREADS
    } else {
        convert_to_cf32(type, src, dst, n);
    }
    return out;
}

static PyObject *Frame_mean_power(FrameObject *self, PyObject *unused) {
    (void)unused;
    double p;
    /* The threshold is compared with the library's sample count, not with the bounded one from
       frame_count. It only decides whether the lock is released; both branches compute the same
       value. */
    if (qv_msg_num_samples(self->msg) >= QV_PY_NOGIL_SAMPLES) {
        Py_BEGIN_ALLOW_THREADS p = qv_msg_mean_power(self->msg);
        Py_END_ALLOW_THREADS
    } else {
        p = qv_msg_mean_power(self->msg);
    }
    return PyFloat_FromDouble(p);
}

static PyObject *Frame_ack(FrameObject *self, PyObject *unused) {
    (void)unused;
    /* qv_py_frame_new leaves receiver null, so a frame can be acknowledged only if its receiver
       was filled in after creation. */
    if (!self->receiver) {
        PyErr_SetString(PyExc_TypeError, "only frames received by a Puller can be acknowledged");
        return NULL;
    }
    /* Asked before the library call, so that a closed Puller gives this plain message and the
       handle is not used for an acknowledgement. */
    if (qv_py_receiver_closed(self->receiver)) {
        PyErr_SetString(PyExc_RuntimeError, "Puller is closed");
        return NULL;
    }
    int rc = qv_msg_ack(self->msg);
    if (rc == QV_ERR_CLOSED) {
        /* The context the frame came from is gone (closed, or the Puller initialised anew). */
        PyErr_SetString(PyExc_RuntimeError, "Puller is closed");
        return NULL;
    }
    if (rc != QV_OK) {
        /* Other failures go through the module's status errors, with the operation's name and
           without extra text. */
        return qv_py_raise_status("Frame.ack", rc, NULL);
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
    /* The library's count as it stands. The length of samples can be smaller, because frame_count
       also bounds it by the payload. */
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

/* The part of each docstring before the "--" line is the signature, which Python splits off for
   inspect and help(). */
static PyMethodDef Frame_methods[] = {
    {"as_complex", (PyCFunction)Frame_as_complex, METH_NOARGS,
     "as_complex($self, /)\n--\n\n"
     "The samples as complex64, integers scaled so that full scale is 1.0 (1/127, 1/32767,\n"
     "1/2147483647). An aligned cf32 payload is returned without a copy."},
    {"mean_power", (PyCFunction)Frame_mean_power, METH_NOARGS,
     "mean_power($self, /)\n--\n\n"
     "Mean of I^2 + Q^2 over the frame, integers scaled to full scale 1.0; 0.0 for telemetry."},
    {"ack", (PyCFunction)Frame_ack, METH_NOARGS,
     "ack($self, /)\n--\n\n"
     "Acknowledge a frame received by a Puller, so the work queue does not deliver it again."},
    {NULL, NULL, 0, NULL},
};

/* The null setters make every attribute read-only. Each read of samples builds a new array object
   over the same bytes, so a write through one array shows in the others. */
static PyGetSetDef Frame_getset[] = {
    {"samples", (getter)Frame_get_samples, NULL,
     "The payload as a NumPy array over the received bytes (no copy): complex64 (cf32),\n"
     "complex128 (cf64), shape (n, 2) int8/int16/int32 with I and Q as columns (ci8/ci16/ci32),\n"
     "a structured array of records (telemetry). The array keeps the frame alive.",
     NULL},
    {"seq", (getter)Frame_get_seq, NULL, "Sequence number of the frame.", NULL},
    {"timestamp_ns", (getter)Frame_get_timestamp_ns, NULL,
     "Sender's timestamp, nanoseconds since the Unix epoch.", NULL},
    {"sample_rate", (getter)Frame_get_sample_rate, NULL, "Sample rate in Hz.", NULL},
    {"center_freq", (getter)Frame_get_center_freq, NULL, "Centre frequency in Hz.", NULL},
    {"sample_type", (getter)Frame_get_sample_type, NULL,
     "'cf32', 'cf64', 'ci32', 'ci16', 'ci8' (or a real type 'f32' ... 'i8'); 'tlm' for\n"
     "telemetry frames.",
     NULL},
    {"kind", (getter)Frame_get_kind, NULL, "0 samples, 1 telemetry.", NULL},
    {"fragmented", (getter)Frame_get_fragmented, NULL,
     "True when the frame travelled in fragments (on a Puller: this frame is one fragment).", NULL},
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
    {"lost", "frames missing from the sequence and not abandoned"},
    {"restarts", "backward seq steps (a sender that started again) and implausible jumps"},
    {"duplicates", "repeated seq, and redeliveries on a Puller"},
    {"refused", "messages refused as malformed"},
    {"abandoned", "fragmented frames given up after some of their fragments came"},
    {"eos", "end-of-stream frames"},
    {"dropped", "messages the client discarded at the queue limit (the reader fell behind)"},
    {NULL, NULL},
};
/* Has to equal the number of named entries above. As the descriptor's last member it also makes
   all ten visible by index and in len(). */
#define QV_PY_STATS_FIELDS 10

static PyStructSequence_Desc RecvStats_desc = {
    "quorvel.stream.RecvStats",
    "Receive statistics of a Subscriber or Puller (the library's qv_rx_stats).",
    RecvStats_fields,
    QV_PY_STATS_FIELDS,
};

static PyArray_Descr *make_tlm_descr(void) {
    /* Explicit "<" codes fix the byte order to little-endian on any host. NumPy packs the fields
       without gaps, at offsets 0, 8, 12 and 14, which gives 8 + 4 + 2 + 2 = 16 bytes. */
    PyObject *fields = Py_BuildValue("[(ss)(ss)(ss)(ss)]", "stamp", "<u8", "value", "<f4",
                                     "probe_id", "<u2", "reserved", "<u2");
    if (!fields) return NULL;
    PyArray_Descr *d = NULL;
    int ok = PyArray_DescrConverter(fields, &d);
    Py_DECREF(fields);
    if (!ok) return NULL;
    /* Catches a change of the C record's size that was not followed in the field list. It compares
       sizes only, so fields swapped or retyped at equal size would pass unnoticed. */
    if (PyDataType_ELSIZE(d) != (npy_intp)sizeof(qv_tlm_record)) {
        Py_DECREF(d);
        PyErr_SetString(PyExc_SystemError, "telemetry record dtype is not 16 bytes");
        return NULL;
    }
    return d;
}

/* Lock held. */
PyObject *qv_py_rx_stats_new(const qv_rx_stats *st) {
    PyObject *s = PyStructSequence_New(&RecvStatsType);
    if (!s) return NULL;
    const uint64_t values[QV_PY_STATS_FIELDS] = {
        st->frames,     st->samples, st->bytes,     st->lost, st->restarts,
        st->duplicates, st->refused, st->abandoned, st->eos,  st->dropped};
    /* PyStructSequence_SetItem steals v. On a failure halfway, releasing s also releases the items
       already stored, as the unfilled slots are null. */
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

/* Ownership of msg passes to this function at once, even when it fails, so callers must not free
   it afterwards. hdr is copied and may live on the caller's stack. */
PyObject *qv_py_frame_new(qv_msg *msg, const qv_frame_header *hdr) {
    FrameObject *frame = PyObject_New(FrameObject, &FrameType);
    if (!frame) {
        qv_msg_free(msg);
        return NULL;
    }
    /* PyObject_New leaves the fields uninitialised, so every one must be set here before the
       object can be released or handed out. */
    frame->msg = msg;
    frame->receiver = NULL;
    frame->hdr = *hdr;
    /* Either sign is enough: a message held in buffer storage, or a header that marks the frame as
       a fragment itself. */
    frame->fragmented =
        qv_msg_storage(msg) == QV_MSG_STORAGE_BUFFER || (hdr->flags & QV_FLAG_FRAGMENT) != 0;
    return (PyObject *)frame;
}

PyTypeObject FrameType = {PyVarObject_HEAD_INIT(NULL, 0).tp_name = "quorvel.stream.Frame"};
/* Zeroed static storage, so tp_name is null until the type has been initialised;
   qv_py_frame_add_types tests for that. */
PyTypeObject RecvStatsType;

int qv_py_frame_add_types(PyObject *m) {
    FrameType.tp_basicsize = sizeof(FrameObject);
    FrameType.tp_dealloc = (destructor)Frame_dealloc;
    FrameType.tp_repr = (reprfunc)Frame_repr;
    /* Without the base type flag Python code cannot subclass Frame. As tp_new is not set either, a
       frame cannot be built from Python, so the methods may count on msg being set. */
    FrameType.tp_flags = Py_TPFLAGS_DEFAULT;
    FrameType.tp_doc = "One received frame; made by the receives of Subscriber, Puller, Requester\n"
                       "and Replier only.";
    FrameType.tp_methods = Frame_methods;
    FrameType.tp_getset = Frame_getset;
    if (PyType_Ready(&FrameType) < 0) return -1;
    /* PyStructSequence_InitType2 is meant to run once per type; a later call finds the name set
       and goes on with the existing type. */
    if (!RecvStatsType.tp_name && PyStructSequence_InitType2(&RecvStatsType, &RecvStats_desc) < 0)
        return -1;
    /* Built once and kept for the life of the process, as frames need it whenever samples is read. */
    if (!qv_py_tlm_descr && !(qv_py_tlm_descr = make_tlm_descr())) return -1;
    /* The names Frame.sample_type gives for samples, and those the sending endpoints take. */
    if (PyModule_AddObjectRef(m, "Frame", (PyObject *)&FrameType) < 0 ||
        PyModule_AddObjectRef(m, "RecvStats", (PyObject *)&RecvStatsType) < 0 ||
        qv_py_add_stype_names(m, "SAMPLE_TYPES", QV_PY_NAMES_ALL) < 0 ||
        qv_py_add_stype_names(m, "SEND_TYPES", QV_PY_NAMES_COMPLEX) < 0)
        return -1;
    return 0;
}
