// Faults with real nats-server processes on 127.0.0.1: a server killed and restarted under a
// stream, pull workers killed before they acknowledge, a slow subscriber, and (soak only,
// QV_SOAK=1) a three-node cluster losing a node under a publisher and under a replicated
// work queue. Each case prints a "[figures]" line with what it sent, received and lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "stream/stream_internal.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Only the first character is tested, so "1" and "10" both enable the soak cases, while an unset
// or empty variable leaves them off.
bool soak_enabled() {
    const char *s = std::getenv("QV_SOAK");
    return s && *s == '1';
}

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a TEST
// body. In a helper it would leave only the helper and the test would run on.
#define QV_SOAK_ONLY()                                                                             \
    do {                                                                                           \
        if (!soak_enabled()) GTEST_SKIP() << "long run: set QV_SOAK=1 (make soak)";                \
    } while (0)

// Frames of this size carry their seq in every sample, so content and order can be checked.
constexpr size_t kSamples = 256;

// The added part is at most 0.511 (index 511), so the whole part of a sample is its seq: seq 7 at
// index 250 gives 7.25. A frame carrying another frame's samples is therefore detected.
std::vector<float> samples_for(uint64_t seq) {
    std::vector<float> v(kSamples * 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(seq) + static_cast<float>(i) * 1e-3f;
    return v;
}

// The expected samples are rebuilt by the same arithmetic the sender used, so a byte comparison is
// exact and needs no tolerance. The size is compared first, which keeps memcmp inside both
// buffers.
bool samples_match(const qv_msg *m, uint64_t seq) {
    const auto want = samples_for(seq);
    return qv_msg_size(m) == want.size() * sizeof(float) &&
           std::memcmp(qv_msg_data(m), want.data(), qv_msg_size(m)) == 0;
}

// Polls the client's own status every 20 ms. A true result says that the connection is up, not
// that the server has handled its subscriptions again; callers flush for that.
bool wait_connected(qv_ctx *ctx, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (natsConnection_Status(ctx->conn) == NATS_CONN_STATUS_CONNECTED) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---- worker processes: this binary again, told by the environment what to do ----

// Pull worker: takes QV_FAULT_TAKE messages without acknowledging any, reports "R <seq>" for
// each on stdout, then waits to be killed.
int run_pull_worker() {
    const char *ep = std::getenv("QV_FAULT_ENDPOINT");
    const long take = std::atol(std::getenv("QV_FAULT_TAKE") ? std::getenv("QV_FAULT_TAKE") : "1");
    qv_ctx *pull = qv_pull_create(ep);
    // The hook turns this 3 into the exit status. The parent sees end of file on the pipe and
    // returns with fewer seqs than it asked for.
    if (!pull) return 3;
    qv_pull_set_timeout(pull, 30000);
    for (long i = 0; i < take; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_pull_recv(pull, &m, &h);
        // An error ends the taking early. The parent stops at the "E" line, and its count of seqs
        // then falls short of what was asked.
        if (rc != QV_OK) {
            std::printf("E %d\n", rc);
            std::fflush(stdout);
            break;
        }
        std::printf("R %llu\n", static_cast<unsigned long long>(h.seq));
        // stdout is a pipe here and therefore block buffered. Without a flush per line the parent
        // would wait for reports still in this process, and SIGKILL would discard them.
        std::fflush(stdout);
        qv_msg_free(m);  // freed, never acknowledged
    }
    std::printf("D\n");
    std::fflush(stdout);
    // Staying alive keeps the connection open with its frames unacknowledged until the kill. The
    // loop is there because pause returns after a handled signal.
    for (;;) pause();
}

// Runs while the binary's statics are initialised, so a process started as a worker does not go on
// to run the tests. It leaves through _exit, which skips static destructors and exit handlers; an
// unknown worker name exits with 2. In a normal test run the variable is unset and the value is
// simply 0.
const int qv_fault_worker_hook = [] {
    if (const char *w = std::getenv("QV_FAULT_WORKER")) {
        if (std::strcmp(w, "pull") == 0) _exit(run_pull_worker());
        _exit(2);
    }
    return 0;
}();

struct Worker {
    pid_t pid = -1;
    int out = -1;
};

// Starts this same executable with a changed environment and returns its pid with the read end of
// its stdout. On failure the pid stays -1, which callers must check before signalling it.
Worker spawn_pull_worker(const std::string &endpoint, long take) {
    // Inherited QV_FAULT_ entries are dropped, so that the three added below are the only ones and
    // getenv cannot find an older value first.
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QV_FAULT_", 9) != 0) env_s.emplace_back(*e);
    env_s.push_back("QV_FAULT_WORKER=pull");
    env_s.push_back("QV_FAULT_ENDPOINT=" + endpoint);
    env_s.push_back("QV_FAULT_TAKE=" + std::to_string(take));
    // Filled only once env_s is complete, because growing that vector can move its strings and
    // leave these pointers dangling. It is also built before fork: this process has client
    // threads, so the child should do no more than system calls before execve.
    std::vector<char *> envp;
    for (auto &s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, nullptr};

    // Close-on-exec keeps the pipe ends out of other programs started from here. A stray copy of
    // the write end would hold back end of file after the worker's death. dup2 clears the flag on
    // the copy at descriptor 1.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, getppid already names another process and the child must leave by itself.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 1);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read would not report end of file when the
    // worker exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Reads the worker's reports until it has taken `take` messages (or stopped), then SIGKILLs it.
std::vector<uint64_t> take_and_kill(Worker w, long take, int timeout_s = 60) {
    // The worker must have been started: kill with a pid of -1 would address every process this
    // user may signal. run_pull_kills asserts that before calling.
    std::vector<uint64_t> seqs;
    std::string buf;
    const auto end = Clock::now() + std::chrono::seconds(timeout_s);
    bool done = false;
    while (!done && Clock::now() < end) {
        pollfd p{w.out, POLLIN, 0};
        // The short poll lets the loop look at its deadline even when the worker is silent. A
        // timeout and an interrupted poll are both just tried again.
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(w.out, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may hold several lines or end inside one. "R 12\nR 1" yields seq 12 and leaves
        // "R 1" in buf until the rest arrives.
        while ((nl = buf.find('\n')) != std::string::npos) {
            const std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.rfind("R ", 0) == 0)
                seqs.push_back(std::strtoull(line.c_str() + 2, nullptr, 10));
            if (line == "D" || line.rfind("E ", 0) == 0) done = true;
        }
        // Enough seqs end the wait without the "D" line, so the worker may be killed before it has
        // printed that.
        if (static_cast<long>(seqs.size()) >= take) done = true;
    }
    // SIGKILL cannot be caught, so the worker gets no chance to acknowledge or to close its
    // connection. Waiting for it afterwards reaps it and makes sure that it is gone before the
    // caller lets another worker take frames.
    kill(w.pid, SIGKILL);
    waitpid(w.pid, nullptr, 0);
    close(w.out);
    return seqs;
}

// Messages left in a stream (work-queue retention removes acknowledged ones); -1 on error.
int64_t stream_messages(natsConnection *nc, const std::string &stream) {
    jsCtx *js = nullptr;
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return -1;
    jsStreamInfo *si = nullptr;
    int64_t n = -1;
    // If the lookup fails, n stays -1, which differs from an empty stream's 0, so a caller polling
    // for 0 simply asks again.
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
        n = static_cast<int64_t>(si->State.Msgs);
        jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
    return n;
}

// Takes messages on the surviving worker, acknowledging each, until every seq below `total`
// has been processed; returns the number of deliveries (duplicates included).
size_t drain_pull(qv_ctx *pull, uint64_t total, std::set<uint64_t> &done, int idle_timeout_ms,
                  size_t limit = SIZE_MAX) {
    size_t deliveries = 0;
    // The timeout applies to each receive, not to the whole drain. It has to outlast the
    // acknowledgement wait, since frames held by a dead worker come back only after it.
    qv_pull_set_timeout(pull, idle_timeout_ms);
    // `done` belongs to the caller and carries over between calls, so a later drain continues
    // where an earlier one stopped. A limit of 0 receives nothing.
    while (done.size() < total && deliveries < limit) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_pull_recv(pull, &m, &h);
        // Recorded as a non-fatal failure, so the caller still gets the count and goes on to its
        // own checks and clean-up.
        if (rc != QV_OK) {
            ADD_FAILURE() << "pull receive: " << qv_strerror(rc) << " with " << done.size()
                          << " of " << total << " processed";
            break;
        }
        ++deliveries;
        EXPECT_TRUE(samples_match(m, h.seq)) << "frame " << h.seq << " corrupted";
        EXPECT_EQ(qv_msg_ack(m), QV_OK);
        qv_msg_free(m);
        // A redelivered frame adds to `deliveries` but not to the set, so the difference between
        // the two is the number of duplicates.
        done.insert(h.seq);
    }
    return deliveries;
}

// ---- the qvstream tap command as an independent observer of a stream ----

struct Tap {
    pid_t pid = -1;
    int out = -1;  // stdout: one line per frame (--frames), then the summary
    int err = -1;  // stderr: the "listening" line
};

// Gives back a Tap with pid -1 when the tool is not built or cannot be started. The restart test
// then leaves out its tap checks instead of failing.
Tap start_tap(const std::string &endpoint) {
    const std::string bin = std::string(QV_BINARY_DIR) + "/tools/qvstream";
    if (access(bin.c_str(), X_OK) != 0) return {};
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) return {};
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return {};
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(o[1], 1);
        dup2(e[1], 2);
        execl(bin.c_str(), "qvstream", "tap", endpoint.c_str(), "--frames", "--seconds", "120",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the write ends held by the tap alone, its exit shows up as end of file on both pipes.
    close(o[1]);
    close(e[1]);
    if (pid < 0) {
        close(o[0]);
        close(e[0]);
        return {};
    }
    return {pid, o[0], e[0]};
}

// Reads fd until `needle` appears (empty: until EOF) or the time runs out.
std::string read_until(int fd, const std::string &needle, int timeout_s) {
    // The search covers all text gathered in this call, so a needle split between two reads is
    // still found. Timeout and end of file return what there is, so callers must look for the
    // needle themselves; text after it may be included.
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[8192];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (!needle.empty() && text.find(needle) != std::string::npos) break;
    }
    return text;
}

// Does not block. A true result also reaps the child, so a second call for the same pid returns
// false.
bool tap_exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// ---- server killed and restarted on the same port while a stream runs ----

TEST(Faults, ServerRestartMidStreamLosesOnlyTheGapAndResumes) {
    // A server of its own, because this test kills it; the shared one serves other tests.
    qvtest::NatsServer srv(qvtest::ServerOptions{0, false});
    const std::string name = qvtest::unique_name("restart");
    const std::string ep = srv.endpoint(name);
    qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
    qv_ctx *sub = qv_sub_create(ep.c_str());
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(natsConnection_Flush(sub->conn), NATS_OK);  // subscription in place
    // qvstream tap in a process of its own, counting gaps from seq as it goes.
    Tap tap = start_tap(ep);
    if (tap.pid > 0) {
        // The tap must be listening before the first send, so that its account starts with the
        // same frames as the subscriber's.
        ASSERT_NE(read_until(tap.err, "listening", 30).find("listening"), std::string::npos);
    }

    // Seqs 0 to 99 are sent before the kill, 100 to 399 during the outage and 400 to 499 after it.
    // The loss counts below use these limits.
    constexpr uint64_t kBefore = 100, kDuring = 300, kAfter = 100;
    uint64_t sent = 0, buffered = 0, send_failures = 0;
    // `sent` is also the seed of the samples, and the receiver compares them with the seq in the
    // header. The two agree only while this lambda is the sole sender of data frames and each call
    // advances both by one.
    auto send_one = [&] {
        const auto s = samples_for(sent);
        const int rc = qv_pub_send_cf32(pub, s.data(), kSamples, 1e6, 1e8);
        if (rc != QV_OK) ++send_failures;
        EXPECT_EQ(rc, QV_OK) << "send " << sent << " during the outage";
        ++sent;
    };

    std::vector<uint64_t> got;
    // An ASSERT in here leaves only the lambda, not the test, so the checks after each call must
    // catch a receive that stopped early.
    auto receive_until = [&](uint64_t last) {
        qv_sub_set_timeout(sub, 10000);
        for (;;) {
            qv_msg *m = nullptr;
            qv_frame_header h{};
            const int rc = qv_sub_recv(sub, &m, &h);
            // Silence is not a failure here, because the awaited frame may itself be lost; the
            // counts afterwards decide.
            if (rc == QV_ERR_TIMEOUT) break;
            ASSERT_EQ(rc, QV_OK);
            EXPECT_TRUE(samples_match(m, h.seq)) << "frame " << h.seq << " corrupted";
            qv_msg_free(m);
            // Seqs must strictly rise but may jump. This rules out duplicates and reordering while
            // allowing the gap the outage causes.
            if (!got.empty()) {
                ASSERT_GT(h.seq, got.back()) << "out of order or duplicated";
            }
            got.push_back(h.seq);
            if (h.seq == last) break;
        }
    };

    // Before the kill: everything sent has reached the subscriber (a flush only says that the
    // server has it; its delivery onwards may still be under way).
    for (uint64_t i = 0; i < kBefore; ++i) send_one();
    ASSERT_EQ(qv_pub_flush(pub, 10000), QV_OK);
    receive_until(kBefore - 1);
    ASSERT_EQ(got.size(), kBefore);

    srv.kill_hard();
    for (uint64_t i = 0; i < kDuring; ++i) {
        // Sampled before the send, so it counts the frames handed over once the client had noticed
        // the loss. Frames sent between the kill and that moment are not in `buffered`.
        if (natsConnection_Status(pub->conn) != NATS_CONN_STATUS_CONNECTED) ++buffered;
        send_one();
        // 300 sends at 2 ms each stretch the outage to at least 600 ms, giving the client time to
        // notice it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    srv.start();
    // A subscriber of its own that joins the moment the server is back, usually before the
    // publisher's client has reconnected and replayed what it buffered: it shows that the
    // buffered frames do reach the server.
    qvtest::RawPeer late(srv.url());
    natsSubscription *late_sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&late_sub, late.conn(), ("iq." + name + ".>").c_str()),
              NATS_OK);
    // -1 lifts both the message and the byte limit. This subscription is not read until the end,
    // and its backlog must not be dropped meanwhile.
    ASSERT_EQ(natsSubscription_SetPendingLimits(late_sub, -1, -1), NATS_OK);
    late.flush();
    ASSERT_TRUE(wait_connected(pub, 60));
    ASSERT_TRUE(wait_connected(sub, 60));
    // The reply to the flush comes after the server has handled what the client sent before it,
    // the renewed subscription included. Without it the first frames after the outage could find
    // no subscriber.
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);  // resubscribed
    std::this_thread::sleep_for(std::chrono::milliseconds(500));        // the tap resubscribes too
    for (uint64_t i = 0; i < kAfter; ++i) send_one();
    ASSERT_EQ(qv_pub_flush(pub, 10000), QV_OK);

    // Receive until the last frame or a long silence; count the gaps from seq.
    receive_until(sent - 1);
    // Each missing seq is charged to the phase it was sent in: 99 counts as before, 100 and 399 as
    // during, 400 as after. Only a loss during the outage is accepted.
    uint64_t lost_before = 0, lost_during = 0, lost_after = 0;
    std::set<uint64_t> have(got.begin(), got.end());
    for (uint64_t s = 0; s < sent; ++s) {
        if (have.count(s)) continue;
        (s < kBefore ? lost_before : s < kBefore + kDuring ? lost_during : lost_after)++;
    }
    // What the late joiner saw: a run of replayed outage frames, then everything after.
    uint64_t replayed = 0, late_after = 0, late_last = 0;
    bool late_ordered = true;
    // Two seconds of silence end the count. This comes before any end of stream is sent, so
    // `late_after` can be compared exactly with kAfter.
    for (;;) {
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, late_sub, 2000) != NATS_OK) break;
        qv_frame_header h;
        qv_fragment_ext x;
        int frag = 0;
        const void *p = nullptr;
        size_t n = 0;
        if (qv_frame_parse(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)), &h,
                           &x, &frag, &p, &n) == QV_OK) {
            // The first frame has no predecessor, so the order check starts with the second.
            if (replayed + late_after > 0 && h.seq <= late_last) late_ordered = false;
            late_last = h.seq;
            (h.seq < kBefore + kDuring ? replayed : late_after)++;
        }
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(late_sub);
    EXPECT_TRUE(late_ordered);
    EXPECT_EQ(late_after, kAfter);
    EXPECT_EQ(send_failures, 0u);
    EXPECT_EQ(lost_before, 0u);
    EXPECT_EQ(lost_after, 0u) << "frames sent after both ends reconnected were lost";
    // With nothing lost before or after, received and lost frames must add up to all sent: 380
    // received would require 120 lost out of 500.
    EXPECT_EQ(got.size() + lost_during, sent);
    // The tap's own account: its gap count must equal the gaps between the seqs it printed.
    // End of stream is sent until the tap has seen one (each one numbers on).
    uint64_t tap_frames = 0, tap_gaps = 0, tap_invalid = 0, tap_seen = 0, tap_gaps_from_seq = 0;
    bool tap_ok = false;
    if (tap.pid > 0) {
        std::string out;
        for (int i = 0; i < 60 && !tap_exited(tap.pid); ++i) {
            EXPECT_EQ(qv_pub_send_eos(pub), QV_OK);
            (void)qv_pub_flush(pub, 5000);
            out += read_until(tap.out, "summary:", 1);
            // Looks in the text of all rounds, since the word may have been split between two
            // calls of read_until.
            if (out.find("summary:") != std::string::npos) break;
        }
        // The previous read may have stopped inside the summary line, so the rest is read up to
        // end of file, for 10 s at most.
        out += read_until(tap.out, "", 10);
        kill(tap.pid, SIGKILL);
        waitpid(tap.pid, nullptr, 0);
        close(tap.out);
        close(tap.err);
        bool seen_one = false;
        uint64_t last = 0;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            const std::string line = out.substr(pos, nl - pos);
            pos = nl + 1;
            unsigned long long a = 0, b = 0, c = 0, d = 0;
            if (std::sscanf(line.c_str(), "seq %llu", &a) == 1) {
                // Seq 350 after seq 99 adds 350 - 99 - 1 = 250 missing frames. The first line adds
                // nothing, whatever its seq.
                if (seen_one && a > last) tap_gaps_from_seq += a - last - 1;
                seen_one = true;
                last = a;
                // An end of stream takes a seq and so moves `last` on, but it is left out of the
                // number compared with the tap's frame count.
                if (line.find("end of stream") == std::string::npos) ++tap_seen;
            } else if (std::sscanf(line.c_str(),
                                   "summary: frames %llu samples %llu gaps %llu invalid %llu", &a,
                                   &b, &c, &d) == 4) {
                tap_frames = a;
                tap_gaps = c;
                tap_invalid = d;
                tap_ok = true;
            }
        }
        EXPECT_TRUE(tap_ok) << "qvstream tap printed no summary:\n" << out;
        EXPECT_EQ(tap_frames, tap_seen);
        EXPECT_EQ(tap_gaps, tap_gaps_from_seq) << "tap's gap count differs from its seqs";
        EXPECT_EQ(tap_invalid, 0u);
    }

    std::printf(
        "[figures] server restart: sent %llu (%llu during the outage, %llu of them while the "
        "client knew it was disconnected), received %zu, lost %llu (all in the outage); a "
        "subscriber joining right after the restart saw %llu replayed outage frames\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(kDuring),
        static_cast<unsigned long long>(buffered), got.size(),
        static_cast<unsigned long long>(lost_during), static_cast<unsigned long long>(replayed));
    if (tap_ok)
        std::printf("[figures] server restart, qvstream tap: %llu frames, %llu gaps reported, %llu "
                    "counted from its seqs\n",
                    static_cast<unsigned long long>(tap_frames),
                    static_cast<unsigned long long>(tap_gaps),
                    static_cast<unsigned long long>(tap_gaps_from_seq));
    qv_sub_destroy(sub);
    qv_pub_destroy(pub);
}

