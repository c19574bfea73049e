// Publisher and subscriber against a real server: headers as a plain nats.c subscriber sees
// them, whole frames, telemetry, end of stream, fragmentation and reassembly.
#include <cstring>
#include <string>
#include <vector>

#include "native/endpoint_internals.hpp"
#include "support/frames.hpp"

namespace {

using namespace qvtest;
using RawSub = RawPeer;

// Three sample frames and an end-of-stream marker go out on one publisher and are read back as raw
// bytes in publish order, so the loop index doubles as the expected sequence number. The marker
// takes number 3 from the same counter as the sample frames.
TEST(PubSub, WholeFrameHeadersOnTheWire) {
    auto &srv = qvtest::server();
    const std::string name = qvtest::unique_name("hdr");
    // Core NATS does not replay messages to late subscribers, so the listener must exist before
    // the first send. The ">" wildcard catches whatever type token follows the name.
    RawSub raw(srv.url(), "iq." + name + ".>");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);

    auto samples = ramp(20);
    // Lower bound for frames stamped from the clock. An override of 7 still in force would fall
    // far below it.
    const uint64_t before = qv_get_timestamp_ns();
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 10, 1.0e6, 100.0e6), QV_OK);
    qv_ctx_set_timestamp_ns(pub.get(), 5);
    qv_ctx_set_timestamp_ns(pub.get(), 7);  // replaces the pending value
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 3, 2.0e6, 200.0e6), QV_OK);
    // Sent without setting a timestamp, which shows that the previous send used up the pending 7.
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 1, 3.0e6, 300.0e6), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);

    struct Expect {
        const char *token;
        uint16_t type;
        uint16_t kind;
        uint64_t n;
        double fs, fc;
    };
    // The end-of-stream row expects zero for sample type, count and both rates: such a frame is a
    // bare header with no payload.
    const Expect expect[] = {{"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 10, 1e6, 100e6},
                             {"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 3, 2e6, 200e6},
                             {"CF32", QV_SAMPLE_CF32, QV_KIND_SAMPLES, 1, 3e6, 300e6},
                             {"EOS", 0, QV_KIND_EOS, 0, 0.0, 0.0}};
    for (uint64_t i = 0; i < 4; ++i) {
        auto [subj, bytes] = raw.next();
        ASSERT_EQ(subj, "iq." + name + "." + expect[i].token);
        // A CF32 sample is two floats, 8 bytes, behind a 64-byte header: 10 samples make 64 + 80 =
        // 144 bytes, and the end-of-stream frame is exactly 64.
        ASSERT_EQ(bytes.size(), 64 + expect[i].n * 8);
        const qv_frame_header h = header_of(bytes);
        EXPECT_EQ(std::memcmp(h.magic, "QVSTREAM", 8), 0);
        EXPECT_EQ(std::memcmp(h.rep, "EEEI", 4), 0);
        EXPECT_EQ(h.version, 2);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.sample_type, expect[i].type);
        EXPECT_EQ(h.kind, expect[i].kind);
        EXPECT_EQ(h.seq, i);
        EXPECT_EQ(h.payload_len, expect[i].n * 8);
        EXPECT_EQ(h.num_samples, expect[i].n);
        EXPECT_EQ(h.sample_rate, expect[i].fs);
        EXPECT_EQ(h.center_freq, expect[i].fc);
        if (i == 1)
            EXPECT_EQ(h.timestamp_ns, 7u);
        else
            EXPECT_GE(h.timestamp_ns, before);  // the clock, not the override
        EXPECT_EQ(std::memcmp(bytes.data() + 64, samples.data(), expect[i].n * 8), 0);
    }
}

