// libFuzzer target for the stream directory's announcement check: any byte string is checked
// within its bounds, and every announcement it accepts re-writes (as a reader prints it with
// --json) into text without a control byte that the check accepts again as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "qv/directory.h"
#include "stream/directory.hpp"

namespace {

[[noreturn]] void qv_fuzz_fail() { std::abort(); }

#define QV_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) qv_fuzz_fail();                                                               \
    } while (0)

bool same(const qv::directory::Record &a, const qv::directory::Record &b) {
    return a.id == b.id && a.name == b.name && a.pattern == b.pattern && a.type == b.type &&
           a.host == b.host && a.version == b.version && a.fs == b.fs && a.fc == b.fc &&
           a.rate == b.rate && a.frames == b.frames && a.samples == b.samples &&
           a.start_ns == b.start_ns && a.time_ns == b.time_ns && a.pid == b.pid &&
           a.keys == b.keys && a.values == b.values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // Half the inputs as if heard on a subject naming "rx1", half as bucket entries.
    const std::string subject_name = "rx1";
    const bool on_subject = size > 0 && (data[0] & 1);
    try {
        qv::directory::Record r;
        if (!qv::directory::check_announcement(text, on_subject ? &subject_name : nullptr, &r))
            return 0;
        QV_FUZZ_CHECK(size <= QV_ANNOUNCE_MAX_BYTES);
        QV_FUZZ_CHECK(!on_subject || r.name == subject_name);
        QV_FUZZ_CHECK(r.keys.size() == r.values.size() && r.keys.size() <= QV_META_MAX_ENTRIES);
        const std::string out = qv::directory::canonical(r, 1.5);
        QV_FUZZ_CHECK(!out.empty());
        for (const char c : out) QV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        // The re-written form is larger than the bound only when escaping grew it; it must
        // still be one the check accepts when it fits.
        if (out.size() <= QV_ANNOUNCE_MAX_BYTES) {
            qv::directory::Record again;
            QV_FUZZ_CHECK(qv::directory::check_announcement(out, nullptr, &again));
            QV_FUZZ_CHECK(same(r, again));
        }
    } catch (const std::bad_alloc &) {
        // Bounded input: cannot happen short of the fuzzer's own memory limit.
    }
    return 0;
}
