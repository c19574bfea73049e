// qvstream: watch a stream (tap), send a test tone (tone), record a stream to SigMF files
// (record) and send a recording again (replay), from the command line.
//
// Output contract (scripts rely on it): progress and summaries go to stdout, one line each;
// diagnostics, the "listening" lines of tap and record and the local-server notes go to stderr. Exit codes:
// 0 done (an interrupted command included), 2 usage, bad option, bad endpoint or unusable
// recording path, 3 cannot connect (or cannot start the local server), 4 stream or write error.
#include <qv/qvstream.h>

#include "sigmf.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Helpers that may end a command return one of these codes, with kExitOk meaning that the command
// goes on. parse_arguments is the exception: it wraps the code in an optional, because --help also
// ends a command with kExitOk.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConnect = 3;
constexpr int kExitStream = 4;

using Clock = std::chrono::steady_clock;

// Signed, so the result is negative when t1 lies before t0. Both points come from the steady
// clock, which a change of the system time does not move.
double seconds_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
}

// Goes to stdout when help is asked for and to stderr when no command is given. The defaults named
// in the text are repeated by hand from the initial values in cmd_tone, cmd_replay and Endpoint,
// so both places change together. The -6.02 dBFS is the tone's mean power 0.5 * 0.5 = 0.25, as 10
// * log10(0.25).
const char kUsage[] =
    "usage: qvstream COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "Watch, record or replay an IQ stream, or send a test tone, over NATS. ENDPOINT is nats://host[:port][/name]\n"
    "(port 4222 and name \"default\" when left out).\n"
    "\n"
    "qvstream tap ENDPOINT [--frames] [--count N] [--seconds S] [--local]\n"
    "    Subscribe and print one line per second (with --frames: one per frame): frames and\n"
    "    samples received, sample rate and centre frequency from the headers, mean power in\n"
    "    dBFS, sequence gaps (frames lost between consecutive sequence numbers) and invalid\n"
    "    frames (failed frame checks or reassemblies). Stops after N frames (--count),\n"
    "    after S seconds (--seconds), at end of stream or on Ctrl-C / SIGTERM, and ends with a\n"
    "    summary: frames, samples, gaps, invalid, payload throughput in MB/s (10^6 bytes)\n"
    "    and Msamples/s between the first and the last frame.\n"
    "\n"
    "qvstream record ENDPOINT BASENAME [--seconds S] [--samples N] [--force] [--local]\n"
    "    Subscribe and write the samples to the SigMF pair BASENAME.sigmf-data (the samples as\n"
    "    they arrive) and BASENAME.sigmf-meta (datatype ci8, ci16_le, ci32_le, cf32_le or\n"
    "    cf64_le, sample rate, captures, annotations). A new capture starts where the centre\n"
    "    frequency changes or frames were lost, with the frame's timestamp as core:datetime; each\n"
    "    gap gets an annotation with the number of frames lost (qvstream:frames_lost). A new\n"
    "    sample type or sample rate starts the next recording, BASENAME-1, BASENAME-2, ...\n"
    "    Telemetry frames are counted and skipped. Stops at end of stream, after S seconds,\n"
    "    after exactly N samples (the last frame cut) or on Ctrl-C / SIGTERM, always leaving a\n"
    "    complete pair (the metadata is replaced atomically). Existing files are refused unless\n"
    "    --force. Prints one line per recording and a summary.\n"
    "\n"
    "qvstream replay BASENAME ENDPOINT [--block N] [--rate-limit on|off] [--local]\n"
    "    Publish a SigMF recording of one of those datatypes as frames of N samples (default\n"
    "    65536; a frame never spans two captures) with each capture's centre frequency and\n"
    "    timestamps from its core:datetime advanced by the samples before, paced at the\n"
    "    recorded sample rate (as fast as possible with --rate-limit off); then end of stream\n"
    "    and drain.\n"
    "\n"
    "qvstream tone ENDPOINT [--type ci16|ci8|ci32|cf32|cf64] [--rate HZ] [--fc HZ]\n"
    "                       [--block N] [--seconds S | --count N] [--tone HZ] [--amplitude A]\n"
    "                       [--rate-limit on|off] [--local]\n"
    "    Publish a phase-continuous complex tone (--tone HZ from the centre, amplitude A of\n"
    "    full scale 1.0) in blocks of N samples, paced at the sample rate (as fast as possible\n"
    "    with --rate-limit off): S seconds of samples, or N blocks with --count; then end of\n"
    "    stream and drain. Each frame's timestamp is the time of its first sample.\n"
    "    Defaults: cf32, 1e6 Hz rate, 100e6 Hz centre, 65536-sample blocks, 5 s, 1e5 Hz tone,\n"
    "    amplitude 0.5 (-6.02 dBFS), rate limit on. Ctrl-C stops early, still sending end of\n"
    "    stream.\n"
    "\n"
    "--local   when nothing listens at the endpoint's port on 127.0.0.1 or localhost, start a\n"
    "          nats-server there (JetStream on, temporary store; binary from $QV_NATS_SERVER\n"
    "          or PATH) for the duration of the command.\n"
    "\n"
    "Exit codes: 0 done (also when interrupted by Ctrl-C or SIGTERM); 2 usage, bad option, bad\n"
    "endpoint, missing directory or existing files of a recording; 3 cannot connect to the\n"
    "server (or cannot start the local one); 4 stream error (send, receive or drain failed,\n"
    "or the recording could not be written).\n";

// ---------------------------------------------------------------------------------------------
// Endpoints

struct Endpoint {
    // Handed unchanged to the library's create calls. The parts below serve the checks, the port
    // probe, the local server and the messages.
    std::string text;    // as given
    std::string address; // after "nats://", before the first "/" (may carry user:pass@)
    // Without the brackets of an IPv6 address: "[::1]:4222" gives "::1".
    std::string host;
    // Keeps this value when the endpoint text has no port, since parse_endpoint assigns it only
    // after a port was read.
    int         port = 4222;
    // Whatever follows the first "/", later slashes included; "default" when nothing does.
    std::string name;
};

// Compares the text and resolves nothing, so "::1" or this machine's own host name does not count
// as local.
bool is_local_host(const std::string &host) { return host == "127.0.0.1" || host == "localhost"; }