// Follows one sample frame and one end-of-stream marker through the library's own receive call.
// The first yields a message handle to inspect and release, the second a return code and a header
// but no handle.
TEST(PubSub, SubscriberReceivesWholeFrames) {
    auto &srv = qvtest::server();
    const std::string ep = srv.endpoint(qvtest::unique_name("whole"));
    // Created ahead of the publisher so that its subscription is in place when the frames are
    // sent.
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    qv_sub_set_timeout(sub.get(), 5000);

    auto samples = ramp(200);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), samples.data(), 100, 1e6, 2e6), QV_OK);
    ASSERT_EQ(qv_pub_send_eos(pub.get()), QV_OK);
    ASSERT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);

    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    // Takes ownership of the handle. The raw pointer m stays usable for the accessors below while
    // msg is alive.
    Msg msg(m);
    EXPECT_EQ(qv_msg_size(m), 800u);
    EXPECT_EQ(qv_msg_num_samples(m), 100u);
    EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CF32);
    EXPECT_EQ(qv_msg_kind(m), 0u);
    EXPECT_EQ(qv_msg_storage(m), unsigned(QV_MSG_STORAGE_NATS));  // over the client's message
    EXPECT_EQ(qv_msg_storage(nullptr), 0u);
    EXPECT_EQ(std::memcmp(qv_msg_data(m), samples.data(), 800), 0);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.num_samples, 100u);
    EXPECT_EQ(qv_msg_ack(m), QV_ERR_SEND);  // a subscriber's message cannot be acknowledged

    // A deliberately bogus non-null pointer: the null check after the receive passes only if the
    // call itself clears the output on end of stream.
    qv_msg *eos = reinterpret_cast<qv_msg *>(0x1);
    qv_frame_header eh{};
    EXPECT_EQ(qv_sub_recv(sub.get(), &eos, &eh), QV_ERR_EOS);
    EXPECT_EQ(eos, nullptr);
    EXPECT_EQ(eh.kind, QV_KIND_EOS);
    // The header is filled in even though the call returns QV_ERR_EOS, so a caller can still read
    // the marker's sequence number.
    EXPECT_EQ(eh.seq, 1u);
}

// Only creation is checked. Seven contexts share one endpoint string, as the role comes from the
// create function and not from the string.
TEST(PubSub, AllPatternsCreate) {
    auto &srv = qvtest::server();
    const std::string ep = srv.endpoint(qvtest::unique_name("all"));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CI16));
    Pub tlm(qv_pub_create_tlm(ep.c_str()));
    Sub sub(qv_sub_create(ep.c_str()));
    Push push(qv_push_create(ep.c_str(), QV_SAMPLE_CF32));
    Pull pull(qv_pull_create(ep.c_str()));
    Req req(qv_req_create(ep.c_str()));
    Rep rep(qv_rep_create(ep.c_str()));
    EXPECT_TRUE(pub && tlm && sub && push && pull && req && rep);
}

