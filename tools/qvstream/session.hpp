// What a command holds while it talks to the server: the signal guard, the local server of
// --local and the library's contexts, each released by the destroy call of its own kind.
#pragma once

#include <qv/qvstream.h>

#include "tools/qvstream/local_server.hpp"

#include <memory>

namespace qvcli {

struct Endpoint;

// Ctrl-C and SIGTERM set the library's interrupt flag, which every blocking receive looks at
// once per latency period.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;
    bool ok() const { return guard_ != nullptr; }

private:
    qv_interrupt_guard *guard_ = nullptr;
};

// One deleter per kind of context: a publisher and a subscriber are distinct types, so neither
// can be handed to the other's destroy.
struct PublisherDeleter {
    void operator()(qv_ctx *ctx) const noexcept { qv_pub_destroy(ctx); }
};
struct SubscriberDeleter {
    void operator()(qv_ctx *ctx) const noexcept { qv_sub_destroy(ctx); }
};
using Publisher = std::unique_ptr<qv_ctx, PublisherDeleter>;
using Subscriber = std::unique_ptr<qv_ctx, SubscriberDeleter>;

// The signal forwarding and, with --local, a server of the command's own. Declared before the
// contexts of a command, so they go first and the server stops before the forwarding ends.
class CommandSession {
public:
    // Returns an exit code, kExitOk when the command can go on.
    int begin(const char *cmd, const Endpoint &ep, bool local);

    // A publisher of type at the endpoint; exit code kExitOk or, after the message, kExitConnect.
    int publish(const char *cmd, const Endpoint &ep, uint32_t type, Publisher &out);

    // Subscribes and waits until the server has registered the subscription, so that a sender
    // started after the command's "listening" line loses nothing. Returns an exit code; out is
    // set only with kExitOk.
    int subscribe(const char *cmd, const Endpoint &ep, Subscriber &out);

private:
    SignalGuard guard_;
    LocalServer server_;
};

}  // namespace qvcli
