/* Every public header, included from C (strict C11), and every prototype checked. */
#include "qv/qvstream.h"

/* The default surface leaves the transport layer out. */
#ifdef QV_TRANSPORT_H
#error "qv/qvstream.h must not include qv/transport.h"
#endif

#include "qv/base.h"
#include "qv/stream.h"
#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/interrupt.h"
#include "qv/telemetry.h"
#include "qv/wfm_sink.h"
#include "qv/directory.h"
#include "qv/retain.h"
#include "qv/transport.h"

#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(qv_frame_header) == QV_HEADER_SIZE, "header is 64 bytes");
_Static_assert(sizeof(qv_fragment_ext) == 24, "extension is 24 bytes");
_Static_assert(sizeof(qv_tlm_record) == 16, "record is 16 bytes");
_Static_assert(sizeof(qv_interrupt_state) == 8, "two 32-bit fields");
_Static_assert(sizeof(qv_rx_stats) == QV_RX_STATS_MIN_SIZE + 8, "size, nine counters, dropped");

/* An initialisation from a function of any other type is a constraint violation, which
   -Werror turns into a build failure. */
#define QV_PROTO(ret, name, args)                                                                  \
    {                                                                                              \
        ret(*p_) args = name;                                                                      \
        if (!p_) return 1;                                                                         \
    }

static int check_prototypes(void) {
#include "native/header_prototypes.h"
    return 0;
}

int main(void) {
    if (check_prototypes() != 0) return 1;
    if (strcmp(qv_host_rep(), "EEEI") != 0) return 1;
    if (qv_sample_size(QV_SAMPLE_CF32) != 8) return 1;
    printf("C: %s\n", qv_strerror(QV_OK));
    return 0;
}
