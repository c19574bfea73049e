// Receivers that keep step with fragmented streams, against a real server: a joiner on a
// back-to-back fragmented stream, stray and repeated fragments, two frames interleaved, two
// publishers of fragmented frames on one name. Every frame whose fragments all arrived is
// delivered, the end of stream too, and every frame of the stream is accounted exactly once.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "native/endpoint_helpers.hpp"
#include "support/frames.hpp"

namespace {

using namespace qvtest;

Bytes eos_frame(uint64_t seq) {
    const qv_frame_header h = frame_header(QV_KIND_EOS, 0, seq, 0, 0);
    Bytes b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// A CF32 frame of 30 samples (240 bytes) whose values identify its seq, cut into 96, 96, 48.
std::vector<float> samples_of(uint64_t seq) { return ramp(2 * 30, float(seq * 1000)); }
std::vector<Bytes> frame_cut(uint64_t seq) {
    const auto iq = samples_of(seq);
    return cut(seq, iq.data(), 240, 96);
}

// Receives until end of stream (or a bound), checking every frame's bytes by its seq; returns
// the seqs delivered in order.
struct Received {
    std::vector<uint64_t> seqs;
    bool eos = false;
    int invalid = 0;
};
Received drain(qv_ctx *sub, size_t bound = 100000) {
    Received r;
    for (size_t i = 0; i < bound; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_sub_recv(sub, &m, &h);
        if (rc == QV_ERR_EOS) {
            r.eos = true;
            break;
        }
        if (rc == QV_ERR_INVALID) {
            ++r.invalid;
            continue;
        }
        if (rc != QV_OK) break;
        Msg msg(m);
        r.seqs.push_back(h.seq);
        const auto want = samples_of(h.seq);
        EXPECT_EQ(qv_msg_size(m), 240u) << "seq " << h.seq;
        if (qv_msg_size(m) == 240u) {
            EXPECT_EQ(std::memcmp(qv_msg_data(m), want.data(), 240), 0) << "seq " << h.seq;
        }
    }
    return r;
}

void expect_consecutive(const std::vector<uint64_t> &seqs, uint64_t first, uint64_t last,
                        const char *what) {
    ASSERT_FALSE(seqs.empty()) << what;
    std::vector<uint64_t> want;
    for (uint64_t s = first; s <= last; ++s) want.push_back(s);
    std::vector<uint64_t> got = seqs;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << what;
}

struct Stream {
    std::string name = unique_name("resync");
    std::string subject = "iq." + name + ".CF32";
    Sub sub{qv_sub_create(server().endpoint(name).c_str())};
    RawPeer peer{server().url()};
    Stream() { qv_sub_set_timeout(sub.get(), 10000); }
    void send(const Bytes &b) { peer.publish(subject, b); }
};

// A joiner whose first message is the middle of a frame, on frames sent back to back: every
// later frame and the end of stream arrive; the partial first frame is the only one given up.
TEST(Resync, JoinerMidFrameOnBackToBackFragmentsDeliversEveryLaterFrame) {
    Stream st;
    ASSERT_TRUE(st.sub);
    const auto first = frame_cut(40);
    st.send(first[1]);
    st.send(first[2]);
    for (uint64_t seq = 41; seq < 340; ++seq)
        for (const auto &f : frame_cut(seq)) st.send(f);
    st.send(eos_frame(340));
    st.peer.flush();
    const Received r = drain(st.sub.get());
    EXPECT_TRUE(r.eos) << "end of stream missed";
    expect_consecutive(r.seqs, 41, 339, "joiner");
    const qv_rx_stats s = stats_of(st.sub.get());
    EXPECT_EQ(s.frames, 299u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.abandoned, 1u);  // frame 40, of which the joiner saw two fragments
    EXPECT_EQ(s.frames + s.eos + s.lost + s.abandoned, 340u - 40u + 1u);
    std::printf("[figures] joiner mid-frame on 300 back-to-back fragmented frames: %zu of 299 "
                "later frames delivered, eos %d\n",
                r.seqs.size(), r.eos ? 1 : 0);
}

// Stray fragments of frames that never complete, between the frames of a stream: each costs
// no frame of the stream.
TEST(Resync, StrayFragmentsCostNoFrame) {
    Stream st;
    ASSERT_TRUE(st.sub);
    for (uint64_t seq = 0; seq < 300; ++seq) {
        const auto frags = frame_cut(seq);
        if (seq % 7 == 3) {
            // A fragment of some other frame (another seq, or another sender's timestamp).
            auto stray = frame_cut(seq % 14 == 3 ? seq + 5 : seq)[1];
            reinterpret_cast<qv_frame_header *>(stray.data())->timestamp_ns = 7777 + seq;
            st.send(stray);
        }
        st.send(frags[0]);
        if (seq % 11 == 5) st.send(frame_cut(1000000 + seq)[2]);  // inside a frame
        st.send(frags[1]);
        st.send(frags[2]);
    }
    st.send(eos_frame(300));
    st.peer.flush();
    const Received r = drain(st.sub.get());
    EXPECT_TRUE(r.eos) << "end of stream missed";
    expect_consecutive(r.seqs, 0, 299, "stray fragments");
    EXPECT_EQ(stats_of(st.sub.get()).lost, 0u);
}

// A reader that fell behind with a queue limit in bytes: the client dropped the large first
// fragments of a run of frames and kept only their small last ones, back to back. Each frame of
// the run is given up once and counted abandoned, never lost as well.
TEST(Resync, RunOfFramesWithOnlyTheirLastFragmentsIsCountedOnce) {
    Stream st;
    ASSERT_TRUE(st.sub);
    for (uint64_t seq = 0; seq < 5; ++seq)
        for (const auto &f : frame_cut(seq)) st.send(f);
    for (uint64_t seq = 5; seq < 205; ++seq) st.send(frame_cut(seq)[2]);
    for (const auto &f : frame_cut(205)) st.send(f);
    st.send(eos_frame(206));
    st.peer.flush();
    const Received r = drain(st.sub.get());
    EXPECT_TRUE(r.eos) << "end of stream missed";
    EXPECT_EQ(r.seqs, (std::vector<uint64_t>{0, 1, 2, 3, 4, 205}));
    const qv_rx_stats s = stats_of(st.sub.get());
    EXPECT_EQ(s.frames + s.eos + s.lost + s.abandoned, 207u)
        << s.lost << " lost, " << s.abandoned << " abandoned of the 200 frames in the run";
}

// A repeated final fragment (the network or a sender repeating itself) costs nothing.
TEST(Resync, RepeatedFinalFragmentCostsNothing) {
    Stream st;
    ASSERT_TRUE(st.sub);
    for (uint64_t seq = 0; seq < 100; ++seq) {
        const auto frags = frame_cut(seq);
        for (const auto &f : frags) st.send(f);
        st.send(frags[2]);
    }
    st.send(eos_frame(100));
    st.peer.flush();
    const Received r = drain(st.sub.get());
    EXPECT_TRUE(r.eos);
    expect_consecutive(r.seqs, 0, 99, "repeated final fragment");
    const qv_rx_stats s = stats_of(st.sub.get());
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.abandoned, 0u);
    EXPECT_EQ(s.duplicates, 0u);
}

// Fragments of two frames interleaved (the later frame completing first): both complete, and
// the accounting takes the earlier frame's provisional loss back when it arrives.
TEST(Resync, TwoFramesInterleavedBothComplete) {
    Stream st;
    ASSERT_TRUE(st.sub);
    for (uint64_t k = 0; k < 50; ++k) {
        const auto a = frame_cut(2 * k), b = frame_cut(2 * k + 1);
        for (const Bytes *f : {&a[0], &b[0], &b[1], &a[1], &b[2], &a[2]}) st.send(*f);
    }
    st.send(eos_frame(100));
    st.peer.flush();
    const Received r = drain(st.sub.get());
    EXPECT_TRUE(r.eos);
    expect_consecutive(r.seqs, 0, 99, "interleaved");
    const qv_rx_stats s = stats_of(st.sub.get());
    EXPECT_EQ(s.frames, 100u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.abandoned, 0u);
    EXPECT_EQ(s.restarts, 0u);
}

// Two library publishers of fragmented frames on one name (a server with a 4 KiB limit cuts
// each 10,000-byte frame in three): every frame of both arrives. Their seqs coincide; their
// frames are told apart by what each sender writes into its fragments.
TEST(Resync, TwoFragmentingPublishersOnOneName) {
    auto &srv = small_server(4096);
    const std::string ep = srv.endpoint(unique_name("twopub"));
    Sub sub(qv_sub_create(ep.c_str()));
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    constexpr int kFrames = 200;
    constexpr size_t kSamples = 1250;  // CF32: 10,000 bytes
    auto publish = [&](double freq, std::atomic<int> &done) {
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
        if (!pub) return;
        for (int i = 0; i < kFrames; ++i) {
            const auto iq = ramp(2 * kSamples, float(i));
            if (qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, freq) != QV_OK) return;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (qv_pub_flush(pub.get(), 0) == QV_OK) done = 1;
    };
    std::atomic<int> done_a{0}, done_b{0};
    std::thread a(publish, 1e8, std::ref(done_a)), b(publish, 2e8, std::ref(done_b));
    std::map<double, std::set<uint64_t>> got;
    int bad = 0;
    for (int i = 0; i < 2 * kFrames; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_sub_recv(sub.get(), &m, &h);
        if (rc != QV_OK) break;
        Msg msg(m);
        const auto want = ramp(2 * kSamples, float(h.seq));
        if (qv_msg_size(m) != kSamples * 8 ||
            std::memcmp(qv_msg_data(m), want.data(), kSamples * 8))
            ++bad;
        got[h.center_freq].insert(h.seq);
    }
    a.join();
    b.join();
    ASSERT_TRUE(done_a && done_b);
    const qv_rx_stats s = stats_of(sub.get());
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(s.frames, 2u * kFrames) << "abandoned " << s.abandoned << ", refused " << s.refused;
    EXPECT_EQ(got[1e8].size(), size_t(kFrames));
    EXPECT_EQ(got[2e8].size(), size_t(kFrames));
    std::printf("[figures] two fragmenting publishers on one name: %zu + %zu of %d + %d frames\n",
                got[1e8].size(), got[2e8].size(), kFrames, kFrames);
}

// The library's own publisher, sending back to back through a fragmenting server, and a
// subscriber created while the stream runs: every frame from its first complete one on, and
// the end of stream; delivered + lost + abandoned covers every seq after the join.
TEST(Resync, JoinerOnALibraryStreamOfFragmentedFrames) {
    auto &srv = small_server(4096);
    const std::string ep = srv.endpoint(unique_name("libjoin"));
    Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub);
    constexpr int kFrames = 3000;
    constexpr size_t kSamples = 1250;
    std::atomic<int> sent{0};
    std::atomic<bool> go_on{false};
    std::thread t([&] {
        const auto iq = ramp(2 * kSamples);
        for (int i = 0; i < kFrames; ++i) {
            if (qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, 0) != QV_OK) return;
            sent = i + 1;
            if (i == 200)
                while (!go_on) std::this_thread::yield();
        }
        (void)qv_pub_send_eos(pub.get());
        (void)qv_pub_flush(pub.get(), 0);
    });
    while (sent < 100) std::this_thread::yield();
    Sub sub(qv_sub_create(ep.c_str()));
    go_on = true;
    ASSERT_TRUE(sub);
    qv_sub_set_timeout(sub.get(), 10000);
    std::vector<uint64_t> seqs;
    bool eos = false;
    for (int i = 0; i < kFrames + 10; ++i) {
        qv_msg *m = nullptr;
        qv_frame_header h{};
        const int rc = qv_sub_recv(sub.get(), &m, &h);
        if (rc == QV_ERR_EOS) {
            eos = true;
            break;
        }
        ASSERT_EQ(rc, QV_OK);
        Msg(m).reset();
        seqs.push_back(h.seq);
    }
    t.join();
    EXPECT_TRUE(eos);
    ASSERT_FALSE(seqs.empty());
    expect_consecutive(seqs, seqs.front(), kFrames - 1, "library joiner");
    const qv_rx_stats s = stats_of(sub.get());
    EXPECT_EQ(s.lost, 0u);
    EXPECT_LE(s.abandoned, 1u);
    std::printf("[figures] joiner on a library stream: %zu frames from seq %llu, abandoned %llu\n",
                seqs.size(), static_cast<unsigned long long>(seqs.front()),
                static_cast<unsigned long long>(s.abandoned));
}

}  // namespace

