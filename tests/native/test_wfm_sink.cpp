// The waveform sink against a real server: what a plain nats.c subscriber receives for each wire
// type (saturation, gain, widening, zero-copy unity gain), the statistics, the conversion buffer
// and its failed growth, end of stream and drain, null handles; and the mean power of received
// messages.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qv/endpoint.h"
#include "qv/message.h"
#include "qv/wfm_sink.h"
#include "stream/stream_internal.hpp"
#include "wfm/wfm_sink_internal.hpp"
#include "support/handles.hpp"
#include "support/nats_server.hpp"
#include "support/raw_peer.hpp"

// The failed-growth test asks for 2^63 bytes on purpose: under AddressSanitizer that must come
// back as a null pointer, as it does from the plain allocator, instead of ending the process.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    // The sanitizer runtime looks this function up by name at start-up, so the name, C linkage and
    // default visibility must stay. In a build without AddressSanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Sink = qvtest::WfmSink;

using qvtest::header_of;

// Copies the payload out with memcpy because the bytes after the header need not be aligned for T.
// The message must be at least QV_HEADER_SIZE long, since the subtraction is unsigned. Trailing
// bytes that do not fill a whole T are dropped.
template <typename T>
std::vector<T> payload_as(const std::vector<unsigned char> &b) {
    std::vector<T> v((b.size() - QV_HEADER_SIZE) / sizeof(T));
    std::memcpy(v.data(), b.data() + QV_HEADER_SIZE, v.size() * sizeof(T));
    return v;
}

// Brings every wire type to double so that one table can hold the expected values. Double
// represents each float, int32_t, int16_t and int8_t exactly, so comparing with == loses nothing.
// Codes not listed in the switch are read as int8_t.
std::vector<double> components(uint32_t wire, const std::vector<unsigned char> &b) {
    std::vector<double> out;
    auto put = [&](auto v) { out.assign(v.begin(), v.end()); };
    switch (wire) {
    case WFM_WIRE_CF32: put(payload_as<float>(b)); break;
    case WFM_WIRE_CF64: put(payload_as<double>(b)); break;
    case WFM_WIRE_CI32: put(payload_as<int32_t>(b)); break;
    case WFM_WIRE_CI16: put(payload_as<int16_t>(b)); break;
    default: put(payload_as<int8_t>(b)); break;
    }
    return out;
}

// One row of the table below. Rows are filled by position, so a new or moved field means editing
// every row.
struct WireCase {
    const char *what;
    uint32_t wire;
    double gain;
    // Whether clip tracking is switched on; with it off, clip_fraction is expected to be 0 even if
    // components saturate.
    bool track;
    std::vector<float> in;
    std::vector<double> want;  // published components
    const char *token;
    uint16_t sample_type;
    double peak;
    double clip_fraction;
};

