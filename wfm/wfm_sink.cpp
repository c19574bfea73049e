// The waveform sink: complex float32 blocks in; gain, conversion to the wire type with
// saturation, peak and clip statistics; published through the sink's own publisher.
#include "stream/last_error.hpp"
#include "qv/wfm_sink.h"

#include <cstdlib>
#include <new>

#include "kernels/variants.hpp"
#include "qv/directory.h"
#include "qv/endpoint.h"
#include "stream/sample_types.h"
#include "wfm/wfm_sink_internal.hpp"

// Field order as documented for the record.
struct wfm_stream_sink {
    qv_ctx *publisher;         // owned; never null in an open sink
    int32_t wire_type;         // 0 cf32, 1 cf64, 2 ci32, 3 ci16, 4 ci8; fixed at open
    uint8_t *scratch;          // owned conversion buffer; null until a send first needs it
    uint64_t scratch_size;     // bytes at scratch; only grows
    float peak;                // largest component magnitude after the gain, integer types only
    uint64_t clip_count;       // components above 1.0 in magnitude while tracking
    uint64_t component_count;  // components converted to an integer type
    int32_t clip_tracking;     // 0 or 1
    float gain;
};

namespace {

// The sample type of each wire type, by wire type index: the WFM_WIRE column of the sample-type
// table (bytes per sample come from the same table).
constexpr uint32_t kWireCount = 0
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    +((WFM_WIRE) >= 0 ? 1u : 0u)
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    ;

struct WireTable {
    uint32_t code[kWireCount];
};

constexpr WireTable kWire = [] {
    WireTable t{};
#define QV_SAMPLE_TYPE(ID, CODE, SIZE, TOKEN, PYNAME, COMPONENT, NCOMP, SIGMF, FULL_SCALE, SOAPY,  \
                       WFM_WIRE)                                                                   \
    if ((WFM_WIRE) >= 0) t.code[(WFM_WIRE) >= 0 ? (WFM_WIRE) : 0] = CODE;
#include "stream/sample_types.def"
#undef QV_SAMPLE_TYPE
    return t;
}();

// The indices run from 0 without gaps, and the public WFM_WIRE_* literals are the table's.
constexpr bool wire_table_dense() {
    for (uint32_t c : kWire.code)
        if (c == 0) return false;
    return true;
}
static_assert(wire_table_dense(), "the WFM_WIRE column leaves a gap");
static_assert(kWire.code[WFM_WIRE_CF32] == QV_SAMPLE_CF32 &&
                  kWire.code[WFM_WIRE_CF64] == QV_SAMPLE_CF64 &&
                  kWire.code[WFM_WIRE_CI32] == QV_SAMPLE_CI32 &&
                  kWire.code[WFM_WIRE_CI16] == QV_SAMPLE_CI16 &&
                  kWire.code[WFM_WIRE_CI8] == QV_SAMPLE_CI8 && kWireCount == WFM_WIRE_CI8 + 1,
              "WFM_WIRE_* in qv/wfm_sink.h differ from the WFM_WIRE column of sample_types.def");

// The conversion buffer holds at least need bytes afterwards, or nothing changed and false is
// returned. It grows to exactly the need and is never shrunk.
bool ensure_scratch(wfm_stream_sink *s, uint64_t need) {
    if (s->scratch_size >= need) return true;
    void *p = std::realloc(s->scratch, static_cast<size_t>(need));
    if (p == nullptr) return false;  // realloc left the old buffer in place
    s->scratch = static_cast<uint8_t *>(p);
    s->scratch_size = need;
    return true;
}

// Converts n samples into the conversion buffer by the integer wire type's kernel K (its variant
// for this CPU, looked up once), raising the statistics; then publishes.
template <qv::kernels::Kernel K, typename T, typename Send>
int convert_and_send(wfm_stream_sink *s, const float *iq, uint64_t n, double fs, double fc,
                     Send send) {
    static qv::kernels::ConvertFn<T> *const convert =
        qv::kernels::variant<K>(qv::kernels::best_isa());
    qv::kernels::ConvertStats st{s->peak, s->clip_count, s->component_count};
    T *out = reinterpret_cast<T *>(s->scratch);
    if (n > 0) convert(iq, static_cast<size_t>(n), s->gain, s->clip_tracking != 0, out, st);
    s->peak = st.peak;
    s->clip_count = st.clip_count;
    s->component_count = st.component_count;
    return send(s->publisher, out, static_cast<size_t>(n), fs, fc);
}

}  // namespace

qv::wfm::SinkView qv::wfm::view(const wfm_stream_sink *s) noexcept {
    return {s->publisher, s->scratch, s->scratch_size, s->clip_count, s->component_count};
}

