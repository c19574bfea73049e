/* A minimal subscriber: prints one line per frame received on ENDPOINT until end of stream.
 * Ctrl-C ends it cleanly: a guard forwards SIGINT to the interrupt flag that the blocking
 * receive watches.
 *
 *   qv_example_sub nats://127.0.0.1:4222/rx1
 */
#include <qv/qvstream.h>

#include <math.h>
#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ENDPOINT\n", argv[0]);
        return 2;
    }
    const int32_t signals[] = {SIGINT, SIGTERM};
    qv_interrupt_guard *guard = qv_interrupt_guard_create(signals, 2, 0);

    qv_ctx *sub = qv_sub_create(argv[1]);
    if (!sub) {
        fprintf(stderr, "cannot subscribe to %s\n", argv[1]);
        qv_interrupt_guard_destroy(guard);
        return 3;
    }
    qv_pub_flush(sub, 0); /* the server has the subscription once this returns */
    fprintf(stderr, "subscribed to %s\n", argv[1]);

    qv_msg *msg;
    qv_frame_header hdr;
    unsigned long long frames = 0, samples = 0;
    int rc;
    while ((rc = qv_sub_recv(sub, &msg, &hdr)) == QV_OK) {
        double power = qv_msg_mean_power(msg);
        printf("seq %llu: %llu samples of %s, fs %.0f Hz, fc %.0f Hz, %.1f dBFS\n",
               (unsigned long long)hdr.seq, (unsigned long long)qv_msg_num_samples(msg),
               qv_sample_type_str(qv_msg_sample_type(msg)), hdr.sample_rate, hdr.center_freq,
               10.0 * log10(power));
        ++frames;
        samples += qv_msg_num_samples(msg);
        qv_msg_free(msg);
    }
    qv_sub_destroy(sub);
    qv_interrupt_guard_destroy(guard);
    printf("received %llu frames, %llu samples (%s)\n", frames, samples, qv_strerror(rc));
    return rc == QV_ERR_EOS || rc == QV_ERR_INTERRUPTED ? 0 : 4;
}
