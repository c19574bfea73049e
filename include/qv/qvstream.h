/* quorvel-stream: the public interface for applications, one header per family.
 *
 * The transport layer under the pattern layer (nats_*) and the stream-level interrupt aliases
 * (qv_stream_interrupt and the rest) are exported too, but are not part of this surface:
 * include qv/transport.h for them. */
#ifndef QV_QVSTREAM_H
#define QV_QVSTREAM_H
#include "qv/base.h"
#include "qv/stream.h"
#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/interrupt.h"
#include "qv/telemetry.h"
#include "qv/wfm_sink.h"
#include "qv/directory.h"
#include "qv/retain.h"
#endif