extern "C" {

QV_API int wfm_stream_sink_available(void) noexcept { return 1; }

QV_API wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire_type) noexcept {
    if (wire_type >= kWireCount) {
        qv::set_error("wire type %u is not a complex sample type the sink sends", wire_type);
        qv::set_status(QV_ERR_INVALID);
        return nullptr;
    }
    auto *s = static_cast<wfm_stream_sink *>(std::calloc(1, sizeof(wfm_stream_sink)));
    if (s == nullptr) {
        qv::set_error("out of memory");
        qv::set_status(QV_ERR_NOMEM);
        return nullptr;
    }
    s->wire_type = static_cast<int32_t>(wire_type);
    s->gain = 1.0f;
    s->publisher = qv_pub_create(endpoint, kWire.code[wire_type]);
    if (s->publisher == nullptr) {
        std::free(s);
        return nullptr;
    }
    return s;
}

QV_API int wfm_stream_sink_send(wfm_stream_sink *sink, const float *iq, uint64_t n, double fs,
                                double fc) noexcept {
    if (sink == nullptr) return -1;
    if (n != 0 && iq == nullptr) return -1;
    const uint32_t wire = static_cast<uint32_t>(sink->wire_type);
    if (wire >= kWireCount) return -1;

    // Unity-gain cf32 publishes the caller's memory itself and needs no buffer.
    if (wire == WFM_WIRE_CF32 && sink->gain == 1.0f)
        return qv_pub_send_cf32(sink->publisher, iq, static_cast<size_t>(n), fs, fc);

    // n times the bytes per sample must not wrap around: such a block cannot be held, which
    // is a failed growth like any other.
    const uint64_t bps = qv_stype_size(kWire.code[wire]);
    if (n > UINT64_MAX / bps || n * bps > SIZE_MAX) return -1;
    if (!ensure_scratch(sink, n * bps)) return -1;

    const size_t count = static_cast<size_t>(n);
    switch (wire) {
    case WFM_WIRE_CF32: {
        auto *out = reinterpret_cast<float *>(sink->scratch);
        if (count > 0) qv::kernels::scale_cf32(iq, count, sink->gain, out);
        return qv_pub_send_cf32(sink->publisher, out, count, fs, fc);
    }
    case WFM_WIRE_CF64: {
        auto *out = reinterpret_cast<double *>(sink->scratch);
        if (count > 0) qv::kernels::widen_cf64(iq, count, sink->gain, out);
        return qv_pub_send_cf64(sink->publisher, out, count, fs, fc);
    }
    case WFM_WIRE_CI32:
        return convert_and_send<qv::kernels::Kernel::convert_ci32, int32_t>(sink, iq, n, fs, fc,
                                                                            qv_pub_send_ci32);
    case WFM_WIRE_CI16:
        return convert_and_send<qv::kernels::Kernel::convert_ci16, int16_t>(sink, iq, n, fs, fc,
                                                                            qv_pub_send_ci16);
    default:
        return convert_and_send<qv::kernels::Kernel::convert_ci8, int8_t>(sink, iq, n, fs, fc,
                                                                          qv_pub_send_ci8);
    }
}

QV_API int wfm_stream_sink_send_eos(wfm_stream_sink *sink) noexcept {
    if (sink == nullptr || sink->publisher == nullptr) return 0;
    return qv_pub_send_eos(sink->publisher);
}

QV_API int wfm_stream_sink_drain(wfm_stream_sink *sink, int timeout_ms) noexcept {
    if (sink == nullptr || sink->publisher == nullptr) return 0;
    return qv_stream_drain(sink->publisher, timeout_ms);
}

QV_API void wfm_stream_sink_close(wfm_stream_sink *sink) noexcept {
    if (sink == nullptr) return;
    if (sink->publisher != nullptr) qv_pub_destroy(sink->publisher);
    std::free(sink->scratch);
    std::free(sink);
}

QV_API void wfm_stream_sink_track_clipping(wfm_stream_sink *sink, int on) noexcept {
    if (sink != nullptr) sink->clip_tracking = on != 0 ? 1 : 0;
}

QV_API int wfm_stream_sink_set_meta(wfm_stream_sink *sink, const char *key,
                                    const char *value) noexcept {
    return sink != nullptr ? qv_ctx_set_meta(sink->publisher, key, value) : QV_ERR_INVALID;
}

QV_API void wfm_stream_sink_set_gain(wfm_stream_sink *sink, double gain) noexcept {
    if (sink != nullptr) sink->gain = static_cast<float>(gain);
}

QV_API double wfm_stream_sink_peak(const wfm_stream_sink *sink) noexcept {
    return sink != nullptr ? static_cast<double>(sink->peak) : 0.0;
}

QV_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink *sink) noexcept {
    if (sink == nullptr || sink->component_count == 0) return 0.0;
    return static_cast<double>(sink->clip_count) / static_cast<double>(sink->component_count);
}

}  // extern "C"
