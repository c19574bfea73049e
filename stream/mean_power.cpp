// Mean power of a block or of a received message: the C entry points over the kernels' variant
// chosen for this CPU.
#include "kernels/variants.hpp"
#include "qv/message.h"
#include "qv/stream.h"
#include "stream/sample_types.h"

extern "C" {

QV_API double qv_mean_power(uint32_t sample_type, const void *data, size_t n_samples) noexcept {
    // Power is defined for the complex types only; real and unknown types have none.
    if (qv_stype_components(sample_type) != 2) return 0.0;
    if (n_samples == 0 || data == nullptr) return 0.0;
    // The variant is looked up once; each call is one call through its pointer.
    static qv::kernels::PowerSumFn *const sum =
        qv::kernels::variant<qv::kernels::Kernel::power_sum>(qv::kernels::best_isa());
    return sum(sample_type, data, n_samples) / static_cast<double>(n_samples);
}

QV_API double qv_msg_mean_power(const qv_msg *msg) noexcept {
    if (msg == nullptr) return 0.0;
    // Telemetry and end-of-stream messages carry no samples, hence no power.
    if (qv_msg_kind(msg) != QV_KIND_SAMPLES) return 0.0;
    return qv_mean_power(qv_msg_sample_type(msg), qv_msg_data(msg),
                         static_cast<size_t>(qv_msg_num_samples(msg)));
}

}  // extern "C"