TEST(WfmSink, PublishedBytesAndStatistics) {
    auto &srv = qvtest::server();
    // The fractions are clipped components over all components, not samples: "gain 2 on 0.6" clips
    // one of two, giving 0.5, and "NaN imaginary part" clips one of four, giving 0.25. The cf32
    // and cf64 rows expect a peak and fraction of 0 despite tracking, because statistics are kept
    // for the integer wire types only.
    const WireCase cases[] = {
        {"ci16 saturation",
         WFM_WIRE_CI16,
         1.0,
         true,
         {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f},
         {32767, -32767, 32767, -32767, 16383, -16383},
         "CI16",
         QV_SAMPLE_CI16,
         1.5,
         2.0 / 6},
        {"ci8 truncation",
         WFM_WIRE_CI8,
         1.0,
         false,
         {0.999f, -2.0f},
         {126, -127},
         "CI8",
         QV_SAMPLE_CI8,
         2.0,
         0.0},
        {"ci32 full scale",
         WFM_WIRE_CI32,
         1.0,
         true,
         {1.0f, -1.0f},
         {2147483647, -2147483647},
         "CI32",
         QV_SAMPLE_CI32,
         1.0,
         0.0},
        {"gain 2 on 0.6",
         WFM_WIRE_CI16,
         2.0,
         true,
         {0.6f, 0.0f},
         {32767, 0},
         "CI16",
         QV_SAMPLE_CI16,
         double(0.6f * 2.0f),
         0.5},
        {"NaN real part",
         WFM_WIRE_CI16,
         1.0,
         true,
         {kNaN, 0.5f},
         {0, 16383},
         "CI16",
         QV_SAMPLE_CI16,
         0.5,
         0.0},
        {"NaN imaginary part",
         WFM_WIRE_CI8,
         1.0,
         true,
         {0.5f, kNaN, 3.0f, 0.0f},
         {63, 0, 127, 0},
         "CI8",
         QV_SAMPLE_CI8,
         3.0,
         0.25},
        {"cf64 widens the float product",
         WFM_WIRE_CF64,
         1.0,
         true,
         {0.1f, -0.1f},
         {double(0.1f), -double(0.1f)},
         "CF64",
         QV_SAMPLE_CF64,
         0.0,
         0.0},
        {"cf64 with gain",
         WFM_WIRE_CF64,
         3.0,
         true,
         {0.1f, 2.0f},
         {double(0.1f * 3.0f), 6.0},
         "CF64",
         QV_SAMPLE_CF64,
         0.0,
         0.0},
        {"cf32 with gain",
         WFM_WIRE_CF32,
         0.5,
         true,
         {0.1f, 8.0f},
         {double(0.1f * 0.5f), 4.0},
         "CF32",
         QV_SAMPLE_CF32,
         0.0,
         0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name and sink for each row keep messages and running statistics from leaking
        // into the next one.
        const std::string name = qvtest::unique_name("wfm");
        // Subscribes before the send, since core NATS does not replay earlier messages to a late
        // subscriber. The ">" matches whatever type token the sink appends, which is then checked
        // against the row.
        qvtest::RawPeer raw(srv.url(), "iq." + name + ".>");
        Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), c.wire));
        ASSERT_TRUE(sink);
        wfm_stream_sink_set_gain(sink.get(), c.gain);
        wfm_stream_sink_track_clipping(sink.get(), c.track);
        ASSERT_EQ(wfm_stream_sink_send(sink.get(), c.in.data(), c.in.size() / 2, 1e6, 2.4e9), 0);
        auto [subject, bytes] = raw.next();
        // Stops the row here on a wrong subject, before the header and payload are interpreted.
        ASSERT_EQ(subject, "iq." + name + "." + c.token);
        const qv_frame_header h = header_of(bytes);
        EXPECT_EQ(h.sample_type, c.sample_type);
        EXPECT_EQ(h.kind, QV_KIND_SAMPLES);
        EXPECT_EQ(h.num_samples, c.in.size() / 2);
        EXPECT_EQ(h.sample_rate, 1e6);
        EXPECT_EQ(h.center_freq, 2.4e9);
        EXPECT_EQ(components(c.wire, bytes), c.want);
        // The peak is a float widened to double, so it can be compared exactly, whereas the
        // fraction is a quotient and is allowed a few units of rounding.
        EXPECT_EQ(wfm_stream_sink_peak(sink.get()), c.peak);
        EXPECT_DOUBLE_EQ(wfm_stream_sink_clip_fraction(sink.get()), c.clip_fraction);
    }
}

