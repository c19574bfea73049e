// Owning holders for nats.c objects, so that every path through the transport releases what it
// took by construction. Each deleter accepts null, as the client's destroy functions do.
#pragma once

#include <memory>

#include <nats/nats.h>

namespace qv::nats {

template <auto Destroy>
struct Deleter {
    template <typename T>
    void operator()(T *p) const noexcept {
        if (p) Destroy(p);
    }
};

using Msg = std::unique_ptr<natsMsg, Deleter<natsMsg_Destroy>>;
using Options = std::unique_ptr<natsOptions, Deleter<natsOptions_Destroy>>;
using Connection = std::unique_ptr<natsConnection, Deleter<natsConnection_Destroy>>;
using Subscription = std::unique_ptr<natsSubscription, Deleter<natsSubscription_Destroy>>;
using JetStream = std::unique_ptr<jsCtx, Deleter<jsCtx_Destroy>>;
using StreamInfo = std::unique_ptr<jsStreamInfo, Deleter<jsStreamInfo_Destroy>>;
using ConsumerInfo = std::unique_ptr<jsConsumerInfo, Deleter<jsConsumerInfo_Destroy>>;

// For out-parameters: `natsMsg *raw = nullptr; s = natsSubscription_NextMsg(&raw, ...);
// nats::Msg m(raw);` keeps the client's calling convention visible at each call.

}  // namespace qv::nats
