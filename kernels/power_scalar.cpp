// Mean power: the scalar reference kernel and the dispatch over the variants.
#include "kernels/power.hpp"

#include "kernels/access.hpp"
#include "qv/stream.h"

namespace qv::kernels {

namespace {

// The reference: every component widened to double (exact for all five types), scaled, squared
// and added in sample order.
template <typename T>
double sum_scaled(const T *p, size_t n, double scale) noexcept {
    double sum = 0.0;
    for (size_t i = 0; i < 2 * n; i += 2) {
        const double x = static_cast<double>(load_at(p, i)) * scale;
        const double y = static_cast<double>(load_at(p, i + 1)) * scale;
        sum += x * x;
        sum += y * y;
    }
    return sum;
}

template <typename T>
double sum_plain(const T *p, size_t n) noexcept {
    double sum = 0.0;
    for (size_t i = 0; i < 2 * n; i += 2) {
        const double x = static_cast<double>(load_at(p, i));
        const double y = static_cast<double>(load_at(p, i + 1));
        sum += x * x;
        sum += y * y;
    }
    return sum;
}

}  // namespace

double power_sum_scalar(uint32_t sample_type, const void *data, size_t n) noexcept {
    switch (sample_type) {
    case QV_SAMPLE_CI8: return sum_scaled(static_cast<const int8_t *>(data), n, kPowerScaleCi8);
    case QV_SAMPLE_CI16: return sum_scaled(static_cast<const int16_t *>(data), n, kPowerScaleCi16);
    case QV_SAMPLE_CI32: return sum_scaled(static_cast<const int32_t *>(data), n, kPowerScaleCi32);
    case QV_SAMPLE_CF32: return sum_plain(static_cast<const float *>(data), n);
    case QV_SAMPLE_CF64: return sum_plain(static_cast<const double *>(data), n);
    default: return 0.0;
    }
}

double power_sum(Isa isa, uint32_t sample_type, const void *data, size_t n) noexcept {
    switch (isa) {
    case Isa::avx2: return power_sum_avx2(sample_type, data, n);
    case Isa::sse41: return power_sum_sse41(sample_type, data, n);
    default: return power_sum_scalar(sample_type, data, n);
    }
}

}  // namespace qv::kernels
