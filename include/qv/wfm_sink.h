/* quorvel-stream: the waveform sink. Complex float32 blocks in; gain, saturating conversion to
 * one wire sample type, peak and clip statistics; published on a stream endpoint.
 *
 * Threads: a sink has no lock; one thread at a time per sink (the Python StreamSink serialises
 * its own users). Distinct sinks are independent. Every function accepts a null sink. */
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

/* 1: the waveform sink is present in this build. */
QV_API int wfm_stream_sink_available(void) QV_NOEXCEPT;
/* A new sink that owns one publisher of the wire type's sample type on endpoint (gain 1.0,
   clip tracking off), or null: a wire_type above WFM_WIRE_CI8 (refused before connecting), an
   endpoint the publisher cannot be made on, no memory. The caller closes it. */
QV_API wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire_type) QV_NOEXCEPT;
/* Publishes n complex samples: iq holds 2n floats (I, Q, I, Q, ...), needing no alignment.
   Each component is multiplied by the gain (float32) and converted to the wire type; the
   integer types saturate at +-full scale (127, 32767, 2147483647; NaN gives 0) and update the
   peak and, with tracking on, the clip count, taken after the gain and before saturation.
   Unity-gain cf32 needs no conversion pass: iq goes to the publisher as it is (which copies it
   into its frame buffer). Returns 0; -1 (QV_ERR_INIT) for the sink's own failures (null sink,
   null iq with n > 0, a conversion buffer that cannot grow: nothing changed then); or the
   publisher's status unchanged (QV_ERR_INVALID for n 0, QV_ERR_CLOSED after a drain, ...).
   The statistics count a block the publisher then refuses. The buffer grows to the largest
   block and never shrinks. */
QV_API int wfm_stream_sink_send(wfm_stream_sink *sink, const float *iq, uint64_t n, double fs,
                                double fc) QV_NOEXCEPT;
/* qv_pub_send_eos on the sink's publisher, its status unchanged; 0 for null. */
QV_API int wfm_stream_sink_send_eos(wfm_stream_sink *sink) QV_NOEXCEPT;
/* qv_stream_drain on the publisher (timeout_ms <= 0: 5000 ms), its status unchanged; 0 for
   null. Afterwards only close makes sense. */
QV_API int wfm_stream_sink_drain(wfm_stream_sink *sink, int timeout_ms) QV_NOEXCEPT;
/* Destroys the publisher, the buffer and the sink; null is ignored. Neither sends end of
   stream nor drains. */
QV_API void wfm_stream_sink_close(wfm_stream_sink *sink) QV_NOEXCEPT;
/* Nonzero: count clipped components from now on; earlier counts stay. Null is ignored. */
QV_API void wfm_stream_sink_track_clipping(wfm_stream_sink *sink, int on) QV_NOEXCEPT;
/* qv_ctx_set_meta on the sink's publisher: the stream directory's metadata of this stream
   (qv/directory.h), its status unchanged; QV_ERR_INVALID for null. */
QV_API int wfm_stream_sink_set_meta(wfm_stream_sink *sink, const char *key,
                                    const char *value) QV_NOEXCEPT;
/* Linear gain, stored as the nearest float32; any value is accepted. Null is ignored. */
QV_API void wfm_stream_sink_set_gain(wfm_stream_sink *sink, double gain) QV_NOEXCEPT;
/* Largest component magnitude met by an integer conversion since open (above 1.0: something
   was written at full scale); 0.0 for null. */
QV_API double wfm_stream_sink_peak(const wfm_stream_sink *sink) QV_NOEXCEPT;
/* Clipped components over all components converted to an integer type since open; 0.0 for
   null or before the first. */
QV_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink *sink) QV_NOEXCEPT;

QV_END_DECLS

#endif /* QV_WFM_SINK_H */
