// libFuzzer target for the reassembler (qv::Reassembler), fed the way a receive feeds it:
// sequences of transport messages decoded from the input (whole frames, fragments of several
// frames, duplicates, wrong counts and offsets, claims up to and beyond 4 GiB; see
// reassembly_model.hpp). Every message is compared with the reference model: same outcome,
// same frames given up, and a completed frame carries exactly the bytes its fragments supplied
// (the last one written over a byte wins, zero where none reached), its header describing the
// whole frame. Memory is asserted too: what the reassembler holds follows the bytes fed to it,
// whatever the fragments claim, and the process never grows beyond a fixed bound.
#include <sys/resource.h>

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

#define QV_FUZZ_CHECK(cond, what)                                                                  \
    do {                                                                                           \
        if (!(cond)) qv_fuzz_fail(what);                                                           \
    } while (0)

// The receive's handling of one message, as the transport does it.
qvfuzz::Event unit_step(qv::Reassembler &ra, const qvfuzz::Bytes &m) {
    qvfuzz::Event ev;
    qv_frame_header h;
    qv_fragment_ext x;
    int frag = 0;
    const void *payload = nullptr;
    size_t plen = 0;
    if (qv_frame_parse(m.data(), m.size(), &h, &x, &frag, &payload, &plen) != QV_OK) {
        ev.kind = qvfuzz::Outcome::Refused;
        return ev;
    }
    if (h.kind == QV_KIND_EOS) {
        uint64_t seqs[2];
        const uint32_t n = ra.abandon_all(seqs);
        ev.abandoned.assign(seqs, seqs + n);
        ev.kind = qvfuzz::Outcome::Eos;
        ev.hdr = h;
        return ev;
    }
    const auto *p = static_cast<const uint8_t *>(payload);
    if (!frag) {
        ev.kind = qvfuzz::Outcome::Delivered;
        ev.hdr = h;
        ev.payload.assign(p, p + plen);
        return ev;
    }
    const qv::FeedOutcome o = ra.feed(h, x, payload, plen);
    ev.abandoned.assign(o.abandoned_seq, o.abandoned_seq + o.n_abandoned);
    std::sort(ev.abandoned.begin(), ev.abandoned.end());
    QV_FUZZ_CHECK(o.status != QV_ERR_NOMEM, "allocation failed on a small input");
    if (o.status != QV_OK) {
        ev.kind = qvfuzz::Outcome::Refused;
        return ev;
    }
    if (o.complete >= 0) {
        qv_frame_header whole{};
        auto *b = static_cast<uint8_t *>(ra.take(o.complete, &whole));
        QV_FUZZ_CHECK(b != nullptr, "complete frame released no buffer");
        ev.kind = qvfuzz::Outcome::Delivered;
        ev.hdr = whole;
        ev.payload.assign(b, b + whole.payload_len);
        qv::free_frame_buffer(b, whole.payload_len);
    }
    return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<qvfuzz::Bytes> msgs = qvfuzz::decode(data, size);
    qv::Reassembler ra(qvfuzz::kModelMaxTotal);
    qvfuzz::Model model;
    uint64_t fed = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        fed += msgs[i].size();
        const qvfuzz::Event want = model.step(msgs[i]);
        const qvfuzz::Event got = unit_step(ra, msgs[i]);
        if (got.kind != want.kind) {
            std::fprintf(stderr, "message %zu: outcome %d, model %d\n", i,
                         static_cast<int>(got.kind), static_cast<int>(want.kind));
            qv_fuzz_fail("outcome differs from the model");
        }
        if (got.abandoned != want.abandoned) {
            std::fprintf(stderr, "message %zu (kind %d): gave up", i, static_cast<int>(got.kind));
            for (uint64_t s : got.abandoned)
                std::fprintf(stderr, " %llu", static_cast<unsigned long long>(s));
            std::fprintf(stderr, "; model");
            for (uint64_t s : want.abandoned)
                std::fprintf(stderr, " %llu", static_cast<unsigned long long>(s));
            std::fprintf(stderr, "\n");
            qv_fuzz_fail("frames given up differ from the model");
        }
        if (got.kind == qvfuzz::Outcome::Delivered || got.kind == qvfuzz::Outcome::Eos)
            QV_FUZZ_CHECK(std::memcmp(&got.hdr, &want.hdr, sizeof got.hdr) == 0,
                          "header differs from the model");
        if (got.kind == qvfuzz::Outcome::Delivered) {
            QV_FUZZ_CHECK(got.payload.size() == want.payload.size(), "payload length differs");
            QV_FUZZ_CHECK(got.payload == want.payload,
                          "delivered bytes differ from the fragments' (or expose bytes no "
                          "fragment supplied)");
        }
        // Held memory follows what came: two growth allowances and at most three times the
        // bytes fed, whatever was claimed.
        QV_FUZZ_CHECK(ra.committed() <= 2 * qv::Reassembly::kGrowthSlack + 3 * fed + 4096,
                      "reassembler holds memory on a fragment's word");
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    QV_FUZZ_CHECK(ru.ru_maxrss < 1024 * 1024, "process grew beyond 1 GiB");  // KiB
    return 0;
}
