// libFuzzer target for the reassembly unit (qv::Reassembly), fed the way a receive feeds it:
// sequences of transport messages decoded from the input (whole frames, fragments of several
// frames, duplicates, wrong counts and offsets, absurd claims; see reassembly_model.hpp).
// Every receive is compared with the reference model: same status, and a completed frame
// carries exactly the fragments' bytes, its header describing the whole frame. Bytes that no
// fragment supplied must not expose memory the receiver held before (they read as zero).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/reassembly_model.hpp"
#include "stream/reassembly.hpp"

namespace {

[[noreturn]] void qv_fuzz_fail(const char *what) {
    std::fprintf(stderr, "fuzz_reassembly: %s\n", what);
    std::abort();
}

#define QV_FUZZ_CHECK(cond, what) \
    do {                          \
        if (!(cond)) qv_fuzz_fail(what); \
    } while (0)

struct UnitResult {
    int status = QV_ERR_TIMEOUT;
    qv_frame_header hdr{};
    void *buffer = nullptr;  // owned, std::free
    uint64_t len = 0;
};

// One receive as the transport makes it: the frame check, then the unit for a fragment.
UnitResult unit_receive(const std::vector<qvfuzz::Bytes> &msgs, size_t &pos) {
    UnitResult res;
    if (pos >= msgs.size()) return res;
    const qvfuzz::Bytes &first = msgs[pos++];
    qv_frame_header h;
    qv_fragment_ext x;
    int frag = 0;
    const void *payload = nullptr;
    size_t plen = 0;
    if (qv_frame_parse(first.data(), first.size(), &h, &x, &frag, &payload, &plen) != QV_OK) {
        res.status = QV_ERR_INVALID;
        return res;
    }
    if (h.kind == QV_KIND_EOS || !frag) {
        res.status = h.kind == QV_KIND_EOS ? QV_ERR_EOS : QV_OK;
        res.hdr = h;
        if (res.status == QV_OK) {
            res.buffer = std::malloc(plen ? plen : 1);
            if (plen) std::memcpy(res.buffer, payload, plen);
            res.len = plen;
        }
        return res;
    }
    qv::Reassembly r;
    int rc = r.feed(first.data(), first.size());
    while (rc == QV_OK && !r.complete()) {
        if (pos >= msgs.size()) return res;  // the messages ran out: a timeout
        const qvfuzz::Bytes &m = msgs[pos++];
        rc = r.feed(m.data(), m.size());
    }
    res.status = rc;
    if (rc != QV_OK) {
        QV_FUZZ_CHECK(!r.started(), "state kept after a failure");
        QV_FUZZ_CHECK(r.feed(first.data(), first.size()) != QV_OK, "spent state accepted a fragment");
        return res;
    }
    res.hdr = r.header();
    res.len = r.total_len();
    res.buffer = r.release();
    QV_FUZZ_CHECK(res.buffer != nullptr, "complete reassembly released no buffer");
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<qvfuzz::Bytes> msgs = qvfuzz::decode(data, size);
    size_t upos = 0, mpos = 0;
    while (mpos < msgs.size()) {
        qvfuzz::ModelResult want = qvfuzz::model_receive(msgs, mpos);
        UnitResult got = unit_receive(msgs, upos);
        QV_FUZZ_CHECK(upos == mpos, "receive consumed a different number of messages");
        if (got.status != want.out.status) {
            std::fprintf(stderr, "status %d, model %d\n", got.status, want.out.status);
            qv_fuzz_fail("status differs from the model");
        }
        if (got.status == QV_OK || got.status == QV_ERR_EOS)
            QV_FUZZ_CHECK(std::memcmp(&got.hdr, &want.out.hdr, sizeof got.hdr) == 0,
                          "header differs from the model");
        if (got.status == QV_OK) {
            QV_FUZZ_CHECK(got.len == want.out.payload.size(), "payload length differs");
            const auto *b = static_cast<const uint8_t *>(got.buffer);
            if (want.covered.empty()) {
                QV_FUZZ_CHECK(got.len == 0 || std::memcmp(b, want.out.payload.data(), got.len) == 0,
                              "whole frame payload differs");
            } else {
                for (uint64_t i = 0; i < got.len; ++i) {
                    if (want.covered[i]) {
                        if (b[i] != want.out.payload[i]) qv_fuzz_fail("reassembled byte differs from its fragment");
                    } else if (b[i] != 0) {
                        qv_fuzz_fail("reassembled frame exposes bytes no fragment supplied "
                                     "(uninitialised buffer)");
                    }
                }
            }
        }
        std::free(got.buffer);
    }
    return 0;
}
