// Telemetry sink against a real server: the frames a plain nats.c subscriber sees on the
// telemetry subject, the failure of a publish, and a sink draining a ring that is being fed.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/endpoint.h"
#include "qv/telemetry.h"
#include "support/handles.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"
#include "telemetry/tlm_internal.hpp"

namespace {

using qvtest::Tlm;
using Sink = qvtest::TlmSink;

// A plain nats.c subscriber on one subject.

using qvtest::header_of;

// Emits count values on probe 0, each with its own stamp, and returns the records they must
// become, composed independently from the fixed record format.
std::vector<qv_tlm_record> emit_records(qv_tlm *t, uint64_t first, size_t count) {
    std::vector<qv_tlm_record> want;
    for (size_t i = 0; i < count; ++i) {
        t->stamp = first + i;
        EXPECT_EQ(qv_tlm_emit_checked(t, 0, 0.25 * static_cast<double>(first + i)), QV_OK);
        qv_tlm_record r{};
        r.stamp = first + i;
        r.value = static_cast<float>(0.25 * static_cast<double>(first + i));
        r.probe_id = 0;
        want.push_back(r);
    }
    return want;
}

}  // namespace

TEST(TlmSink, PumpPublishesBatchesOf512ByteForByte) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("tlm");
    qvtest::RawPeer raw(srv.url(), "iq." + name + ".TLM16");
    Sink sink(qv_tlm_sink_open(srv.endpoint(name).c_str()));
    ASSERT_NE(sink, nullptr);
    Tlm t(qv_tlm_create(2048));
    ASSERT_EQ(qv_tlm_probe(t.get(), "p", 1), 0);

    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), 0);  // empty ring: nothing published
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 0u);

    const auto want = emit_records(t.get(), 1000, 1300);
    ASSERT_EQ(qv_tlm_avail(t.get()), 1300u);
    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), 1300);
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 1300u);
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
    ASSERT_EQ(qv_pub_flush(sink->publisher, 5000), QV_OK);

    const size_t sizes[] = {512, 512, 276};
    size_t at = 0;
    uint64_t first_seq = 0;
    for (int f = 0; f < 3; ++f) {
        const auto bytes = raw.next().second;
        ASSERT_EQ(bytes.size(), QV_HEADER_SIZE + sizes[f] * sizeof(qv_tlm_record)) << "frame " << f;
        const qv_frame_header h = header_of(bytes);
        EXPECT_EQ(std::memcmp(h.magic, QV_FRAME_MAGIC, 8), 0);
        EXPECT_EQ(h.kind, QV_KIND_TLM);
        EXPECT_EQ(h.sample_type, 0);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.num_samples, sizes[f]);
        EXPECT_EQ(h.payload_len, sizes[f] * sizeof(qv_tlm_record));
        EXPECT_EQ(h.sample_rate, 0.0);
        EXPECT_EQ(h.center_freq, 0.0);
        if (f == 0) first_seq = h.seq;
        EXPECT_EQ(h.seq, first_seq + static_cast<uint64_t>(f));
        EXPECT_EQ(std::memcmp(bytes.data() + QV_HEADER_SIZE, want.data() + at,
                              sizes[f] * sizeof(qv_tlm_record)),
                  0)
            << "frame " << f;
        at += sizes[f];
    }
    EXPECT_TRUE(raw.next(300).second.empty());  // nothing more, not even for the empty pumps

    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), 0);
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 1300u);
}

TEST(TlmSink, FailedPublishReturnsItsStatusAndLosesThatBatch) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("tlmfail");
    Sink sink(qv_tlm_sink_open(srv.endpoint(name).c_str()));
    ASSERT_NE(sink, nullptr);
    Tlm t(qv_tlm_create(4096));
    ASSERT_EQ(qv_tlm_probe(t.get(), "p", 1), 0);

    emit_records(t.get(), 0, 600);
    ASSERT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), 600);

    // A drained publisher refuses every later send with the closed status; the sink's own
    // publisher is reached through the sink record.
    ASSERT_EQ(qv_stream_drain(sink->publisher, 5000), QV_OK);
    emit_records(t.get(), 600, 1300);
    const int rc = qv_tlm_sink_pump(sink.get(), t.get());
    EXPECT_EQ(rc, QV_ERR_CLOSED);
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 600u);   // only the batches that were published
    EXPECT_EQ(qv_tlm_avail(t.get()), 1300u - 512u);  // the failed batch has left the ring

    // Later pumps carry on with the records after the lost batch.
    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), QV_ERR_CLOSED);
    EXPECT_EQ(qv_tlm_avail(t.get()), 1300u - 1024u);
    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), QV_ERR_CLOSED);
    EXPECT_EQ(qv_tlm_avail(t.get()), 0u);
    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), t.get()), 0);  // empty: no publish is attempted
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 600u);
}

