// Every public header, included from C++, and every prototype checked, noexcept included.
#include "qv/qvstream.h"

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

#include <cstdio>
#include <cstring>

// Checks the public headers as a C++ caller meets them, mostly at compile time: a changed record
// size or function type stops the build. The program then calls a few functions, so the library
// must also link and answer, and a non-zero exit status reports a failure.
static_assert(sizeof(qv_frame_header) == QV_HEADER_SIZE, "header is 64 bytes");
static_assert(sizeof(qv_fragment_ext) == 24, "extension is 24 bytes");
static_assert(sizeof(qv_tlm_record) == 16, "record is 16 bytes");
static_assert(sizeof(qv_interrupt_state) == 8, "two 32-bit fields");

// A pointer to a noexcept function cannot be initialised from one that may throw.
#define QV_PROTO(ret, name, args)                                                                  \
    {                                                                                              \
        ret(*p_) args noexcept = name;                                                             \
        if (!p_) return 1;                                                                         \
    }

// The included list expands through the QV_PROTO defined above, so the macro must come first. Its
// braces give each p_ a scope of its own, and headers_c.c reads the same list with a macro without
// noexcept.
static int check_prototypes() {
#include "native/header_prototypes.h"
    return 0;
}

int main() {
    if (check_prototypes() != 0) return 1;
    if (std::strcmp(qv_host_rep(), "EEEI") != 0) return 1;
    // One complex sample is two 4-byte floats, 8 bytes.
    if (qv_sample_size(QV_SAMPLE_CF32) != 8) return 1;
    std::printf("C++: %s\n", qv_strerror(QV_OK));
    return 0;
}
