// The complex sample types the command sends and records, derived from the library's one
// sample-type table (stream/sample_types.def): the rows with two components.
#pragma once

#include <qv/qvstream.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvcli {

struct ComplexType {
    uint32_t code;         // QV_SAMPLE_CI8 ...
    const char *name;      // "ci8", as --type and the error texts spell it
    size_t size;           // bytes per complex sample
    const char *datatype;  // SigMF core:datatype
    double full_scale;     // component value that stands for 1.0
};

#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    NCOMP == 2 ? 1 : 0,
inline constexpr int kComplexRows[] = {
#include "stream/sample_types.def"
};
#undef QV_SAMPLE_TYPE

inline constexpr size_t kComplexCount = [] {
    size_t n = 0;
    for (int row : kComplexRows) n += size_t(row);
    return n;
}();

namespace detail {
struct AnyType {
    ComplexType type;
    int components;
};
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    {{CODE, PYNAME, SIZE, SIGMF, FULL_SCALE}, NCOMP},
inline constexpr AnyType kAllTypes[] = {
#include "stream/sample_types.def"
};
#undef QV_SAMPLE_TYPE
}  // namespace detail

// The complex rows, in the table's order.
inline constexpr auto kComplexTypes = [] {
    struct Table {
        ComplexType rows[kComplexCount];
        const ComplexType *begin() const { return rows; }
        const ComplexType *end() const { return rows + kComplexCount; }
    } t{};
    size_t k = 0;
    for (const auto &any : detail::kAllTypes)
        if (any.components == 2) t.rows[k++] = any.type;
    return t;
}();

// The row of a complex type by code, or null.
inline const ComplexType *complex_type(uint32_t code) {
    for (const ComplexType &t : kComplexTypes)
        if (t.code == code) return &t;
    return nullptr;
}

// The row of a complex type by its name, or null.
inline const ComplexType *complex_type_named(std::string_view name) {
    for (const ComplexType &t : kComplexTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// "a, b, c or d" of the rows' names (datatypes: the SigMF names), for usage and error texts.
std::string complex_type_list(bool datatypes, const char *last_separator = " or ");

// Sends n samples of a complex type through the library's typed send of that type.
int send_block(qv_ctx *pub, uint32_t type, const void *data, size_t n, double fs, double fc);

}  // namespace qvcli