TEST(WfmSink, UnityGainCf32PublishesTheInputBytesWithoutStatistics) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("wfm");
    qvtest::RawPeer raw(srv.url(), "iq." + name + ".>");
    Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), WFM_WIRE_CF32));
    ASSERT_TRUE(sink);
    // Tracking is on, so the zero statistics below come from the pass-through path and not from
    // the flag being off.
    wfm_stream_sink_track_clipping(sink.get(), 1);
    // These values would show up if the block were converted or measured: 1e30 would become the
    // peak, and the NaN and the negative zero need a byte comparison to be checked properly.
    const std::vector<float> in = {1e30f, -7.5f, kNaN, 3.0f, 0.25f, -0.0f};
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), in.data(), 3, 48000.0, 0.0), 0);
    auto [subject, bytes] = raw.next();
    ASSERT_EQ(bytes.size(), QV_HEADER_SIZE + in.size() * sizeof(float));
    EXPECT_EQ(0, std::memcmp(bytes.data() + QV_HEADER_SIZE, in.data(), in.size() * sizeof(float)));
    EXPECT_EQ(wfm_stream_sink_peak(sink.get()), 0.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), 0.0);
    // No conversion buffer was needed.
    EXPECT_EQ(qv::wfm::view(sink.get()).scratch, nullptr);
    EXPECT_EQ(qv::wfm::view(sink.get()).scratch_size, 0u);
}

// The divisor grows with every integer block sent, while the clip count grows only while tracking
// is on. Switching tracking on or off therefore resets neither, and the fraction covers the whole
// life of the sink.
TEST(WfmSink, ClipFractionCountsOnlyWhileTracking) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("wfm");
    Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), WFM_WIRE_CI16));
    ASSERT_TRUE(sink);
    // Nothing has been sent yet, and the result is 0 instead of a division by zero.
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), 0.0);
    const std::vector<float> loud = {2.0f, -2.0f, 0.5f, 0.5f};  // two of four components clip
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), loud.data(), 2, 1.0, 0.0), 0);
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), loud.data(), 2, 1.0, 0.0), 0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), 0.0);
    // Any nonzero value switches tracking on, not only 1.
    wfm_stream_sink_track_clipping(sink.get(), 7);
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), loud.data(), 2, 1.0, 0.0), 0);
    // Three blocks of four components make 12, but only the third block's two clips were counted.
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), 2.0 / 12);
    wfm_stream_sink_track_clipping(sink.get(), 0);
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), loud.data(), 2, 1.0, 0.0), 0);
    // The fourth block adds four components and no clips, and the two clips counted earlier are
    // kept.
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), 2.0 / 16);
    EXPECT_EQ(wfm_stream_sink_peak(sink.get()), 2.0);
    // A quieter block and a float wire type never lower or touch the statistics.
    const std::vector<float> quiet = {0.1f, 0.1f};
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), quiet.data(), 1, 1.0, 0.0), 0);
    EXPECT_EQ(wfm_stream_sink_peak(sink.get()), 2.0);
}

TEST(WfmSink, ConversionBufferGrowsExactlyAndAFailedGrowthChangesNothing) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("wfm");
    qvtest::RawPeer raw(srv.url(), "iq." + name + ".>");
    Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), WFM_WIRE_CI16));
    ASSERT_TRUE(sink);
    wfm_stream_sink_track_clipping(sink.get(), 1);
    // 100 samples of two int16_t components take 400 bytes, the exact buffer size expected below.
    std::vector<float> block(2 * 100, 1.5f);
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), block.data(), 100, 1.0, 0.0), 0);
    EXPECT_EQ(qv::wfm::view(sink.get()).scratch_size, 400u);
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), block.data(), 10, 1.0, 0.0), 0);
    EXPECT_EQ(qv::wfm::view(sink.get()).scratch_size, 400u);  // reused, never shrunk
    ASSERT_EQ(raw.next().second.size(), QV_HEADER_SIZE + 400u);
    // The message length follows the block, 10 samples of 4 bytes, and not the larger buffer it
    // was converted in.
    ASSERT_EQ(raw.next().second.size(), QV_HEADER_SIZE + 40u);

    // Taken after the successful sends, so that each refused send can be checked against the same
    // state.
    const uint8_t *buf = qv::wfm::view(sink.get()).scratch;
    const double peak = wfm_stream_sink_peak(sink.get()),
                 frac = wfm_stream_sink_clip_fraction(sink.get());
    const uint64_t comps = qv::wfm::view(sink.get()).component_count;
    // 2^61 samples of 4 bytes cannot be allocated; 2^62 samples would wrap the byte count to 0.
    for (uint64_t n : {uint64_t(1) << 61, uint64_t(1) << 62, UINT64_MAX}) {
        EXPECT_EQ(wfm_stream_sink_send(sink.get(), block.data(), n, 1.0, 0.0), -1) << n;
        // The same pointer shows that the old buffer was neither freed nor replaced by the null
        // result.
        EXPECT_EQ(qv::wfm::view(sink.get()).scratch, buf);
        EXPECT_EQ(qv::wfm::view(sink.get()).scratch_size, 400u);
        EXPECT_EQ(wfm_stream_sink_peak(sink.get()), peak);
        EXPECT_EQ(wfm_stream_sink_clip_fraction(sink.get()), frac);
        // Counting has to come after the buffer is secured, or a refused block would change the
        // clip fraction of later ones.
        EXPECT_EQ(qv::wfm::view(sink.get()).component_count, comps);
    }
    // Nothing was published, and the sink is still usable.
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), block.data(), 100, 1.0, 0.0), 0);
    // Messages arrive in order, so anything published by a refused send would be received here
    // first, in place of this 400-byte block.
    EXPECT_EQ(raw.next().second.size(), QV_HEADER_SIZE + 400u);
}