// The same split the library makes, plus the checks that turn a silent failure to create (or a
// subject that matches nothing) into a message: a host and a numeric port, and a name that is a
// valid NATS subject part, short enough that the subscriber's subject is not cut.
bool parse_endpoint(const std::string &text, Endpoint &ep, std::string &why) {
    // The checks run in order and the first that fails sets why. ep is filled along the way, so
    // after a false return it holds only part of the result and must not be used.
    constexpr std::string_view prefix = "nats://";
    ep.text = text;
    if (text.compare(0, prefix.size(), prefix) != 0) {
        why = "it must start with nats://";
        return false;
    }
    std::string rest = text.substr(prefix.size());
    size_t slash = rest.find('/');
    ep.address = rest.substr(0, slash);
    ep.name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (ep.name.empty()) ep.name = "default";
    if (ep.address.size() + prefix.size() > 511) {
        why = "the server address is too long";
        return false;
    }
    // Credentials end at the last "@", so a password that itself holds one stays out of the host:
    // "user:p@ss@host:4222" leaves "host:4222".
    std::string hostport = ep.address.substr(ep.address.rfind('@') == std::string::npos
                                                 ? 0
                                                 : ep.address.rfind('@') + 1);
    std::string port_text;
    // A bracketed IPv6 address has colons of its own, so its end is found by the bracket; the
    // search for the last colon below would take a piece of the address for the port.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) {
            why = "unbalanced [ in the server address";
            return false;
        }
        // The character at close is left out: in "[::1]" close is 4, and substr(1, 3) gives "::1".
        ep.host = hostport.substr(1, close - 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                why = "expected :port after ]";
                return false;
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                why = "empty port";
                return false;
            }
        }
    } else {
        // With no colon npos makes substr return the whole text as the host, and the port keeps
        // its default.
        size_t colon = hostport.rfind(':');
        ep.host = hostport.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = hostport.substr(colon + 1);
            if (port_text.empty()) {
                why = "empty port";
                return false;
            }
        }
    }
    if (ep.host.empty()) {
        why = "no server host";
        return false;
    }
    if (!port_text.empty()) {
        char *end = nullptr;
        errno = 0;
        long p = std::strtol(port_text.c_str(), &end, 10);
        // strtol by itself takes leading blanks and a sign, and stops quietly at the first other
        // character. The digit test refuses " 4222" and "+4222", *end refuses "4222x", and errno
        // catches a number too large for a long.
        if (errno || *end || p < 1 || p > 65535 || !std::isdigit((unsigned char)port_text[0])) {
            why = "port '" + port_text + "' is not a number from 1 to 65535";
            return false;
        }
        ep.port = static_cast<int>(p);
    }
    // The subscriber listens on iq.{name}.>, so every dot-separated token of the name must be
    // a literal, non-empty subject token.
    if (ep.name.size() > 594) {
        why = "the name is longer than 594 characters";
        return false;
    }
    // Walks the name token by token. "a..b" gives "a" and then an empty token, which is refused;
    // with "a." start ends up at the length of the name, so the last token is empty and refused as
    // well.
    size_t start = 0;
    while (true) {
        size_t dot = ep.name.find('.', start);
        std::string_view tok(ep.name.data() + start,
                             (dot == std::string::npos ? ep.name.size() : dot) - start);
        if (tok.empty()) {
            why = "the name '" + ep.name + "' has an empty subject token (leading, trailing or double dot)";
            return false;
        }
        for (char c : tok) {
            // "*" and ">" are NATS wildcards and would make the subject match other names; white
            // space separates the fields of the NATS text protocol and would split the subject.
            if (c == '*' || c == '>' || std::isspace((unsigned char)c) || c == '\0') {
                why = "the name '" + ep.name + "' contains '" + std::string(1, c) +
                      "', which cannot be used in a NATS subject";
                return false;
            }
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

// Is something accepting TCP connections at host:port? why gets the reason when not.
bool tcp_listening(const std::string &host, int port, std::string *why) {
    // AF_UNSPEC asks for IPv4 and IPv6 addresses. "localhost" may resolve to both while the server
    // listens on one of them, so the loop below goes on until an address accepts.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        if (why) *why = gai_strerror(gai);
        return false;
    }
    bool ok = false;
    // Stands as the reason until an attempt records its own.
    int last_errno = ECONNREFUSED;
    for (addrinfo *ai = res; ai && !ok; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets
        // the time limit. A host that drops packets would otherwise hold the command for the
        // system's much longer connect timeout.
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            // The 2 s apply to one address, so a name with three silent addresses takes up to 6 s.
            // A poll that ends without a ready descriptor is reported as a timeout.
            if (poll(&pfd, 1, 2000) == 1) {
                // A socket becomes writable when its connect has failed too, so POLLOUT alone
                // proves nothing; the pending socket error tells whether the connection stands.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) ok = true;
                else last_errno = err;
            } else {
                last_errno = ETIMEDOUT;
            }
        } else {
            last_errno = errno;
        }
        close(fd);
    }
    freeaddrinfo(res);
    // With several addresses the reason is that of the last one that failed.
    if (!ok && why) *why = std::strerror(last_errno);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// A nats-server owned by this process for the duration of one command.

class LocalServer {
public:
    LocalServer() = default;
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;
    // Covers the early returns as well: a start() that fails after making the directory leaves its
    // removal to this call.
    ~LocalServer() { stop(); }

    // Starts nats-server on 127.0.0.1:port and waits until it accepts connections.
    bool start(int port, std::string &why) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qvstream-nats-XXXXXX";
        if (!mkdtemp(tmpl)) {
            why = std::string("cannot make a temporary directory: ") + std::strerror(errno);
            return false;
        }
        // Recorded before anything else can fail, because from here on stop() has a directory to
        // remove.
        dir_ = tmpl;
        const char *env = std::getenv("QV_NATS_SERVER");
        // A variable that is set but empty counts as not set.
        std::string binary = env && *env ? env : "nats-server";
        std::string port_s = std::to_string(port);
        std::string store = dir_ + "/js";
        std::string log = dir_ + "/server.log";
        // Read before the fork: the child compares it with getppid() to notice a parent that died
        // in between. The strings above are also built before the fork, which leaves the child
        // with plain system calls until it runs the server.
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
            // The death signal covers a parent that dies after the prctl call. One that died
            // before it has already left the child to another process, and no signal would come.
            // The code differs from 127, which start() reads as a binary that could not be run.
            if (getppid() != parent) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in >= 0) dup2(in, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // execlp searches PATH when the name holds no slash, so both "nats-server" and a full
            // path from QV_NATS_SERVER work.
            execlp(binary.c_str(), binary.c_str(), "-a", "127.0.0.1", "-p", port_s.c_str(), "-js",
                   "-sd", store.c_str(), static_cast<char *>(nullptr));
            // Reached only when the exec failed; start() turns this status into the "cannot run"
            // message.
            _exit(127);
        }
        pid_ = pid;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (true) {
            int status = 0;
            // The child is looked at before the port, so that a server that gave up is reported
            // with the end of its log and not as a timeout after 10 s. Once waitpid has reaped it
            // the pid may be given to another process, hence the reset to -1, which keeps stop()
            // from signalling it.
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
                // The message is put together before stop(), which deletes the directory with the
                // log that log_tail reads.
                why = "nats-server did not accept connections within 10 s" + log_tail();
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() {
        // May be called again at any time: the pid and the directory are each reset once dealt
        // with. The process goes first, because it still writes to its store in the directory
        // until it ends.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto deadline = Clock::now() + std::chrono::seconds(5);
            int status = 0;
            // A result of 0 means the child still runs. Its pid ends the loop, and so does -1,
            // when there is no such child to wait for.
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    // SIGKILL cannot be caught or ignored, so the wait that follows may block
                    // without a time limit of its own.
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid_ = -1;
        }
        // Independent of the process, so the directory also goes when the server never ran or had
        // already exited. A failed removal is dropped in ec; the command's result does not depend
        // on it.
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    pid_t pid() const { return pid_; }

private:
    // Turns the last log line into a suffix for a message: a log ending in "starting\nport in
    // use\n" gives ": port in use". The line ends at the tail are cut first, as the search for the
    // last newline would otherwise find an empty line. An empty or unreadable log gives "".
    std::string log_tail() const {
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

    // Positive only while there is a child to signal and to reap.
    pid_t       pid_ = -1;
    std::string dir_;
};

// --local: make sure a server listens at the endpoint, starting one when it is on this machine
// and nothing is there. Returns an exit code, kExitOk when the command can go on.
int ensure_local_server(const char *cmd, const Endpoint &ep, LocalServer &server) {
    // Not an error: the command goes on and tries the remote server as it would without the
    // option.
    if (!is_local_host(ep.host)) {
        std::fprintf(stderr, "qvstream %s: --local ignored: %s is not 127.0.0.1 or localhost\n", cmd,
                     ep.host.c_str());
        return kExitOk;
    }
    // A server that was already there is used as it is. The LocalServer object then stays
    // unstarted, so the end of the command does not stop a server it did not start.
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

// After a create returned null: say whether the server was unreachable or refused the setup.
int report_create_failure(const char *cmd, const Endpoint &ep, const char *what) {
    // The null result carries no reason, so the port is probed to tell the two cases apart. Both
    // end with the same exit code and differ in the message alone.
    std::string why;
    if (!tcp_listening(ep.host, ep.port, &why)) {
        std::fprintf(stderr, "qvstream %s: cannot connect to nats://%s:%d: %s%s\n", cmd, ep.host.c_str(),
                     ep.port, why.c_str(),
                     is_local_host(ep.host) ? " (is nats-server running? --local starts one here)" : "");
    } else {
        std::fprintf(stderr,
                     "qvstream %s: the server at nats://%s:%d accepts connections but the %s for "
                     "'%s' could not be set up\n",
                     cmd, ep.host.c_str(), ep.port, what, ep.name.c_str());
    }
    return kExitConnect;
}

// ---------------------------------------------------------------------------------------------
// Options

class Parser {
public:
    // Expects the arguments after the command's name, as main passes them with argc - 2 and argv +
    // 2. cmd is kept as a pointer and must outlive the parser.
    Parser(const char *cmd, int argc, char **argv) : cmd_(cmd) {
        for (int i = 0; i < argc; ++i) args_.push_back(argv[i]);
    }

    // Next argument; for "--opt=value" the option is split from its value.
    bool next(std::string &opt) {
        if (i_ >= args_.size()) return false;
        // Drops an inline value that the option before did not take up, so it cannot pass for the
        // value of this one.
        pending_value_ = false;
        opt = args_[i_++];
        // "--rate=2e6" gives the option "--rate" and the waiting value "2e6". The split is at the
        // first "=", so a value may contain others. A bare "--" is left whole, and so are
        // arguments that do not begin with two dashes, such as a path with "=" in it.
        if (opt.size() > 2 && opt.compare(0, 2, "--") == 0) {
            size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                inline_value_ = opt.substr(eq + 1);
                pending_value_ = true;
                opt = opt.substr(0, eq);
            }
        }
        last_ = opt;
        return true;
    }

    // Takes the inline value, or else the next argument whatever it looks like. That is what makes
    // "--fc -5" work, and it also means that an option without its value swallows the option that
    // follows. "--rate=" yields an empty text, which number() refuses.
    bool value(std::string &out) {
        if (pending_value_) {
            pending_value_ = false;
            out = inline_value_;
            return true;
        }
        if (i_ >= args_.size()) return error("option " + last_ + " needs a value");
        out = args_[i_++];
        return true;
    }

    // out is written only on success, so a refused value leaves the default in place. allow_zero
    // has an effect only together with positive: an amplitude may be 0, a rate may not.
    bool number(double &out, bool positive, bool allow_zero = false) {
        std::string v;
        if (!value(v)) return false;
        char *end = nullptr;
        errno = 0;
        double d = std::strtod(v.c_str(), &end);
        // strtod accepts "inf" and "nan" and stops at the first character it cannot use. The tests
        // refuse those, an empty text, a trailing rest as in "5s", and a value out of range.
        if (v.empty() || *end || errno == ERANGE || !std::isfinite(d) ||
            (positive && (d < 0 || (d == 0 && !allow_zero))))
            return error("option " + last_ + ": '" + v + "' is not " +
                         (positive ? (allow_zero ? "a number >= 0" : "a positive number") : "a number"));
        out = d;
        return true;
    }

    // Zero is refused, which lets the commands use 0 for "no limit given" in their count
    // variables.
    bool count(uint64_t &out) {
        std::string v;
        if (!value(v)) return false;
        char *end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        // strtoull would take "-1" and wrap it to a huge number; asking for a digit first keeps
        // signs and leading blanks out.
        if (v.empty() || !std::isdigit((unsigned char)v[0]) || *end || errno == ERANGE || n == 0)
            return error("option " + last_ + ": '" + v + "' is not a positive whole number");
        out = n;
        return true;
    }

    // Returns false so that a caller can report and refuse in one statement. failed_ is not reset
    // afterwards, and parse_arguments looks at it once more after its loop.
    bool error(const std::string &msg) {
        std::fprintf(stderr, "qvstream %s: %s (see qvstream --help)\n", cmd_, msg.c_str());
        failed_ = true;
        return false;
    }

    // For an option without value: refuses "--flag=value".
    bool flag() {
        // Callers set their variable around this call without waiting for its answer; that has no
        // effect, since a false return ends the command.
        if (pending_value_) return error("option " + last_ + " does not take a value");
        return true;
    }

    bool failed() const { return failed_; }

private:
    const char              *cmd_;
    std::vector<std::string> args_;
    size_t                   i_ = 0;
    std::string              last_;
    std::string              inline_value_;
    bool                     pending_value_ = false;
    bool                     failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Interrupts: Ctrl-C and SIGTERM set the library's interrupt flag, which every blocking receive
// looks at once per latency period.

class SignalGuard {
public:
    // The creation can fail and the constructor does not throw; ok() tells, and
    // CommandSession::begin asks it before anything connects.
    SignalGuard() {
        static const int32_t signals[] = {SIGINT, SIGTERM};
        guard_ = qv_interrupt_guard_create(signals, 2, 0);
    }
    ~SignalGuard() { qv_interrupt_guard_destroy(guard_); }
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;
    bool ok() const { return guard_ != nullptr; }

private:
    qv_interrupt_guard *guard_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Steps every command takes

struct Positional {
    const char  *name;  // as in the usage, for "missing NAME"
    // Emptiness is the mark for "not given", so an argument that is itself an empty string counts
    // as left out.
    std::string *value; // empty until given
};

// Reads a command's arguments: first its own options through own(opt), which returns whether
// the option was well formed, or nullopt when opt is not one of them; then --local, --help and
// the positional arguments, which fill the slots in order. Returns the exit code to end with
// (kExitOk after --help, kExitUsage after a message), or nullopt when the command goes on.
template <typename Own>
std::optional<int> parse_arguments(Parser &p, bool &local, std::initializer_list<Positional> positional,
                                   Own own) {
    std::string opt;
    while (p.next(opt)) {
        bool ok = true;
        // The optional keeps two answers apart: nullopt means the option is not the command's own
        // and the shared ones are tried, while false means it is but its value was bad and the
        // message is already out. Testing only for true would report a bad value a second time as
        // an unknown option.
        if (std::optional<bool> taken = own(opt)) ok = *taken;
        else if (opt == "--local") { ok = p.flag(); local = true; }
        else if (opt == "-h" || opt == "--help") { std::fputs(kUsage, stdout); return kExitOk; }
        else if (opt.size() > 1 && opt[0] == '-') ok = p.error("unknown option " + opt);
        else {
            // The first slot still empty takes the argument, so the order of the list is the order
            // on the command line. Options may stand before, between or after the positional
            // arguments. A single "-" also arrives here, as the option test above asks for more
            // than one character.
            auto slot = std::find_if(positional.begin(), positional.end(),
                                     [](const Positional &a) { return a.value->empty(); });
            if (slot != positional.end()) *slot->value = opt;
            else ok = p.error("unexpected argument '" + opt + "'");
        }
        if (!ok) return kExitUsage;
    }
    if (p.failed()) return kExitUsage;
    // Runs after the loop, so a bad option is reported ahead of an argument left out, and of
    // several left out the first in the list is named.
    for (const Positional &a : positional) {
        if (a.value->empty()) {
            p.error(std::string("missing ") + a.name);
            return kExitUsage;
        }
    }
    return std::nullopt;
}

// After the other usage checks, so that their messages keep their order.
bool check_rate_limit(Parser &p, const std::string &rate_limit) {
    // Exact text: "ON" or "true" is refused.
    if (rate_limit == "on" || rate_limit == "off") return true;
    return p.error("--rate-limit: expected on or off, got '" + rate_limit + "'");
}

// A frame's payload length is a 32-bit field.
bool check_block(Parser &p, uint64_t block, size_t sample_size, const std::string &type_name) {
    // Whole samples, rounded down: at 8 bytes per sample the limit is 536870911, which makes
    // 4294967288 bytes and still fits the field. One sample more would not.
    const uint64_t max_block = 4294967295ull / sample_size;
    if (block <= max_block) return true;
    return p.error("--block: a frame holds at most " + std::to_string(max_block) + " " + type_name + " samples");
}

// False, after the message, for an endpoint the command cannot use (exit with kExitUsage).
bool read_endpoint(const char *cmd, const std::string &text, Endpoint &ep) {
    std::string why;
    if (parse_endpoint(text, ep, why)) return true;
    std::fprintf(stderr, "qvstream %s: bad endpoint '%s': %s\n", cmd, text.c_str(), why.c_str());
    return false;
}

// What a command holds while it talks to the server: Ctrl-C and SIGTERM forwarded to the
// interrupt flag and, with --local, a server of its own, which stops before the forwarding ends.
class CommandSession {
public:
    // Returns an exit code, kExitOk when the command can go on.
    int begin(const char *cmd, const Endpoint &ep, bool local) {
        // Comes before the server is started: without the forwarding, Ctrl-C would end this
        // process at once, with no end of stream and no removal of the server's store.
        if (!guard_.ok()) {
            std::fprintf(stderr, "qvstream %s: cannot forward SIGINT/SIGTERM to the interrupt flag\n", cmd);
            return kExitStream;
        }
        return local ? ensure_local_server(cmd, ep, server_) : kExitOk;
    }

private:
    // The order of these two members matters. They are destroyed in reverse, so server_ is
    // stopped, which can take seconds, while guard_ still holds the signals.
    SignalGuard guard_;
    LocalServer server_;
};

// Subscribes and waits until the server has registered the subscription, so that a sender
// started after the command's "listening" line loses nothing. Returns an exit code; sub is set
// only with kExitOk.
int subscribe(const char *cmd, const Endpoint &ep, qv_ctx *&sub) {
    qv_ctx *s = qv_sub_create(ep.text.c_str());
    if (!s) return report_create_failure(cmd, ep, "subscription");
    // The flush call is named for publishers but is used here on the subscriber's context, for its
    // round trip to the server of up to 5 s. Without it the "listening" line could appear before
    // the server knows of the subscription.
    int frc = qv_pub_flush(s, 5000);
    if (frc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: the server did not confirm the subscription: %s\n", cmd,
                     qv_strerror(frc));
        // The caller has not been given the context yet, so it has to be released here.
        qv_sub_destroy(s);
        return kExitConnect;
    }
    sub = s;
    return kExitOk;
}

// Converts to whole clock ticks, dropping the fraction. With 0 seconds, the value when no
// --seconds was given, the result is t itself, and receive_slice_ms ignores it.
Clock::time_point after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The timeout of the next receive: slices of 1 s, the last one cut to what is left of a
// --seconds budget (max_seconds > 0, ending at deadline). 0 once that budget is spent.
int receive_slice_ms(double max_seconds, Clock::time_point deadline) {
    // Without a budget the slices still end after 1 s, so that tap can print its interval line
    // while nothing arrives.
    if (!(max_seconds > 0)) return 1000;
    // Cut to whole milliseconds: 2.4 s left gives a slice of 1000, 0.4 s gives 400, and less than
    // 1 ms counts as spent.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // A short budget near the end may cut off a frame still being reassembled; the command is
    // stopping then anyway.
    return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

// Throughput between the first and the last arrival: the first frame marks the start, so its
// share (not part of amount_after_first) does not count. 0 without two frames apart in time.
double arrival_rate(uint64_t frames, uint64_t amount_after_first, const std::optional<Clock::time_point> &first_at,
                    const std::optional<Clock::time_point> &last_at) {
    // Three frames of 1000 samples arriving at 0, 1 and 2 s give 2000 / 2 = 1000 per second;
    // counting the first frame too would give 1500. The first two tests also keep the optionals
    // from being read empty.
    if (frames < 2 || !first_at || !last_at || !(*last_at > *first_at)) return 0;
    return double(amount_after_first) / seconds_since(*first_at, *last_at);
}

// A mean power of 0.25 gives "-6.02". Zero, a negative value and NaN all fail the comparison and
// give "-inf", so the logarithm only sees positive input.
std::string dbfs(double power) {
    if (!(power > 0)) return "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 10.0 * std::log10(power));
    return buf;
}

// 1000000005 ns gives "1.000000005"; without the padding to nine digits it would read "1.5". The
// arithmetic stays in integers because a double cannot hold a present-day time in nanoseconds
// exactly.
std::string timestamp_text(uint64_t ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// tap

struct TapStats {
    uint64_t frames = 0;  // sample (and telemetry) frames delivered
    uint64_t samples = 0; // elements of sample frames
    uint64_t bytes = 0;   // payload bytes of all frames delivered
    // Copied from the subscriber's running total on each update, not added up here.
    uint64_t gaps = 0;    // frames lost, by the subscriber's receive statistics
    uint64_t invalid = 0; // messages refused by the frame check and reassemblies abandoned
    // The first frame's share, subtracted before the totals go to arrival_rate.
    uint64_t first_bytes = 0, first_samples = 0;
    std::optional<Clock::time_point> first_at, last_at;

    struct Change {
        uint64_t lost = 0, invalid = 0;
    };

    // Takes up the context's receive statistics after a receive: what they added since.
    Change update(const qv_ctx *ctx) {
        // The library's counters run on for the life of the context, so the change is the new
        // total less the one stored here: 5 lost now against 3 before reports 2 and stores 5. The
        // differences have to be taken before the stored totals are overwritten. When the
        // statistics cannot be read the change is zero and the totals stay.
        qv_rx_stats rx{};
        rx.size = sizeof rx;
        Change c;
        if (qv_ctx_rx_stats(ctx, &rx) != QV_OK) return c;
        c.lost = rx.lost - gaps;
        c.invalid = rx.refused + rx.abandoned - invalid;
        gaps = rx.lost;
        invalid = rx.refused + rx.abandoned;
        return c;
    }
};

// What arrived since the last printed line. print_interval resets it but carries the rates over.
struct Interval {
    uint64_t frames = 0, samples = 0;
    // Weighting by samples makes frames of different sizes count fairly: 100 samples at 0.5 and
    // 300 at 0.1 give (50 + 30) / 400 = 0.2, where the plain mean of the two frames would be 0.3.
    double   power_weighted = 0; // sum of power * samples
    double   fs = 0, fc = 0;
    bool     have_rates = false;
};

// Checks its arguments before it connects, then receives in slices of at most 1 s. Each turn first
// looks at the limits, then takes one result, updates the totals and prints what is due. Each way
// out of the loop sets end_reason, and the summary is printed for all of them.
int cmd_tap(int argc, char **argv) {
    const char *cmd = "tap";
    Parser p(cmd, argc, argv);
    std::string endpoint_text;
    bool frames_mode = false, local = false;
    uint64_t max_frames = 0;
    double max_seconds = 0;
    auto own = [&](const std::string &opt) -> std::optional<bool> {
        if (opt == "--frames") { frames_mode = true; return p.flag(); }
        if (opt == "--count") return p.count(max_frames);
        if (opt == "--seconds") return p.number(max_seconds, true);
        return std::nullopt;
    };
    if (auto rc = parse_arguments(p, local, {{"ENDPOINT", &endpoint_text}}, own)) return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, endpoint_text, ep)) return kExitUsage;

    // Must outlive the subscription: sub is destroyed by hand before this function returns, so a
    // local server is still running while the connection closes.
    CommandSession session;
    if (int rc = session.begin(cmd, ep, local); rc != kExitOk) return rc;
    qv_ctx *sub = nullptr;
    if (int rc = subscribe(cmd, ep, sub); rc != kExitOk) return rc;
    std::fprintf(stderr, "qvstream %s: listening on %s (subject iq.%s.>)\n", cmd, ep.text.c_str(),
                 ep.name.c_str());

    TapStats st;
    Interval iv;
    const auto started = Clock::now();
    auto next_tick = started + std::chrono::seconds(1);
    const auto deadline = after(started, max_seconds);
    const char *end_reason = "eos";
    int exit_code = kExitOk;

    auto print_interval = [&](Clock::time_point now) {
        std::printf("%8.1f s  frames %llu  samples %llu  fs %.9g Hz  fc %.9g Hz  power %s dBFS  "
                    "gaps %llu  invalid %llu\n",
                    seconds_since(started, now), (unsigned long long)iv.frames,
                    (unsigned long long)iv.samples, iv.fs, iv.fc,
                    dbfs(iv.samples ? iv.power_weighted / double(iv.samples) : 0).c_str(),
                    (unsigned long long)st.gaps, (unsigned long long)st.invalid);
        // The reset below clears the rates too, hence the copies.
        double fs = iv.fs, fc = iv.fc;
        bool have = iv.have_rates;
        iv = Interval{};
        iv.fs = fs, iv.fc = fc, iv.have_rates = have; // rates stay shown while nothing arrives
    };

    while (true) {
        // Looked at before each receive, so exactly max_frames frames are taken; telemetry frames
        // count towards it.
        if (max_frames && st.frames >= max_frames) { end_reason = "count"; break; }
        const int timeout_ms = receive_slice_ms(max_seconds, deadline);
        if (timeout_ms == 0) { end_reason = "seconds"; break; }
        qv_sub_set_timeout(sub, timeout_ms);
        qv_msg *msg = nullptr;
        qv_frame_header hdr{};
        int rc = qv_sub_recv(sub, &msg, &hdr);
        auto now = Clock::now();
        // Done after each receive whatever it returned, because losses and refusals also show up
        // in turns that deliver no frame. Skipping it on such a turn would put their count on a
        // later frame.
        const TapStats::Change change = st.update(sub);
        const uint64_t missing = change.lost;
        if (frames_mode)
            for (uint64_t k = 0; k < change.invalid; ++k)
                std::printf("invalid frame (failed check or incomplete reassembly)\n");
        if (rc == QV_OK) {
            size_t bytes = qv_msg_size(msg);
            // A telemetry frame contributes 0 here: it counts as a frame and in bytes but adds
            // nothing to the sample total or to the weighted power.
            uint64_t n = qv_msg_kind(msg) == QV_KIND_SAMPLES ? qv_msg_num_samples(msg) : 0;
            double power = qv_msg_mean_power(msg);
            // Marks the start of the throughput measurement; the frame's own size is remembered so
            // that it can be left out.
            if (!st.first_at) { st.first_at = now; st.first_bytes = bytes; st.first_samples = n; }
            st.last_at = now;
            ++st.frames;
            st.samples += n;
            st.bytes += bytes;
            ++iv.frames;
            iv.samples += n;
            iv.power_weighted += power * double(n);
            iv.fs = hdr.sample_rate;
            iv.fc = hdr.center_freq;
            iv.have_rates = true;
            if (frames_mode) {
                const char *type = qv_msg_kind(msg) == QV_KIND_TLM ? "TLM16" : qv_sample_type_str(hdr.sample_type);
                std::printf("seq %llu  %s  samples %llu  bytes %zu  fs %.9g Hz  fc %.9g Hz  power %s dBFS  ts %s",
                            (unsigned long long)hdr.seq, type, (unsigned long long)qv_msg_num_samples(msg),
                            bytes, hdr.sample_rate, hdr.center_freq, dbfs(power).c_str(),
                            timestamp_text(hdr.timestamp_ns).c_str());
                if (missing) std::printf("  gap %llu", (unsigned long long)missing);
                std::printf("\n");
            }
            // The message belongs to this loop once a receive returned QV_OK; the last use of its
            // data is above.
            qv_msg_free(msg);
        } else if (rc == QV_ERR_EOS) {
            // The end-of-stream frame has a sequence number of its own, so frames lost just before
            // it are still seen and shown.
            if (frames_mode) {
                std::printf("seq %llu  end of stream", (unsigned long long)hdr.seq);
                if (missing) std::printf("  gap %llu", (unsigned long long)missing);
                std::printf("\n");
            }
            end_reason = "eos";
            break;
        } else if (rc == QV_ERR_INVALID) {
            // counted by the receive statistics above
        } else if (rc == QV_ERR_TIMEOUT) {
            // nothing arrived within the slice; the interval line below still prints
        } else if (rc == QV_ERR_INTERRUPTED) {
            end_reason = "interrupted";
            break;
        } else {
            std::fprintf(stderr, "qvstream %s: receive failed: %s\n", cmd, qv_strerror(rc));
            end_reason = "error";
            exit_code = kExitStream;
            break;
        }
        // Also reached after a timeout or an invalid frame, which keeps the lines coming on a
        // quiet stream. Missed ticks are skipped and not made up: at 3.2 s with the tick due at 1
        // s, one line is printed and the next is due at 4 s.
        if (!frames_mode && now >= next_tick) {
            print_interval(now);
            while (next_tick <= now) next_tick += std::chrono::seconds(1);
        }
        // main ignores SIGPIPE, so a reader that went away appears here as a write error on
        // stdout. It ends the loop in the normal way, with the exit code unchanged.
        if (std::ferror(stdout)) {
            end_reason = "output closed";
            break;
        }
    }
    // Taken before the context is destroyed, so the time for closing is not part of the seconds
    // reported.
    auto stopped = Clock::now();
    qv_sub_destroy(sub);

    const double rate_bytes = arrival_rate(st.frames, st.bytes - st.first_bytes, st.first_at, st.last_at);
    const double rate_samples = arrival_rate(st.frames, st.samples - st.first_samples, st.first_at, st.last_at);
    std::printf("summary: frames %llu  samples %llu  gaps %llu  invalid %llu  bytes %llu  seconds %.3f  "
                "throughput %.2f MB/s  %.3f Msamples/s  end %s\n",
                (unsigned long long)st.frames, (unsigned long long)st.samples, (unsigned long long)st.gaps,
                (unsigned long long)st.invalid, (unsigned long long)st.bytes, seconds_since(started, stopped),
                rate_bytes / 1e6, rate_samples / 1e6, end_reason);
    std::fflush(stdout);
    return exit_code;
}

// ---------------------------------------------------------------------------------------------
// tone

struct ToneType {
    const char *name;
    uint32_t    code;
    size_t      size; // bytes per complex sample
    // The value that amplitude 1.0 maps to. For integers it is the largest positive value, 127 and
    // not 128 for ci8, so that +1.0 and -1.0 both fit.
    double      full_scale;
};

constexpr ToneType kToneTypes[] = {
    {"ci8", QV_SAMPLE_CI8, 2, 127.0},         {"ci16", QV_SAMPLE_CI16, 4, 32767.0},
    {"ci32", QV_SAMPLE_CI32, 8, 2147483647.0}, {"cf32", QV_SAMPLE_CF32, 8, 1.0},
    {"cf64", QV_SAMPLE_CF64, 16, 1.0},
};

template <typename T>
void quantise(const std::complex<double> *in, size_t n, double scale, T *out) {
    // Floating-point output is neither rounded nor limited: an amplitude above 1.0 goes through as
    // it is, while the integer branch clips it.
    if constexpr (std::is_floating_point_v<T>) {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<T>(in[i].real() * scale);
            out[2 * i + 1] = static_cast<T>(in[i].imag() * scale);
        }
    } else {
        // Integer types of up to 32 bits are exact as a double, so these limits are the true ones.
        constexpr double lo = double(std::numeric_limits<T>::min());
        constexpr double hi = double(std::numeric_limits<T>::max());
        for (size_t i = 0; i < n; ++i) {
            // Limited before the cast, because converting a double outside the target's range is
            // undefined in C++. For int8_t an amplitude of 1.5 gives 190.5, rounded to 190 and
            // limited to 127.
            out[2 * i] = static_cast<T>(std::clamp(std::nearbyint(in[i].real() * scale), lo, hi));
            out[2 * i + 1] = static_cast<T>(std::clamp(std::nearbyint(in[i].imag() * scale), lo, hi));
        }
    }
}

// Phase-continuous complex exponential. The phase at a block's start is kept in cycles in [0, 1)
// and advanced exactly per block; within a block a rotator steps from there, so rounding never
// accumulates across blocks.
class ToneGenerator {
public:
    // step_ is in cycles per sample: 1e5 Hz at 1e6 Hz gives 0.1. A negative tone frequency gives a
    // negative step and turns the other way. rate_hz must not be 0; the --rate option accepts
    // positive values only.
    ToneGenerator(double tone_hz, double rate_hz, double amplitude)
        : step_(tone_hz / rate_hz), amplitude_(amplitude) {}

    // Calls have to follow the order of the blocks, since each one starts at the phase that the
    // last one left in cycles_.
    void fill(std::complex<double> *out, size_t n) {
        constexpr double two_pi = 6.283185307179586476925286766559;
        std::complex<double> z = std::polar(amplitude_, two_pi * cycles_);
        const std::complex<double> w = std::polar(1.0, two_pi * step_);
        for (size_t i = 0; i < n; ++i) {
            out[i] = z;
            z *= w;
        }
        // Only the fraction of a cycle matters. With step 0.1 and 65536 samples adv is 6553.6, so
        // the second block starts at 0.6 and the third at 1.2 - 1 = 0.2. floor rounds downwards
        // for a negative step as well: -0.25 becomes 0.75, which keeps the phase in [0, 1).
        double adv = step_ * double(n);
        cycles_ += adv - std::floor(adv);
        cycles_ -= std::floor(cycles_);
    }

    // True when every block of n samples starts at the same phase, so one block serves all.
    bool periodic_in(size_t n) const {
        // A whole number of cycles per block brings the phase back to its start: step 0.1 over
        // 1000 samples is 100 cycles, while over 65536 it is 6553.6 and each block differs. A tone
        // of 0 Hz is periodic in any block.
        double adv = step_ * double(n);
        return adv == std::floor(adv);
    }

private:
    double cycles_ = 0;
    double step_;
    double amplitude_;
};

int send_block(qv_ctx *pub, uint32_t type, const void *data, size_t n, double fs, double fc) {
    // n counts complex samples, not single values, and data must hold them in the layout of type.
    // The typed send call has to match the type the publisher was created with, which both callers
    // ensure by using one variable for the two. The result is the library's status.
    switch (type) {
    case QV_SAMPLE_CI8: return qv_pub_send_ci8(pub, static_cast<const int8_t *>(data), n, fs, fc);
    case QV_SAMPLE_CI16: return qv_pub_send_ci16(pub, static_cast<const int16_t *>(data), n, fs, fc);
    case QV_SAMPLE_CI32: return qv_pub_send_ci32(pub, static_cast<const int32_t *>(data), n, fs, fc);
    case QV_SAMPLE_CF32: return qv_pub_send_cf32(pub, static_cast<const float *>(data), n, fs, fc);
    default: return qv_pub_send_cf64(pub, static_cast<const double *>(data), n, fs, fc);
    }
}

// out must have room for n * t.size bytes. The cases pair each code with the same element type as
// send_block does, so a new type needs an entry in both and in kToneTypes.
void convert_block(const ToneType &t, const std::complex<double> *in, size_t n, void *out) {
    switch (t.code) {
    case QV_SAMPLE_CI8: quantise(in, n, t.full_scale, static_cast<int8_t *>(out)); break;
    case QV_SAMPLE_CI16: quantise(in, n, t.full_scale, static_cast<int16_t *>(out)); break;
    case QV_SAMPLE_CI32: quantise(in, n, t.full_scale, static_cast<int32_t *>(out)); break;
    case QV_SAMPLE_CF32: quantise(in, n, 1.0, static_cast<float *>(out)); break;
    default: quantise(in, n, 1.0, static_cast<double *>(out)); break;
    }
}

// Sleeps until t, waking every 50 ms to look at the interrupt flag; false when interrupted.
bool sleep_until(Clock::time_point t) {
    // The flag is looked at before the time, so an interrupt is noticed even when t has already
    // passed and the sender is running late.
    while (true) {
        if (qv_interrupted()) return false;
        auto now = Clock::now();
        if (now >= t) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(t - now, std::chrono::milliseconds(50)));
    }
}

// Before a block goes out. Paced, it waits until the block's last sample would have been
// acquired, seconds after t0 (computed only then: an unpaced replay may have no rate);
// unpaced, it only looks at the interrupt flag. False when interrupted.
bool wait_turn(bool paced, Clock::time_point t0, double seconds) {
    // The times are counted from t0 and not from the previous block, so a late block does not
    // delay the ones after it. At 1e6 Hz with 65536-sample blocks the first goes out 0.065536 s
    // after t0 and the second after 0.131072 s.
    return paced ? sleep_until(after(t0, seconds)) : !qv_interrupted();
}

// End of stream, then a drain: everything queued must reach the server before the connection
// goes, and a large backlog of unpaced frames may need more than the default 5 s. Returns
// kExitOk or kExitStream.
int end_stream(const char *cmd, qv_ctx *pub) {
    // The order is fixed: the drain has to cover the end-of-stream frame as well. If that frame
    // cannot be sent there is no drain. An interrupted command comes through here too, so its
    // receivers still learn that the stream ended.
    int erc = qv_pub_send_eos(pub);
    if (erc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: sending end of stream failed: %s\n", cmd, qv_strerror(erc));
        return kExitStream;
    }
    int drc = qv_stream_drain(pub, 30000);
    if (drc != QV_OK) {
        std::fprintf(stderr, "qvstream %s: drain failed: %s\n", cmd, qv_strerror(drc));
        return kExitStream;
    }
    return kExitOk;
}

// A run with no measurable duration reports 0 instead of dividing by zero.
double mega_per_second(double amount, double seconds) { return seconds > 0 ? amount / seconds / 1e6 : 0.0; }

// An error takes precedence: an interrupted run whose end of stream or drain then failed is
// reported as an error.
const char *send_end_reason(int exit_code, bool interrupted) {
    return exit_code != kExitOk ? "error" : interrupted ? "interrupted" : "eos";
}

// Checks the options, prepares the buffers, connects, and then sends block after block until the
// number is reached, a send fails or an interrupt comes. Once the publisher exists, all of these
// paths reach the single destroy call and the summary.
int cmd_tone(int argc, char **argv) {
    const char *cmd = "tone";
    Parser p(cmd, argc, argv);
    std::string endpoint_text, type_name = "cf32", rate_limit = "on";
    double rate = 1e6, fc = 100e6, seconds = 5, tone = 1e5, amplitude = 0.5;
    // A count of 0 stands for "not given"; the number of blocks then follows from --seconds. When
    // both are given, --count wins.
    uint64_t block = 65536, count = 0;
    bool local = false;
    auto own = [&](const std::string &opt) -> std::optional<bool> {
        if (opt == "--type") return p.value(type_name);
        if (opt == "--rate") return p.number(rate, true);
        if (opt == "--fc") return p.number(fc, false);
        if (opt == "--block") return p.count(block);
        if (opt == "--seconds") return p.number(seconds, true);
        if (opt == "--count") return p.count(count);
        if (opt == "--tone") return p.number(tone, false);
        if (opt == "--amplitude") return p.number(amplitude, true, true);
        if (opt == "--rate-limit") return p.value(rate_limit);
        return std::nullopt;
    };
    if (auto rc = parse_arguments(p, local, {{"ENDPOINT", &endpoint_text}}, own)) return *rc;
    const ToneType *type = nullptr;
    for (const auto &t : kToneTypes)
        if (type_name == t.name) type = &t;
    if (!type) { p.error("--type: '" + type_name + "' is not one of ci16, ci8, ci32, cf32, cf64"); return kExitUsage; }
    if (!check_rate_limit(p, rate_limit) || !check_block(p, block, type->size, type->name)) return kExitUsage;
    Endpoint ep;
    if (!read_endpoint(cmd, endpoint_text, ep)) return kExitUsage;
    // Rounded to the nearest whole block, and at least one: the defaults give 5 * 1e6 / 65536 =
    // 76.3, so 76 blocks or about 4.98 s. A duration shorter than half a block still sends one.
    const uint64_t blocks =
        count ? count : std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(seconds * rate / double(block))));

    std::vector<std::complex<double>> wave;
    std::vector<unsigned char> wire;
    // Memory is claimed before the session begins, so a block that is too large is reported
    // without starting a server or connecting.
    try {
        wave.resize(block);
        wire.resize(block * type->size);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "qvstream %s: not enough memory for blocks of %llu samples\n", cmd,
                     (unsigned long long)block);
        return kExitUsage;
    }

    CommandSession session;
    if (int rc = session.begin(cmd, ep, local); rc != kExitOk) return rc;
    qv_ctx *pub = qv_pub_create(ep.text.c_str(), type->code);
    if (!pub) return report_create_failure(cmd, ep, "publisher");
    std::fprintf(stderr, "qvstream %s: publishing %s to %s (subject iq.%s.%s)\n", cmd,
                 qv_sample_type_str(type->code), ep.text.c_str(), ep.name.c_str(),
                 qv_sample_type_str(type->code));

    ToneGenerator gen(tone, rate, amplitude);
    // When the phase repeats, one converted block is sent again and again and the loop spends no
    // time on computing samples; this matters most for unpaced runs.
    const bool reuse = gen.periodic_in(block);
    if (reuse) {
        gen.fill(wave.data(), block);
        convert_block(*type, wave.data(), block, wire.data());
    }
    const bool paced = rate_limit == "on";
    const double block_seconds = double(block) / rate;
    const auto t0 = Clock::now();
    // Two clocks with two uses: the steady t0 paces the sending, this one stamps the frames. Frame
    // k is stamped ts0 plus k * block / rate, so with the defaults frame 1 is 65536000 ns after
    // frame 0 however late it was sent. Working from k each time keeps rounding errors from adding
    // up.
    const uint64_t ts0 = qv_get_timestamp_ns();
    uint64_t sent = 0;
    bool interrupted = false;
    int exit_code = kExitOk;
    for (uint64_t k = 0; k < blocks; ++k) {
        if (!reuse) {
            gen.fill(wave.data(), block);
            convert_block(*type, wave.data(), block, wire.data());
        }
        // k + 1, as block k is complete only when its last sample would have been taken.
        if (!wait_turn(paced, t0, double(k + 1) * block_seconds)) {
            interrupted = true;
            break;
        }
        // Every frame carries the time of its first sample on one sample clock.
        qv_ctx_set_timestamp_ns(pub, ts0 + static_cast<uint64_t>(std::llround(double(k * block) / rate * 1e9)));
        int rc = send_block(pub, type->code, wire.data(), block, rate, fc);
        if (rc != QV_OK) {
            std::fprintf(stderr, "qvstream %s: send of frame %llu failed: %s\n", cmd, (unsigned long long)k,
                         qv_strerror(rc));
            exit_code = kExitStream;
            break;
        }
        ++sent;
    }
    // After a failed send the connection is usually gone (the reconnect buffer is full), and a
    // drain would only wait out its budget: end at once.
    if (exit_code == kExitOk) exit_code = end_stream(cmd, pub);
    // Taken after end_stream, so for a run without a send error the throughput includes the time
    // the drain needed to get the queue to the server.
    const double elapsed = seconds_since(t0, Clock::now());
    qv_pub_destroy(pub);
    const double bytes = double(sent) * double(block) * double(type->size);
    std::printf("tone: frames %llu  samples %llu  type %s  bytes %.0f  seconds %.3f  throughput %.2f MB/s  "
                "%.3f Msamples/s  end %s\n",
                (unsigned long long)sent, (unsigned long long)(sent * block), qv_sample_type_str(type->code),
                bytes, elapsed, mega_per_second(bytes, elapsed), mega_per_second(double(sent * block), elapsed),
                send_end_reason(exit_code, interrupted));
    std::fflush(stdout);
    return exit_code;
}

