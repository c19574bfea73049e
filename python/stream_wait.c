/* quorvel.stream._stream: SIGINT forwarding around a blocking call in the main thread, and
 * the waits that go with it. Why the extension forwards SIGINT itself, and what a receive does
 * with a forwarded signal or an explicit interrupt, is told at the top of stream_ext.c; every
 * blocking call of the module (Subscriber, Puller, Requester and Replier receives) follows it. */
#include "stream_module.h"

#include <signal.h>
#include <time.h>

#include "qv/interrupt.h"

/* ------------------------------------------------------------------------------------------ */
/* SIGINT forwarding around a blocking receive in the main thread.                              */

static struct sigaction qv_py_sigint_previous; /* the action replaced while installed */
static uint32_t qv_py_sigint_count;            /* SIGINTs seen by the forwarder, ever */
/* Written and read with the interpreter lock held. */
int qv_py_sigint_installed; /* 1 while the main thread waits forwarding */
uint32_t qv_py_sigint_count_at_install;
unsigned long qv_py_main_thread;

/* Signal context: one atomic add, one 32-bit store (qv_interrupt), one call to the saved handler.
   The saved action is complete before this handler is installed and stays unchanged while it
   is, so reading it here is safe. */
static void qv_py_sigint_forward(int signo, siginfo_t *info, void *context) {
    __atomic_add_fetch(&qv_py_sigint_count, 1, __ATOMIC_SEQ_CST);
    qv_interrupt();
    const struct sigaction *prev = &qv_py_sigint_previous;
    if (prev->sa_handler == SIG_DFL || prev->sa_handler == SIG_IGN) return;
    if (prev->sa_flags & SA_SIGINFO)
        prev->sa_sigaction(signo, info, context);
    else
        prev->sa_handler(signo);
}

uint32_t qv_py_sigint_seen(void) { return __atomic_load_n(&qv_py_sigint_count, __ATOMIC_SEQ_CST); }

/* Lock held, main thread. 1 when the forwarder now serves SIGINT. seen: the count of forwarded
   signals read before the call, so a signal that arrives meanwhile counts as new. */
int qv_py_sigint_install(uint32_t seen) {
    struct sigaction cur;
    if (sigaction(SIGINT, NULL, &cur) != 0) return 0;
    if (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN) return 0;
    qv_py_sigint_previous = cur;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = qv_py_sigint_forward;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    if (sigaction(SIGINT, &act, NULL) != 0) return 0;
    qv_py_sigint_count_at_install = seen;
    qv_py_sigint_installed = 1;
    return 1;
}

void qv_py_sigint_restore(void) {
    sigaction(SIGINT, &qv_py_sigint_previous, NULL);
    qv_py_sigint_installed = 0;
}

void qv_py_sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int64_t qv_py_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits, in an interrupted receive of a thread that did not forward SIGINT itself, until the
   main thread has cleared a flag that a forwarded SIGINT set. 1: the flag is clear, go on. */
int wait_for_sigint_clear(void) {
    int64_t give_up = qv_py_now_ms() + 2 * (int64_t)qv_interrupt_latency_ms() + 1000;
    while (qv_interrupted()) {
        if (!qv_py_sigint_installed || qv_py_sigint_seen() == qv_py_sigint_count_at_install)
            return 0; /* not a forwarded SIGINT: an explicit interrupt */
        if (qv_py_now_ms() > give_up) return 0;
        Py_BEGIN_ALLOW_THREADS qv_py_sleep_ms(1);
        Py_END_ALLOW_THREADS
    }
    return 1;
}

static unsigned long main_thread_ident(void) {
    PyObject *threading = PyImport_ImportModule("threading");
    if (!threading) return 0;
    PyObject *main = PyObject_CallMethod(threading, "main_thread", NULL);
    Py_DECREF(threading);
    if (!main) return 0;
    PyObject *ident = PyObject_GetAttrString(main, "ident");
    Py_DECREF(main);
    if (!ident) return 0;
    unsigned long v = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    return v;
}

int qv_py_wait_init(void) {
    qv_py_main_thread = main_thread_ident();
    return PyErr_Occurred() ? -1 : 0;
}

/* ------------------------------------------------------------------------------------------ */
/* One blocking receive, as every receiving type makes it.                                      */

int qv_py_receive(qv_ctx *ctx, const qv_py_receive_calls *calls, int32_t timeout_ms,
                  const int32_t *closed, qv_msg **msg, qv_frame_header *hdr, int *rc_out) {
    const int main_thread = PyThread_get_thread_ident() == qv_py_main_thread;
    const int64_t deadline = timeout_ms >= 0 ? qv_py_now_ms() + (timeout_ms ? timeout_ms : 1) : 0;
    int budget = timeout_ms;
    for (;;) {
        calls->set_timeout(ctx, budget);
        /* Read before the forwarder is in place, so that no signal it forwards is missed. */
        const uint32_t signals_before = qv_py_sigint_seen();
        const int forwarding = main_thread && qv_py_sigint_install(signals_before);
        int rc;
        Py_BEGIN_ALLOW_THREADS rc = calls->recv(ctx, msg, hdr);
        Py_END_ALLOW_THREADS int signalled = 0;
        if (forwarding) {
            qv_py_sigint_restore();
            /* The flag a SIGINT set through the forwarder is cleared before anything else
               looks at it; other threads' receives that it woke go on once it is clear. */
            if (qv_py_sigint_seen() != signals_before) {
                qv_resume();
                signalled = 1;
            }
        }
        *rc_out = rc;
        if (rc == QV_OK) return QV_PY_RX_FRAME;
        if (rc == QV_ERR_EOS) return QV_PY_RX_EOS;
        if (rc == QV_ERR_TIMEOUT) return QV_PY_RX_TIMEOUT;
        if (rc == QV_ERR_INTERRUPTED) {
            if (signalled) {
                if (PyErr_CheckSignals() < 0) return QV_PY_RX_ERROR; /* KeyboardInterrupt */
            } else if (!main_thread && wait_for_sigint_clear()) {
                /* woken by the main thread's SIGINT, now cleared */
            } else {
                PyErr_CheckSignals(); /* a pending signal's exception wins over the status */
                return QV_PY_RX_ERROR;
            }
        } else if (rc != QV_ERR_INVALID) {
            /* QV_ERR_INVALID: a message that failed the frame check, or a reassembly that a
               stray message broke (the statistics count both): the wait goes on. */
            return QV_PY_RX_ERROR;
        }
        if (*closed) { /* closed from another thread meanwhile */
            *rc_out = QV_ERR_CLOSED;
            return QV_PY_RX_ERROR;
        }
        if (timeout_ms >= 0) {
            int64_t left = deadline - qv_py_now_ms();
            if (left <= 0) return QV_PY_RX_TIMEOUT;
            budget = (int)left;
        }
    }
}
