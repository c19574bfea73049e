/*
 * Spells out the complex type names for messages and sends a block through the library call that
 * fits its type code. Both work from the shared sample-type table, so a new row there reaches them
 * without a list kept here. The code known at run time picks a case, and that case's component
 * type picks the send_typed overload.
 */
#include "tools/qvstream/sample_types.hpp"

namespace qvcli {

std::string complex_type_list(bool datatypes, const char *last_separator) {
    std::string out;
    for (size_t k = 0; k < kComplexCount; ++k) {
        if (k) out += k + 1 == kComplexCount ? last_separator : ", ";
        const ComplexType &t = kComplexTypes.rows[k];
        out += datatypes ? t.datatype : t.name;
    }
    return out;
}

namespace {
// The typed sends of the public API, one per component type.
int send_typed(qv_ctx *p, const int8_t *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci8(p, s, n, fs, fc);
}
int send_typed(qv_ctx *p, const int16_t *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci16(p, s, n, fs, fc);
}
int send_typed(qv_ctx *p, const int32_t *s, size_t n, double fs, double fc) {
    return qv_pub_send_ci32(p, s, n, fs, fc);
}
int send_typed(qv_ctx *p, const float *s, size_t n, double fs, double fc) {
    return qv_pub_send_cf32(p, s, n, fs, fc);
}
int send_typed(qv_ctx *p, const double *s, size_t n, double fs, double fc) {
    return qv_pub_send_cf64(p, s, n, fs, fc);
}
}  // namespace

int send_block(qv_ctx *pub, uint32_t type, const void *data, size_t n, double fs, double fc) {
    // This function is not a template, so the branch dropped by if constexpr is still checked by
    // the compiler: a COMPONENT without a send_typed overload breaks the build even in a
    // one-component row.
    switch (type) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case CODE:                                                                                     \
        if constexpr (NCOMP == 2)                                                                  \
            return send_typed(pub, static_cast<const COMPONENT *>(data), n, fs, fc);               \
        break;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    }
    // Reached by codes not in the table and by rows that are not complex.
    return QV_ERR_INVALID;
}

}  // namespace qvcli