// The four sample sends of one suffix are one function; the token and sizes follow the type.
TEST(PubSub, EverySampleTypeAndTelemetry) {
    auto &srv = server();
    const std::string name = unique_name("types");
    RawSub raw(srv.url(), "iq." + name + ".>");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_F32));  // scalar types accepted
    Pub tlm(qv_pub_create_tlm(srv.endpoint(name).c_str()));
    ASSERT_TRUE(pub && tlm);
    std::vector<unsigned char> buf(4096);
    // Because 7 and 256 share no factor, the bytes repeat only after 256 positions, so a payload
    // read from a shifted offset would not match. Their values as floats or integers do not
    // matter, since the comparison is bytewise.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7);
    const auto *b8 = reinterpret_cast<const int8_t *>(buf.data());
    const auto *b16 = reinterpret_cast<const int16_t *>(buf.data());
    const auto *b32 = reinterpret_cast<const int32_t *>(buf.data());
    const auto *bf = reinterpret_cast<const float *>(buf.data());
    const auto *bd = reinterpret_cast<const double *>(buf.data());
    ASSERT_EQ(qv_pub_send_ci8(pub.get(), b8, 5, 1, 2), QV_OK);
    ASSERT_EQ(qv_push_send_ci16(pub.get(), b16, 5, 1, 2), QV_OK);  // prefix plays no part
    ASSERT_EQ(qv_req_send_ci32(pub.get(), b32, 5, 1, 2), QV_OK);
    ASSERT_EQ(qv_rep_send_cf32(pub.get(), bf, 5, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_cf64(pub.get(), bd, 5, 1, 2), QV_OK);
    // The same bytes seen as 16-byte records. When the telemetry publisher is given a CF32 send
    // with count 2, the expected payload is 32 bytes, so the source must hold count x 16 bytes
    // there, not the count x 8 its pointer type suggests.
    const auto *recs = reinterpret_cast<const qv_tlm_record *>(buf.data());
    ASSERT_EQ(qv_pub_send_tlm16(tlm.get(), recs, 3, 10, 20), QV_OK);
    // On a telemetry publisher a sample send builds a telemetry frame of count records.
    ASSERT_EQ(qv_pub_send_cf32(tlm.get(), bf, 2, 10, 20), QV_OK);
    // A telemetry send needs a telemetry publisher.
    EXPECT_EQ(qv_pub_send_tlm16(pub.get(), recs, 3, 10, 20), QV_ERR_INVALID);

    struct Expect {
        const char *token;
        uint16_t type;
        uint16_t kind;
        size_t bytes;
        uint64_t n;
        uint64_t seq;
    };
    // Sequence numbers belong to a context: the sample publisher runs from 0 to 4, and the
    // telemetry publisher starts again at 0. Byte sizes are for 5 complex samples, so CI8 gives 5
    // x 2 = 10 and CF64 gives 5 x 16 = 80.
    const Expect expect[] = {
        {"CI8", QV_SAMPLE_CI8, 0, 10, 5, 0},   {"CI16", QV_SAMPLE_CI16, 0, 20, 5, 1},
        {"CI32", QV_SAMPLE_CI32, 0, 40, 5, 2}, {"CF32", QV_SAMPLE_CF32, 0, 40, 5, 3},
        {"CF64", QV_SAMPLE_CF64, 0, 80, 5, 4}, {"TLM16", 0, QV_KIND_TLM, 48, 3, 0},
        {"TLM16", 0, QV_KIND_TLM, 32, 2, 1},
    };
    // Two publishers: their frames may interleave, so match by token and order per context.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> got;
    for (int i = 0; i < 7; ++i) got.push_back(raw.next());
    // Separate cursors into the table: rows 0 to 4 belong to the sample publisher and rows 5 and 6
    // to the telemetry one. Each advances only on its own frames, which keeps the check
    // independent of how the two streams interleave.
    size_t pi = 0, ti = 5;
    for (const auto &[subj, bytes] : got) {
        // An empty subject means no message arrived in time, so the test stops here before reading
        // a header from missing bytes.
        ASSERT_FALSE(subj.empty());
        const bool is_tlm = subj == "iq." + name + ".TLM16";
        const Expect &e = expect[is_tlm ? ti++ : pi++];
        EXPECT_EQ(subj, "iq." + name + "." + e.token);
        const qv_frame_header h = header_of(bytes);
        EXPECT_EQ(bytes.size(), 64 + e.bytes) << e.token;
        EXPECT_EQ(h.sample_type, e.type) << e.token;
        EXPECT_EQ(h.kind, e.kind) << e.token;
        EXPECT_EQ(h.num_samples, e.n) << e.token;
        EXPECT_EQ(h.payload_len, e.bytes) << e.token;
        EXPECT_EQ(h.seq, e.seq) << e.token;
        // Each send started at the beginning of buf, so the same source offset serves for every
        // type.
        EXPECT_EQ(std::memcmp(bytes.data() + 64, buf.data(), e.bytes), 0) << e.token;
    }
}

// Refused sends consume neither the sequence number nor the pending timestamp.
TEST(PubSub, RefusedSendsConsumeNothing) {
    auto &srv = server();
    const std::string name = unique_name("refuse");
    RawSub raw(srv.url(), "iq." + name + ".>");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    auto iq = ramp(8);
    // Stays pending through all the refusals below, until the first accepted send picks it up.
    qv_ctx_set_timestamp_ns(pub.get(), 5);
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 0, 1, 2), QV_ERR_INVALID);
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), nullptr, 4, 1, 2), QV_ERR_INVALID);
    EXPECT_EQ(qv_pub_send_cf32(nullptr, iq.data(), 4, 1, 2), QV_ERR_INVALID);
    // count x 8 reaches 2^32: refused before the buffer is read.
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), size_t{1} << 29, 1, 2), QV_ERR_TOO_BIG);
    // An extreme count whose byte size does not fit in 64 bits, so the size check has to hold up
    // against overflow in the multiplication too.
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), SIZE_MAX, 1, 2), QV_ERR_TOO_BIG);
    // The limit is on bytes, not on samples: a CI8 sample takes 2 bytes, so 2^31 of them reach the
    // same 2^32 that 2^29 CF32 samples do.
    EXPECT_EQ(qv_pub_send_ci8(pub.get(), reinterpret_cast<const int8_t *>(iq.data()),
                              size_t{1} << 31, 1, 2),
              QV_ERR_TOO_BIG);
    EXPECT_EQ(qv_pub_send_eos(nullptr), QV_ERR_INVALID);
    qv_ctx_set_timestamp_ns(nullptr, 1);  // ignored
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    auto a = header_of(raw.next().second);
    auto b = header_of(raw.next().second);
    // Number 0 and timestamp 5 on the first frame to arrive show that the refusals left both
    // untouched. The next frame moves on to number 1 and takes its time from the clock.
    EXPECT_EQ(a.seq, 0u);
    EXPECT_EQ(a.timestamp_ns, 5u);
    EXPECT_EQ(b.seq, 1u);
    EXPECT_NE(b.timestamp_ns, 5u);
}

