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
using KvStore = std::unique_ptr<kvStore, Deleter<kvStore_Destroy>>;
using KvWatcher = std::unique_ptr<kvWatcher, Deleter<kvWatcher_Destroy>>;
using KvEntry = std::unique_ptr<kvEntry, Deleter<kvEntry_Destroy>>;

// A fetched batch (natsMsgList is a value whose array the client allocates): the messages
// left in it are destroyed with it.
struct MsgList {
    natsMsgList list{};
    MsgList() = default;
    MsgList(const MsgList &) = delete;
    MsgList &operator=(const MsgList &) = delete;
    ~MsgList() { natsMsgList_Destroy(&list); }
    // The first message, taken out of the batch (null when there is none).
    natsMsg *take_first() noexcept {
        if (list.Count <= 0 || !list.Msgs) return nullptr;
        natsMsg *m = list.Msgs[0];
        list.Msgs[0] = nullptr;
        return m;
    }
};

// For out-parameters: `natsMsg *raw = nullptr; s = natsSubscription_NextMsg(&raw, ...);
// nats::Msg m(raw);` keeps the client's calling convention visible at each call.

}  // namespace qv::nats