// ---------------------------------------------------------------------------------------------
// record and replay: SigMF recordings (BASENAME.sigmf-data with the samples as they came off the
// wire, BASENAME.sigmf-meta with the datatype, rate, captures and annotations).

constexpr std::string_view kDataSuffix = ".sigmf-data";
constexpr std::string_view kMetaSuffix = ".sigmf-meta";

// Either file of a pair names the pair.
std::string strip_sigmf_suffix(std::string base) {
    // "rec.sigmf-meta" gives "rec". One suffix at most is removed, and a name that consists of
    // nothing but the suffix is left alone, as the result would be empty.
    for (std::string_view suffix : {kDataSuffix, kMetaSuffix})
        if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
            return base.substr(0, base.size() - suffix.size());
    return base;
}

bool path_exists(const std::string &path, bool *is_dir = nullptr) {
    // lstat does not follow links, so a symbolic link counts as existing even when its target does
    // not. is_dir is written only when the path exists.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return true;
}

// Refuses a BASENAME whose directory is missing, and files that exist unless force (a directory
// in the way is refused even then). Nothing is touched.
bool check_recording_path(const std::string &base, bool force, std::string &why) {
    if (base.empty() || base.back() == '/') {
        why = "BASENAME '" + base + "' names a directory, not a file name within one";
        return false;
    }
    // A plain name such as "rec" has an empty parent path, which means the current directory.
    std::string dir = std::filesystem::path(base).parent_path().string();
    if (dir.empty()) dir = ".";
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        why = "directory '" + dir + "' does not exist";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "'" + dir + "' is not a directory";
        return false;
    }
    bool is_dir = false;
    // Creating a file needs write permission on the directory and search permission to reach it.
    // This test comes before the loop, so an unusable directory is reported ahead of existing
    // files.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = "cannot write in directory '" + dir + "': " + std::strerror(errno);
        return false;
    }
    // Either file of the pair blocks the name. This is only a look ahead for an early message; the
    // file may still appear later, which DataFile::create then notices by itself.
    for (std::string_view suffix : {kDataSuffix, kMetaSuffix}) {
        std::string path = base + std::string(suffix);
        if (path_exists(path, &is_dir)) {
            if (is_dir) {
                why = "'" + path + "' is a directory";
                return false;
            }
            if (!force) {
                why = "'" + path + "' already exists (--force overwrites it)";
                return false;
            }
        }
    }
    return true;
}