// ---- pull workers killed before they acknowledge ----

void run_pull_kills(uint64_t total, int kills, bool random_takes, bool concurrent_survivor) {
    // The pushes come first and all stay in the work queue; then each killed worker takes its
    // share, and the survivor has to finish everything, including what the dead ones held.
    const std::string name = qvtest::unique_name("kill");
    const std::string ep = qvtest::server().endpoint(name);
    qv_ctx *push = qv_push_create(ep.c_str(), QV_SAMPLE_CF32);
    ASSERT_NE(push, nullptr);
    qv_ctx *survivor = qv_pull_create(ep.c_str());
    ASSERT_NE(survivor, nullptr);
    for (uint64_t i = 0; i < total; ++i) {
        const auto s = samples_for(i);
        ASSERT_EQ(qv_push_send_cf32(push, s.data(), kSamples, 1e6, 1e8), QV_OK) << "frame " << i;
    }

    // A fixed seed makes the random takes and drain limits the same in each run.
    std::mt19937_64 rng(12345);
    std::set<uint64_t> done;
    std::set<uint64_t> held_by_dead;
    size_t deliveries = 0;
    for (int k = 0; k < kills; ++k) {
        const long take = random_takes ? static_cast<long>(1 + rng() % 400) : 30;
        Worker w = spawn_pull_worker(ep, take);
        ASSERT_GT(w.pid, 0);
        const auto seqs = take_and_kill(w, take);
        EXPECT_EQ(static_cast<long>(seqs.size()), take) << "worker " << k << " took too few";
        held_by_dead.insert(seqs.begin(), seqs.end());
        // The survivor takes 0 to 599 frames between kills, so the next worker finds a partly
        // drained queue and redeliveries may mix with new frames.
        if (concurrent_survivor)
            deliveries += drain_pull(survivor, total, done, 30000, rng() % 600);
    }
    // Everything left, the dead workers' frames after the 5 s acknowledgement wait included.
    deliveries += drain_pull(survivor, total, done, 30000);
    EXPECT_EQ(done.size(), total);
    // A missing frame would already show in the size check; this one names the seq and says that a
    // killed worker had held it.
    for (uint64_t s : held_by_dead)
        EXPECT_TRUE(done.count(s)) << "frame " << s << " held by a killed worker never came back";

    // Acknowledged frames leave the work queue; allow the acknowledgements time to land.
    const std::string stream = "QV_WORK_" + name;
    int64_t left = -1;
    // Up to 100 tries, 100 ms apart, allow roughly 10 s. A failed query gives -1 and counts as one
    // more try.
    for (int i = 0; i < 100; ++i) {
        left = stream_messages(survivor->conn, stream);
        if (left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left, 0) << "frames still in the work queue";
    std::printf("[figures] pull kills: %llu frames, %d workers killed holding %zu unacknowledged "
                "frames, survivor processed %zu distinct in %zu deliveries, lost %llu\n",
                static_cast<unsigned long long>(total), kills, held_by_dead.size(), done.size(),
                deliveries, static_cast<unsigned long long>(total - done.size()));
    qv_pull_destroy(survivor);
    qv_push_destroy(push);
}

// Two workers take 30 frames each, and the survivor begins to receive only when both are dead. It
// must finish all 200 frames, those of the dead included.
TEST(Faults, PullWorkerKilledBeforeAckHasItsFramesRedelivered) {
    run_pull_kills(200, 2, false, false);
}

TEST(Faults, SoakPullWorkersKilledAtRandomLoseNothing) {
    QV_SOAK_ONLY();
    run_pull_kills(10000, 20, true, true);
}

// ---- slow subscriber with unlimited pending ----

void run_slow_subscriber(uint64_t frames, int sleep_us) {
    const std::string ep = qvtest::server().endpoint(qvtest::unique_name("slow"));
    qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
    qv_ctx *sub = qv_sub_create(ep.c_str());
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(natsConnection_Flush(sub->conn), NATS_OK);
    // The baseline is taken with both connections open, so their set-up is not charged to the
    // queued frames.
    const size_t rss0 = qvtest::rss_bytes();
    // The whole burst goes out before the first receive, so the subscriber starts with a backlog
    // and its slow reading keeps it behind.
    for (uint64_t i = 0; i < frames; ++i) {
        const auto s = samples_for(i);
        ASSERT_EQ(qv_pub_send_cf32(pub, s.data(), kSamples, 1e6, 1e8), QV_OK);
    }
    ASSERT_EQ(qv_pub_flush(pub, 30000), QV_OK);
    qv_sub_set_timeout(sub, 20000);
    uint64_t received = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_sub_recv(sub, &m, &h);
        ASSERT_EQ(rc, QV_OK) << "frame " << i << ": " << qv_strerror(rc);
        // Stricter than a rising seq: each frame must be exactly the next one, so a single drop
        // fails at the frame where it happens.
        ASSERT_EQ(h.seq, i) << "frame dropped or reordered";
        EXPECT_TRUE(samples_match(m, i));
        qv_msg_free(m);
        ++received;
        std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    }
    const size_t peak = qvtest::peak_rss_bytes();
    // A sample is two floats, 8 bytes, so a frame is 256 * 8 = 2048 bytes plus its header. 3000
    // frames come to 6,144,000 bytes before headers.
    const size_t queued_bytes = frames * (kSamples * 8 + QV_HEADER_SIZE);
    // What the client queued is bounded by the frames themselves (plus its per-message records).
    EXPECT_LT(peak, rss0 + 3 * queued_bytes + (64u << 20));
    std::printf(
        "[figures] slow subscriber: sent %llu, received %llu, dropped %llu; %zu KiB queued, "
        "peak RSS %zu KiB above the start\n",
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(frames - received), queued_bytes >> 10,
        peak > rss0 ? (peak - rss0) >> 10 : 0);
    qv_sub_destroy(sub);
    qv_pub_destroy(pub);
}

