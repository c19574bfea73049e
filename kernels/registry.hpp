// The registry of the hot kernels: which kernels there are and which instruction-set variants
// each has. Every table of variants is expanded from the two lists below: the Isa enumeration
// (isa.hpp), the declaration of every variant and the dispatch tables (variants.hpp,
// dispatch.cpp), the generic variant test and the kernels benchmark. Each kernel has every
// variant: the table of a kernel refers to the entry point NAME_ISA of every instruction set
// listed, so a registered variant whose source is missing fails to link, and a variant source
// the registry does not list defines a function no header declares, which fails to compile
// (kernel sources are compiled with -Werror=missing-declarations, kernels/CMakeLists.txt).
//
// Macros only, no code: any kernel source may include this whatever its instruction set.
#pragma once

// The instruction sets, in order of preference: best_isa() takes the last one the CPU supports.
// X(ISA, ARGS...) is expanded once per set; a set's name is the suffix of its entry points
// (power_sum_avx2), the name isa_name() gives and the suffix of its sources (convert_avx2.cpp).
#define QV_KERNEL_ISAS(X, ...)                                                                     \
    X(scalar __VA_OPT__(, ) __VA_ARGS__) /* plain C++, the reference */                            \
    X(sse41 __VA_OPT__(, ) __VA_ARGS__)  /* SSE4.1, 128-bit */                                     \
    X(avx2 __VA_OPT__(, ) __VA_ARGS__)   /* AVX2 with FMA, 256-bit */

// The kernels: X(NAME, FUNCTION_TYPE) once per kernel. The function type is declared in the
// kernel's header (power.hpp, convert.hpp) with the kernel's contract.
#define QV_KERNELS(X)                                                                              \
    X(power_sum, PowerSumFn)                                                                       \
    X(convert_ci8, ConvertFn<int8_t>)                                                              \
    X(convert_ci16, ConvertFn<int16_t>)                                                            \
    X(convert_ci32, ConvertFn<int32_t>)
