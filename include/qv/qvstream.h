/* quorvel-stream: the whole public interface. */
#ifndef QV_QVSTREAM_H
#define QV_QVSTREAM_H
#include "qv/base.h"
#include "qv/stream.h"
#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/interrupt.h"
#include "qv/telemetry.h"
#include "qv/wfm_sink.h"
#endif
