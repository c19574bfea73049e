/* quorvel.stream._stream: the package's exceptions and status_text().
 *
 * StreamError (an OSError) carries the library's status in .status and, when the library said
 * why, the reason in .reason; its text is "<what>: <status text> (rc=<status>)[: <reason>]".
 * The statuses that have a standard meaning raise a subclass that is also the standard
 * exception: a timeout is a TimeoutError, an explicit interrupt an InterruptedError; a receive
 * that the client failed (the server gone), a connection that is closed or draining and an
 * endpoint that cannot be opened are a ConnectionError. So callers catch either the family or
 * the meaning.
 *
 * Both extension modules compile this file, each over its own copy of the library; the classes
 * are made only by quorvel.stream._stream (qv_py_errors_add), and quorvel.wfm.wfm_sink takes
 * them from there when it first raises one (qv_py_errors_import), so there is one family. */
#include "qv_errors.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qv/endpoint.h"
#include "qv/stream.h"

PyObject *qv_py_StreamError;
PyObject *qv_py_StreamConnectionError;
PyObject *qv_py_StreamTimeoutError;
PyObject *qv_py_StreamInterruptedError;

static PyObject *class_for(int rc) {
    switch (rc) {
    case QV_ERR_TIMEOUT: return qv_py_StreamTimeoutError;
    case QV_ERR_INTERRUPTED: return qv_py_StreamInterruptedError;
    case QV_ERR_RECV:
    case QV_ERR_CLOSED: return qv_py_StreamConnectionError;
    default: return qv_py_StreamError;
    }
}

/* Raises cls(message) with .status and .reason set (status null: None); OSError when the
   family is not there (the waveform sink's module without quorvel.stream). */
static PyObject *raise_with(PyObject *cls, PyObject *message, PyObject *status,
                            const char *reason) {
    if (!message) return NULL;
    if (!cls) cls = PyExc_OSError;
    PyObject *exc = PyObject_CallOneArg(cls, message);
    Py_DECREF(message);
    if (!exc) return NULL;
    PyObject *why = reason ? PyUnicode_DecodeUTF8(reason, (Py_ssize_t)strlen(reason), "replace")
                           : Py_NewRef(Py_None);
    if (!why || PyObject_SetAttrString(exc, "status", status ? status : Py_None) < 0 ||
        PyObject_SetAttrString(exc, "reason", why) < 0) {
        Py_XDECREF(why);
        Py_DECREF(exc);
        return NULL;
    }
    Py_DECREF(why);
    PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
    Py_DECREF(exc);
    return NULL;
}

PyObject *qv_py_raise_text(int rc, PyObject *message) {
    PyObject *status = PyLong_FromLong(rc);
    if (!status) {
        Py_XDECREF(message);
        return NULL;
    }
    PyObject *r = raise_with(class_for(rc), message, status, NULL);
    Py_DECREF(status);
    return r;
}

PyObject *qv_py_raise_status(const char *what, int rc, const char *reason) {
    if (rc == QV_ERR_NOMEM) return PyErr_NoMemory();
    PyObject *message =
        reason && *reason
            ? PyUnicode_FromFormat("%s: %s (rc=%d): %s", what, qv_strerror(rc), rc, reason)
            : PyUnicode_FromFormat("%s: %s (rc=%d)", what, qv_strerror(rc), rc);
    PyObject *status = PyLong_FromLong(rc);
    if (!status) {
        Py_XDECREF(message);
        return NULL;
    }
    PyObject *r = raise_with(class_for(rc), message, status, reason && *reason ? reason : NULL);
    Py_DECREF(status);
    return r;
}

int qv_py_refuse_in_child(const char *what, pid_t owner) {
    if (owner == getpid()) return 0;
    char reason[256];
    snprintf(reason, sizeof reason,
             "this handle was created in process %ld and cannot be used in process %ld (a forked "
             "child shares its parent's connection); make a new one in the child",
             (long)owner, (long)getpid());
    qv_py_raise_status(what, QV_ERR_INVALID, reason);
    return -1;
}

PyObject *qv_py_raise_open(const char *what, const char *endpoint, int rc, const char *reason) {
    /* The endpoint is shown with its user part masked and its control characters escaped
       (repr); without a reason of the caller's, the library's own (qv_last_error), less the
       endpoint it begins with. */
    if (rc == QV_ERR_NOMEM) return PyErr_NoMemory();
    char masked[1024];
    qv_endpoint_mask(endpoint, masked, sizeof masked);
    if (!reason || !*reason) {
        reason = qv_last_error();
        const size_t n = strlen(masked);
        if (strncmp(reason, masked, n) == 0 && reason[n] == ':' && reason[n + 1] == ' ')
            reason += n + 2;
    }
    PyObject *shown = PyUnicode_DecodeUTF8(masked, (Py_ssize_t)strlen(masked), "backslashreplace");
    if (!shown) return NULL;
    PyObject *message = *reason ? PyUnicode_FromFormat("%s cannot open %R: %s", what, shown, reason)
                                : PyUnicode_FromFormat("%s cannot open %R", what, shown);
    Py_DECREF(shown);
    PyObject *status = rc ? PyLong_FromLong(rc) : Py_NewRef(Py_None);
    if (!status) {
        Py_XDECREF(message);
        return NULL;
    }
    PyObject *r = raise_with(qv_py_StreamConnectionError, message, status, *reason ? reason : NULL);
    Py_DECREF(status);
    return r;
}

