// Every variant of every kernel, expanded from the registry (registry.hpp): the Kernel
// enumeration, the declaration of each entry point NAME_ISA, and variant<K>(isa), the typed
// dispatch tables (dispatch.cpp) through which the library, the tests and the benchmarks reach a
// variant. Internal.
//
// Declarations only (see isa.hpp): every kernel source includes this header, whatever its
// instruction set, so that each entry point it defines has the declaration the registry gives.
#pragma once

#include <cstddef>

#include "kernels/convert.hpp"
#include "kernels/isa.hpp"
#include "kernels/power.hpp"
#include "kernels/registry.hpp"

namespace qv::kernels {

#define QV_KERNEL_ENUMERATOR(name, type) name,
enum class Kernel : int { QV_KERNELS(QV_KERNEL_ENUMERATOR) };
#undef QV_KERNEL_ENUMERATOR

#define QV_KERNEL_ELEMENT(name, type) Kernel::name,
inline constexpr Kernel kAllKernels[] = {QV_KERNELS(QV_KERNEL_ELEMENT)};
#undef QV_KERNEL_ELEMENT
inline constexpr size_t kKernelCount = sizeof kAllKernels / sizeof kAllKernels[0];

// "power_sum", "convert_ci16", ...
const char *kernel_name(Kernel kernel) noexcept;

// The entry point of every kernel in every instruction set: power_sum_scalar, power_sum_sse41,
// ..., convert_ci32_avx2. Each is defined in the kernel's source for its set.
#define QV_DECLARE_VARIANT(isa, name, type) type name##_##isa;
#define QV_DECLARE_KERNEL(name, type)       QV_KERNEL_ISAS(QV_DECLARE_VARIANT, name, type)
QV_KERNELS(QV_DECLARE_KERNEL)
#undef QV_DECLARE_KERNEL
#undef QV_DECLARE_VARIANT

// The function type of kernel K.
template <Kernel K>
struct KernelSignature;
#define QV_KERNEL_SIGNATURE(name, type)                                                            \
    template <>                                                                                    \
    struct KernelSignature<Kernel::name> {                                                         \
        using Fn = type;                                                                           \
    };
QV_KERNELS(QV_KERNEL_SIGNATURE)
#undef QV_KERNEL_SIGNATURE
template <Kernel K>
using KernelFn = typename KernelSignature<K>::Fn;

// Variant isa of kernel K: a lookup in a table expanded from the registry, one entry per set, so
// complete by construction (never a fallback to another variant). isa must be an Isa value; the
// caller checks isa_supported() before calling what it returns. Hidden by name: GCC gives an
// explicit specialization whose signature names only built-in types (power_sum's) default
// visibility despite -fvisibility=hidden, which would export it.
template <Kernel K>
__attribute__((visibility("hidden"))) KernelFn<K> *variant(Isa isa) noexcept;
#define QV_DECLARE_VARIANT_TABLE(name, type)                                                       \
    template <>                                                                                    \
    __attribute__((visibility("hidden"))) type *variant<Kernel::name>(Isa) noexcept;
QV_KERNELS(QV_DECLARE_VARIANT_TABLE)
#undef QV_DECLARE_VARIANT_TABLE

}  // namespace qv::kernels