// 3000 pauses of 300 microseconds make the reading last at least 0.9 s.
TEST(Faults, SlowSubscriberDropsNothing) { run_slow_subscriber(3000, 300); }

TEST(Faults, SoakSlowSubscriberDropsNothing) {
    QV_SOAK_ONLY();
    run_slow_subscriber(100000, 100);
}

// ---- three-node cluster on 127.0.0.1 (soak only) ----

using qvtest::Cluster;

// Waits until a connection to every node sees the other two (routes up, members known).
bool wait_routes(natsConnection *nc, int seconds) {
    // A client learns other nodes from the server it is connected to, so two discovered addresses
    // mean that this node knows its peers. The array and each string in it are the caller's to
    // free.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        char **urls = nullptr;
        int n = 0;
        if (natsConnection_GetDiscoveredServers(nc, &urls, &n) == NATS_OK) {
            for (int i = 0; i < n; ++i) free(urls[i]);
            free(urls);
            if (n >= 2) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(Faults, SoakClusterPublisherFailsOverToADiscoveredNode) {
    QV_SOAK_ONLY();
    Cluster c;
    const std::string name = qvtest::unique_name("failover");
    // The two ends use different nodes, so killing node 0 cuts off the publisher while the
    // subscriber keeps its connection.
    qv_ctx *pub = qv_pub_create(c.endpoint(0, name).c_str(), QV_SAMPLE_CF32);
    qv_ctx *sub = qv_sub_create(c.endpoint(1, name).c_str());
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);
    // The publisher was given only node 0's address. Without the discovered ones it would have
    // nowhere to go once that node is dead.
    ASSERT_TRUE(wait_routes(pub->conn, 30)) << "publisher never learned the other nodes";
    // The subscription has to reach node A over the route before frames flow.
    ASSERT_EQ(natsConnection_FlushTimeout(sub->conn, 10000), NATS_OK);
    // The flush covers only the subscriber's own node. Passing the subscription on to node 0
    // happens on its own time, hence the pause.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    constexpr uint64_t kFrames = 3000, kKillAt = 1000;
    uint64_t send_failures = 0;
    std::vector<uint64_t> got;
    // Only this thread touches `got` until the join, so it needs no lock. It ends at the last
    // frame or after 15 s without one.
    std::thread reader([&] {
        qv_sub_set_timeout(sub, 15000);
        for (;;) {
            qv_msg *m = nullptr;
            qv_frame_header h{};
            if (qv_sub_recv(sub, &m, &h) != QV_OK) break;
            if (!samples_match(m, h.seq)) ADD_FAILURE() << "frame " << h.seq << " corrupted";
            qv_msg_free(m);
            got.push_back(h.seq);
            if (h.seq == kFrames - 1) break;
        }
    });
    for (uint64_t i = 0; i < kFrames; ++i) {
        // The kill comes before the send, so frames 0 to 999 went out with node 0 alive and must
        // all arrive. Losses from 1000 on are reported but not asserted.
        if (i == kKillAt) c.kill_node(0);
        const auto s = samples_for(i);
        if (qv_pub_send_cf32(pub, s.data(), kSamples, 1e6, 1e8) != QV_OK) ++send_failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(qv_pub_flush(pub, 20000), QV_OK) << "publisher did not reconnect to a live node";
    reader.join();
    std::set<uint64_t> have(got.begin(), got.end());
    uint64_t lost_before = 0, lost_after = 0;
    for (uint64_t s = 0; s < kFrames; ++s)
        if (!have.count(s)) (s < kKillAt ? lost_before : lost_after)++;
    EXPECT_EQ(send_failures, 0u);
    EXPECT_EQ(lost_before, 0u);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kFrames - 1) << "stream did not resume after the failover";
    std::printf("[figures] cluster failover: sent %llu, node A killed at %llu, received %zu, lost "
                "%llu (all around the kill), send failures %llu\n",
                static_cast<unsigned long long>(kFrames), static_cast<unsigned long long>(kKillAt),
                got.size(), static_cast<unsigned long long>(lost_before + lost_after),
                static_cast<unsigned long long>(send_failures));
    qv_sub_destroy(sub);
    qv_pub_destroy(pub);
}

TEST(Faults, SoakReplicatedWorkQueueSurvivesANodeLoss) {
    QV_SOAK_ONLY();
    Cluster c;
    const std::string name = qvtest::unique_name("r3");
    const std::string stream = "QV_WORK_" + name;
    {
        // The stream is made beforehand with three replicas; the producer uses it unchanged.
        qvtest::RawPeer admin(c.url(0));
        // A stream with three replicas needs three nodes to place them on, so it is requested only
        // after the cluster has formed.
        ASSERT_TRUE(wait_routes(admin.conn(), 30));
        ASSERT_EQ(admin.add_work_queue(name, 3, 20), NATS_OK) << "replicated stream not created";
    }
    qv_ctx *push = qv_push_create(c.endpoint(0, name).c_str(), QV_SAMPLE_CF32);
    ASSERT_NE(push, nullptr);
    qv_ctx *pull = qv_pull_create(c.endpoint(1, name).c_str());
    ASSERT_NE(pull, nullptr);
    constexpr uint64_t kFrames = 1000;
    for (uint64_t i = 0; i < kFrames; ++i) {
        const auto s = samples_for(i);
        ASSERT_EQ(qv_push_send_cf32(push, s.data(), kSamples, 1e6, 1e8), QV_OK) << i;
    }
    // The node to lose is the stream's leader: its followers must elect a new one and go on.
    int victim = 2;
    {
        jsCtx *js = nullptr;
        ASSERT_EQ(natsConnection_JetStream(&js, push->conn, nullptr), NATS_OK);
        jsStreamInfo *si = nullptr;
        if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
            // The digit in a two-character leader name is used as the node's index: "n1" gives 1.
            // If no such name is found, node 2 is killed instead.
            if (si->Cluster && si->Cluster->Leader && std::strlen(si->Cluster->Leader) == 2)
                victim = si->Cluster->Leader[1] - '0';
            jsStreamInfo_Destroy(si);
        }
        jsCtx_Destroy(js);
    }
    ASSERT_TRUE(victim >= 0 && victim <= 2);
    std::set<uint64_t> done;
    // The first 500 frames are processed with all nodes up, and the rest after the kill. `done`
    // spans both calls, so a frame redelivered across the kill is still counted once.
    size_t deliveries = drain_pull(pull, kFrames, done, 30000, kFrames / 2);
    c.kill_node(victim);
    // The longer timeout leaves room for a new leader election and, if the puller's own node was
    // the victim, for its reconnect.
    deliveries += drain_pull(pull, kFrames, done, 60000);
    EXPECT_EQ(done.size(), kFrames);
    std::printf("[figures] replicated work queue: %llu frames, stream leader n%d killed after %zu, "
                "processed %zu distinct in %zu deliveries, lost %llu\n",
                static_cast<unsigned long long>(kFrames), victim, kFrames / 2, done.size(),
                deliveries, static_cast<unsigned long long>(kFrames - done.size()));
    qv_pull_destroy(pull);
    qv_push_destroy(push);
}

}  // namespace
