/*
 * Runs a nats-server as a child process for one command, with its store and log in a fresh
 * temporary directory. ensure_local_server decides whether one is needed; start forks it and polls
 * until the port accepts connections or the child dies; stop ends it and deletes the directory.
 * pid_ and dir_ record what there is to clean up, and stop resets both, so calling it again, as
 * the destructor does, has no further effect.
 */
#include "tools/qvstream/local_server.hpp"
#include "tools/qvstream/nats_server_path.hpp"

#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qvcli {

// Call it only while no server is held, since dir_ and pid_ are overwritten. After most failures
// dir_ stays set, and the directory goes with the next stop or the destructor.
bool LocalServer::start(int port, std::string &why) {
    char tmpl[] = "/tmp/qvstream-nats-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    const std::string binary = nats_server_binary();
    std::string port_s = std::to_string(port);
    std::string store = dir_ + "/js";
    std::string log = dir_ + "/server.log";
    // Taken before the fork so that the child can compare it with its actual parent.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Its own process group, so that a Ctrl-C meant for us does not stop the server
        // before we have sent end of stream; and it goes when we go, even on SIGKILL.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent and leaves here instead of running on alone.
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execlp(binary.c_str(), binary.c_str(), "-a", "127.0.0.1", "-p", port_s.c_str(), "-js",
               "-sd", store.c_str(), static_cast<char *>(nullptr));
        // Reached only when execlp failed; the parent recognises status 127 and names the binary
        // in its message.
        _exit(127);
    }
    pid_ = pid;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (true) {
        int status = 0;
        // Checked before the port, so that a server that fails at once is reported with its log
        // line instead of after 10 s. The child is reaped here, and clearing pid_ keeps stop from
        // signalling a number the system may reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                why = "cannot run '" + binary + "' (set QV_NATS_SERVER or put nats-server on PATH)";
            else
                why = "nats-server exited at start" + log_tail();
            return false;
        }
        if (tcp_listening("127.0.0.1", port, nullptr)) return true;
        if (Clock::now() > deadline) {
            // The log must be read before stop, which deletes it.
            why = "nats-server did not accept connections within 10 s" + log_tail();
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void LocalServer::stop() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid returns 0 while the child still runs. After SIGKILL the wait blocks, so no
        // zombie is left and the server is gone before its store is removed.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Trailing line ends are cut first, or the last line would come out empty: "a\nb\r\n" gives ": b".
// A log that cannot be opened or is empty gives "", so callers can append the result as it is.
std::string LocalServer::log_tail() const {
    FILE *f = std::fopen((dir_ + "/server.log").c_str(), "r");
    if (!f) return "";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t nl = text.rfind('\n');
    std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
    return last.empty() ? "" : ": " + last;
}

// server belongs to the caller and must live as long as the command needs it, since its destructor
// stops the process. A remote host is no error: the flag is dropped with a note and the command
// goes on.
int ensure_local_server(const char *cmd, const Endpoint &ep, LocalServer &server) {
    if (!is_local_host(ep.host)) {
        std::fprintf(stderr, "qvstream %s: --local ignored: %s is not 127.0.0.1 or localhost\n",
                     cmd, ep.host.c_str());
        return kExitOk;
    }
    // A server that already listens is used as it is; server stays empty, so stop will not touch a
    // process it did not start.
    if (tcp_listening(ep.host, ep.port, nullptr)) return kExitOk;
    std::string why;
    if (!server.start(ep.port, why)) {
        std::fprintf(stderr, "qvstream %s: cannot start a local nats-server on 127.0.0.1:%d: %s\n",
                     cmd, ep.port, why.c_str());
        return kExitConnect;
    }
    std::fprintf(stderr, "qvstream %s: started local nats-server (pid %d) on nats://127.0.0.1:%d\n",
                 cmd, static_cast<int>(server.pid()), ep.port);
    return kExitOk;
}

}  // namespace qvcli
