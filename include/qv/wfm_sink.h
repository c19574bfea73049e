/* quorvel-stream: the waveform sink. Complex float32 blocks in; gain, saturating conversion to
 * one wire sample type, peak and clip statistics; published on a stream endpoint. */
#ifndef QV_WFM_SINK_H
#define QV_WFM_SINK_H

#include "qv/stream.h"

QV_BEGIN_DECLS

/* Wire type indexes. */
#define WFM_WIRE_CF32 0u
#define WFM_WIRE_CF64 1u
#define WFM_WIRE_CI32 2u
#define WFM_WIRE_CI16 3u
#define WFM_WIRE_CI8  4u

typedef struct wfm_stream_sink wfm_stream_sink;

QV_API int              wfm_stream_sink_available(void) QV_NOEXCEPT;
QV_API wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire_type) QV_NOEXCEPT;
/* iq holds 2n floats (I, Q, I, Q, ...). 0, -1 for the sink's own failures, or the
   publisher's status. */
QV_API int    wfm_stream_sink_send(wfm_stream_sink *sink, const float *iq, uint64_t n, double fs,
                                   double fc) QV_NOEXCEPT;
QV_API int    wfm_stream_sink_send_eos(wfm_stream_sink *sink) QV_NOEXCEPT;
QV_API int    wfm_stream_sink_drain(wfm_stream_sink *sink, int timeout_ms) QV_NOEXCEPT;
QV_API void   wfm_stream_sink_close(wfm_stream_sink *sink) QV_NOEXCEPT;
QV_API void   wfm_stream_sink_track_clipping(wfm_stream_sink *sink, int on) QV_NOEXCEPT;
QV_API void   wfm_stream_sink_set_gain(wfm_stream_sink *sink, double gain) QV_NOEXCEPT;
QV_API double wfm_stream_sink_peak(const wfm_stream_sink *sink) QV_NOEXCEPT;
QV_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink *sink) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_WFM_SINK_H */
