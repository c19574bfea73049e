// Signal forwarding and interrupt guards. Every case runs in a forked child (see
// support/child_process.hpp): a wrong disposition kills or hangs only the child, and the
// runner's own dispositions and slot table stay untouched.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interrupt/interrupt_internal.hpp"
#include "qv/interrupt.h"
#include "qv/transport.h"
#include "support/child_process.hpp"

namespace {

using Handler3 = void (*)(int, siginfo_t *, void *);

constexpr int kRestorerFlag = 0x04000000;  // SA_RESTORER: glibc adds it to every action it sets

int slots_in_use() {
    int n = 0;
    for (const qv_sig_slot &s : qv_sig_slots) n += s.in_use == 1;
    return n;
}

int slot_index_of(int signo) {
    for (std::size_t i = 0; i < QV_SIG_SLOT_COUNT; ++i)
        if (qv_sig_slots[i].in_use == 1 && qv_sig_slots[i].signo == signo)
            return static_cast<int>(i);
    return -1;
}

struct sigaction query(int signo) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    CHILD_EQ(sigaction(signo, nullptr, &sa), 0);
    return sa;
}

bool same_mask(const sigset_t &a, const sigset_t &b) {
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&a, s) != sigismember(&b, s)) return false;
    return true;
}

// Handler, mask and flags equal; with ignore_restorer the SA_RESTORER bit glibc adds on any
// sigaction call (and its restorer address) are left out of the comparison.
void check_same_action(const struct sigaction &a, const struct sigaction &b, bool ignore_restorer) {
    CHILD_CHECK(a.sa_handler == b.sa_handler);
    CHILD_CHECK(same_mask(a.sa_mask, b.sa_mask));
    const int strip = ignore_restorer ? kRestorerFlag : 0;
    CHILD_EQ(a.sa_flags & ~strip, b.sa_flags & ~strip);
    if (!ignore_restorer) CHILD_CHECK(a.sa_restorer == b.sa_restorer);
}

void set_action(int signo, void (*one)(int), Handler3 three, int flags,
                const sigset_t *mask = nullptr) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    if (flags & SA_SIGINFO)
        sa.sa_sigaction = three;
    else
        sa.sa_handler = one;
    if (mask)
        sa.sa_mask = *mask;
    else
        sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    CHILD_EQ(sigaction(signo, &sa, nullptr), 0);
}

// ---- Recording handlers used as "previous" actions. ----
volatile sig_atomic_t g_calls = 0;
volatile sig_atomic_t g_last_signo = 0;
volatile sig_atomic_t g_flag_seen = 0;
siginfo_t *volatile g_info = nullptr;
void *volatile g_ctx = nullptr;
volatile int g_value = 0;
volatile int g_code = 0;
volatile pid_t g_pid = 0;

void one_arg(int signo) {
    g_calls = g_calls + 1;
    g_last_signo = signo;
    g_flag_seen = qv_interrupted();
}

void three_arg(int signo, siginfo_t *info, void *ctx) {
    g_calls = g_calls + 1;
    g_last_signo = signo;
    g_flag_seen = qv_interrupted();
    g_info = info;
    g_ctx = ctx;
    if (info) {
        g_value = info->si_value.sival_int;
        g_code = info->si_code;
        g_pid = info->si_pid;
    }
}

void other_one_arg(int) {}

// Probe installed over the forwarder: records the kernel's pointers and hands them on.
Handler3 volatile g_wrapped = nullptr;
siginfo_t *volatile g_probe_info = nullptr;
void *volatile g_probe_ctx = nullptr;
void probe(int signo, siginfo_t *info, void *ctx) {
    g_probe_info = info;
    g_probe_ctx = ctx;
    g_wrapped(signo, info, ctx);
}

// Waits (generously) for an asynchronously delivered signal to have been handled.
void wait_for_calls(int n) {
    for (int i = 0; i < 10000 && g_calls < n; ++i) usleep(1000);
}

int rt(int k) { return SIGRTMIN + k; }

// ======================= Signal forwarding =======================