TEST(TlmSink, NullAndInvalidArguments) {
    auto &srv = qvtest::server();
    EXPECT_EQ(qv_tlm_sink_open(nullptr), nullptr);
    EXPECT_EQ(qv_tlm_sink_open("not an endpoint"), nullptr);
    const std::string nobody = "nats://127.0.0.1:" + std::to_string(qvtest::unused_port()) + "/x";
    EXPECT_EQ(qv_tlm_sink_open(nobody.c_str()), nullptr);
    qv_tlm_sink_close(nullptr);

    Tlm t(qv_tlm_create(1));
    ASSERT_EQ(qv_tlm_probe(t.get(), "p", 1), 0);
    emit_records(t.get(), 0, 3);
    EXPECT_EQ(qv_tlm_sink_pump(nullptr, t.get()), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_avail(t.get()), 3u);  // a null sink takes nothing from the ring
    EXPECT_EQ(qv_tlm_sink_sent(nullptr), 0u);

    Sink sink(qv_tlm_sink_open(srv.endpoint(qvtest::unique_name("tlmnull")).c_str()));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(qv_tlm_sink_pump(sink.get(), nullptr), 0);
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), 0u);
}

TEST(TlmSink, PumpsARingBeingFedFromAnotherThread) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("tlmfeed");
    qvtest::RawPeer raw(srv.url(), "iq." + name + ".TLM16");
    Sink sink(qv_tlm_sink_open(srv.endpoint(name).c_str()));
    ASSERT_NE(sink, nullptr);
    Tlm t(qv_tlm_create(1024));
    ASSERT_EQ(qv_tlm_probe(t.get(), "p", 1), 0);

    constexpr uint64_t kValues = 50000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t i = 0; i < kValues; ++i) {
            t->stamp = i;
            qv_tlm_emit_checked(t.get(), 0, static_cast<double>(i % 1000));
            if ((i & 255) == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    uint64_t published = 0;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        const int n = qv_tlm_sink_pump(sink.get(), t.get());
        ASSERT_GE(n, 0);
        published += static_cast<uint64_t>(n);
        if (finished && qv_tlm_avail(t.get()) == 0) break;
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    ASSERT_EQ(qv_pub_flush(sink->publisher, 5000), QV_OK);

    const uint64_t emitted = qv_tlm_emitted(t.get(), 0);
    EXPECT_EQ(emitted + qv_tlm_dropped(t.get()), kValues);
    EXPECT_EQ(published, emitted);
    EXPECT_EQ(qv_tlm_sink_sent(sink.get()), emitted);

    // Every published record arrives once, in emission order, in frames of at most 512.
    uint64_t got = 0, last_stamp = 0;
    while (got < published) {
        const auto bytes = raw.next().second;
        ASSERT_FALSE(bytes.empty()) << "after " << got << " of " << published << " records";
        const qv_frame_header h = header_of(bytes);
        ASSERT_GE(h.num_samples, 1u);
        ASSERT_LE(h.num_samples, static_cast<uint64_t>(QV_TLM_PUMP_BATCH));
        ASSERT_EQ(bytes.size(), QV_HEADER_SIZE + h.num_samples * sizeof(qv_tlm_record));
        for (uint64_t k = 0; k < h.num_samples; ++k) {
            qv_tlm_record r;
            std::memcpy(&r, bytes.data() + QV_HEADER_SIZE + k * sizeof r, sizeof r);
            if (got + k > 0) {
                ASSERT_GT(r.stamp, last_stamp);
            }
            ASSERT_EQ(r.value, static_cast<float>(r.stamp % 1000));
            last_stamp = r.stamp;
        }
        got += h.num_samples;
    }
    EXPECT_EQ(got, published);
}
