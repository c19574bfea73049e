/* quorvel.stream._stream: the stream directory's reader for Python (python/stream_directory.c),
 * registered as module functions by PyInit__stream. */
#ifndef QV_PY_STREAM_DIRECTORY_H
#define QV_PY_STREAM_DIRECTORY_H

#include <Python.h>

extern PyMethodDef qv_py_directory_methods[];

#endif /* QV_PY_STREAM_DIRECTORY_H */