TEST(WfmSink, EmptyBlockIsThePublishersAnswer) {
    auto &srv = qvtest::server();
    Sink sink(wfm_stream_sink_open(srv.endpoint(qvtest::unique_name("wfm")).c_str(), WFM_WIRE_CI8));
    ASSERT_TRUE(sink);
    // With a count of zero the pointer does not matter: null and a real array get the same answer.
    EXPECT_EQ(wfm_stream_sink_send(sink.get(), nullptr, 0, 1.0, 0.0), QV_ERR_INVALID);
    const float one[2] = {1.0f, 1.0f};
    EXPECT_EQ(wfm_stream_sink_send(sink.get(), one, 0, 1.0, 0.0), QV_ERR_INVALID);
    EXPECT_EQ(qv::wfm::view(sink.get()).component_count, 0u);
    // A null pointer with a nonzero count is refused with -1, as there would be samples to read.
    EXPECT_EQ(wfm_stream_sink_send(sink.get(), nullptr, 1, 1.0, 0.0), -1);
}

TEST(WfmSink, EndOfStreamAndDrain) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("wfm");
    qvtest::RawPeer raw(srv.url(), "iq." + name + ".>");
    Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), WFM_WIRE_CI16));
    ASSERT_TRUE(sink);
    const std::vector<float> in = {0.25f, -0.25f};
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), in.data(), 1, 1.0, 0.0), 0);
    ASSERT_EQ(wfm_stream_sink_send_eos(sink.get()), 0);
    // Drain comes after the end of stream because the publisher accepts nothing more once drained.
    // Both messages must still arrive, even with a timeout argument of 0.
    ASSERT_EQ(wfm_stream_sink_drain(sink.get(), 0), 0);
    auto first = raw.next();
    auto eos = raw.next();
    EXPECT_EQ(header_of(first.second).seq, 0u);
    EXPECT_EQ(header_of(eos.second).kind, QV_KIND_EOS);
    // The end-of-stream message takes the next sequence number after the data block; it does not
    // start a count of its own.
    EXPECT_EQ(header_of(eos.second).seq, 1u);
    // After a drain the publisher refuses blocks, but the block was still converted and counted.
    EXPECT_EQ(wfm_stream_sink_send(sink.get(), in.data(), 1, 1.0, 0.0), QV_ERR_CLOSED);
    // Two components from each of the two sends. A caller that retries after QV_ERR_CLOSED would
    // therefore count the same samples again.
    EXPECT_EQ(qv::wfm::view(sink.get()).component_count, 4u);
}

