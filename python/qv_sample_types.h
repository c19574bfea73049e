/* The sample types as the Python modules see them, derived from the one vocabulary
 * (stream/sample_types.def, whose facts stream/sample_types.h gives): names, NumPy types and
 * shapes, full scales and the library's send for each type. Include after
 * <numpy/arrayobject.h>. */
#ifndef QV_PY_SAMPLE_TYPES_H
#define QV_PY_SAMPLE_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qv/endpoint.h"
#include "stream/sample_types.h"

/* The library's sends all take (ctx, samples, count, sample_rate, center_freq) and differ only
   in the component type of the samples; the pattern-prefixed variants are identical (the frame
   goes out by the context's own pattern), so the qv_pub_ ones serve every sending pattern. */
typedef int (*qv_py_send_fn)(qv_ctx *ctx, const void *samples, size_t count, double sample_rate,
                             double center_freq);

static inline int qv_py_send_ci8(qv_ctx *c, const void *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci8(c, (const int8_t *)s, n, fs, fc);
}
static inline int qv_py_send_ci16(qv_ctx *c, const void *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci16(c, (const int16_t *)s, n, fs, fc);
}
static inline int qv_py_send_ci32(qv_ctx *c, const void *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci32(c, (const int32_t *)s, n, fs, fc);
}
static inline int qv_py_send_cf32(qv_ctx *c, const void *s, size_t n, double fs, double fc) {
    return qv_pub_send_cf32(c, (const float *)s, n, fs, fc);
}
static inline int qv_py_send_cf64(qv_ctx *c, const void *s, size_t n, double fs, double fc) {
    return qv_pub_send_cf64(c, (const double *)s, n, fs, fc);
}

/* By the C type of one component: its NumPy type, the NumPy complex type of a pair of them
   (floating components only, else -1), and the library's send of interleaved pairs. */
#define QV_PY_NPY_COMPONENT(C)                                                                     \
    _Generic((C)0,                                                                                 \
        int8_t: NPY_INT8,                                                                          \
        int16_t: NPY_INT16,                                                                        \
        int32_t: NPY_INT32,                                                                        \
        float: NPY_FLOAT32,                                                                        \
        double: NPY_FLOAT64)
#define QV_PY_NPY_COMPLEX(C)                                                                       \
    _Generic((C)0, float: NPY_COMPLEX64, double: NPY_COMPLEX128, default: -1)
#define QV_PY_SEND_PAIRS(C)                                                                        \
    _Generic((C)0,                                                                                 \
        int8_t: qv_py_send_ci8,                                                                    \
        int16_t: qv_py_send_ci16,                                                                  \
        int32_t: qv_py_send_ci32,                                                                  \
        float: qv_py_send_cf32,                                                                    \
        double: qv_py_send_cf64)

typedef struct qv_py_stype {
    uint32_t code;      /* QV_SAMPLE_* */
    const char *name;   /* "ci16", the name Python and the error texts use */
    size_t size;        /* bytes per element */
    int ncomp;          /* 2 complex (I then Q), 1 real */
    int component;      /* NumPy type of one component */
    int complex_dtype;  /* NumPy type of one element of a complex float type, else -1 */
    double full_scale;  /* the component value that stands for 1.0 */
    qv_py_send_fn send; /* the library's send of this type; null for the real types */
    int wfm_wire;       /* the waveform sink's wire type index (WFM_WIRE_*), -1 if it sends none */
} qv_py_stype;

/* The vocabulary in its own order: the five complex types first. */
static inline const qv_py_stype *qv_py_stypes(size_t *count) {
    static const qv_py_stype table[] = {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    {CODE,                                                                                         \
     PYNAME,                                                                                       \
     SIZE,                                                                                         \
     NCOMP,                                                                                        \
     QV_PY_NPY_COMPONENT(COMPONENT),                                                               \
     (NCOMP) == 2 ? QV_PY_NPY_COMPLEX(COMPONENT) : -1,                                             \
     FULL_SCALE,                                                                                   \
     (NCOMP) == 2 ? QV_PY_SEND_PAIRS(COMPONENT) : NULL,                                            \
     WFM_WIRE},
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

/* Null for a code outside the vocabulary. */
static inline const qv_py_stype *qv_py_stype_by_code(uint32_t code) {
    size_t n;
    const qv_py_stype *t = qv_py_stypes(&n);
    for (size_t i = 0; i < n; i++)
        if (t[i].code == code) return &t[i];
    return NULL;
}

/* Exact, case-sensitive; null for a name outside the vocabulary. */
static inline const qv_py_stype *qv_py_stype_by_name(const char *name) {
    return qv_py_stype_by_code(qv_stype_from_pyname(name));
}

/* The waveform sink's wire type of index i (WFM_WIRE_*), or null past the last one. */
static inline const qv_py_stype *qv_py_stype_by_wfm_wire(int i) {
    size_t n;
    const qv_py_stype *t = qv_py_stypes(&n);
    for (size_t k = 0; k < n; k++)
        if (t[k].wfm_wire == i && i >= 0) return &t[k];
    return NULL;
}

/* Which names qv_py_stype_names gives. */
enum {
    QV_PY_NAMES_ALL,    /* every type, in the vocabulary's order */
    QV_PY_NAMES_COMPLEX /* the complex types, which the sending endpoints send */
};

/* A new tuple of the chosen names (str), in the vocabulary's order, or null with an exception
   set. quorvel.stream exports these tuples so that Python code (and the test that holds the
   stubs' Literals to them) reads the vocabulary instead of a copy of it. */
static inline PyObject *qv_py_stype_names(int which) {
    size_t n;
    const qv_py_stype *t = qv_py_stypes(&n);
    PyObject *list = PyList_New(0);
    if (!list) return NULL;
    for (size_t k = 0; k < n; k++) {
        if (which == QV_PY_NAMES_COMPLEX && t[k].ncomp != 2) continue;
        PyObject *name = PyUnicode_FromString(t[k].name);
        if (!name || PyList_Append(list, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(list);
            return NULL;
        }
        Py_DECREF(name);
    }
    PyObject *tuple = PyList_AsTuple(list);
    Py_DECREF(list);
    return tuple;
}

/* Adds the tuple of the chosen names to module m as key; 0, or -1 with an exception set. */
static inline int qv_py_add_stype_names(PyObject *m, const char *key, int which) {
    PyObject *names = qv_py_stype_names(which);
    if (!names) return -1;
    const int rc = PyModule_AddObjectRef(m, key, names);
    Py_DECREF(names);
    return rc;
}

#endif /* QV_PY_SAMPLE_TYPES_H */
