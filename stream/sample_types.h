/* Facts about each sample type, derived from the one table in stream/sample_types.def, for the
   library, the Python extensions and the command line. Internal (not installed); C11 and C++.

       #include "stream/sample_types.h"

       qv_stype_size(QV_SAMPLE_CI16)            4: bytes per element (0 for an unknown code)
       qv_stype_components(code)                2 for complex, 1 for real, 0 for unknown
       qv_stype_component_size(code)            bytes of one component (2 for ci16), 0 unknown
       qv_stype_full_scale(code)                127.0, 32767.0, 2147483647.0, 1.0 for floats,
                                                0.0 for unknown
       qv_stype_token(code)                     subject token ("CI16"; "UNKNOWN" otherwise)
       qv_stype_pyname(code)                    "ci16"; NULL for an unknown code
       qv_stype_sigmf(code)                     "ci16_le"; NULL where there is none
       qv_stype_from_pyname("ci16")             QV_SAMPLE_CI16; 0 for a name not in the table
       qv_stype_at(i), i < QV_STYPE_COUNT       the codes in table order (complex types first)

   All are static inline (constexpr in C++): with a constant argument they fold to a constant,
   and every translation unit keeps its own copy, so a file compiled for a vector instruction
   set may include this header. To switch over the types, expand the table itself:

       switch (code) {
       #define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, \
                              SOAPY, WFM_WIRE)                                               \
           case CODE: ...;
       #include "stream/sample_types.def"
       #undef QV_SAMPLE_TYPE
       }

   The public header keeps its QV_SAMPLE_* macros as literals (it stands alone); the assertions
   at the end hold them to the table. */
#ifndef QV_STREAM_SAMPLE_TYPES_H
#define QV_STREAM_SAMPLE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "qv/stream.h"

#ifdef __cplusplus
#define QV_STYPE_FN                static inline constexpr
#define QV_STYPE_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QV_STYPE_FN                static inline
#define QV_STYPE_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Row indices of the table; QV_STYPE_COUNT is the number of rows. */
enum {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    QV_STYPE_ROW_##ID,
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    QV_STYPE_COUNT
};

QV_STYPE_FN size_t qv_stype_size(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return SIZE;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0;
    }
}

QV_STYPE_FN int qv_stype_components(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return NCOMP;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0;
    }
}

QV_STYPE_FN size_t qv_stype_component_size(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return sizeof(COMPONENT);
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0;
    }
}

QV_STYPE_FN double qv_stype_full_scale(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return FULL_SCALE;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0.0;
    }
}

QV_STYPE_FN const char *qv_stype_token(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return TOKEN;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return "UNKNOWN";
    }
}

QV_STYPE_FN const char *qv_stype_pyname(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return PYNAME;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return NULL;
    }
}

QV_STYPE_FN const char *qv_stype_sigmf(uint32_t code) {
    switch (code) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE: return SIGMF;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return NULL;
    }
}

/* The code of row i, or 0 past the end. */
QV_STYPE_FN uint32_t qv_stype_at(size_t i) {
    switch (i) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case QV_STYPE_ROW_##ID: return CODE;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return 0;
    }
}

/* Exact, case-sensitive match of a NUL-terminated name against the PYNAME column; name may be
   NULL. Compares by hand so that it stays constexpr in C++. */
QV_STYPE_FN uint32_t qv_stype_from_pyname(const char *name) {
    if (name == NULL) return 0;
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i) {
        const uint32_t code = qv_stype_at(i);
        const char *p = qv_stype_pyname(code);
        size_t k = 0;
        while (p[k] != '\0' && p[k] == name[k]) ++k;
        if (p[k] == '\0' && name[k] == '\0') return code;
    }
    return 0;
}

/* The public codes are literals in qv/stream.h; each must be the table's. */
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    QV_STYPE_ASSERT((CODE) == QV_SAMPLE_##ID, "QV_SAMPLE_" #ID " differs from sample_types.def");
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE

#undef QV_STYPE_FN
#undef QV_STYPE_ASSERT

#endif /* QV_STREAM_SAMPLE_TYPES_H */