TEST(WfmSink, OpenRefusals) {
    auto &srv = qvtest::server();
    // The endpoint is well formed here, so the wire code alone causes the refusal; the two calls
    // after these reverse the roles.
    EXPECT_EQ(wfm_stream_sink_open(srv.endpoint("x").c_str(), 5), nullptr);
    EXPECT_EQ(wfm_stream_sink_open(srv.endpoint("x").c_str(), UINT32_MAX), nullptr);
    EXPECT_EQ(wfm_stream_sink_open("not an endpoint", WFM_WIRE_CI16), nullptr);
    EXPECT_EQ(wfm_stream_sink_open(nullptr, WFM_WIRE_CI16), nullptr);
    EXPECT_EQ(wfm_stream_sink_available(), 1);
}

// On a null handle only send reports failure. End of stream and drain return 0, the two statistics
// read 0, and the last three calls return nothing and just have to come back without crashing.
TEST(WfmSink, NullHandle) {
    const float iq[2] = {0.5f, 0.5f};
    EXPECT_EQ(wfm_stream_sink_send(nullptr, iq, 1, 1.0, 0.0), -1);
    EXPECT_EQ(wfm_stream_sink_send_eos(nullptr), 0);
    EXPECT_EQ(wfm_stream_sink_drain(nullptr, 100), 0);
    EXPECT_EQ(wfm_stream_sink_peak(nullptr), 0.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(nullptr), 0.0);
    wfm_stream_sink_close(nullptr);
    wfm_stream_sink_track_clipping(nullptr, 1);
    wfm_stream_sink_set_gain(nullptr, 2.0);
}

TEST(MsgMeanPower, ReceivedMessages) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("pow");
    // The subscriber exists before either publisher sends, so neither message can be missed.
    qvtest::Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    Sink sink(wfm_stream_sink_open(srv.endpoint(name).c_str(), WFM_WIRE_CI8));
    qvtest::Pub tlm(qv_pub_create_tlm(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sink && tlm);

    // Components are scaled back by 127 before squaring: the first sample has power 1 + 1 = 2 and
    // the second 0, so the mean over two samples is 1.0.
    const std::vector<float> in = {1.0f, 1.0f, 0.0f, 0.0f};  // (127, 127), (0, 0)
    ASSERT_EQ(wfm_stream_sink_send(sink.get(), in.data(), 2, 1.0, 0.0), 0);
    // The samples and the telemetry come from different publishers, which have no order between
    // them. Flushing the first one before the second sends makes the samples arrive first, as the
    // receives below expect.
    ASSERT_EQ(qv_pub_flush(qv::wfm::view(sink.get()).publisher, 5000), 0);
    const qv_tlm_record rec[2] = {{1, 100.0f, 1, 0}, {2, 200.0f, 2, 0}};
    ASSERT_EQ(qv_pub_send_tlm16(tlm.get(), rec, 2, 1.0, 0.0), 0);

    // m only receives the pointer. Each message goes into its own Msg handle before the next
    // receive overwrites m.
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), 0);
    qvtest::Msg samples(m);
    EXPECT_EQ(qv_msg_mean_power(samples.get()), 1.0);
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), 0);
    qvtest::Msg telemetry(m);
    // Checked first, so that the zero power below is known to belong to a telemetry message.
    ASSERT_EQ(qv_msg_kind(telemetry.get()), uint32_t(QV_KIND_TLM));
    EXPECT_EQ(qv_msg_mean_power(telemetry.get()), 0.0);
    EXPECT_EQ(qv_msg_mean_power(nullptr), 0.0);

    // A receive never hands out an end-of-stream message; a record of that kind has no power
    // whatever its other fields say.
    int8_t loud[2] = {127, 127};
    // Built by hand on the stack around the local array, so it is passed by address and not given
    // to a Msg handle.
    qv_msg eos{QV_MSG_STORAGE_BUFFER, QV_KIND_EOS, QV_SAMPLE_CI8, 1, 0, loud, sizeof loud};
    EXPECT_EQ(qv_msg_mean_power(&eos), 0.0);
    eos.kind = QV_KIND_SAMPLES;
    // The same record with only its kind changed yields 1 + 1 = 2 for its single sample, which
    // shows that the zero above came from the kind and not from bad fields.
    EXPECT_EQ(qv_msg_mean_power(&eos), 2.0);
}

}  // namespace
