/* quorvel.interrupt.interrupt: the process-wide interrupt record shared by every native module
 * of the package. The record lives in this module's static storage, so it stays valid for the
 * life of the process (CPython never unloads extension modules). It is handed out as the
 * capsule "_wz_pg_qv_interrupt_guard"; the functions below give Python code the same flag. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

/* Same layout as qv_interrupt_state: a 32-bit flag, then a 32-bit latency in milliseconds. */
typedef struct {
    int32_t flag;
    uint32_t latency_ms;
} qv_interrupt_record;

static qv_interrupt_record qv_interrupt_process_record = {0, 100};

#define QV_CAPSULE_NAME "quorvel.qv_interrupt_guard._wz_procglobal"

/* Single 32-bit loads and stores, as the native side does, so signal handlers and threads may
   write the record at any time. */
static PyObject *qv_py_interrupt(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    __atomic_store_n(&qv_interrupt_process_record.flag, 1, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

static PyObject *qv_py_resume(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    __atomic_store_n(&qv_interrupt_process_record.flag, 0, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

static PyObject *qv_py_interrupted(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyBool_FromLong(__atomic_load_n(&qv_interrupt_process_record.flag, __ATOMIC_RELAXED) !=
                           0);
}

static PyObject *qv_py_set_latency_ms(PyObject *self, PyObject *arg) {
    (void)self;
    unsigned long ms = PyLong_AsUnsignedLong(arg);
    if (ms == (unsigned long)-1 && PyErr_Occurred()) return NULL;
    if (ms > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "latency_ms must fit in 32 bits");
        return NULL;
    }
    __atomic_store_n(&qv_interrupt_process_record.latency_ms, ms == 0 ? 100u : (uint32_t)ms,
                     __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

static PyObject *qv_py_latency_ms(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyLong_FromUnsignedLong(
        __atomic_load_n(&qv_interrupt_process_record.latency_ms, __ATOMIC_RELAXED));
}

/* Each docstring begins with its text signature, for inspect.signature and help(). */
static PyMethodDef qv_interrupt_methods[] = {
    {"interrupt", qv_py_interrupt, METH_NOARGS,
     "interrupt()\n--\n\n"
     "Set the process-wide interrupt flag: blocking receives return promptly."},
    {"resume", qv_py_resume, METH_NOARGS,
     "resume()\n--\n\n"
     "Clear the process-wide interrupt flag."},
    {"interrupted", qv_py_interrupted, METH_NOARGS,
     "interrupted()\n--\n\n"
     "True while the interrupt flag is set."},
    {"set_latency_ms", qv_py_set_latency_ms, METH_O,
     "set_latency_ms(ms, /)\n--\n\n"
     "Set the longest wait slice of a blocking receive, in milliseconds (0 stores 100)."},
    {"latency_ms", qv_py_latency_ms, METH_NOARGS,
     "latency_ms()\n--\n\n"
     "The longest wait slice, in milliseconds."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef qv_interrupt_moduledef = {
    PyModuleDef_HEAD_INIT,
    "interrupt",
    "The process-wide interrupt flag and polling latency shared by quorvel's native modules.",
    -1,
    qv_interrupt_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_interrupt(void) {
    PyObject *m = PyModule_Create(&qv_interrupt_moduledef);
    if (!m) return NULL;
    PyObject *cap = PyCapsule_New(&qv_interrupt_process_record, QV_CAPSULE_NAME, NULL);
    if (!cap || PyModule_AddObject(m, "_wz_pg_qv_interrupt_guard", cap) < 0) {
        Py_XDECREF(cap);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