TEST(SignalForwarding, InstalledActionIsTheForwarderWithEmptyMaskAndExactFlags) {
    EXPECT_CHILD_OK([] {
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR1), QV_OK);
        const struct sigaction now = query(SIGUSR1);
        CHILD_CHECK(now.sa_sigaction == static_cast<Handler3>(qv_sig_forward));
        CHILD_EQ(now.sa_flags & ~kRestorerFlag, 0x10000004);
        sigset_t empty;
        sigemptyset(&empty);
        CHILD_CHECK(same_mask(now.sa_mask, empty));
        CHILD_EQ(qv_restore_signal(SIGUSR1), QV_OK);
    });
}

TEST(SignalForwarding, DoubleInstallTakesOneSlotAndKeepsTheFirstPrevious) {
    EXPECT_CHILD_OK([] {
        set_action(SIGUSR1, other_one_arg, nullptr, 0);
        const struct sigaction before = query(SIGUSR1);
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR1), QV_OK);
        CHILD_EQ(qv_stream_interrupt_on_signal(SIGUSR1), QV_OK);
        CHILD_EQ(slots_in_use(), 1);
        CHILD_EQ(slot_index_of(SIGUSR1), 0);
        // The second install must not have captured the forwarder as "previous".
        CHILD_EQ(qv_restore_signal(SIGUSR1), QV_OK);
        check_same_action(query(SIGUSR1), before, false);
        CHILD_EQ(slots_in_use(), 0);
        CHILD_EQ(qv_stream_restore_signal(SIGUSR1), QV_ERR_INVALID);
    });
}

TEST(SignalForwarding, FullTableRefusesANinthSignalAndLeavesItAlone) {
    EXPECT_CHILD_OK([] {
        set_action(rt(8), other_one_arg, nullptr, SA_RESTART);
        const struct sigaction ninth_before = query(rt(8));
        for (int k = 0; k < 8; ++k) CHILD_EQ(qv_interrupt_on_signal(rt(k)), QV_OK);
        CHILD_EQ(slots_in_use(), 8);
        CHILD_EQ(qv_interrupt_on_signal(rt(8)), QV_ERR_INVALID);
        check_same_action(query(rt(8)), ninth_before, false);
        CHILD_EQ(qv_interrupt_on_signal(rt(3)), QV_OK);  // already served: still fine
        CHILD_EQ(slots_in_use(), 8);
        // The ninth signal is not forwarded: delivering it runs its own handler only.
        qv_resume();
        raise(rt(8));
        CHILD_EQ(qv_interrupted(), 0);
        for (int k = 0; k < 8; ++k) CHILD_EQ(qv_restore_signal(rt(k)), QV_OK);
    });
}

TEST(SignalForwarding, RestoredSlotIsTheNextOneTaken) {
    EXPECT_CHILD_OK([] {
        for (int k = 0; k < 8; ++k) CHILD_EQ(qv_interrupt_on_signal(rt(k)), QV_OK);
        CHILD_EQ(slot_index_of(rt(2)), 2);
        CHILD_EQ(qv_restore_signal(rt(2)), QV_OK);
        CHILD_EQ(slots_in_use(), 7);
        CHILD_EQ(qv_interrupt_on_signal(rt(8)), QV_OK);
        CHILD_EQ(slot_index_of(rt(8)), 2);
        CHILD_EQ(qv_interrupt_on_signal(rt(9)), QV_ERR_INVALID);
    });
}

TEST(SignalForwarding, RestoreWithoutInstallIsRefusedAndChangesNothing) {
    EXPECT_CHILD_OK([] {
        set_action(SIGUSR2, other_one_arg, nullptr, SA_NODEFER);
        const struct sigaction before = query(SIGUSR2);
        CHILD_EQ(qv_restore_signal(SIGUSR2), QV_ERR_INVALID);
        check_same_action(query(SIGUSR2), before, false);
        CHILD_EQ(qv_restore_signal(SIGINT), QV_ERR_INVALID);
    });
}

