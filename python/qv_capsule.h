/* The interrupt record shared by every native module of the quorvel package. Each extension that
 * carries its own copy of the library includes this after <Python.h> and calls
 * qv_py_adopt_interrupt_record from its PyInit, so that all of them use the one flag and the one
 * polling latency of the sibling module quorvel.interrupt.interrupt. */
#ifndef QV_PY_CAPSULE_H
#define QV_PY_CAPSULE_H

#include <Python.h>

#include "qv/interrupt.h"

#define QV_INTERRUPT_MODULE  "quorvel.interrupt.interrupt"
#define QV_INTERRUPT_ATTR    "_wz_pg_qv_interrupt_guard"
#define QV_INTERRUPT_CAPSULE "quorvel.qv_interrupt_guard._wz_procglobal"

/* Points this module's copy of the library at the sibling module's record. Returns 0, or -1 with
   the interpreter's exception set (from the import, the attribute lookup or the capsule check)
   and nothing adopted. */
static inline int qv_py_adopt_interrupt_record(void) {
    /* The sibling module keeps the record alive for the life of the process, so neither the
       module nor the capsule needs to be held. */
    PyObject *sibling = PyImport_ImportModule(QV_INTERRUPT_MODULE);
    if (!sibling) return -1;
    PyObject *capsule = PyObject_GetAttrString(sibling, QV_INTERRUPT_ATTR);
    Py_DECREF(sibling);
    if (!capsule) return -1;
    void *record = PyCapsule_GetPointer(capsule, QV_INTERRUPT_CAPSULE);
    Py_DECREF(capsule);
    if (!record) return -1;
    qv_interrupt_guard_state_adopt((qv_interrupt_state *)record);
    return 0;
}

#endif /* QV_PY_CAPSULE_H */
