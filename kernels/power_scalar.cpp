// Mean power: the scalar reference kernel.
#include "kernels/access.hpp"
#include "kernels/power_by_type.hpp"
#include "kernels/variants.hpp"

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
    return power_by_type(sample_type, data, [n](const auto *p, double scale) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (is_scaled<T>)
            return sum_scaled(p, n, scale);
        else
            return sum_plain(p, n);
    });
}

}  // namespace qv::kernels