TEST(SignalForwarding, SignalsTheKernelRefusesTakeNoSlot) {
    EXPECT_CHILD_OK([] {
        const int refused[] = {SIGKILL, SIGSTOP, 0, -1, NSIG, 1000};
        for (int signo : refused) {
            errno = 0;
            CHILD_EQ(qv_interrupt_on_signal(signo), QV_ERR_INVALID);
            CHILD_EQ(errno, EINVAL);  // left as sigaction set it
            CHILD_EQ(slots_in_use(), 0);
            CHILD_EQ(qv_restore_signal(signo), QV_ERR_INVALID);
        }
        // The slot a refused install looked at is still the first one handed out.
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR1), QV_OK);
        CHILD_EQ(slot_index_of(SIGUSR1), 0);
    });
}

// Over a default disposition the forwarder only sets the flag; after restore the default
// action (termination) is back.
TEST(SignalForwarding, DefaultDispositionOnlySetsTheFlagUntilRestored) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        const qvtest::ChildOutcome o = qvtest::run_in_child([signo] {
            set_action(signo, SIG_DFL, nullptr, 0);
            CHILD_EQ(qv_interrupt_on_signal(signo), QV_OK);
            CHILD_EQ(qv_interrupted(), 0);
            raise(signo);
            CHILD_EQ(qv_interrupted(), 1);
            raise(signo);  // and again: the default action is never taken
            CHILD_EQ(qv_restore_signal(signo), QV_OK);
            qv_resume();
            raise(signo);
            qvtest::child_fail(__FILE__, __LINE__, "survived the signal after restore");
        });
        EXPECT_FALSE(o.timed_out);
        ASSERT_TRUE(WIFSIGNALED(o.status)) << qvtest::describe(o);
        EXPECT_EQ(WTERMSIG(o.status), signo);
    }
}

TEST(SignalForwarding, OneArgumentHandlerIsCalledOncePerSignalAfterTheFlag) {
    EXPECT_CHILD_OK([] {
        set_action(SIGUSR1, one_arg, nullptr, 0);
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR1), QV_OK);
        for (int i = 1; i <= 3; ++i) {
            qv_resume();
            g_flag_seen = 0;
            raise(SIGUSR1);
            CHILD_EQ(g_calls, i);
            CHILD_EQ(g_last_signo, SIGUSR1);
            CHILD_EQ(g_flag_seen, 1);
        }
        // Asynchronous delivery through kill as well.
        kill(getpid(), SIGUSR1);
        wait_for_calls(4);
        CHILD_EQ(g_calls, 4);
        CHILD_EQ(qv_restore_signal(SIGUSR1), QV_OK);
        // Restored: the handler runs alone and the flag stays clear.
        qv_resume();
        raise(SIGUSR1);
        CHILD_EQ(g_calls, 5);
        CHILD_EQ(g_flag_seen, 0);
        CHILD_EQ(qv_interrupted(), 0);
    });
}

