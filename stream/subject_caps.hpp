// Sizes of the buffers the NATS transport formats subjects and JetStream names into: the
// longest name the transport takes follows from them, and the CLI checks names against them.
#pragma once

#include <cstddef>

namespace qv {

constexpr size_t kPublishSubjectCap = 640;    // "iq.%s.%s", "work.%s.%s"
constexpr size_t kSubscribeSubjectCap = 600;  // "iq.%s.*", a watch's "work.%s.*"
constexpr size_t kWorkSubjectCap = 256;       // "work.%s.*"
constexpr size_t kJetStreamNameCap = 256;     // "QV_WORK_%s", "QV_PULL_%s"

}  // namespace qv