// The data file of one recording: samples appended through a large buffer, so that small frames
// cost no system call each while large ones go straight through.
class DataFile {
public:
    DataFile() = default;
    DataFile(const DataFile &) = delete;
    DataFile &operator=(const DataFile &) = delete;
    ~DataFile() { if (fd_ >= 0) ::close(fd_); }

    // Creates path: exclusively, or truncating an existing file when force.
    bool create(const std::string &path, bool force, std::string &why) {
        // O_EXCL lets the system refuse an existing file in the same step that creates it, which
        // covers one that appeared after check_recording_path. path_ is set only after success, so
        // a failed create leaves no name behind that finish() in cmd_record could remove.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0666);
        if (fd_ < 0) {
            why = errno == EEXIST ? "'" + path + "' already exists (--force overwrites it)"
                                  : "cannot create '" + path + "': " + std::strerror(errno);
            return false;
        }
        path_ = path;
        buf_.resize(kBuffer);
        return true;
    }

    bool write(const void *data, size_t len) {
        const char *p = static_cast<const char *>(data);
        // Three cases, with the bytes kept in order. What fits is appended. Otherwise the buffer
        // is written out first; a piece smaller than the buffer then starts a new fill, and a
        // larger one goes directly to the file. With 3 MiB waiting in the 4 MiB buffer, 2 MiB more
        // writes the 3 and keeps the 2. True means accepted, not yet on storage.
        if (used_ + len <= buf_.size()) {
            std::memcpy(buf_.data() + used_, p, len);
            used_ += len;
            return true;
        }
        if (!flush()) return false;
        if (len < buf_.size()) {
            std::memcpy(buf_.data(), p, len);
            used_ = len;
            return true;
        }
        return write_all(p, len);
    }