TEST(SignalForwarding, ThreeArgumentHandlerGetsTheKernelsSiginfoAndContext) {
    EXPECT_CHILD_OK([] {
        set_action(SIGUSR2, nullptr, three_arg, SA_SIGINFO);
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR2), QV_OK);

        // A queued value reaches the chained handler through the siginfo it was handed.
        sigval v;
        v.sival_int = 0x5eed;
        CHILD_EQ(sigqueue(getpid(), SIGUSR2, v), 0);
        wait_for_calls(1);
        CHILD_EQ(g_calls, 1);
        CHILD_EQ(g_last_signo, SIGUSR2);
        CHILD_EQ(g_flag_seen, 1);
        CHILD_EQ(g_value, 0x5eed);
        CHILD_EQ(g_code, SI_QUEUE);
        CHILD_EQ(g_pid, getpid());
        CHILD_CHECK(g_ctx != nullptr);

        // Wrap the forwarder with a probe that sees the kernel's pointers first: the chained
        // handler must receive those very pointers.
        struct sigaction fwd = query(SIGUSR2);
        g_wrapped = fwd.sa_sigaction;
        set_action(SIGUSR2, nullptr, probe, SA_SIGINFO);
        v.sival_int = 0x600d;
        CHILD_EQ(sigqueue(getpid(), SIGUSR2, v), 0);
        wait_for_calls(2);
        CHILD_EQ(g_calls, 2);
        CHILD_CHECK(g_probe_info != nullptr && g_probe_ctx != nullptr);
        CHILD_CHECK(g_info == g_probe_info);
        CHILD_CHECK(g_ctx == g_probe_ctx);
        CHILD_EQ(g_value, 0x600d);
        CHILD_EQ(sigaction(SIGUSR2, &fwd, nullptr), 0);

        // Called directly with made-up pointers, the forwarder passes exactly those on.
        siginfo_t fake;
        std::memset(&fake, 0, sizeof fake);
        int fake_ctx = 0;
        qv_resume();
        qv_sig_forward(SIGUSR2, &fake, &fake_ctx);
        CHILD_EQ(g_calls, 3);
        CHILD_CHECK(g_info == &fake);
        CHILD_CHECK(g_ctx == static_cast<void *>(&fake_ctx));
        CHILD_EQ(g_flag_seen, 1);

        // A signal no slot serves sets the flag and calls nothing.
        qv_resume();
        qv_sig_forward(SIGUSR1, &fake, &fake_ctx);
        CHILD_EQ(qv_interrupted(), 1);
        CHILD_EQ(g_calls, 3);
        CHILD_EQ(qv_restore_signal(SIGUSR2), QV_OK);
    });
}

