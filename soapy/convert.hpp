// Sample conversion between the stream's wire types and SoapySDR's stream formats.
//
// The rules are the library's own: integers become floats through the same double scale as the
// mean power and the Python receiver (v * (1 / F), F the type's full scale); floats become
// integers as the waveform sink converts them (v > 1 gives +F, v < -1 gives -F, otherwise v * F
// truncated toward zero, NaN gives 0). Integer widening is an exact left shift (ci8 -> CS16 is
// v << 8, as SoapySDR's own converters do it), integer narrowing the arithmetic right shift.
// Float to float is a plain cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "qv/stream.h"

namespace qv::soapy {

// The wire types this module carries, each with its SoapySDR format name.
enum class Fmt { CS8, CS16, CS32, CF32, CF64, None };

inline Fmt fmt_from_soapy(const std::string &name) {
    if (name == "CS8") return Fmt::CS8;
    if (name == "CS16") return Fmt::CS16;
    if (name == "CS32") return Fmt::CS32;
    if (name == "CF32") return Fmt::CF32;
    if (name == "CF64") return Fmt::CF64;
    return Fmt::None;
}

inline Fmt fmt_from_wire(uint32_t type) {
    switch (type) {
    case QV_SAMPLE_CI8: return Fmt::CS8;
    case QV_SAMPLE_CI16: return Fmt::CS16;
    case QV_SAMPLE_CI32: return Fmt::CS32;
    case QV_SAMPLE_CF32: return Fmt::CF32;
    case QV_SAMPLE_CF64: return Fmt::CF64;
    default: return Fmt::None;
    }
}

inline uint32_t wire_from_fmt(Fmt f) {
    switch (f) {
    case Fmt::CS8: return QV_SAMPLE_CI8;
    case Fmt::CS16: return QV_SAMPLE_CI16;
    case Fmt::CS32: return QV_SAMPLE_CI32;
    case Fmt::CF32: return QV_SAMPLE_CF32;
    case Fmt::CF64: return QV_SAMPLE_CF64;
    default: return 0;
    }
}

inline const char *fmt_name(Fmt f) {
    switch (f) {
    case Fmt::CS8: return "CS8";
    case Fmt::CS16: return "CS16";
    case Fmt::CS32: return "CS32";
    case Fmt::CF32: return "CF32";
    case Fmt::CF64: return "CF64";
    default: return "";
    }
}

// Bytes of one complex sample.
inline size_t fmt_size(Fmt f) {
    switch (f) {
    case Fmt::CS8: return 2;
    case Fmt::CS16: return 4;
    case Fmt::CS32: return 8;
    case Fmt::CF32: return 8;
    case Fmt::CF64: return 16;
    default: return 0;
    }
}

inline double fmt_full_scale(Fmt f) {
    switch (f) {
    case Fmt::CS8: return 127.0;
    case Fmt::CS16: return 32767.0;
    case Fmt::CS32: return 2147483647.0;
    default: return 1.0;
    }
}

namespace detail {

template <typename T>
struct Traits;
template <>
struct Traits<int8_t> {
    static constexpr int bits = 8;
    static constexpr double full = 127.0;
};
template <>
struct Traits<int16_t> {
    static constexpr int bits = 16;
    static constexpr double full = 32767.0;
};
template <>
struct Traits<int32_t> {
    static constexpr int bits = 32;
    static constexpr double full = 2147483647.0;
};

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

template <typename S, typename D>
inline void convert_components(const unsigned char *__restrict src, unsigned char *__restrict dst,
                               size_t n) {
    constexpr bool s_int = std::is_integral_v<S>;
    constexpr bool d_int = std::is_integral_v<D>;
    if constexpr (std::is_same_v<S, D>) {
        std::memcpy(dst, src, n * sizeof(S));
    } else if constexpr (s_int && d_int) {
        constexpr int shift = Traits<D>::bits - Traits<S>::bits;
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
        constexpr double scale = 1.0 / Traits<S>::full;
        for (size_t i = 0; i < n; ++i)
            store<D>(dst, i, static_cast<D>(static_cast<double>(load<S>(src, i)) * scale));
    } else if constexpr (d_int) {
        constexpr double full = Traits<D>::full;
        for (size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(load<S>(src, i));
            D out;
            if (v > 1.0f)
                out = static_cast<D>(full);
            else if (v != v)
                out = 0;
            else
                out = static_cast<D>(static_cast<double>(v < -1.0f ? -1.0f : v) * full);
            store<D>(dst, i, out);
        }
    } else {
        for (size_t i = 0; i < n; ++i) store<D>(dst, i, static_cast<D>(load<S>(src, i)));
    }
}

template <typename S>
inline void convert_from(const unsigned char *src, Fmt to, unsigned char *dst, size_t n) {
    switch (to) {
    case Fmt::CS8: convert_components<S, int8_t>(src, dst, n); break;
    case Fmt::CS16: convert_components<S, int16_t>(src, dst, n); break;
    case Fmt::CS32: convert_components<S, int32_t>(src, dst, n); break;
    case Fmt::CF32: convert_components<S, float>(src, dst, n); break;
    case Fmt::CF64: convert_components<S, double>(src, dst, n); break;
    default: break;
    }
}

}  // namespace detail

// Converts count complex samples of format from at src into format to at dst.
inline void convert(Fmt from, const void *src, Fmt to, void *dst, size_t count) {
    const size_t n = 2 * count;
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    switch (from) {
    case Fmt::CS8: detail::convert_from<int8_t>(s, to, d, n); break;
    case Fmt::CS16: detail::convert_from<int16_t>(s, to, d, n); break;
    case Fmt::CS32: detail::convert_from<int32_t>(s, to, d, n); break;
    case Fmt::CF32: detail::convert_from<float>(s, to, d, n); break;
    case Fmt::CF64: detail::convert_from<double>(s, to, d, n); break;
    default: break;
    }
}

}  // namespace qv::soapy