    // The buffer counts as empty afterwards even when the write failed. Its bytes are given up
    // then, and failed_ makes a later sync() report it.
    bool flush() {
        if (used_ == 0) return true;
        bool ok = write_all(buf_.data(), used_);
        used_ = 0;
        return ok;
    }

    // Flushes and waits for the bytes to reach the storage, so metadata never describes samples
    // that a crash could still take back.
    // False as well when any earlier write failed.
    bool sync() { return flush() && !failed_ && fdatasync(fd_) == 0; }

    // After a failed write: cut the file back to whole samples of what did reach it.
    uint64_t cut_to_whole(size_t sample_size) {
        // With 4-byte samples and 1003 bytes written the file is cut to 1000 bytes and 250 is
        // returned. If the cut fails the odd bytes remain in the file, but the number returned
        // still counts whole samples.
        uint64_t whole = written_ / sample_size * sample_size;
        if (ftruncate(fd_, off_t(whole)) == 0) written_ = whole;
        return written_ / sample_size;
    }

    void close() {
        // Does not flush: finish() calls sync() before it. May be called twice, and the destructor
        // then finds nothing to close.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::string &path() const { return path_; }
    int error() const { return errno_; }

private:
    static constexpr size_t kBuffer = 4u << 20;

    bool write_all(const char *p, size_t len) {
        while (len) {
            // write may take only part of the data, so the loop advances by what it took. Counting
            // each part in written_ as it goes is what lets cut_to_whole know how much reached the
            // file after a failure.
            ssize_t w = ::write(fd_, p, len);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A result of 0 sets no errno, so a full disk is assumed to have a reason to
                // report.
                errno_ = w < 0 ? errno : ENOSPC;
                failed_ = true;
                return false;
            }
            written_ += uint64_t(w);
            p += w;
            len -= size_t(w);
        }
        return true;
    }

