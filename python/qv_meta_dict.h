/* The `meta` keyword every sending type of the package takes: a dict of str to str handed, entry
 * by entry, to the stream directory's metadata of one sending context. Included after
 * <Python.h> by each module that has such a type. */
#ifndef QV_PY_META_DICT_H
#define QV_PY_META_DICT_H

#include <Python.h>

#include "qv/stream.h"

/* Sets one entry on target; a library status (QV_OK, or why it was refused). */
typedef int (*qv_py_meta_setter)(void *target, const char *key, const char *value);

/* Every entry of meta through set: 0, or -1 with TypeError for what is not str to str and
   ValueError for what the library refuses (control characters, beyond its bounds). */
static inline int qv_py_meta_from_dict(PyObject *meta, qv_py_meta_setter set, void *target) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(meta, &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "meta must be a dict of str to str");
            return -1;
        }
        const char *k = PyUnicode_AsUTF8(key);
        const char *v = k ? PyUnicode_AsUTF8(value) : NULL;
        if (!v) return -1;
        const int rc = set(target, k, v);
        if (rc != QV_OK) {
            PyErr_Format(PyExc_ValueError, "meta %R: %s (rc=%d)", key, qv_strerror(rc), rc);
            return -1;
        }
    }
    return 0;
}

#endif
