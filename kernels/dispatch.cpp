// The dispatch tables of the kernels, expanded from the registry, and the dispatching entry
// points. Compiled at the baseline.
#include "kernels/variants.hpp"

namespace qv::kernels {

const char *kernel_name(Kernel kernel) noexcept {
#define QV_KERNEL_NAME_CASE(name, type)                                                            \
    case Kernel::name: return #name;
    switch (kernel) { QV_KERNELS(QV_KERNEL_NAME_CASE) }
#undef QV_KERNEL_NAME_CASE
    return "unknown";  // not a Kernel value
}

// One table per kernel, indexed by Isa: the registry expands to the entries in the order of the
// enumeration, so the size check below is the whole of the completeness check.
#define QV_VARIANT_ENTRY(isa, name) &name##_##isa,
#define QV_DEFINE_VARIANT_TABLE(name, type)                                                        \
    template <>                                                                                    \
    type *variant<Kernel::name>(Isa isa) noexcept {                                                \
        static constexpr type *table[] = {QV_KERNEL_ISAS(QV_VARIANT_ENTRY, name)};                 \
        static_assert(sizeof table / sizeof table[0] == kIsaCount);                                \
        return table[static_cast<int>(isa)];                                                       \
    }
QV_KERNELS(QV_DEFINE_VARIANT_TABLE)
#undef QV_DEFINE_VARIANT_TABLE
#undef QV_VARIANT_ENTRY

double power_sum(Isa isa, uint32_t sample_type, const void *data, size_t n) noexcept {
    return variant<Kernel::power_sum>(isa)(sample_type, data, n);
}

void convert_ci8(Isa isa, const float *iq, size_t n, float gain, bool track, int8_t *out,
                 ConvertStats &st) noexcept {
    variant<Kernel::convert_ci8>(isa)(iq, n, gain, track, out, st);
}
void convert_ci16(Isa isa, const float *iq, size_t n, float gain, bool track, int16_t *out,
                  ConvertStats &st) noexcept {
    variant<Kernel::convert_ci16>(isa)(iq, n, gain, track, out, st);
}
void convert_ci32(Isa isa, const float *iq, size_t n, float gain, bool track, int32_t *out,
                  ConvertStats &st) noexcept {
    variant<Kernel::convert_ci32>(isa)(iq, n, gain, track, out, st);
}

}  // namespace qv::kernels