    int               fd_ = -1;
    std::string       path_;
    std::vector<char> buf_;
    size_t            used_ = 0;
    // Excludes what still waits in buf_.
    uint64_t          written_ = 0; // bytes that reached the file
    int               errno_ = 0;
    bool              failed_ = false;
};

// Frames lost between consecutive sequence numbers, kept per sample type: a publisher context
// sends one sample type, so two senders of different types on one name number independently.
class SeqTracker {
public:
    struct Step {
        uint64_t lost = 0;
        bool     restarted = false;
        // Set for the restart message; 0 when the type had not been seen before.
        uint64_t previous = 0;
    };

    Step account(uint32_t type, uint64_t seq) {
        // After sequence number 4, number 7 means 2 frames lost. A number equal to or below the
        // last one counts as a restart with no loss, and the tracking goes on from there. The
        // first frame of a type loses nothing whatever its number, because a recorder may join a
        // running stream.
        Step s;
        for (auto &e : last_) {
            if (e.first != type) continue;
            s.previous = e.second;
            if (seq > e.second) s.lost = seq - e.second - 1;
            else s.restarted = true; // a restarted sender numbers from 0 again
            e.second = seq;
            return s;
        }
        last_.emplace_back(type, seq);
        return s;
    }

    // An end-of-stream frame carries no sample type; it ends the stream of the type recorded.
    Step account_eos(uint32_t type, uint64_t seq) {
        // Returns an empty step when no frame of this type came before, so the end of a foreign
        // stream does not become an entry of its own.
        for (auto &e : last_)
            if (e.first == type) return account(type, seq);
        return Step{};
    }

private:
    std::vector<std::pair<uint32_t, uint64_t>> last_;
};

// Compares the representation because NaN is not equal to itself under ==: a sender with a NaN
// rate would otherwise start a new recording at each frame.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One recording: a pair of files with one sample type and one sample rate.
struct Recording {
    std::string     base;
    DataFile        data;
    qvsigmf::Meta   meta;
    bool            started = false; // the first frame fixed type and rate
    uint32_t        type = 0;
    double          rate = 0;
    size_t          sample_size = 0;
    // Also the index that the next sample will get, which is why captures and annotations take it
    // as their sample_start.
    uint64_t        samples = 0;
    // The frequency of the latest capture; a frame with a different one starts another.
    double          fc = 0;
    // True when captures or annotations were added since the metadata was last written.
    bool            meta_dirty = false;
    // Together with meta_dirty it limits the rewriting to once a second, however often the sender
    // changes its frequency.
    Clock::time_point meta_written{};
};