// A publisher that cannot send (a subscriber context) still consumes the number.
TEST(PubSub, SendOnReceivingContextsIsInvalid) {
    auto &srv = server();
    const std::string ep = srv.endpoint(unique_name("nosend"));
    Sub sub(qv_sub_create(ep.c_str()));
    ASSERT_TRUE(sub);
    auto iq = ramp(8);
    EXPECT_EQ(qv_pub_send_cf32(sub.get(), iq.data(), 4, 1, 2), QV_ERR_INVALID);
    // Read from the context's internals, as nothing reaches the wire. Unlike a refusal for bad
    // arguments, this one comes after the number has been taken, so the counter has moved from 0
    // to 1.
    EXPECT_EQ(sub->seq, 1u);
    EXPECT_EQ(qv_pub_send_eos(sub.get()), QV_ERR_INVALID);
    EXPECT_EQ(qv_req_send(sub.get(), iq.data(), 8), QV_ERR_INVALID);
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    // The reverse direction: receive calls on a publishing context are refused and leave the
    // handle null, so there is nothing to release.
    qv_msg *m = nullptr;
    EXPECT_EQ(qv_sub_recv(pub.get(), &m, nullptr), QV_ERR_INVALID);
    size_t len = 0;
    EXPECT_EQ(qv_req_recv(pub.get(), &m, &len), QV_ERR_INVALID);
    EXPECT_EQ(m, nullptr);
}

