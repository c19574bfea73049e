// A real nats-server for the native tests and benchmarks: 127.0.0.1, a free port, JetStream on
// a temporary store, stopped by pid when the test binary ends (and killed with it if it
// crashes); and a cluster of such servers joined by routes.
//
// The binary is found as the qvstream command finds it (tools/qvstream/nats_server_path.hpp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/qvstream/nats_server_path.hpp"

namespace qvtest {

struct ServerOptions {
    long max_payload = 0;  // 0: the server's default (1 MiB)
    bool jetstream = true;
    // More lines of the configuration file (a name, authorization, tls, a cluster block);
    // "$DIR" in them stands for the server's temporary folder.
    std::string config = {};
    int port = 0;  // 0: a free one
};

class NatsServer {
public:
    explicit NatsServer(ServerOptions opts = {}, bool start_now = true)
        : opts_(std::move(opts)), port_(opts_.port) {
        char tmpl[] = "/tmp/qvtest-nats-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        if (!start_now) return;
        try {
            start();
        } catch (...) {
            stop();
            remove_dir();  // a server that did not start leaves no folder behind
            throw;
        }
    }
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;
    ~NatsServer() {
        stop();
        remove_dir();
    }

    // Starts the server; after a stop it comes back on the same port with the same store.
    void start() {
        if (pid_ > 0) return;
        std::vector<std::string> args = {
            binary(),           "-a", "127.0.0.1", "-p", port_ ? std::to_string(port_) : "-1",
            "--ports_file_dir", dir_};
        if (opts_.jetstream) {
            args.push_back("-js");
            args.push_back("-sd");
            args.push_back(dir_ + "/js");
        }
        if (opts_.max_payload > 0 || !opts_.config.empty()) {
            std::string conf = dir_ + "/server.conf";
            std::ofstream out(conf);
            if (opts_.max_payload > 0) out << "max_payload: " << opts_.max_payload << "\n";
            out << expand_dir(opts_.config) << "\n";
            out.close();
            args.push_back("-c");
            args.push_back(conf);
        }
        remove_ports_files();
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The server must not outlive a test binary that crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        if (!port_) port_ = read_port();
        wait_ready();
    }

    // Stops the server process we started (SIGTERM, then SIGKILL after 5 s).
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void kill_hard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void restart() {
        stop();
        start();
    }

    // The server's temporary folder, for the files its configuration names.
    const std::string &dir() const { return dir_; }
    // New configuration for the next start (a restart with other settings).
    void set_config(const std::string &config, long max_payload = 0) {
        opts_.config = config;
        opts_.max_payload = max_payload;
    }

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    // An endpoint string on this server with the given name.
    std::string endpoint(const std::string &name) const { return url() + "/" + name; }

private:
    std::string expand_dir(std::string text) const {
        for (size_t p; (p = text.find("$DIR")) != std::string::npos;) text.replace(p, 4, dir_);
        return text;
    }

    static std::string binary() { return qvcli::nats_server_binary(); }

    void remove_dir() {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) { /* best effort */
        }
    }

    void remove_ports_files() {
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 6 && n.substr(n.size() - 6) == ".ports")
                    unlink((dir_ + "/" + n).c_str());
            }
            closedir(d);
        }
    }

    int read_port() {
        for (int i = 0; i < 1000; ++i) {
            if (DIR *d = opendir(dir_.c_str())) {
                std::string found;
                while (dirent *e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n.size() > 6 && n.substr(n.size() - 6) == ".ports") found = dir_ + "/" + n;
                }
                closedir(d);
                if (!found.empty()) {
                    std::ifstream f(found);
                    std::stringstream ss;
                    ss << f.rdbuf();
                    std::string s = ss.str();
                    auto pos = s.find("nats://");
                    if (pos != std::string::npos) {
                        auto colon = s.find(':', pos + 7);
                        if (colon != std::string::npos) {
                            int p = std::atoi(s.c_str() + colon + 1);
                            if (p > 0) return p;
                        }
                    }
                }
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nats-server exited at start (is it installed?)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("nats-server did not report its port");
    }

    void wait_ready() {
        for (int i = 0; i < 1000; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (ok) return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nats-server exited at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("nats-server did not accept connections");
    }

    ServerOptions opts_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One server per test binary, started on first use.
inline NatsServer &server() {
    static NatsServer s;
    return s;
}

// A second server with a small max_payload, for fragmentation.
inline NatsServer &small_server(long max_payload = 4096) {
    static NatsServer s(ServerOptions{max_payload, true});
    return s;
}

// Endpoint names unique per process and call, so tests never see each other's frames.
inline std::string unique_name(const std::string &prefix = "t") {
    static std::atomic<unsigned> n{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// A TCP port on 127.0.0.1 where nothing listens (bound, then released).
inline int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Servers n0, n1, ... joined by routes on 127.0.0.1 (cluster "qvc"), JetStream on each, every
// one a NatsServer of its own (own port, store and pid).
class Cluster {
public:
    explicit Cluster(int nodes = 3) {
        std::vector<int> routes;
        for (int i = 0; i < nodes; ++i) routes.push_back(unused_port());
        for (int i = 0; i < nodes; ++i) {
            std::ostringstream conf;
            conf << "server_name: n" << i << "\n"
                 << "cluster {\n  name: qvc\n  listen: 127.0.0.1:" << routes[size_t(i)]
                 << "\n  routes: [\n";
            for (int j = 0; j < nodes; ++j)
                if (j != i) conf << "    nats-route://127.0.0.1:" << routes[size_t(j)] << "\n";
            conf << "  ]\n}\n";
            nodes_.push_back(std::make_unique<NatsServer>(ServerOptions{0, true, conf.str()}));
        }
    }

    NatsServer &node(int i) { return *nodes_.at(size_t(i)); }
    void kill_node(int i) { node(i).kill_hard(); }
    std::string url(int i) const { return nodes_.at(size_t(i))->url(); }
    std::string endpoint(int i, const std::string &name) const { return url(i) + "/" + name; }

private:
    std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace qvtest