// Writes the samples of one stream into a series of recordings. The loop sorts out results that
// carry no samples, accounts for the sequence number, switches recordings when the type or rate
// changes, adds captures and annotations, and then appends the data. finish() closes each
// recording, the last one after the loop whatever ended it.
int cmd_record(int argc, char **argv) {
    const char *cmd = "record";
    Parser p(cmd, argc, argv);
    std::string endpoint_text, base_text;
    bool force = false, local = false;
    uint64_t max_samples = 0;
    double max_seconds = 0;
    auto own = [&](const std::string &opt) -> std::optional<bool> {
        if (opt == "--force") { force = true; return p.flag(); }
        if (opt == "--samples") return p.count(max_samples);
        if (opt == "--seconds") return p.number(max_seconds, true);
        return std::nullopt;
    };
    if (auto rc = parse_arguments(p, local, {{"ENDPOINT", &endpoint_text}, {"BASENAME", &base_text}}, own))
        return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, endpoint_text, ep)) return kExitUsage;
    std::string why;
    const std::string base = strip_sigmf_suffix(base_text);
    // Before the session, so that a name already taken is reported without starting a server.
    if (!check_recording_path(base, force, why)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, why.c_str());
        return kExitUsage;
    }

    CommandSession session;
    if (int rc = session.begin(cmd, ep, local); rc != kExitOk) return rc;
    qv_ctx *sub = nullptr;
    if (int rc = subscribe(cmd, ep, sub); rc != kExitOk) return rc;

    // Opens recording number k (0: BASENAME itself, then BASENAME-1, ...). With force, a stale
    // metadata file goes first, so no old pair is left half overwritten.
    auto open_recording = [&](Recording &rec, unsigned k, std::string &err) {
        rec.base = k == 0 ? base : base + "-" + std::to_string(k);
        // Number 0 was checked before the session began; the later names are known only now.
        if (k > 0 && !check_recording_path(rec.base, force, err)) return false;
        std::string meta_path = rec.base + std::string(kMetaSuffix);
        if (force && unlink(meta_path.c_str()) != 0 && errno != ENOENT) {
            err = "cannot remove '" + meta_path + "': " + std::strerror(errno);
            return false;
        }
        return rec.data.create(rec.base + std::string(kDataSuffix), force, err);
    };

    // Held by pointer because a DataFile cannot be copied or moved, and a change of type or rate
    // replaces the whole recording.
    auto rec = std::make_unique<Recording>();
    unsigned rec_index = 0;
    if (!open_recording(*rec, 0, why)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, why.c_str());
        qv_sub_destroy(sub);
        return kExitUsage;
    }
    std::fprintf(stderr, "qvstream %s: listening on %s (subject iq.%s.>), recording to %s%s\n", cmd,
                 ep.text.c_str(), ep.name.c_str(), base.c_str(), std::string(kDataSuffix).c_str());

    uint64_t frames = 0, total_samples = 0, total_bytes = 0, lost = 0, restarts = 0, telemetry = 0,
             skipped = 0, invalid = 0, first_bytes = 0;
    unsigned recordings = 0;
    std::optional<Clock::time_point> first_at, last_at;
    bool meta_warned = false;

    auto write_meta = [&](Recording &r, std::string &err) {
        r.meta.datatype = qvsigmf::datatype_of(r.type);
        // A rate that is NaN, infinite, zero or negative is marked as absent; replay then needs
        // --rate-limit off.
        r.meta.has_sample_rate = std::isfinite(r.rate) && r.rate > 0;
        r.meta.sample_rate = r.rate;
        r.meta.recorder = "qvstream";
        r.meta.description = "recorded by qvstream from " + ep.text;
        // Cleared and timed before the attempt, so a write that fails is not repeated at each
        // frame. The next change brings another attempt, and finish() makes one in any case.
        r.meta_dirty = false;
        r.meta_written = Clock::now();
        return qvsigmf::write_atomic(r.base + std::string(kMetaSuffix), qvsigmf::to_json(r.meta), err);
    };

    // Completes a recording: data on storage, then its metadata. One without samples leaves
    // nothing behind.
    auto finish = [&](Recording &r, std::string &err) {
        // The data file is created before the first frame arrives, so a stream without samples
        // would leave an empty one. Nothing is counted or printed then, and it is no error.
        if (!r.started) {
            r.data.close();
            unlink(r.data.path().c_str());
            return true;
        }
        bool ok = true;
        // On failure the recording shrinks to the samples that reached the file, and the metadata
        // below then describes that shorter recording.
        if (!r.data.sync()) {
            err = "cannot write '" + r.data.path() + "': " + std::strerror(r.data.error());
            r.samples = r.data.cut_to_whole(r.sample_size);
            ok = false;
        }
        r.data.close();
        // Matters after such a cut. An entry exactly at the end is kept, because the note on
        // frames lost before the end of stream has its sample_start there.
        std::erase_if(r.meta.captures, [&](const qvsigmf::Capture &c) { return c.sample_start > r.samples; });
        std::erase_if(r.meta.annotations, [&](const qvsigmf::Annotation &a) { return a.sample_start > r.samples; });
        std::string merr;
        // Written even when the data failed, so that what was saved can still be read. The first
        // error is the one passed on.
        if (!write_meta(r, merr)) {
            if (ok) err = merr;
            ok = false;
        }
        ++recordings;
        std::printf("recording %s: datatype %s  sample_rate %.9g Hz  samples %llu  captures %zu  annotations %zu\n",
                    r.base.c_str(), r.meta.datatype.c_str(), r.rate, (unsigned long long)r.samples,
                    r.meta.captures.size(), r.meta.annotations.size());
        return ok;
    };

    SeqTracker seqs;
    uint64_t pending_lost = 0;   // frames lost before the next recorded sample
    std::string pending_restart; // a restart to note at the next recorded sample
    const auto started = Clock::now();
    const auto deadline = after(started, max_seconds);
    const char *end_reason = "eos";
    int exit_code = kExitOk;
    bool warned_type = false;

    auto write_failed = [&](const Recording &r) {
        std::fprintf(stderr, "qvstream %s: cannot write '%s': %s\n", cmd, r.data.path().c_str(),
                     std::strerror(r.data.error()));
        end_reason = "error";
        exit_code = kExitStream;
    };

    auto note_gap = [&](Recording &r, uint64_t at, uint64_t n, const char *where) {
        qvsigmf::Annotation a;
        a.sample_start = at;
        // A gap lies between two samples, so the annotation covers none.
        a.sample_count = 0;
        a.comment = std::to_string(n) + (n == 1 ? " frame" : " frames") + " lost" + where;
        a.has_frames_lost = true;
        a.frames_lost = n;
        r.meta.annotations.push_back(std::move(a));
        r.meta_dirty = true;
    };

    while (true) {
        // total_samples runs over all recordings of this command, so --samples is a limit for the
        // whole and not for each file.
        if (max_samples && total_samples >= max_samples) { end_reason = "samples"; break; }
        const int timeout_ms = receive_slice_ms(max_seconds, deadline);
        if (timeout_ms == 0) { end_reason = "seconds"; break; }
        qv_sub_set_timeout(sub, timeout_ms);
        qv_msg *msg = nullptr;
        qv_frame_header hdr{};
        int rc = qv_sub_recv(sub, &msg, &hdr);
        // Back to the top, where the --seconds budget is looked at again.
        if (rc == QV_ERR_TIMEOUT) continue;
        if (rc == QV_ERR_INTERRUPTED) { end_reason = "interrupted"; break; }
        if (rc == QV_ERR_INVALID) { ++invalid; continue; }
        if (rc == QV_ERR_EOS) {
            SeqTracker::Step s = seqs.account_eos(rec->type, hdr.seq);
            lost += s.lost;
            // pending_lost can still be set here, when the frame after the gap had no samples and
            // so no recorded sample followed. Without a started recording there is no place for
            // the note, and the loss shows only in the summary.
            if (rec->started && s.lost + pending_lost) note_gap(*rec, rec->samples, s.lost + pending_lost, " before end of stream");
            break;
        }
        if (rc != QV_OK) {
            std::fprintf(stderr, "qvstream %s: receive failed: %s\n", cmd, qv_strerror(rc));
            end_reason = "error";
            exit_code = kExitStream;
            break;
        }
        const auto now = Clock::now();
        if (qv_msg_kind(msg) != QV_KIND_SAMPLES) {
            ++telemetry;
            qv_msg_free(msg);
            continue;
        }
        const uint32_t type = qv_msg_sample_type(msg);
        if (!qvsigmf::datatype_of(type)) {
            if (!warned_type)
                std::fprintf(stderr, "qvstream %s: skipping %s frames: only complex samples are recorded\n", cmd,
                             qv_sample_type_str(type));
            warned_type = true;
            ++skipped;
            qv_msg_free(msg);
            continue;
        }
        // Before the test for an empty frame, because that frame uses a sequence number too and
        // would otherwise be counted as lost at the next one.
        SeqTracker::Step step = seqs.account(type, hdr.seq);
        lost += step.lost;
        pending_lost += step.lost;
        if (step.restarted) {
            ++restarts;
            pending_restart = "sender restarted: sequence number " + std::to_string(hdr.seq) + " after " +
                              std::to_string(step.previous);
        }
        const uint64_t n = qv_msg_num_samples(msg);
        if (n == 0) {
            qv_msg_free(msg);
            continue;
        }
        // A new sample type or rate starts the next numbered recording.
        if (rec->started && (rec->type != type || !same_bits(rec->rate, hdr.sample_rate))) {
            std::string err;
            // The old recording is completed before the next is opened. If that fails the next one
            // is not opened, so its number is not used up and no file is created.
            bool ok = finish(*rec, err);
            auto next = std::make_unique<Recording>();
            const bool opened = ok && open_recording(*next, ++rec_index, err);
            if (!opened) {
                std::fprintf(stderr, "qvstream %s: %s\n", cmd, err.c_str());
                qv_msg_free(msg);
                // The finished recording is replaced even on failure: finish() runs once more
                // after the loop, and on this unstarted one it has nothing to write, whereas the
                // old one would be finished and counted twice.
                rec = std::move(next);
                end_reason = "error";
                exit_code = ok ? kExitUsage : kExitStream; // a path refused, or a write failed
                break;
            }
            std::fprintf(stderr, "qvstream %s: %s at %.9g Hz: new recording %s\n", cmd,
                         qv_sample_type_str(type), hdr.sample_rate, next->base.c_str());
            rec = std::move(next);
        }
        Recording &r = *rec;
        const bool first = !r.started;
        if (first) {
            r.started = true;
            r.type = type;
            r.rate = hdr.sample_rate;
            r.sample_size = qv_sample_size(type);
        }
        // A capture says that the samples from here on have this frequency and this time. After a
        // gap or a restart the time can no longer be worked out from the samples before, so a new
        // capture is needed although the frequency is the same.
        if (first || pending_lost || !pending_restart.empty() || !same_bits(r.fc, hdr.center_freq)) {
            qvsigmf::Capture c;
            c.sample_start = r.samples;
            c.has_frequency = std::isfinite(hdr.center_freq);
            c.frequency = hdr.center_freq;
            c.has_time = hdr.timestamp_ns != 0; // 0: the sender gave no time
            c.timestamp_ns = hdr.timestamp_ns;
            r.meta.captures.push_back(c);
            r.fc = hdr.center_freq;
            r.meta_dirty = true;
        }
        if (pending_lost) note_gap(r, r.samples, pending_lost, "");
        // meta_dirty needs no setting here: a waiting restart has also added a capture above,
        // which set it.
        if (!pending_restart.empty()) {
            qvsigmf::Annotation a;
            a.sample_start = r.samples;
            a.comment = pending_restart;
            r.meta.annotations.push_back(std::move(a));
        }
        // Cleared only now that they are noted. A change of type or rate in between leaves them
        // standing, so they go into the new recording.
        pending_lost = 0;
        pending_restart.clear();

        // The payload's real size limits what is read, whatever number of samples the frame
        // states. With --samples 100000 and frames of 65536, the second frame contributes the
        // remaining 34464.
        uint64_t take = std::min<uint64_t>(n, qv_msg_size(msg) / r.sample_size);
        if (max_samples) take = std::min<uint64_t>(take, max_samples - total_samples);
        const size_t bytes = size_t(take) * r.sample_size;
        const bool wrote = r.data.write(qv_msg_data(msg), bytes);
        // write() has copied the bytes or passed them to the system by now. Freeing here, before
        // the result is looked at, covers both paths.
        qv_msg_free(msg);
        if (!wrote) {
            write_failed(r);
            break;
        }
        r.samples += take;
        total_samples += take;
        total_bytes += bytes;
        ++frames;
        if (!first_at) { first_at = now; first_bytes = bytes; }
        last_at = now;
        // The pair is valid from the first frame on and kept close to the data, so even a
        // killed recorder leaves a readable recording.
        if (first || (r.meta_dirty && now - r.meta_written >= std::chrono::seconds(1))) {
            // A metadata file that cannot be written does not stop the recording: the samples go
            // on, the message appears once, and finish() tries again and decides the exit code.
            std::string err;
            // The samples that the captures point into go to the file first.
            if (!r.data.flush()) {
                write_failed(r);
                break;
            }
            if (!write_meta(r, err) && !meta_warned) {
                std::fprintf(stderr, "qvstream %s: %s\n", cmd, err.c_str());
                meta_warned = true;
            }
        }
    }
    const auto stopped = Clock::now();
    qv_sub_destroy(sub);
    std::string err;
    // Also after an error or an interrupt, since this is what puts the buffered samples on
    // storage. A failure here overrides the reason and the code set in the loop.
    if (!finish(*rec, err)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, err.c_str());
        end_reason = "error";
        exit_code = kExitStream;
    }
    if (recordings == 0) std::fprintf(stderr, "qvstream %s: no samples arrived; nothing recorded\n", cmd);

    const double rate_bytes = arrival_rate(frames, total_bytes - first_bytes, first_at, last_at);
    std::printf("record: recordings %u  frames %llu  samples %llu  bytes %llu  lost %llu  restarts %llu  "
                "telemetry %llu  skipped %llu  invalid %llu  seconds %.3f  throughput %.2f MB/s  end %s\n",
                recordings, (unsigned long long)frames, (unsigned long long)total_samples,
                (unsigned long long)total_bytes, (unsigned long long)lost, (unsigned long long)restarts,
                (unsigned long long)telemetry, (unsigned long long)skipped, (unsigned long long)invalid,
                seconds_since(started, stopped), rate_bytes / 1e6, end_reason);
    std::fflush(stdout);
    return exit_code;
}