// Cutting against a 4096-byte server limit: room 4008 bytes of payload per fragment.
TEST(Fragmentation, SizesOffsetsCountsAndSharedSeq) {
    auto &srv = small_server(4096);
    const std::string name = unique_name("frag");
    RawSub raw(srv.url(), "iq." + name + ".>");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    // The arithmetic below depends on this limit. A different value would make every expected
    // fragment size wrong, so the test stops at once.
    ASSERT_EQ(pub->max_payload, 4096);
    auto iq = ramp(2 * 2000);
    auto cd = ramp<double>(2 * 1000);

    // An empty frag_samples means the frame is expected to go out whole. Otherwise it lists the
    // sample count of each fragment in order.
    struct Case {
        const char *what;
        size_t n;
        bool cf64;
        std::vector<uint64_t> frag_samples;
    };
    // A whole frame costs 64 bytes of header, so 504 x 8 + 64 = 4096 just fits and 505 gives 4104,
    // which does not. A fragment costs 88, leaving 4008 bytes: 501 samples of 8 bytes, or 250 of
    // 16 with 8 bytes unused, because samples are not split. Hence 1100 becomes 501 + 501 + 98 and
    // 600 CF64 becomes 250 + 250 + 100.
    const Case cases[] = {
        {"exactly the limit goes whole", 504, false, {}},
        {"one sample more: two fragments", 505, false, {501, 4}},
        {"three fragments", 1100, false, {501, 501, 98}},
        {"cf64: 16-byte alignment", 600, true, {250, 250, 100}},
    };
    uint64_t seq = 0;
    for (const auto &c : cases) {
        // An override lasts for one frame, so it is set again for each case. Deriving it from seq
        // gives each frame a distinct stamp.
        qv_ctx_set_timestamp_ns(pub.get(), 1000 + seq);
        const int rc = c.cf64 ? qv_pub_send_cf64(pub.get(), cd.data(), c.n, 3, 4)
                              : qv_pub_send_cf32(pub.get(), iq.data(), c.n, 3, 4);
        ASSERT_EQ(rc, QV_OK) << c.what;
        const size_t e = c.cf64 ? 16 : 8;
        const unsigned char *src = c.cf64 ? reinterpret_cast<const unsigned char *>(cd.data())
                                          : reinterpret_cast<const unsigned char *>(iq.data());
        if (c.frag_samples.empty()) {
            auto [subj, bytes] = raw.next();
            EXPECT_EQ(bytes.size(), 64 + c.n * e) << c.what;
            EXPECT_EQ(header_of(bytes).flags, 0) << c.what;
            EXPECT_EQ(header_of(bytes).seq, seq) << c.what;
        } else {
            // Running payload offset in bytes, headers excluded. For 1100 samples the fragments
            // start at 0, 4008 and 8016.
            uint64_t off = 0;
            for (size_t i = 0; i < c.frag_samples.size(); ++i) {
                auto [subj, bytes] = raw.next();
                EXPECT_EQ(subj, "iq." + name + (c.cf64 ? ".CF64" : ".CF32")) << c.what;
                const qv_frame_header h = header_of(bytes);
                const qv_fragment_ext x = ext_of(bytes);
                const uint64_t n = c.frag_samples[i] * e;
                // 88 is the 64-byte frame header plus 24 bytes of fragment extension, and the
                // payload follows directly.
                ASSERT_EQ(bytes.size(), 88 + n) << c.what << " fragment " << i;
                EXPECT_LE(bytes.size(), 4096u);
                EXPECT_EQ(h.flags, QV_FLAG_FRAGMENT) << c.what;
                // Length and sample count in the header describe this fragment alone. The size of
                // the whole frame is carried in total_len.
                EXPECT_EQ(h.payload_len, n) << c.what;
                EXPECT_EQ(h.num_samples, c.frag_samples[i]) << c.what;
                EXPECT_EQ(h.seq, seq) << c.what;
                EXPECT_EQ(h.timestamp_ns, 1000 + seq) << c.what;  // every fragment carries it
                EXPECT_EQ(h.sample_rate, 3.0);
                EXPECT_EQ(x.frag_index, i) << c.what;
                EXPECT_EQ(x.frag_count, c.frag_samples.size()) << c.what;
                EXPECT_EQ(x.total_len, c.n * e) << c.what;
                EXPECT_EQ(x.frag_offset, off) << c.what;
                EXPECT_EQ(std::memcmp(bytes.data() + 88, src + off, n), 0) << c.what;
                off += n;
            }
        }
        // Advances once per case, not per message, since all fragments of a frame share its
        // number.
        ++seq;
    }
    // A short wait that must come up empty, proving that no extra or trailing fragment was sent.
    EXPECT_TRUE(raw.next(200).first.empty());
}

// A limit the server did not give is taken as 1 MiB; a limit too small for one element after
// the fragment header cannot fragment at all.
TEST(Fragmentation, AssumedAndUnusableLimits) {
    auto &srv = server();
    const std::string name = unique_name("limits");
    RawSub raw(srv.url(), "iq." + name + ".>");
    Pub pub(qv_pub_create(srv.endpoint(name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    // Overwrites the limit inside the context. Each send below works from the value set just
    // before it, so one publisher can serve for all the limits.
    pub->max_payload = 0;
    // Two floats per sample, enough for the larger send. 131064 x 8 + 64 is exactly 1,048,576, and
    // one more sample forces a split.
    auto iq = ramp(2 * 131065);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 131064, 1, 2), QV_OK);  // 1,048,576 whole
    EXPECT_EQ(raw.next().second.size(), 1048576u);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 131065, 1, 2), QV_OK);
    // The two initialisers run left to right, so a is the first fragment. Its room is 1,048,576 -
    // 88 = 1,048,488 bytes, or 131061 samples, which leaves 4 for b.
    auto a = raw.next().second, b = raw.next().second;
    EXPECT_EQ(header_of(a).num_samples, 131061u);
    EXPECT_EQ(header_of(b).num_samples, 4u);
    EXPECT_EQ(ext_of(b).frag_offset, 1048488u);
    EXPECT_EQ(header_of(a).seq, header_of(b).seq);
    // The fragment header uses up the entire limit. The frame would need 64 + 32 = 96 bytes whole,
    // so sending it unfragmented is not possible either.
    pub->max_payload = 88;
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_ERR_INVALID);
    pub->max_payload = 100;  // room 12: no whole CF64 sample fits
    auto cd = ramp<double>(8);
    EXPECT_EQ(qv_pub_send_cf64(pub.get(), cd.data(), 4, 1, 2), QV_ERR_INVALID);
    // 8-byte samples fit, one per fragment.
    EXPECT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 6, 1, 2), QV_OK);
    // Six samples need 112 bytes whole, over the limit of 100, so they are split. Four would have
    // fitted whole at 96. Finding index 0 first also shows that the two refused sends published
    // nothing.
    for (uint32_t i = 0; i < 6; ++i) {
        auto f = raw.next().second;
        EXPECT_EQ(f.size(), 88u + 8u);
        EXPECT_EQ(ext_of(f).frag_index, i);
        EXPECT_EQ(ext_of(f).frag_count, 6u);
    }
}

