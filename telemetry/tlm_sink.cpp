// Telemetry sink: drains a telemetry ring into telemetry frames on one publisher.
#include <climits>
#include <cstdlib>

#include "qv/endpoint.h"
#include "qv/telemetry.h"
#include "telemetry/tlm_internal.hpp"

extern "C" {

QV_API qv_tlm_sink *qv_tlm_sink_open(const char *endpoint) noexcept {
    auto *sink = static_cast<qv_tlm_sink *>(std::calloc(1, sizeof(qv_tlm_sink)));
    if (!sink) return nullptr;
    sink->publisher = qv_pub_create_tlm(endpoint);
    if (!sink->publisher) {
        std::free(sink);
        return nullptr;
    }
    return sink;
}

// Drains the ring until a read finds it empty, in frames of at most QV_TLM_PUMP_BATCH records.
// Returns the records published by this call, or the status of the first publish that failed:
// that batch has already left the ring and is lost; earlier batches stay published and counted.
// A null sink answers QV_ERR_INVALID, like the library's other operations on a null handle; a
// null telemetry handle reads nothing, so the pump returns 0. A pump also ends, with its count,
// before that count could pass INT_MAX (a producer feeding the ring as fast as it drains would
// otherwise overflow it); the next pump carries on.
QV_API int qv_tlm_sink_pump(qv_tlm_sink *sink, qv_tlm *tlm) noexcept {
    if (!sink) return QV_ERR_INVALID;
    qv_tlm_record batch[QV_TLM_PUMP_BATCH];  // 8 KiB on the stack: a pump allocates nothing
    int total = 0;
    while (total <= INT_MAX - QV_TLM_PUMP_BATCH) {
        const size_t n = qv_tlm_read(tlm, QV_TLM_PUMP_BATCH, batch, QV_TLM_PUMP_BATCH);
        if (n == 0) return total;
        const int rc = qv_pub_send_tlm16(sink->publisher, batch, n, 0.0, 0.0);
        if (rc != QV_OK) return rc;
        sink->sent += n;
        total += static_cast<int>(n);
    }
    return total;
}

// 0 for a null sink.
QV_API uint64_t qv_tlm_sink_sent(const qv_tlm_sink *sink) noexcept { return sink ? sink->sent : 0; }

// Neither pumps, flushes nor drains: records still in the ring stay there.
QV_API void qv_tlm_sink_close(qv_tlm_sink *sink) noexcept {
    if (!sink) return;
    qv_pub_destroy(sink->publisher);
    std::free(sink);
}

}  // extern "C"
