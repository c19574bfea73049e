// Element access for the kernels at any address.
//
// Kernel data comes from the network and from callers at whatever alignment it has: a received
// whole frame's payload sits 64 bytes into the client's message data, which can itself be at an
// address 2 mod 4, and a caller may hand in a view at any byte offset. The kernels therefore never
// dereference a typed pointer into a block; they copy one element through memcpy from a byte
// pointer (on x86 the same single move, without the alignment assumption a typed access carries)
// and use only unaligned vector loads and stores.
//
// Internal linkage on purpose: each kernel source is compiled for its own instruction set and
// must keep its own copy (see isa.hpp).
#pragma once

#include <cstddef>

namespace qv::kernels {
namespace {

// Element i of the block at p.
template <typename T>
inline T load_at(const T *p, size_t i) {
    T v;
    __builtin_memcpy(&v, reinterpret_cast<const unsigned char *>(p) + i * sizeof(T), sizeof(T));
    return v;
}

// Writes v to element i of the block at p.
template <typename T>
inline void store_at(T *p, size_t i, T v) {
    __builtin_memcpy(reinterpret_cast<unsigned char *>(p) + i * sizeof(T), &v, sizeof(T));
}

}  // namespace
}  // namespace qv::kernels