// The subscriber puts a large fragmented frame back together: one handle, whole header.
TEST(Fragmentation, SubscriberReassembles) {
    auto &srv = small_server(4096);
    const std::string ep = srv.endpoint(unique_name("reasm"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(sub && pub);
    qv_sub_set_timeout(sub.get(), 10000);
    // At 4008 bytes a fragment, 99 full ones carry 396,792 bytes and the last holds the remaining
    // 3,208.
    auto iq = ramp(2 * 50000);  // 400,000 bytes: 100 fragments
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 50000, 5e6, 7e6), QV_OK);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 10, 5e6, 7e6), QV_OK);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg big(m);
    // The fragment flag is gone and the lengths cover the whole frame, so a caller cannot tell
    // from this header that the frame was split.
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.payload_len, 400000u);
    EXPECT_EQ(h.num_samples, 50000u);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.sample_rate, 5e6);
    EXPECT_EQ(qv_msg_size(m), 400000u);
    EXPECT_EQ(qv_msg_num_samples(m), 50000u);
    EXPECT_EQ(qv_msg_sample_type(m), QV_SAMPLE_CF32);
    EXPECT_EQ(qv_msg_storage(m), unsigned(QV_MSG_STORAGE_BUFFER));
    EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 400000), 0);
    // Unlike a message that wraps the client's own, for which a subscriber gets QV_ERR_SEND, a
    // reassembled buffer accepts the call.
    EXPECT_EQ(qv_msg_ack(m), QV_OK);  // nothing to acknowledge
    // m is reused for the next handle while big still owns the first, so both messages are alive
    // together.
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg small(m);
    EXPECT_EQ(h.seq, 1u);
    EXPECT_EQ(qv_msg_storage(m), unsigned(QV_MSG_STORAGE_NATS));  // whole, beside the buffer
    EXPECT_EQ(qv_msg_num_samples(m), 10u);
}

// Records are 16 bytes, so 250 fit in the 4008 bytes of room and 1000 records travel as four
// fragments of 4000 bytes. The receiver must keep the telemetry kind and the zero sample type
// while joining them.
TEST(Fragmentation, TelemetryFramesFragmentToo) {
    auto &srv = small_server(4096);
    const std::string ep = srv.endpoint(unique_name("tlmfrag"));
    Sub sub(qv_sub_create(ep.c_str()));
    Pub tlm(qv_pub_create_tlm(ep.c_str()));
    ASSERT_TRUE(sub && tlm);
    qv_sub_set_timeout(sub.get(), 10000);
    std::vector<qv_tlm_record> recs(1000);
    for (size_t i = 0; i < recs.size(); ++i) recs[i] = {i, float(i) * 0.5f, uint16_t(i % 7), 0};
    ASSERT_EQ(qv_pub_send_tlm16(tlm.get(), recs.data(), recs.size(), 0, 0), QV_OK);
    qv_msg *m = nullptr;
    qv_frame_header h{};
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg msg(m);
    EXPECT_EQ(qv_msg_kind(m), unsigned(QV_KIND_TLM));
    EXPECT_EQ(qv_msg_sample_type(m), 0u);
    EXPECT_EQ(qv_msg_num_samples(m), 1000u);
    EXPECT_EQ(qv_msg_size(m), 16000u);
    EXPECT_EQ(std::memcmp(qv_msg_data(m), recs.data(), 16000), 0);
}

