/* A minimal publisher: sends COUNT blocks of a complex 16-bit test tone to ENDPOINT, then end
 * of stream, and drains so that every frame reaches the server before the program exits.
 *
 *   qv_example_pub nats://127.0.0.1:4222/rx1 [COUNT [SAMPLES_PER_BLOCK]]
 */
#include <qv/qvstream.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ENDPOINT [COUNT [SAMPLES_PER_BLOCK]]\n", argv[0]);
        return 2;
    }
    const char *endpoint = argv[1];
    long count = argc > 2 ? strtol(argv[2], NULL, 10) : 10;
    long block = argc > 3 ? strtol(argv[3], NULL, 10) : 4096;
    if (count < 1 || block < 1) {
        fprintf(stderr, "COUNT and SAMPLES_PER_BLOCK must be positive\n");
        return 2;
    }
    const double fs = 2.4e6, fc = 100.1e6, tone = 100e3;

    qv_ctx *pub = qv_pub_create(endpoint, QV_SAMPLE_CI16);
    if (!pub) {
        fprintf(stderr, "cannot create a publisher on %s\n", endpoint);
        return 3;
    }
    int16_t *iq = malloc(2 * (size_t)block * sizeof *iq); /* I, Q, I, Q, ... */
    if (!iq) {
        qv_pub_destroy(pub);
        return 4;
    }
    int rc = QV_OK;
    for (long k = 0; k < count && rc == QV_OK; ++k) {
        for (long i = 0; i < block; ++i) {
            double phase = 6.283185307179586 * tone * (double)(k * block + i) / fs;
            iq[2 * i] = (int16_t)lrint(16383.0 * cos(phase)); /* half scale: -6 dBFS */
            iq[2 * i + 1] = (int16_t)lrint(16383.0 * sin(phase));
        }
        rc = qv_pub_send_ci16(pub, iq, (size_t)block, fs, fc);
    }
    if (rc == QV_OK) rc = qv_pub_send_eos(pub);
    int drc = qv_stream_drain(pub, 0); /* 0: the default budget of 5 s */
    free(iq);
    qv_pub_destroy(pub);
    if (rc != QV_OK || drc != QV_OK) {
        fprintf(stderr, "publish failed: %s\n", qv_strerror(rc != QV_OK ? rc : drc));
        return 4;
    }
    printf("sent %ld frames of %ld samples\n", count, block);
    return 0;
}
