// A nats-server owned by this process for the duration of one command (--local).
#pragma once

#include <sys/types.h>

#include <string>

namespace qvcli {

struct Endpoint;

class LocalServer {
public:
    LocalServer() = default;
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;
    ~LocalServer() { stop(); }

    // Starts nats-server on 127.0.0.1:port and waits until it accepts connections.
    bool start(int port, std::string &why);
    // Stops the server (SIGTERM, then SIGKILL after 5 s) and removes its store.
    void stop();
    pid_t pid() const { return pid_; }

private:
    // ": " and the last line of the server's log, or nothing.
    std::string log_tail() const;

    pid_t pid_ = -1;
    std::string dir_;
};

// --local: make sure a server listens at the endpoint, starting one when it is on this machine
// and nothing is there. Returns an exit code, kExitOk when the command can go on.
int ensure_local_server(const char *cmd, const Endpoint &ep, LocalServer &server);

}  // namespace qvcli