// Fragments published by hand: out of order, repeated, interrupted, joined late.
TEST(Fragmentation, ReassemblyFromRawFragments) {
    auto &srv = server();
    const std::string name = unique_name("rawfrag");
    const std::string subject = "iq." + name + ".CF32";
    Sub sub(qv_sub_create(srv.endpoint(name).c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 5000);
    RawPeer peer(srv.url());
    auto iq = ramp(2 * 30);  // 240 bytes: 3 fragments of 96, 96, 48
    // The arguments are sequence number, data, total bytes and bytes per fragment. The last
    // fragment is shorter, with 240 - 192 = 48 bytes.
    auto frags = cut(11, iq.data(), 240, 96);
    auto next_frame = whole_frame(12, ramp(4));
    qv_msg *m = nullptr;
    qv_frame_header h{};

    // 2, 0, 0, 1: one frame, all samples in order.
    for (int i : {2, 0, 0, 1}) peer.publish(subject, frags[size_t(i)]);
    peer.flush();
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    {
        Msg msg(m);
        EXPECT_EQ(h.seq, 11u);
        EXPECT_EQ(h.num_samples, 30u);
        EXPECT_EQ(qv_msg_size(m), 240u);
        EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 240), 0);
    }

    // A whole frame arriving while a frame is in progress is delivered at once, and the frame
    // in progress completes with its later fragments.
    auto pending = cut(14, iq.data(), 240, 96);
    peer.publish(subject, pending[0]);
    peer.publish(subject, whole_frame(15, ramp(4)));
    peer.publish(subject, pending[1]);
    peer.publish(subject, pending[2]);
    peer.flush();
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    // Releases the handle at once. The header was copied out into h, so it can still be checked
    // afterwards.
    Msg(m).reset();
    EXPECT_EQ(h.seq, 15u);
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    {
        Msg msg(m);
        // Delivery follows completion, not numbering: frame 14 comes out after 15, so a caller
        // must not assume rising sequence numbers.
        EXPECT_EQ(h.seq, 14u);
        ASSERT_EQ(qv_msg_size(m), 240u);
        EXPECT_EQ(std::memcmp(qv_msg_data(m), iq.data(), 240), 0);
    }

    // Joining in the middle: the first frame seen whole is delivered, and the one after.
    auto joined = cut(16, iq.data(), 240, 96);
    auto later = cut(17, iq.data(), 240, 96);
    // Fragment 0 of frame 16 is not sent, so that frame can't complete. The next receive skips
    // past it to 17 without reporting an error.
    peer.publish(subject, joined[1]);
    peer.publish(subject, joined[2]);
    for (const auto &f : later) peer.publish(subject, f);
    peer.publish(subject, whole_frame(18, ramp(4)));
    peer.flush();
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg(m).reset();
    EXPECT_EQ(h.seq, 17u);
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg(m).reset();
    EXPECT_EQ(h.seq, 18u);

    // Malformed messages: refused one by one, the stream goes on.
    peer.publish(subject, std::vector<unsigned char>(100, 0x5A));
    // The offset is chosen to wrap: UINT64_MAX - 8 plus the 48 payload bytes comes to 39 in 64-bit
    // arithmetic, which looks as if it lies within the total of 48. The bounds check has to reject
    // it all the same.
    peer.publish(subject, fragment({20, 0, 2, 48, UINT64_MAX - 8}, iq.data(), 48));
    // Claims a total of 2^32 bytes with just 48 present, and has to be refused on that claim.
    peer.publish(subject, fragment({21, 0, 2, 4294967296ull, 0}, iq.data(), 48));
    peer.publish(subject, next_frame);
    peer.flush();
    // Each bad message costs one receive call that returns an error, so a reader has to call again
    // to get to the good frame behind it. That frame is number 12, lower than the 18 already
    // delivered, and is still accepted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_ERR_INVALID) << i;
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_OK);
    Msg(m).reset();

    // A missing fragment: the receive times out within its budget.
    qv_sub_set_timeout(sub.get(), 300);
    peer.publish(subject, frags[0]);
    peer.flush();
    EXPECT_EQ(qv_sub_recv(sub.get(), &m, &h), QV_ERR_TIMEOUT);
}

}  // namespace
