// Owning holders for the library's handles in the native tests and benchmarks. Each kind of
// context has its own holder that releases it with its own destroy call (a subscriber with
// qv_sub_destroy, a puller with qv_pull_destroy, ...), so a test says what it holds.
#pragma once

#include <memory>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/telemetry.h"
#include "qv/wfm_sink.h"

namespace qvtest {

template <typename T, void (*Release)(T *)>
struct Releaser {
    void operator()(T *p) const { Release(p); }
};

template <typename T, void (*Release)(T *)>
using Holder = std::unique_ptr<T, Releaser<T, Release>>;

inline void pub_destroy(qv_ctx *c) { qv_pub_destroy(c); }
inline void sub_destroy(qv_ctx *c) { qv_sub_destroy(c); }
inline void push_destroy(qv_ctx *c) { qv_push_destroy(c); }
inline void pull_destroy(qv_ctx *c) { qv_pull_destroy(c); }
inline void req_destroy(qv_ctx *c) { qv_req_destroy(c); }
inline void rep_destroy(qv_ctx *c) { qv_rep_destroy(c); }
inline void msg_free(qv_msg *m) { qv_msg_free(m); }
inline void tlm_destroy(qv_tlm *t) { qv_tlm_destroy(t); }
inline void tlm_sink_close(qv_tlm_sink *s) { qv_tlm_sink_close(s); }
inline void wfm_sink_close(wfm_stream_sink *s) { wfm_stream_sink_close(s); }

using Pub = Holder<qv_ctx, pub_destroy>;    // qv_pub_create, qv_pub_create_tlm
using Sub = Holder<qv_ctx, sub_destroy>;    // qv_sub_create
using Push = Holder<qv_ctx, push_destroy>;  // qv_push_create
using Pull = Holder<qv_ctx, pull_destroy>;  // qv_pull_create
using Req = Holder<qv_ctx, req_destroy>;    // qv_req_create
using Rep = Holder<qv_ctx, rep_destroy>;    // qv_rep_create
using Msg = Holder<qv_msg, msg_free>;
using Tlm = Holder<qv_tlm, tlm_destroy>;
using TlmSink = Holder<qv_tlm_sink, tlm_sink_close>;
using WfmSink = Holder<wfm_stream_sink, wfm_sink_close>;

}  // namespace qvtest
