/* The package's exceptions (stream_error.c), shared by both extension modules: the StreamError
 * family is made once, by quorvel.stream._stream, and the waveform sink's module raises the same
 * classes, which it takes from there the first time it raises one (qv_py_errors_import), so
 * `except StreamError` and `except OSError` catch what either module raises. */
#ifndef QV_PY_ERRORS_H
#define QV_PY_ERRORS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

extern PyObject *qv_py_StreamError;            /* quorvel.stream.StreamError(OSError) */
extern PyObject *qv_py_StreamConnectionError;  /* (StreamError, ConnectionError) */
extern PyObject *qv_py_StreamTimeoutError;     /* (StreamError, TimeoutError) */
extern PyObject *qv_py_StreamInterruptedError; /* (StreamError, InterruptedError) */

/* Raises the exception of status rc: "<what>: <status text> (rc=<rc>)[: <reason>]", with
   .status and .reason; MemoryError for QV_ERR_NOMEM. reason may be null. Returns null. */
PyObject *qv_py_raise_status(const char *what, int rc, const char *reason);
/* Raises the exception of status rc with this message (a new reference, taken over; null
   passes the pending error on), .status rc and .reason None. Returns null. */
PyObject *qv_py_raise_text(int rc, PyObject *message);
/* An endpoint object used in another process than the one that made it (a child of fork(),
   multiprocessing's default on Linux): raises StreamError (status QV_ERR_INVALID) saying so, as
   the library would, and returns -1; 0 in the process that made it. Such a child can only close
   the object, which frees its memory and leaves the parent's connection alone. */
int qv_py_refuse_in_child(const char *what, pid_t owner);
/* Raises StreamConnectionError "<what> cannot open '<endpoint>'[: <reason>]" with .status rc
   (None for 0: qv_last_status() after a failed creation gives it); MemoryError for
   QV_ERR_NOMEM. reason null is the library's text (qv_last_error). Returns null. */
PyObject *qv_py_raise_open(const char *what, const char *endpoint, int rc, const char *reason);
/* The endpoint str as it may be shown: its user part masked (qv_endpoint_mask); None for null
   or None. Every endpoint property returns this, never the password or token given. */
PyObject *qv_py_masked_endpoint(PyObject *endpoint);
/* Makes the exceptions (once) and adds them and status_text() to the module; -1 on failure. */
int qv_py_errors_add(PyObject *module);

/* Takes the family from quorvel.stream._stream, importing it when needed (once; the module
   that makes them returns at once). -1 with an exception set when it cannot be imported. */
int qv_py_errors_import(void);

#endif /* QV_PY_ERRORS_H */
