/* quorvel.stream._stream._list_streams: qv_streams_list for Python. The listing runs without
 * the interpreter lock; its callback only copies each stream's re-written JSON text, and the
 * Python objects are made afterwards (quorvel/stream/_directory.py parses the text). */
#include "stream_module.h"

#include <stdlib.h>

#include "qv/directory.h"
#include "qv/interrupt.h"
#include "qv_meta_dict.h"

/* Collects stream descriptions in C memory while the interpreter lock is released, then turns them
   into a Python list paired with a dict of report counters. One qv_py_collected on the caller's
   stack links the two halves: the library hands it to the callback for each stream, and the caller
   reads and frees it once the lock is held again. Failures inside the callback travel back through
   that struct, since no Python exception can be set without the lock. Separately, a small adapter
   copies a Python metadata dict into a context. */
typedef struct {
    char **texts;
    size_t count;
    size_t cap;
    int failed; /* an allocation failed: the listing stops */
} qv_py_collected;

static int qv_py_collect(const qv_stream_info *info, void *user) {
    qv_py_collected *c = (qv_py_collected *)user;
    /* Capacity goes 0, 16, 32 and so on, so the 17th text triggers the second allocation. If
       realloc fails, the old array is still in c->texts and is released by qv_py_collected_free. */
    if (c->count == c->cap) {
        size_t cap = c->cap ? 2 * c->cap : 16;
        char **t = (char **)realloc(c->texts, cap * sizeof *t);
        if (!t) {
            c->failed = 1;
            return 1;
        }
        c->texts = t;
        c->cap = cap;
    }
    size_t n = strlen(info->json) + 1;
    char *copy = (char *)malloc(n);
    if (!copy) {
        c->failed = 1;
        return 1;
    }
    memcpy(copy, info->json, n);
    /* The count grows only once the copy exists, so the cleanup loop never meets an unset slot. */
    c->texts[c->count++] = copy;
    return 0;
}

static void qv_py_collected_free(qv_py_collected *c) {
    for (size_t i = 0; i < c->count; i++) free(c->texts[i]);
    free(c->texts);
}

static PyObject *qv_py_list_streams(PyObject *self, PyObject *args, PyObject *kwds) {
    (void)self;
    static char *kwlist[] = {"url", "wait_ms", NULL};
    const char *url = NULL;
    int wait_ms = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|i", kwlist, &url, &wait_ms)) return NULL;
    qv_py_collected c = {NULL, 0, 0, 0};
    qv_streams_report rep;
    const int main_thread = PyThread_get_thread_ident() == qv_py_main_thread;
    int rc;
    for (;;) {
        memset(&rep, 0, sizeof rep);
        rep.size = sizeof rep;
        /* Ctrl-C reaches the listing as it reaches a receive: forwarded to the interrupt flag
           while the main thread waits here, then Python's handler runs. */
        const uint32_t signals_before = qv_py_sigint_seen();
        const int forwarding = main_thread && qv_py_sigint_install(signals_before);
        Py_BEGIN_ALLOW_THREADS rc = qv_streams_list(url, wait_ms, qv_py_collect, &c, &rep);
        Py_END_ALLOW_THREADS int signalled = 0;
        if (forwarding) {
            qv_py_sigint_restore();
            /* A changed count means that a forwarded SIGINT arrived during this pass. The flag it
               set must be cleared here, or it would end later waits too. */
            if (qv_py_sigint_seen() != signals_before) {
                qv_resume();
                signalled = 1;
            }
        }
        /* An interrupt without a counted signal is an explicit request to stop: it leaves the loop
           and is raised below as StreamInterruptedError. */
        if (rc != QV_ERR_INTERRUPTED || !signalled) break;
        if (PyErr_CheckSignals() < 0) { /* KeyboardInterrupt, usually */
            qv_py_collected_free(&c);
            return NULL;
        }
        /* The handler returned: list again from the start. */
    }
    /* Tested before rc, so a failed allocation in the callback becomes MemoryError whatever status
       the stopped listing returned. */
    if (c.failed) {
        qv_py_collected_free(&c);
        return PyErr_NoMemory();
    }
    if (rc < 0) {
        qv_py_collected_free(&c);
        if (rc == QV_ERR_INIT) return qv_py_raise_open("list_streams", url, rc, NULL);
        /* A refused subscription (QV_ERR_RECV) says which subject, and why, in the thread's
           error text. */
        return qv_py_raise_status("list_streams", rc, qv_last_error());
    }
    PyObject *list = PyList_New((Py_ssize_t)c.count);
    if (!list) {
        qv_py_collected_free(&c);
        return NULL;
    }
    for (size_t i = 0; i < c.count; i++) {
        /* Decoding is strict: one text that is not valid UTF-8 fails the whole call. */
        PyObject *s = PyUnicode_FromString(c.texts[i]);
        if (!s) {
            Py_DECREF(list);
            qv_py_collected_free(&c);
            return NULL;
        }
        /* Takes over the reference to s, so releasing the list on a later failure also releases
           the strings already stored. */
        PyList_SET_ITEM(list, (Py_ssize_t)i, s);
    }
    qv_py_collected_free(&c);
    /* "N" hands the list's reference to the tuple, so it needs no Py_DECREF here. "K" reads an
       unsigned long long from the variable arguments, hence the casts. */
    return Py_BuildValue("N{sKsKsKsOsKsKsO}", list, "received", (unsigned long long)rep.received,
                         "skipped", (unsigned long long)rep.skipped, "gone",
                         (unsigned long long)rep.gone, "last_values",
                         rep.last_values ? Py_True : Py_False, "truncated",
                         (unsigned long long)rep.truncated, "stale", (unsigned long long)rep.stale,
                         "bucket_unfit", rep.bucket_unfit ? Py_True : Py_False);
}

/* Gives qv_ctx_set_meta the void-pointer signature that qv_py_meta_from_dict calls back; ctx must
   be the qv_ctx passed along with it. */
static int set_ctx_meta(void *ctx, const char *key, const char *value) {
    return qv_ctx_set_meta((qv_ctx *)ctx, key, value);
}

int qv_py_set_meta(qv_ctx *ctx, PyObject *meta) {
    return qv_py_meta_from_dict(meta, set_ctx_meta, ctx);
}

static PyMethodDef qv_py_directory_methods[] = {
    {"_list_streams", (PyCFunction)(void (*)(void))qv_py_list_streams, METH_VARARGS | METH_KEYWORDS,
     "_list_streams(url, wait_ms=-1) -> (list of JSON texts, report dict)\n\n"
     "The streams announced on the server of url (qv_streams_list); see "
     "quorvel.stream.list_streams."},
    {NULL, NULL, 0, NULL},
};

int qv_py_directory_add(PyObject *module) {
    return PyModule_AddFunctions(module, qv_py_directory_methods);
}
