/* quorvel.stream._stream._retain_set, _retain_remove, _retain_info: the retention calls of
 * qv/retain.h for Python (quorvel/stream/_retain.py holds the public functions). Each call
 * makes its own connection and runs without the interpreter lock. */
#include "stream_module.h"

#include "qv/retain.h"
#include "qv_errors.h"

/* The exception of a failed call: a connection that could not be made as for a create, any
   other status with the library's text. Returns null. */
static PyObject *qv_py_retain_failed(const char *what, const char *endpoint, int rc) {
    /* QV_ERR_INIT alone does not decide the exception: when the library's text contains
       "JetStream", the failure falls through to the status exception and keeps that text. The
       match is case-sensitive, so the choice depends on the library's wording. */
    if (rc == QV_ERR_INIT && !strstr(qv_last_error(), "JetStream"))
        return qv_py_raise_open(what, endpoint, rc, NULL);
    return qv_py_raise_status(what, rc, qv_last_error());
}

static PyObject *qv_py_retain_set(PyObject *self, PyObject *args, PyObject *kwds) {
    (void)self;
    static char *kwlist[] = {"endpoint", "max_age_s", "max_bytes", "replicas", "storage", NULL};
    const char *endpoint = NULL;
    qv_retain_config cfg;
    /* The parser leaves the targets of omitted arguments untouched, so these zeros are what the
       library receives for them. The size is set afterwards because the memset would clear it. */
    memset(&cfg, 0, sizeof cfg);
    cfg.size = sizeof cfg;
    /* The K format writes an unsigned long long, which need not be the same type as the field's
       uint64_t, so the value is parsed here and copied over. */
    unsigned long long max_bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sd|Kii", kwlist, &endpoint, &cfg.max_age_s,
                                     &max_bytes, &cfg.replicas, &cfg.storage))
        return NULL;
    cfg.max_bytes = (uint64_t)max_bytes;
    int rc;
    /* endpoint points into a str that args keeps alive for the whole call, so it stays valid
       without the lock. The macro pair forms a block, hence rc is declared before it. */
    Py_BEGIN_ALLOW_THREADS rc = qv_retain_set(endpoint, &cfg);
    Py_END_ALLOW_THREADS if (rc != QV_OK) return qv_py_retain_failed("retain", endpoint, rc);
    Py_RETURN_NONE;
}

static PyObject *qv_py_retain_remove(PyObject *self, PyObject *args) {
    (void)self;
    const char *endpoint = NULL;
    if (!PyArg_ParseTuple(args, "s", &endpoint)) return NULL;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = qv_retain_remove(endpoint);
    Py_END_ALLOW_THREADS if (rc != QV_OK) return qv_py_retain_failed("retain", endpoint, rc);
    Py_RETURN_NONE;
}

static PyObject *qv_py_retain_info(PyObject *self, PyObject *args) {
    (void)self;
    const char *endpoint = NULL;
    if (!PyArg_ParseTuple(args, "s", &endpoint)) return NULL;
    qv_retain_state st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = qv_retain_info(endpoint, &st);
    /* The result has three outcomes: negative is a failure, 0 means nothing is retained, and a
       positive value means st describes the retention. */
    Py_END_ALLOW_THREADS if (rc < 0) return qv_py_retain_failed("retention", endpoint, rc);
    /* This dict has only two keys, so a caller must test "retained" before reading the others. */
    if (rc == 0) return Py_BuildValue("{sOss}", "retained", Py_False, "stream", st.stream);
    /* Each format pair must match its key and value in order and width; varargs convert nothing,
       hence the casts for K. Any storage other than QV_RETAIN_MEMORY reads as "file". */
    return Py_BuildValue(
        "{sOsssOsdsKsssisKsKsKsKsK}", "retained", Py_True, "stream", st.stream, "foreign",
        st.foreign ? Py_True : Py_False, "max_age_s", st.max_age_s, "max_bytes",
        (unsigned long long)st.max_bytes, "storage",
        st.storage == QV_RETAIN_MEMORY ? "memory" : "file", "replicas", st.replicas, "messages",
        (unsigned long long)st.messages, "bytes", (unsigned long long)st.bytes, "first_seq",
        (unsigned long long)st.first_seq, "oldest_ns", (unsigned long long)st.oldest_ns,
        "oldest_frame_ns", (unsigned long long)st.oldest_frame_ns);
}

/* The table is static because the function objects made from it keep pointing to its entries.
   Flags must match signatures: METH_KEYWORDS passes a third argument, hence the cast. */
static PyMethodDef qv_py_retain_methods[] = {
    {"_retain_set", (PyCFunction)(void (*)(void))qv_py_retain_set, METH_VARARGS | METH_KEYWORDS,
     "_retain_set(endpoint, max_age_s, max_bytes=0, replicas=1, storage=0) -> None\n\n"
     "qv_retain_set; see quorvel.stream.retain."},
    {"_retain_remove", qv_py_retain_remove, METH_VARARGS,
     "_retain_remove(endpoint) -> None\n\nqv_retain_remove; see quorvel.stream.retain."},
    {"_retain_info", qv_py_retain_info, METH_VARARGS,
     "_retain_info(endpoint) -> dict\n\nqv_retain_info; see quorvel.stream.retention."},
    {NULL, NULL, 0, NULL},
};

int qv_py_retain_add(PyObject *module) {
    return PyModule_AddFunctions(module, qv_py_retain_methods);
}