// SIG_IGN, and SIG_DFL with SA_SIGINFO, are never called, whatever the saved flags say.
TEST(SignalForwarding, IgnoredOrDefaultPreviousOnlySetsTheFlag) {
    struct Case {
        const char *name;
        int signo;
        void (*disposition)(int);
        int flags;
    };
    const Case cases[] = {
        {"SIG_IGN", SIGUSR1, SIG_IGN, 0},
        {"SIG_IGN with SA_SIGINFO", SIGUSR1, SIG_IGN, SA_SIGINFO},
        {"SIG_DFL with SA_SIGINFO", SIGTERM, SIG_DFL, SA_SIGINFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CHILD_OK([c] {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = c.disposition;  // shares the union with sa_sigaction
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = c.flags;
            CHILD_EQ(sigaction(c.signo, &sa, nullptr), 0);
            CHILD_EQ(qv_interrupt_on_signal(c.signo), QV_OK);
            raise(c.signo);
            CHILD_EQ(qv_interrupted(), 1);
            CHILD_EQ(qv_restore_signal(c.signo), QV_OK);
        });
    }
}

TEST(SignalForwarding, RestoreReinstatesTheExactPreviousAction) {
    struct Case {
        const char *name;
        int signo;
        void (*one)(int);
        Handler3 three;
        unsigned flags;
        bool pristine;  // never set by this process: glibc adds SA_RESTORER on restore
    };
    const Case cases[] = {
        {"one-arg, nodefer/resethand/restart", SIGUSR1, one_arg, nullptr,
         SA_NODEFER | SA_RESETHAND | SA_RESTART, false},
        {"three-arg, onstack", SIGUSR2, nullptr, three_arg, SA_SIGINFO | SA_ONSTACK, false},
        {"SIG_IGN", SIGHUP, SIG_IGN, nullptr, 0, false},
        {"pristine default", SIGWINCH, nullptr, nullptr, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CHILD_OK([c] {
            if (!c.pristine) {
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, SIGTERM);
                sigaddset(&mask, SIGRTMIN + 1);
                set_action(c.signo, c.one, c.three, static_cast<int>(c.flags), &mask);
            }
            const struct sigaction before = query(c.signo);
            CHILD_EQ(qv_interrupt_on_signal(c.signo), QV_OK);
            CHILD_CHECK(query(c.signo).sa_sigaction == static_cast<Handler3>(qv_sig_forward));
            CHILD_EQ(qv_restore_signal(c.signo), QV_OK);
            check_same_action(query(c.signo), before, c.pristine);
        });
    }
}

TEST(SignalForwarding, SetsTheFlagOfTheAdoptedRecord) {
    EXPECT_CHILD_OK([] {
        qv_interrupt_state other = {0, 100};
        qv_interrupt_state *own = qv_interrupt_guard_state_ptr();
        CHILD_EQ(qv_interrupt_on_signal(SIGUSR1), QV_OK);  // installed before the switch
        qv_interrupt_guard_state_adopt(&other);
        raise(SIGUSR1);
        CHILD_EQ(other.flag, 1);
        CHILD_EQ(own->flag, 0);
    });
}

// ======================= Interrupt guards =======================

TEST(InterruptGuard, InvalidArgumentsChangeNothing) {
    EXPECT_CHILD_OK([] {
        const int32_t nine[9] = {rt(0), rt(1), rt(2), rt(3), rt(4), rt(5), rt(6), rt(7), rt(8)};
        qv_interrupt();
        CHILD_CHECK(qv_interrupt_guard_create(nine, 9, 20) == nullptr);
        CHILD_CHECK(qv_interrupt_guard_create(nullptr, 1, 20) == nullptr);
        CHILD_EQ(qv_interrupted(), 1);
        CHILD_EQ(qv_interrupt_latency_ms(), 100);
        CHILD_EQ(slots_in_use(), 0);
        qv_interrupt_guard_destroy(nullptr);
    });
}

TEST(InterruptGuard, EmptyGuardOnlyClearsTheFlag) {
    EXPECT_CHILD_OK([] {
        // A latency of 0 is only possible in an adopted record, and shows that neither create
        // nor destroy writes the latency when the guard imposes none.
        qv_interrupt_state other = {1, 0};
        qv_interrupt_guard_state_adopt(&other);
        qv_interrupt_guard *g = qv_interrupt_guard_create(nullptr, 0, 0);
        CHILD_CHECK(g != nullptr);
        CHILD_EQ(g->count, 0);
        CHILD_EQ(g->latency_ms, 0);
        CHILD_EQ(other.flag, 0);
        CHILD_EQ(other.latency_ms, 0);
        CHILD_EQ(slots_in_use(), 0);
        qv_interrupt_guard_destroy(g);
        CHILD_EQ(other.flag, 0);
        CHILD_EQ(other.latency_ms, 0);
    });
}

TEST(InterruptGuard, ImposedLatencyComesBackInNestingOrder) {
    EXPECT_CHILD_OK([] {
        CHILD_EQ(qv_interrupt_latency_ms(), 100);
        qv_interrupt_guard *outer = qv_interrupt_guard_create(nullptr, 0, 20);
        CHILD_CHECK(outer != nullptr);
        CHILD_EQ(qv_interrupt_latency_ms(), 20);
        CHILD_EQ(outer->latency_ms, 20);
        CHILD_EQ(outer->saved_latency_ms, 100);
        qv_interrupt_guard *inner = qv_interrupt_guard_create(nullptr, 0, 50);
        CHILD_EQ(qv_interrupt_latency_ms(), 50);
        qv_interrupt_guard_destroy(inner);
        CHILD_EQ(qv_interrupt_latency_ms(), 20);
        qv_interrupt_guard_destroy(outer);
        CHILD_EQ(qv_interrupt_latency_ms(), 100);
    });
}

TEST(InterruptGuard, RepeatedSignalIsRecordedTwiceInOneSlot) {
    EXPECT_CHILD_OK([] {
        set_action(SIGINT, one_arg, nullptr, SA_RESTART);
        const struct sigaction before = query(SIGINT);
        const int32_t list[] = {SIGINT, SIGINT};
        qv_interrupt_guard *g = qv_interrupt_guard_create(list, 2, 0);
        CHILD_CHECK(g != nullptr);
        CHILD_EQ(g->count, 2);
        CHILD_EQ(g->signals[0], SIGINT);
        CHILD_EQ(g->signals[1], SIGINT);
        CHILD_EQ(slots_in_use(), 1);
        raise(SIGINT);  // forwarded and chained while the guard exists
        CHILD_EQ(qv_interrupted(), 1);
        CHILD_EQ(g_calls, 1);
        qv_interrupt_guard_destroy(g);
        CHILD_EQ(slots_in_use(), 0);
        check_same_action(query(SIGINT), before, false);
        CHILD_EQ(qv_interrupted(), 1);  // destroy leaves the flag alone
    });
}

TEST(InterruptGuard, RefusedSignalRollsBackEverything) {
    EXPECT_CHILD_OK([] {
        set_action(SIGINT, one_arg, nullptr, 0);
        const struct sigaction before = query(SIGINT);
        qv_interrupt();
        const int32_t list[] = {SIGINT, SIGKILL};
        CHILD_CHECK(qv_interrupt_guard_create(list, 2, 20) == nullptr);
        check_same_action(query(SIGINT), before, false);
        CHILD_EQ(slots_in_use(), 0);
        CHILD_EQ(qv_interrupt_latency_ms(), 100);
        CHILD_EQ(qv_interrupted(), 0);  // cleared before the install, and not given back
    });
}

TEST(InterruptGuard, FullTableFailsOnTheSecondNewSignalAndRestoresTheFirst) {
    EXPECT_CHILD_OK([] {
        for (int k = 0; k < 7; ++k) CHILD_EQ(qv_interrupt_on_signal(rt(k)), QV_OK);
        set_action(SIGUSR1, one_arg, nullptr, 0);
        set_action(SIGUSR2, other_one_arg, nullptr, SA_RESTART);
        const struct sigaction usr1 = query(SIGUSR1), usr2 = query(SIGUSR2);
        const int32_t list[] = {SIGUSR1, SIGUSR2};
        CHILD_CHECK(qv_interrupt_guard_create(list, 2, 0) == nullptr);
        check_same_action(query(SIGUSR1), usr1, false);
        check_same_action(query(SIGUSR2), usr2, false);
        CHILD_EQ(slots_in_use(), 7);
        for (int k = 0; k < 7; ++k) CHILD_CHECK(slot_index_of(rt(k)) == k);

        // A signal already forwarded before the create is recorded and so restored as well.
        const int32_t with_shared[] = {rt(0), SIGUSR1, SIGUSR2};
        CHILD_CHECK(qv_interrupt_guard_create(with_shared, 3, 0) == nullptr);
        CHILD_EQ(slot_index_of(rt(0)), -1);
        CHILD_EQ(slots_in_use(), 6);
        check_same_action(query(SIGUSR1), usr1, false);
    });
}

TEST(InterruptGuard, CreateClearsTheFlagAndDestroyKeepsIt) {
    EXPECT_CHILD_OK([] {
        qv_interrupt();
        const int32_t list[] = {SIGTERM};
        qv_interrupt_guard *g = qv_interrupt_guard_create(list, 1, 0);
        CHILD_CHECK(g != nullptr);
        CHILD_EQ(qv_interrupted(), 0);
        raise(SIGTERM);  // forwarded over the default: sets the flag, the child lives
        CHILD_EQ(qv_interrupted(), 1);
        qv_interrupt_guard_destroy(g);
        CHILD_EQ(qv_interrupted(), 1);
        CHILD_CHECK(query(SIGTERM).sa_handler == SIG_DFL);
    });
}

TEST(InterruptGuard, SavedLatencyOfZeroComesBackAs100) {
    EXPECT_CHILD_OK([] {
        qv_interrupt_state other = {0, 0};
        qv_interrupt_guard_state_adopt(&other);
        qv_interrupt_guard *g = qv_interrupt_guard_create(nullptr, 0, 20);
        CHILD_CHECK(g != nullptr);
        CHILD_EQ(other.latency_ms, 20);
        CHILD_EQ(g->saved_latency_ms, 0);
        qv_interrupt_guard_destroy(g);
        CHILD_EQ(other.latency_ms, 100);
    });
}

}  // namespace