namespace {

using namespace qvtest;

bool soak_enabled() {
    const char *s = std::getenv("QV_SOAK");
    return s && *s == '1';
}

int soak_seconds() {
    const char *s = std::getenv("QV_SOAK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 60;
}

// The long run (make soak): a library publisher sends fragmented frames back to back for a
// minute (QV_SOAK_SECONDS) through a server that is killed and started again every 12 s, while
// subscribers join at staggered times, each in the middle of whatever frame is on the wire.
// Every joiner receives in order to the end of stream, and its accounting is exact: frames
// delivered + lost + abandoned + the end of stream = every seq from the first it accounted
// (its first frame, or the partial one before it) to the end of stream.
TEST(Resync, SoakLateJoinersAndReconnectsOnFragmentedFrames) {
    if (!soak_enabled()) GTEST_SKIP() << "long run: set QV_SOAK=1 (make soak)";
    NatsServer srv(ServerOptions{16384, false});
    const std::string ep = srv.endpoint(unique_name("soakjoin"));
    constexpr size_t kSamples = 5000;  // CF32: 40,000 bytes, three fragments
    const auto run_for = std::chrono::seconds(soak_seconds());
    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> eos_seq{0};
    std::atomic<uint64_t> send_failures{0};

    std::thread publisher([&] {
        Pub pub(qv_pub_create(ep.c_str(), QV_SAMPLE_CF32));
        if (!pub) {
            publishing = false;
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t seq = 0;
        while (std::chrono::steady_clock::now() - t0 < run_for) {
            const auto iq = ramp(2 * kSamples, float(seq));
            if (qv_pub_send_cf32(pub.get(), iq.data(), kSamples, 1e6, 0) != QV_OK) ++send_failures;
            ++seq;
            if (seq % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The joiners take their last frames before the end of stream goes out.
        (void)qv_pub_flush(pub.get(), 10000);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        eos_seq = seq;
        (void)qv_pub_send_eos(pub.get());
        (void)qv_pub_flush(pub.get(), 10000);
        publishing = false;
    });

    struct Result {
        std::vector<uint64_t> seqs;
        bool eos = false, ordered = true, intact = true;
        qv_rx_stats stats{};
    };
    constexpr int kJoiners = 6;
    std::vector<Result> results(kJoiners);
    std::vector<std::thread> joiners;
    for (int j = 0; j < kJoiners; ++j) {
        joiners.emplace_back([&, j] {
            std::this_thread::sleep_for(run_for * j / (kJoiners + 1) +
                                        std::chrono::milliseconds(137 * j));
            Result &r = results[size_t(j)];
            Sub sub(qv_sub_create(ep.c_str()));
            if (!sub) return;
            qv_sub_set_timeout(sub.get(), 30000);
            for (;;) {
                qv_msg *m = nullptr;
                qv_frame_header h{};
                const int rc = qv_sub_recv(sub.get(), &m, &h);
                if (rc == QV_ERR_EOS) {
                    r.eos = true;
                    break;
                }
                if (rc != QV_OK) break;
                Msg msg(m);
                if (!r.seqs.empty() && h.seq <= r.seqs.back()) r.ordered = false;
                const auto want = ramp(2 * kSamples, float(h.seq));
                if (qv_msg_size(m) != kSamples * 8 ||
                    std::memcmp(qv_msg_data(m), want.data(), kSamples * 8) != 0)
                    r.intact = false;
                r.seqs.push_back(h.seq);
            }
            r.stats = stats_of(sub.get());
        });
    }
    // The outages: the server killed and started again while everything runs.
    const auto t0 = std::chrono::steady_clock::now();
    int outages = 0;
    while (publishing && std::chrono::steady_clock::now() - t0 < run_for) {
        std::this_thread::sleep_for(std::chrono::seconds(12));
        if (!publishing ||
            std::chrono::steady_clock::now() - t0 > run_for - std::chrono::seconds(6))
            break;
        srv.kill_hard();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        srv.start();
        ++outages;
    }
    publisher.join();
    for (auto &t : joiners) t.join();
    const uint64_t last = eos_seq;
    ASSERT_GT(last, 0u);
    for (int j = 0; j < kJoiners; ++j) {
        const Result &r = results[size_t(j)];
        ASSERT_TRUE(r.eos) << "joiner " << j << " missed the end of stream";
        ASSERT_FALSE(r.seqs.empty()) << "joiner " << j;
        EXPECT_TRUE(r.ordered) << "joiner " << j;
        EXPECT_TRUE(r.intact) << "joiner " << j;
        const qv_rx_stats &s = r.stats;
        const uint64_t first = r.seqs.front();
        const uint64_t accounted = s.frames + s.lost + s.abandoned + s.eos;
        EXPECT_TRUE(accounted == last - first + 1 || accounted == last - first + 2)
            << "joiner " << j << ": " << s.frames << " delivered + " << s.lost << " lost + "
            << s.abandoned << " abandoned + " << s.eos << " eos, seqs " << first << " to " << last;
        EXPECT_EQ(s.frames, r.seqs.size());
        EXPECT_EQ(s.restarts, 0u) << "joiner " << j;
        EXPECT_EQ(s.duplicates, 0u) << "joiner " << j;
        std::printf(
            "[figures] soak joiner %d: joined at seq %llu of %llu, %llu delivered, %llu "
            "lost, %llu abandoned, eos %llu (%d outages, %llu failed sends)\n",
            j, static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
            static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.lost),
            static_cast<unsigned long long>(s.abandoned), static_cast<unsigned long long>(s.eos),
            outages, static_cast<unsigned long long>(send_failures.load()));
    }
}

}  // namespace