// Reads and checks the pair of files, turns the captures into segments, connects, and sends each
// segment in blocks. Whatever can be refused from the files alone is refused before a server is
// started or connected to.
int cmd_replay(int argc, char **argv) {
    const char *cmd = "replay";
    Parser p(cmd, argc, argv);
    std::string endpoint_text, base_text, rate_limit = "on";
    uint64_t block = 65536;
    bool local = false;
    auto own = [&](const std::string &opt) -> std::optional<bool> {
        if (opt == "--block") return p.count(block);
        if (opt == "--rate-limit") return p.value(rate_limit);
        return std::nullopt;
    };
    if (auto rc = parse_arguments(p, local, {{"BASENAME", &base_text}, {"ENDPOINT", &endpoint_text}}, own))
        return *rc;
    if (!check_rate_limit(p, rate_limit)) return kExitUsage;
    Endpoint ep;
    if (!read_endpoint(cmd, endpoint_text, ep)) return kExitUsage;
    std::string why;
    const std::string base = strip_sigmf_suffix(base_text);
    qvsigmf::Meta meta;
    if (!qvsigmf::read_meta(base + std::string(kMetaSuffix), meta, why)) {
        std::fprintf(stderr, "qvstream %s: %s\n", cmd, why.c_str());
        return kExitUsage;
    }
    const uint32_t type = qvsigmf::sample_type_of(meta.datatype);
    // 0 stands for a datatype that has no sample type to send it as.
    if (!type) {
        std::fprintf(stderr, "qvstream %s: datatype '%s' cannot be replayed (ci8, ci16_le, ci32_le, cf32_le and "
                             "cf64_le can)\n", cmd, meta.datatype.c_str());
        return kExitUsage;
    }
    const size_t size = qv_sample_size(type);
    const bool have_rate = meta.has_sample_rate && std::isfinite(meta.sample_rate) && meta.sample_rate > 0;
    const bool paced = rate_limit == "on";
    if (paced && !have_rate) {
        std::fprintf(stderr, "qvstream %s: the recording has no usable core:sample_rate to pace by (use "
                             "--rate-limit off)\n", cmd);
        return kExitUsage;
    }
    // 0 when the recording names no usable rate. This is possible only unpaced, and the frames
    // then carry 0 as their rate.
    const double rate = have_rate ? meta.sample_rate : 0;
    if (!check_block(p, block, size, meta.datatype)) return kExitUsage;
    const std::string data_path = base + std::string(kDataSuffix);
    FILE *data = std::fopen(data_path.c_str(), "rb");
    if (!data) {
        std::fprintf(stderr, "qvstream %s: cannot open '%s': %s\n", cmd, data_path.c_str(), std::strerror(errno));
        return kExitUsage;
    }
    // Closes the file on each of the returns that follow.
    std::unique_ptr<FILE, int (*)(FILE *)> data_guard(data, std::fclose);
    struct stat st {};
    // The number of samples comes from the file's size and the segments are reached by seeking,
    // which a pipe or a device does not offer.
    if (fstat(fileno(data), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qvstream %s: '%s' is not a regular file\n", cmd, data_path.c_str());
        return kExitUsage;
    }
    // trailing_bytes at the end of the file are not samples. The comparison keeps the unsigned
    // subtraction from wrapping when the metadata names more of them than the file holds.
    const uint64_t usable = uint64_t(st.st_size) > meta.trailing_bytes ? uint64_t(st.st_size) - meta.trailing_bytes : 0;
    const uint64_t total = usable / size;
    if (usable % size)
        std::fprintf(stderr, "qvstream %s: ignoring the last %llu bytes of '%s', which make no whole sample\n", cmd,
                     (unsigned long long)(usable % size), data_path.c_str());

    // Segments to send: each capture up to the next, with its frequency and a time base; a
    // capture without them continues the one before.
    struct Segment {
        // end is the first sample after the segment.
        uint64_t start, end;
        double   fc;
        uint64_t ts0;
    };
    std::vector<qvsigmf::Capture> caps = meta.captures;
    // Without this entry the samples before the first capture, or all samples of a recording with
    // no captures, would belong to no segment and not be sent.
    if (caps.empty() || caps.front().sample_start > 0) caps.insert(caps.begin(), qvsigmf::Capture{});
    std::vector<Segment> segments;
    // Supplies the starting values for a first capture that names no frequency or time: 0 Hz and
    // the present moment.
    Segment prev{0, 0, 0.0, qv_get_timestamp_ns()};
    for (size_t k = 0; k < caps.size(); ++k) {
        Segment seg;
        // Both ends are limited to the samples in the file, so a capture that points beyond the
        // data becomes empty and is left out below. It still updates prev, from which the next one
        // may continue.
        seg.start = std::min(caps[k].sample_start, total);
        seg.end = std::min(k + 1 < caps.size() ? caps[k + 1].sample_start : total, total);
        seg.fc = caps[k].has_frequency ? caps[k].frequency : prev.fc;
        // A capture without a time continues the clock of the one before: starting 500000 samples
        // later at 1e6 Hz it gets that ts0 plus 500000000 ns. Without a rate it takes over ts0
        // unchanged.
        seg.ts0 = caps[k].has_time ? caps[k].timestamp_ns
                                   : prev.ts0 + (have_rate ? uint64_t(std::llround(double(seg.start - prev.start) / rate * 1e9)) : 0);
        prev = seg;
        if (seg.start < seg.end) segments.push_back(seg);
    }

    std::vector<unsigned char> buf;
    try {
        // No larger than the recording itself, so a big --block with a short file costs little; at
        // least one sample long, so the buffer is not empty.
        buf.resize(size_t(std::min<uint64_t>(block, std::max<uint64_t>(total, 1))) * size);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "qvstream %s: not enough memory for blocks of %llu samples\n", cmd,
                     (unsigned long long)block);
        return kExitUsage;
    }

    CommandSession session;
    if (int rc = session.begin(cmd, ep, local); rc != kExitOk) return rc;
    qv_ctx *pub = qv_pub_create(ep.text.c_str(), type);
    if (!pub) return report_create_failure(cmd, ep, "publisher");
    std::fprintf(stderr, "qvstream %s: publishing %s (%s, samples %llu, captures %zu) to %s (subject iq.%s.%s)\n",
                 cmd, base.c_str(), meta.datatype.c_str(), (unsigned long long)total, segments.size(),
                 ep.text.c_str(), ep.name.c_str(), qv_sample_type_str(type));

    const auto t0 = Clock::now();
    uint64_t sent_frames = 0, sent_samples = 0;
    bool interrupted = false;
    int exit_code = kExitOk;
    for (const Segment &seg : segments) {
        // A break in the inner loop leaves only that segment; this test ends the rest.
        if (interrupted || exit_code != kExitOk) break;
        if (std::fseek(data, long(seg.start * size), SEEK_SET) != 0) {
            std::fprintf(stderr, "qvstream %s: cannot seek in '%s': %s\n", cmd, data_path.c_str(), std::strerror(errno));
            exit_code = kExitStream;
            break;
        }
        for (uint64_t pos = seg.start; pos < seg.end;) {
            // The last frame of a segment is cut short so that no frame mixes two captures: 100000
            // samples with the default block go out as 65536 and 34464.
            const uint64_t n = std::min<uint64_t>(block, seg.end - pos);
            // Read before the wait, so that the time the disk takes falls into the pause and does
            // not delay the frame.
            if (std::fread(buf.data(), size, size_t(n), data) != size_t(n)) {
                std::fprintf(stderr, "qvstream %s: '%s' ended early (changed while replaying?)\n", cmd, data_path.c_str());
                exit_code = kExitStream;
                break;
            }
            // Paced by the samples sent so far and not by the recorded timestamps: captures that
            // lie hours apart follow each other without a pause, while the frames still carry
            // their recorded times.
            if (!wait_turn(paced, t0, double(sent_samples + n) / rate)) {
                interrupted = true;
                break;
            }
            // Counted from the start of the segment, as ts0 belongs to its first sample.
            const uint64_t offset_ns = have_rate ? uint64_t(std::llround(double(pos - seg.start) / rate * 1e9)) : 0;
            qv_ctx_set_timestamp_ns(pub, seg.ts0 + offset_ns);
            int rc = send_block(pub, type, buf.data(), size_t(n), rate, seg.fc);
            if (rc != QV_OK) {
                std::fprintf(stderr, "qvstream %s: send of frame %llu failed: %s\n", cmd,
                             (unsigned long long)sent_frames, qv_strerror(rc));
                exit_code = kExitStream;
                break;
            }
            ++sent_frames;
            sent_samples += n;
            pos += n;
        }
    }
    // An interrupt leaves exit_code at kExitOk, so the end of stream is still sent; after a read
    // or send error it is not.
    if (exit_code == kExitOk) exit_code = end_stream(cmd, pub);
    const double elapsed = seconds_since(t0, Clock::now());
    qv_pub_destroy(pub);
    const double bytes = double(sent_samples) * double(size);
    std::printf("replay: frames %llu  samples %llu  type %s  captures %zu  bytes %.0f  seconds %.3f  "
                "throughput %.2f MB/s  %.3f Msamples/s  end %s\n",
                (unsigned long long)sent_frames, (unsigned long long)sent_samples, qv_sample_type_str(type),
                segments.size(), bytes, elapsed, mega_per_second(bytes, elapsed),
                mega_per_second(double(sent_samples), elapsed), send_end_reason(exit_code, interrupted));
    std::fflush(stdout);
    return exit_code;
}

} // namespace

// Sets up stdout and SIGPIPE for the whole process before any output, then passes each command the
// arguments after its name. The command's exit code becomes that of the process.
int main(int argc, char **argv) {
    // One line at a time even into a pipe, so a reader sees progress as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that goes away (qvstream tap ... | head) ends the command through the failed
    // write, so a local server is still stopped and its store removed.
    std::signal(SIGPIPE, SIG_IGN);
    // No command at all is a usage error, so the text goes to stderr and leaves stdout empty for a
    // script that reads it.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string_view command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("qvstream %d.%d.%d\n", QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH);
        return kExitOk;
    }
    if (command == "tap") return cmd_tap(argc - 2, argv + 2);
    if (command == "tone") return cmd_tone(argc - 2, argv + 2);
    if (command == "record") return cmd_record(argc - 2, argv + 2);
    if (command == "replay") return cmd_replay(argc - 2, argv + 2);
    std::fprintf(stderr, "qvstream: unknown command '%s' (expected tap, tone, record or replay; see qvstream --help)\n",
                 argv[1]);
    return kExitUsage;
}
