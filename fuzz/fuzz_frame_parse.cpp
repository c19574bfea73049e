// libFuzzer target for qv_frame_parse: any byte string is checked without reading outside it,
// and every frame it accepts obeys the frame invariants that the receivers build on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qv/stream.h"

namespace {

[[noreturn]] void qv_fuzz_fail() { std::abort(); }

#define QV_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) qv_fuzz_fail();                                                               \
    } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Output records filled with a pattern, so writes the check must not make are seen.
    qv_frame_header hdr;
    qv_fragment_ext ext;
    std::memset(&hdr, 0xA5, sizeof hdr);
    std::memset(&ext, 0x5A, sizeof ext);
    qv_frame_header hdr_before = hdr;
    qv_fragment_ext ext_before = ext;
    int fragmented = -1;
    const void *payload = nullptr;
    size_t payload_len = SIZE_MAX;

    const int rc = qv_frame_parse(data, size, &hdr, &ext, &fragmented, &payload, &payload_len);
    QV_FUZZ_CHECK(rc == QV_OK || rc == QV_ERR_INVALID);

    if (size < QV_HEADER_SIZE) {
        // Too short: refused, nothing written.
        QV_FUZZ_CHECK(rc == QV_ERR_INVALID);
        QV_FUZZ_CHECK(std::memcmp(&hdr, &hdr_before, sizeof hdr) == 0);
        QV_FUZZ_CHECK(std::memcmp(&ext, &ext_before, sizeof ext) == 0);
        QV_FUZZ_CHECK(fragmented == -1 && payload == nullptr && payload_len == SIZE_MAX);
        return 0;
    }
    // The header is copied out before any rule is checked.
    QV_FUZZ_CHECK(std::memcmp(&hdr, data, QV_HEADER_SIZE) == 0);
    if (rc != QV_OK) {
        QV_FUZZ_CHECK(payload == nullptr && payload_len == SIZE_MAX);
        return 0;
    }

    QV_FUZZ_CHECK(std::memcmp(hdr.magic, QV_FRAME_MAGIC, 8) == 0);
    QV_FUZZ_CHECK(std::memcmp(hdr.rep, qv_host_rep(), 4) == 0);
    QV_FUZZ_CHECK(hdr.version == QV_FRAME_VERSION);
    QV_FUZZ_CHECK(hdr.flags <= QV_FLAG_FRAGMENT);
    QV_FUZZ_CHECK(fragmented == (hdr.flags & QV_FLAG_FRAGMENT ? 1 : 0));

    const size_t header_size = fragmented ? QV_FRAGMENT_HEADER_SIZE : QV_HEADER_SIZE;
    QV_FUZZ_CHECK(size >= header_size);
    if (fragmented)
        QV_FUZZ_CHECK(std::memcmp(&ext, data + QV_HEADER_SIZE, sizeof ext) == 0);
    else
        QV_FUZZ_CHECK(std::memcmp(&ext, &ext_before, sizeof ext) == 0);

    // The payload lies inside the buffer and runs exactly to its end.
    const auto *p = static_cast<const uint8_t *>(payload);
    QV_FUZZ_CHECK(p == data + header_size);
    QV_FUZZ_CHECK(payload_len == size - header_size);
    QV_FUZZ_CHECK(hdr.payload_len == payload_len);

    if (hdr.kind == QV_KIND_EOS) {
        QV_FUZZ_CHECK(payload_len == 0 && hdr.num_samples == 0 && hdr.sample_type == 0);
    } else {
        const size_t e = qv_element_size(hdr.kind, hdr.sample_type);
        QV_FUZZ_CHECK(e != 0);
        unsigned __int128 claimed = static_cast<unsigned __int128>(e) * hdr.num_samples;
        QV_FUZZ_CHECK(claimed == payload_len);
    }
    // Touch every payload byte: an accepted payload must be readable.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < payload_len; ++i) sink = sink ^ p[i];
    (void)sink;
    return 0;
}
