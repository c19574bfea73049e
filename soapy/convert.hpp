// Sample conversion between the stream's wire types and SoapySDR's stream formats.
//
// The formats are the rows of the library's sample-type table (stream/sample_types.def) that have
// a SoapySDR format name; their sizes, full scales and names all come from that table. The rules
// are the library's own: integers become floats through the same double scale as the mean power
// and the Python receiver (v * (1 / F), F the type's full scale); floats become integers by the
// waveform sink's saturation rule (kernels/convert_ref.hpp: v > 1 gives +F, v < -1 gives -F,
// otherwise v * F truncated toward zero, NaN gives 0), a double first narrowed to float as the
// sink's input is. Integer widening is an exact left shift (ci8 -> CS16 is v << 8, as SoapySDR's
// own converters do it), integer narrowing the arithmetic right shift. Float to float is a plain
// cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kernels/convert_ref.hpp"
#include "qv/stream.h"
#include "stream/sample_types.h"

namespace qv::soapy {

// A row of the sample-type table, named by its ID. Only the rows with a SoapySDR format name
// (fmt_name not null) are formats this module streams; None is no format.
enum class Fmt : uint8_t {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    ID = QV_STYPE_ROW_##ID,
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    None = QV_STYPE_COUNT
};

// The wire code of a format (0 for None).
constexpr uint32_t wire_from_fmt(Fmt f) { return qv_stype_at(static_cast<size_t>(f)); }

// SoapySDR's name of the format ("CS16"), or null for a row SoapySDR has no format for.
constexpr const char *fmt_name(Fmt f) {
    switch (f) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case Fmt::ID: return SOAPY;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: return nullptr;
    }
}

// The library's name of the format's wire type ("ci16"), or "" for None.
constexpr const char *wire_name(Fmt f) {
    const char *p = qv_stype_pyname(wire_from_fmt(f));
    return p ? p : "";
}

// The format of a wire code: None for a code outside the table or without a SoapySDR format.
constexpr Fmt fmt_from_wire(uint32_t type) {
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i)
        if (qv_stype_at(i) == type && fmt_name(static_cast<Fmt>(i))) return static_cast<Fmt>(i);
    return Fmt::None;
}

inline Fmt fmt_from_soapy(const std::string &name) {
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i) {
        const char *n = fmt_name(static_cast<Fmt>(i));
        if (n && name == n) return static_cast<Fmt>(i);
    }
    return Fmt::None;
}

// Bytes of one complex sample (0 for None).
constexpr size_t fmt_size(Fmt f) { return qv_stype_size(wire_from_fmt(f)); }

// The component value that stands for 1.0 (1.0 for None).
constexpr double fmt_full_scale(Fmt f) {
    return f == Fmt::None ? 1.0 : qv_stype_full_scale(wire_from_fmt(f));
}

namespace detail {

// The component type and full scale of each row, from the table.
template <Fmt F>
struct Row;
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    template <>                                                                                    \
    struct Row<Fmt::ID> {                                                                          \
        using Component = COMPONENT;                                                               \
        static constexpr double full = FULL_SCALE;                                                 \
    };
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE

// Payloads lie in transport messages at any address: every access goes through memcpy, which the
// compiler turns into unaligned loads and stores and still vectorises.
template <typename T>
inline T load(const unsigned char *p, size_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}
template <typename T>
inline void store(unsigned char *p, size_t i, T v) {
    std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}

template <Fmt From, Fmt To>
inline void convert_components(const unsigned char *__restrict src, unsigned char *__restrict dst,
                               size_t n) {
    using S = typename Row<From>::Component;
    using D = typename Row<To>::Component;
    constexpr bool s_int = std::is_integral_v<S>;
    constexpr bool d_int = std::is_integral_v<D>;
    if constexpr (std::is_same_v<S, D>) {
        std::memcpy(dst, src, n * sizeof(S));
    } else if constexpr (s_int && d_int) {
        constexpr int shift = 8 * (static_cast<int>(sizeof(D)) - static_cast<int>(sizeof(S)));
        if constexpr (shift > 0) {
            for (size_t i = 0; i < n; ++i)
                store<D>(
                    dst, i,
                    static_cast<D>(static_cast<int64_t>(load<S>(src, i)) * (int64_t{1} << shift)));
        } else {
            for (size_t i = 0; i < n; ++i)
                store<D>(dst, i, static_cast<D>(static_cast<int64_t>(load<S>(src, i)) >> -shift));
        }
    } else if constexpr (s_int) {
        constexpr double scale = 1.0 / Row<From>::full;
        for (size_t i = 0; i < n; ++i)
            store<D>(dst, i, static_cast<D>(static_cast<double>(load<S>(src, i)) * scale));
    } else if constexpr (d_int) {
        constexpr auto full = static_cast<int64_t>(Row<To>::full);
        for (size_t i = 0; i < n; ++i)
            store<D>(dst, i,
                     qv::kernels::saturate_component<D, full>(static_cast<float>(load<S>(src, i))));
    } else {
        for (size_t i = 0; i < n; ++i) store<D>(dst, i, static_cast<D>(load<S>(src, i)));
    }
}

template <Fmt From>
inline void convert_from(const unsigned char *src, Fmt to, unsigned char *dst, size_t n) {
    switch (to) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case Fmt::ID:                                                                                  \
        if constexpr ((NCOMP) == 2) convert_components<From, Fmt::ID>(src, dst, n);                \
        break;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: break;
    }
}

}  // namespace detail

// Converts count complex samples of format from at src into format to at dst. A pair that is not
// two formats converts nothing.
inline void convert(Fmt from, const void *src, Fmt to, void *dst, size_t count) {
    if (!fmt_name(from) || !fmt_name(to)) return;
    const size_t n = 2 * count;
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    switch (from) {
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    case Fmt::ID:                                                                                  \
        if constexpr ((NCOMP) == 2) detail::convert_from<Fmt::ID>(s, to, d, n);                    \
        break;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    default: break;
    }
}

}  // namespace qv::soapy
