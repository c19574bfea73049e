/*
 * Sets up what a command needs before it moves data: signal forwarding, an optional local server,
 * then a publisher or subscriber. begin comes first and its exit code decides whether the command
 * goes on.
 */
#include "tools/qvstream/session.hpp"

#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"

#include <csignal>
#include <cstdio>

namespace qvcli {

SignalGuard::SignalGuard() {
    static const int32_t signals[] = {SIGINT, SIGTERM};
    guard_ = qv_interrupt_guard_create(signals, 2, 0);
}

SignalGuard::~SignalGuard() { qv_interrupt_guard_destroy(guard_); }

int CommandSession::begin(const char *cmd, const Endpoint &ep, bool local) {
    // Constructors here report nothing, so a guard that could not be made shows up only at this
    // check.
    if (!guard_.ok()) {
        std::fprintf(stderr, "qvstream %s: cannot forward SIGINT/SIGTERM to the interrupt flag\n",
                     cmd);
        return kExitStream;
    }
    return local ? ensure_local_server(cmd, ep, server_) : kExitOk;
}

int CommandSession::publish(const char *cmd, const Endpoint &ep, uint32_t type, Publisher &out) {
    out.reset(qv_pub_create(ep.text.c_str(), type));
    return out ? kExitOk : report_create_failure(cmd, ep, "publisher");
}

int CommandSession::subscribe(const char *cmd, const Endpoint &ep, Subscriber &out) {
    // Held in a local until the flush confirms it; on the error return its deleter destroys the
    // context and out stays untouched.
    Subscriber s(qv_sub_create(ep.text.c_str()));
    if (!s) return report_create_failure(cmd, ep, "subscription");
    int frc = qv_pub_flush(s.get(), 5000);
    if (frc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: the server did not confirm the subscription: %s: %s\n",
                     cmd, qv_strerror(frc), qv_ctx_last_error(s.get()));
        return kExitConnect;
    }
    out = std::move(s);
    return kExitOk;
}

}  // namespace qvcli