PyObject *qv_py_masked_endpoint(PyObject *endpoint) {
    if (!endpoint || endpoint == Py_None) Py_RETURN_NONE;
    Py_ssize_t len = 0;
    const char *ep = PyUnicode_AsUTF8AndSize(endpoint, &len);
    if (!ep) return NULL;
    size_t cap = (size_t)len + 64;
    for (;;) {
        char *buf = PyMem_Malloc(cap);
        if (!buf) return PyErr_NoMemory();
        const size_t n = qv_endpoint_mask(ep, buf, cap);
        if (n < cap) {
            PyObject *r = PyUnicode_DecodeUTF8(buf, (Py_ssize_t)n, "surrogateescape");
            PyMem_Free(buf);
            return r;
        }
        PyMem_Free(buf);
        cap = n + 1;
    }
}

static PyObject *status_text(PyObject *module, PyObject *code) {
    (void)module;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(code, &overflow);
    if (v == -1 && PyErr_Occurred()) return NULL;
    if (overflow || v < INT32_MIN || v > INT32_MAX) v = 1; /* no status: "Unknown error" */
    return PyUnicode_FromString(qv_strerror((int)v));
}

static PyMethodDef error_functions[] = {
    {"status_text", (PyCFunction)status_text, METH_O,
     "status_text(code, /)\n--\n\n"
     "The library's text for a status code, as StreamSink.send returns them: 0 'Success',\n"
     "-2 'Send error', -4 'Invalid argument', -5 'Timeout', -9 'Context is draining or\n"
     "closed', ...; 'Unknown error' for any other int."},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(StreamError_doc,
             "A failure the stream library reported. `status` is its status code (a negative int; "
             "None when\n"
             "the library gave none, as for an endpoint that could not be opened), `reason` what "
             "the library\n"
             "said about it, when it did. str() names the call, the status text and the status.");

static PyObject *new_error(const char *name, const char *doc, PyObject *bases, PyObject *dict) {
    if (!bases) return NULL;
    PyObject *cls = PyErr_NewExceptionWithDoc(name, doc, bases, dict);
    Py_DECREF(bases);
    return cls;
}

int qv_py_errors_import(void) {
    if (qv_py_StreamError) return 0;
    PyObject *mod = PyImport_ImportModule("quorvel.stream._stream");
    if (!mod) return -1;
    PyObject *cls[4] = {NULL, NULL, NULL, NULL};
    static const char *const names[4] = {"StreamError", "StreamConnectionError",
                                         "StreamTimeoutError", "StreamInterruptedError"};
    int ok = 1;
    for (int i = 0; i < 4 && ok; i++) {
        cls[i] = PyObject_GetAttrString(mod, names[i]);
        ok = cls[i] != NULL;
    }
    Py_DECREF(mod);
    if (!ok) {
        for (int i = 0; i < 4; i++) Py_XDECREF(cls[i]);
        return -1;
    }
    /* Kept for the life of the process, as the module that made them keeps them. */
    qv_py_StreamError = cls[0];
    qv_py_StreamConnectionError = cls[1];
    qv_py_StreamTimeoutError = cls[2];
    qv_py_StreamInterruptedError = cls[3];
    return 0;
}

int qv_py_errors_add(PyObject *m) {
    if (!qv_py_StreamError) {
        PyObject *dict = Py_BuildValue("{sOsO}", "status", Py_None, "reason", Py_None);
        if (!dict) return -1;
        qv_py_StreamError = PyErr_NewExceptionWithDoc("quorvel.stream.StreamError", StreamError_doc,
                                                      PyExc_OSError, dict);
        Py_DECREF(dict);
        if (!qv_py_StreamError) return -1;
        qv_py_StreamConnectionError = new_error(
            "quorvel.stream.StreamConnectionError",
            "The server cannot be reached, or the endpoint cannot be opened: a StreamError that\n"
            "is also a ConnectionError.",
            PyTuple_Pack(2, qv_py_StreamError, PyExc_ConnectionError), NULL);
        qv_py_StreamTimeoutError =
            new_error("quorvel.stream.StreamTimeoutError",
                      "A budget ran out (status -5): a StreamError that is also a TimeoutError.",
                      PyTuple_Pack(2, qv_py_StreamError, PyExc_TimeoutError), NULL);
        qv_py_StreamInterruptedError = new_error(
            "quorvel.stream.StreamInterruptedError",
            "A wait ended by an explicit interrupt (status -8): a StreamError that is also an\n"
            "InterruptedError.",
            PyTuple_Pack(2, qv_py_StreamError, PyExc_InterruptedError), NULL);
        if (!qv_py_StreamConnectionError || !qv_py_StreamTimeoutError ||
            !qv_py_StreamInterruptedError)
            return -1;
    }
    if (PyModule_AddObjectRef(m, "StreamError", qv_py_StreamError) < 0 ||
        PyModule_AddObjectRef(m, "StreamConnectionError", qv_py_StreamConnectionError) < 0 ||
        PyModule_AddObjectRef(m, "StreamTimeoutError", qv_py_StreamTimeoutError) < 0 ||
        PyModule_AddObjectRef(m, "StreamInterruptedError", qv_py_StreamInterruptedError) < 0)
        return -1;
    return PyModule_AddFunctions(m, error_functions);
}
