// Endpoint benchmarks: the library's patterns against nats.c used directly, on the same server in
// the same run. Rows: case | ours | reference | ratio (ours / reference; for a latency, lower is
// better, so the target is a ratio at most 1.10; for rates at least 0.95 or 0.85).
//
// The server is $QV_BENCH_URL (bench/run.sh starts one); without it a private one is started.
// `bench_endpoints --rss-child ours|raw URL NAME FRAMES` is the child of the memory case.
#include <nats/nats.h>
#include <qv/qvstream.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "stream/stream_internal.hpp"
#include "support/frames.hpp"
#include "support/nats_server.hpp"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Set once, by main or by rss_child in the child process, before anything connects; all endpoints
// and raw connections are built from it.
std::string g_url;
// Repetitions alternate ours and the reference, so that both see the same load; the ratio is
// the median of the paired ratios, which cancels slow drifts of a shared machine.
constexpr int kReps = 7;
// Not synchronised: fresh_name is called only from the main thread, before a run starts its
// receiver.
unsigned g_name_seq = 0;

// The pid separates processes sharing one server and the counter separates runs within a process,
// so a run never receives frames left over from another. With pid 4242, the third call with prefix
// "ps" gives bench_ps_4242_2.
std::string fresh_name(const char *prefix) {
    return std::string("bench_") + prefix + "_" + std::to_string(getpid()) + "_" +
           std::to_string(g_name_seq++);
}

using qvbench::median;

// A negative ratio means "derive it from the two values", and a zero reference then prints 0
// instead of dividing by zero. paired_row passes its own ratio, because a median of ratios is not
// the ratio of the medians.
void row(const std::string &name, double ours, double ref, const char *fmt = "%.1f",
         double ratio = -1) {
    char a[64], b[64];
    std::snprintf(a, sizeof a, fmt, ours);
    std::snprintf(b, sizeof b, fmt, ref);
    if (ratio < 0) ratio = ref > 0 ? ours / ref : 0.0;
    std::printf("%-72s | %10s | %10s | %6.3f\n", name.c_str(), a, b, ratio);
    std::fflush(stdout);
}

// Medians of two paired series and the median of their pairwise ratios.
void paired_row(const std::string &name, const std::vector<double> &ours,
                const std::vector<double> &ref, const char *fmt = "%.1f", double scale = 1.0) {
    // Entries with the same index come from the same repetition, so the order of both vectors
    // matters. Example: ours {10, 40, 30} and ref {20, 40, 10} give ratios 0.5, 1 and 3, so the
    // row shows 1.0, although the medians 30 and 20 would give 1.5.
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < ref.size(); ++i)
        r.push_back(ref[i] > 0 ? ours[i] / ref[i] : 0);
    // The scale changes only the printed medians; it would cancel out in the ratio.
    row(name, median(ours) * scale, median(ref) * scale, fmt, median(r));
}

// Takes the place of a result row, so a failed case stays visible in the table and the remaining
// cases still run.
void failed(const std::string &name, const char *why) {
    std::printf("%-72s | FAILED: %s\n", name.c_str(), why);
    std::fflush(stdout);
}

// Returns a new connection that the caller must destroy, or nullptr. With send_asap, nats.c writes
// each message to the socket at once instead of leaving it to its flusher thread: good for
// latency, costly for throughput, so the one-way throughput runs pass false and the round-trip and
// JetStream runs pass true.
natsConnection *raw_connect(bool send_asap) {
    natsOptions *o = nullptr;
    natsConnection *nc = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return nullptr;
    natsOptions_SetURL(o, g_url.c_str());
    natsOptions_SetSendAsap(o, send_asap);
    if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
    // Needed on success and failure alike; the connection works on its own copy of the options.
    natsOptions_Destroy(o);
    return nc;
}

// A frame as the library would put it on the wire, for the references to publish.
std::vector<unsigned char> wire_frame(size_t payload_bytes, bool fragment) {
    // The header size is also the offset at which the payload starts, which the fill pattern below
    // uses.
    const size_t hdr = fragment ? QV_FRAGMENT_HEADER_SIZE : QV_HEADER_SIZE;
    qvtest::FrameFields s;
    s.flags = fragment ? QV_FLAG_FRAGMENT : 0;
    s.timestamp_ns = 0;
    s.sample_rate = 0;
    s.center_freq = 0;
    // All zero, because the reference receivers check only message size and seq, not the fragment
    // fields.
    const qv_fragment_ext x{};
    qvtest::Bytes payload(payload_bytes);
    // Each byte is its offset in the whole message times 31, cut to 8 bits: offset 10 gives 310,
    // stored as 54.
    for (size_t i = 0; i < payload_bytes; ++i)
        payload[i] = static_cast<unsigned char>((hdr + i) * 31);
    return qvtest::message_bytes(qvtest::make_header(s, payload_bytes), fragment ? &x : nullptr,
                                 payload.data(), payload_bytes);
}

// Lets the reference runs write and read seq inside finished message bytes. They go through
// memcpy, as the buffer need not be aligned for a uint64_t.
constexpr size_t kSeqOffset = offsetof(qv_frame_header, seq);

// ---------------------------------------------------------------------------------------------
// (a) publish -> subscribe throughput

// Ours: frames of `samples` cf32 samples, received and checked (seq, size) by a subscriber
// thread. Returns payload MB/s.
std::optional<double> pubsub_ours(size_t samples, int frames) {
    std::string ep = g_url + "/" + fresh_name("ps");
    qv_ctx *sub = qv_sub_create(ep.c_str());
    qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
    // The flush is on the subscriber: its round trip makes sure the server knows the subscription
    // before the first frame is published. Core NATS stores nothing, so earlier frames would be
    // lost and the run would fail.
    if (!sub || !pub || qv_pub_flush(sub, 5000) != QV_OK) {
        qv_sub_destroy(sub);
        qv_pub_destroy(pub);
        return std::nullopt;
    }
    std::vector<float> data(2 * samples);
    // Two floats per sample; the values climb from 0 to 0.999 and repeat every 1000 floats.
    for (size_t i = 0; i < data.size(); ++i) data[i] = float(i % 1000) * 1e-3f;
    return qvbench::timed_pubsub(pub, sub, data, frames, 0);
}

// Reference: nats.c publishing prebuilt messages of the given sizes (one frame = sizes.size()
// messages) to a plain synchronous subscriber with unlimited pending limits, which checks each
// message's size and sequence number. Returns payload MB/s (payload_per_frame per frame).
std::optional<double> pubsub_ref(const std::vector<size_t> &payloads, bool fragments, int frames) {
    std::string subject = "ref." + fresh_name("ps");
    // Publisher and subscriber have a connection each, so every message crosses the server and
    // neither side shares a socket buffer with the other.
    natsConnection *rc = raw_connect(false), *pc = raw_connect(false);
    natsSubscription *sub = nullptr;
    // The order matters: subscribe, lift the limits, then flush. With nats.c's default pending
    // limits a receiver that falls behind would have messages dropped, and the seq check would end
    // the run.
    bool setup = rc && pc && natsConnection_SubscribeSync(&sub, rc, subject.c_str()) == NATS_OK &&
                 natsSubscription_SetPendingLimits(sub, -1, -1) == NATS_OK &&
                 natsConnection_Flush(rc) == NATS_OK;
    if (!setup) {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(rc);
        natsConnection_Destroy(pc);
        return std::nullopt;
    }
    // Messages are built before the clock starts, so the timed loop only patches seq and
    // publishes.
    std::vector<std::vector<unsigned char>> msgs;
    size_t payload_per_frame = 0;
    for (size_t p : payloads) {
        msgs.push_back(wire_frame(p, fragments));
        payload_per_frame += p;
    }
    const size_t k = msgs.size();
    // Shared by both threads: whichever side fails clears it, and the other stops at its next
    // check.
    std::atomic<bool> ok{true};
    // Written by the receiver thread only after the last message, and read here only after join.
    Clock::time_point end;
    std::thread rx([&] {
        for (size_t i = 0; i < size_t(frames) * k; ++i) {
            natsMsg *m = nullptr;
            if (natsSubscription_NextMsg(&m, sub, 20000) != NATS_OK) {
                ok = false;
                return;
            }
            uint64_t seq;
            std::memcpy(&seq, natsMsg_GetData(m) + kSeqOffset, 8);
            // Message i is part i % k of frame i / k. With k = 17, message 20 must have the size
            // of part 3 and seq 1. A lost, repeated or reordered message breaks this for what
            // follows and ends the run.
            if (size_t(natsMsg_GetDataLength(m)) != msgs[i % k].size() || seq != i / k) ok = false;
            natsMsg_Destroy(m);
            if (!ok) return;
        }
        end = Clock::now();
    });
    // The clock runs from just before the first publish to the arrival of the last message, so the
    // rate covers delivery and not merely handing data to the client.
    auto t0 = Clock::now();
    for (int f = 0; f < frames && ok; ++f)
        for (auto &m : msgs) {
            // All parts of one frame carry the same seq. The buffers are reused for every frame,
            // which works because nats.c is done with the bytes when Publish returns.
            uint64_t seq = uint64_t(f);
            std::memcpy(m.data() + kSeqOffset, &seq, 8);
            if (natsConnection_Publish(pc, subject.c_str(), m.data(), int(m.size())) != NATS_OK)
                ok = false;
        }
    // The receiver uses sub, so it must have ended before sub is destroyed. After a failed publish
    // this can take the full 20 s receive timeout.
    rx.join();
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(rc);
    natsConnection_Destroy(pc);
    if (!ok) return std::nullopt;
    // Counts payload only, without headers, with 1 MB = 1e6 bytes: 12 frames of 16777216 bytes in
    // 0.1 s give about 2013 MB/s.
    return double(frames) * double(payload_per_frame) / secs(t0, end) / 1e6;
}

// Returns 0 when no connection can be made, which bench_pubsub reports as a failure. The value is
// the limit the server announced on connecting.
int64_t server_max_payload() {
    natsConnection *nc = raw_connect(false);
    if (!nc) return 0;
    int64_t mp = natsConnection_GetMaxPayload(nc);
    natsConnection_Destroy(nc);
    return mp;
}

// The payload sizes a publisher cuts a cf32 frame of `bytes` into.
std::vector<size_t> fragment_sizes(size_t bytes, int64_t limit) {
    const size_t room = size_t(limit) - QV_FRAGMENT_HEADER_SIZE;
    // Rounded down to a multiple of 8 bytes, the size of one cf32 sample, so no sample is split
    // over two messages. A room of 1000004 bytes gives a chunk of 1000000.
    const size_t chunk = room - room % 8;
    std::vector<size_t> out;
    // The last piece holds what is left: 2500000 bytes with a chunk of 1000000 become 1000000,
    // 1000000 and 500000. Zero bytes give an empty list.
    for (size_t off = 0; off < bytes; off += chunk) out.push_back(std::min(chunk, bytes - off));
    return out;
}

void bench_pubsub() {
    // Asked from the server rather than assumed, since it decides both the largest whole frame and
    // where fragmentation starts.
    const int64_t limit = server_max_payload();
    if (limit <= 0) {
        failed("pub->sub", "cannot connect");
        return;
    }
    struct Case {
        const char *name;
        size_t samples;
        int frames;
    };
    const Case cases[] = {
        {"4 KiB", 4096 / 8, 20000},
        {"64 KiB", 65536 / 8, 3000},
        {"1 MiB - 64 (largest whole frame)", (size_t(limit) - 64) / 8, 200},
        {"16 MiB (fragmented)", 16u * 1024 * 1024 / 8, 12},
    };
    for (const Case &c : cases) {
        const size_t bytes = c.samples * 8;
        // The 64 is the header that has to fit as well. With a limit of 1048576, the third case
        // has 131064 samples or 1048512 bytes; adding 64 gives exactly the limit, so it still goes
        // as one message.
        const bool frag = 64 + bytes > size_t(limit);
        const std::vector<size_t> sizes =
            frag ? fragment_sizes(bytes, limit) : std::vector<size_t>{bytes};
        std::vector<double> ours, ref;
        bool bad = false;
        (void)pubsub_ours(c.samples, std::max(1, c.frames / 10));  // warm-up
        // One failed run abandons the whole case, as a missing value would leave the pairs
        // incomplete.
        for (int r = 0; r < kReps && !bad; ++r) {
            auto a = pubsub_ours(c.samples, c.frames);
            auto b = pubsub_ref(sizes, frag, c.frames);
            if (!a || !b)
                bad = true;
            else
                ours.push_back(*a), ref.push_back(*b);
        }
        std::string name = std::string("pub->sub cf32 ") + c.name + " MB/s";
        if (bad) {
            failed(name, "a frame was lost or refused");
            continue;
        }
        paired_row(name, ours, ref);
        // Frames/s comes from the same measurements, not from a second run: at 4096 bytes a frame,
        // 1000 MB/s times 1e6 / 4096 is about 244141 frames/s.
        paired_row(std::string("pub->sub cf32 ") + c.name + " frames/s", ours, ref, "%.0f",
                   1e6 / double(bytes));
    }
}

// ---------------------------------------------------------------------------------------------
// (a2) publishing alone: small frames as fast as a C caller sends them, then one flush, so the
// rate counts frames that reached the server. The reference publishes the same frame bytes
// with nats.c's default options (its flusher batching writes).

std::optional<double> publish_ours(size_t samples, int frames) {
    // No subscriber exists for this name, so only the sending side is measured.
    const std::string ep = g_url + "/" + fresh_name("pb");
    qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
    if (!pub) return std::nullopt;
    std::vector<float> data(2 * samples, 0.5f);
    bool ok = true;
    const auto t0 = Clock::now();
    for (int i = 0; i < frames && ok; ++i)
        ok = qv_pub_send_cf32(pub, data.data(), samples, 1e6, 1e8) == QV_OK;
    // Inside the timed part, and skipped if a send failed. Without it the clock could stop while
    // frames still sat in the client's buffer.
    ok = ok && qv_pub_flush(pub, 20000) == QV_OK;
    const auto t1 = Clock::now();
    qv_pub_destroy(pub);
    if (!ok) return std::nullopt;
    return double(frames) / secs(t0, t1);
}

std::optional<double> publish_ref(size_t samples, int frames) {
    natsConnection *nc = raw_connect(false);
    if (!nc) return std::nullopt;
    // One frame is sent over and over with an unchanged seq; that does no harm, because nobody
    // receives it.
    const std::vector<unsigned char> frame = wire_frame(samples * 8, false);
    const std::string subject = "iq." + fresh_name("pbref") + ".CF32";
    bool ok = true;
    const auto t0 = Clock::now();
    for (int i = 0; i < frames && ok; ++i)
        ok =
            natsConnection_Publish(nc, subject.c_str(), frame.data(), int(frame.size())) == NATS_OK;
    // The counterpart of the library's flush, with the same 20 s limit, so both rates end at the
    // server's answer.
    ok = ok && natsConnection_FlushTimeout(nc, 20000) == NATS_OK;
    const auto t1 = Clock::now();
    natsConnection_Destroy(nc);
    if (!ok) return std::nullopt;
    return double(frames) / secs(t0, t1);
}

void bench_publish() {
    struct Case {
        const char *name;
        size_t samples;
        int frames;
    };
    // The sizes in the names include the 64-byte header: 64 * 8 + 64 = 576 and 1024 * 8 + 64 =
    // 8256.
    const Case cases[] = {{"64 samples (576 B)", 64, 200000},
                          {"1 Ki samples (8256 B)", 1024, 50000}};
    for (const Case &c : cases) {
        std::vector<double> ours, ref;
        bool bad = false;
        (void)publish_ours(c.samples, c.frames / 10);  // warm-up
        for (int r = 0; r < kReps && !bad; ++r) {
            auto a = publish_ours(c.samples, c.frames);
            auto b = publish_ref(c.samples, c.frames);
            if (!a || !b)
                bad = true;
            else
                ours.push_back(*a), ref.push_back(*b);
        }
        const std::string name =
            std::string("pub cf32 ") + c.name + " send+flush vs nats.c publish frames/s";
        if (bad)
            failed(name, "a send or flush failed");
        else
            paired_row(name, ours, ref, "%.0f");
    }
}

// ---------------------------------------------------------------------------------------------
// (b) request -> reply round trip

std::optional<double> reqrep_ours(size_t samples, int n) {
    std::string ep = g_url + "/" + fresh_name("rr");
    qv_ctx *rep = qv_rep_create(ep.c_str());
    qv_ctx *req = qv_req_create(ep.c_str());
    // Flushing the replier first makes sure its subscription is in place, so that the first
    // request finds someone to answer it.
    if (!rep || !req || qv_pub_flush(rep, 5000) != QV_OK) {
        qv_rep_destroy(rep);
        qv_req_destroy(req);
        return std::nullopt;
    }
    std::atomic<bool> stop{false};
    // Limits how long the server thread can wait before looking at stop again; with a long timeout
    // the join below would hang for as long.
    qv_rep_set_timeout(rep, 100);
    std::thread server([&] {
        while (!stop) {
            qv_msg *m = nullptr;
            // A timeout is the normal case when idle, so any error just leads back to the stop
            // check.
            if (qv_rep_recv_signal(rep, &m, nullptr) != QV_OK) continue;
            (void)qv_rep_send_cf32(rep, static_cast<const float *>(qv_msg_data(m)),
                                   qv_msg_num_samples(m), 1e6, 0);
            // Freed only after the reply is sent, because the reply reads its samples straight
            // from this message.
            qv_msg_free(m);
        }
    });
    qv_req_set_timeout(req, 5000);
    std::vector<float> data(2 * samples, 0.25f);
    std::vector<double> lat;
    bool ok = true;
    // The first 50 round trips are made but not recorded, so connection warm-up does not enter the
    // median: n = 2000 means 2050 exchanges and 2000 latencies.
    for (int i = 0; i < n + 50 && ok; ++i) {
        auto t0 = Clock::now();
        qv_msg *m = nullptr;
        if (qv_req_send_cf32(req, data.data(), samples, 1e6, 0) != QV_OK ||
            qv_req_recv_signal(req, &m, nullptr) != QV_OK || qv_msg_size(m) != samples * 8)
            ok = false;
        auto t1 = Clock::now();
        // Also covers a reply of the wrong size, where a message exists although the exchange
        // counts as failed. It comes after t1, so freeing is not timed.
        if (m) qv_msg_free(m);
        if (i >= 50) lat.push_back(secs(t0, t1) * 1e6);
    }
    // Stop, join, then destroy: the server thread uses rep until it has ended.
    stop = true;
    server.join();
    qv_req_destroy(req);
    qv_rep_destroy(rep);
    if (!ok) return std::nullopt;
    return median(lat);
}

// Reference: nats.c with SendAsap on both sides; the requester publishes with its own inbox as
// reply subject and waits on that inbox (no extra flush), the replier echoes the message.
std::optional<double> reqrep_ref(size_t samples, int n, bool use_request_api, bool flush = false) {
    std::string subject = "ref." + fresh_name("rr");
    natsConnection *sc = raw_connect(true), *cc = raw_connect(true);
    natsSubscription *ssub = nullptr, *isub = nullptr;
    natsInbox *inbox = nullptr;
    // Both subscriptions are flushed to the server before the first request. The inbox is set up
    // in every variant, even though the request API does not use it.
    bool setup = sc && cc && natsConnection_SubscribeSync(&ssub, sc, subject.c_str()) == NATS_OK &&
                 natsConnection_Flush(sc) == NATS_OK && natsInbox_Create(&inbox) == NATS_OK &&
                 natsConnection_SubscribeSync(&isub, cc, inbox) == NATS_OK &&
                 natsConnection_Flush(cc) == NATS_OK;
    std::atomic<bool> stop{false};
    // Left without a thread when setup fails, which is why the join below asks joinable first.
    std::thread server;
    if (setup)
        server = std::thread([&] {
            while (!stop) {
                natsMsg *m = nullptr;
                if (natsSubscription_NextMsg(&m, ssub, 100) != NATS_OK) continue;
                // Echoes the request unchanged to the inbox named in it, so the requester can
                // check the reply by its length alone.
                natsConnection_Publish(sc, natsMsg_GetReply(m), natsMsg_GetData(m),
                                       natsMsg_GetDataLength(m));
                // In the flush variant each side waits for a server round trip after its send,
                // here and in the requester, so one exchange costs two of them.
                if (flush) natsConnection_Flush(sc);
                natsMsg_Destroy(m);
            }
        });
    std::vector<unsigned char> frame = wire_frame(samples * 8, false);
    std::vector<double> lat;
    bool ok = setup;
    for (int i = 0; i < n + 50 && ok; ++i) {
        auto t0 = Clock::now();
        natsMsg *r = nullptr;
        // Two ways to do the same exchange: the request API, which manages the reply subscription
        // itself, or an explicit publish followed by a wait on the inbox made above.
        if (use_request_api) {
            ok = natsConnection_Request(&r, cc, subject.c_str(), frame.data(), int(frame.size()),
                                        5000) == NATS_OK;
        } else {
            ok = natsConnection_PublishRequest(cc, subject.c_str(), inbox, frame.data(),
                                               int(frame.size())) == NATS_OK &&
                 (!flush || natsConnection_Flush(cc) == NATS_OK) &&
                 natsSubscription_NextMsg(&r, isub, 5000) == NATS_OK;
        }
        auto t1 = Clock::now();
        // Looks at r only when ok holds, since r stays null after a timeout or a failed publish.
        if (ok && size_t(natsMsg_GetDataLength(r)) != frame.size()) ok = false;
        natsMsg_Destroy(r);
        if (i >= 50) lat.push_back(secs(t0, t1) * 1e6);
    }
    stop = true;
    if (server.joinable()) server.join();
    natsSubscription_Destroy(ssub);
    natsSubscription_Destroy(isub);
    natsInbox_Destroy(inbox);
    natsConnection_Destroy(sc);
    natsConnection_Destroy(cc);
    if (!ok) return std::nullopt;
    return median(lat);
}

void bench_reqrep() {
    struct Case {
        const char *name;
        size_t samples;
        int n;
    };
    const Case cases[] = {{"64 B", 8, 2000}, {"64 KiB", 8192, 1000}};
    for (const Case &c : cases) {
        std::vector<double> ours, ref, flushed;
        bool bad = false;
        // Each repetition makes four runs back to back: the library, then nats.c with its own
        // inbox, with the request API, and with flushes.
        for (int r = 0; r < kReps && !bad; ++r) {
            auto a = reqrep_ours(c.samples, c.n);
            auto b = reqrep_ref(c.samples, c.n, false);
            auto b2 = reqrep_ref(c.samples, c.n, true);
            auto b3 = reqrep_ref(c.samples, c.n, false, true);
            if (!a || !b || !b2 || !b3)
                bad = true;
            else
                ours.push_back(*a), ref.push_back(std::min(*b, *b2)), flushed.push_back(*b3);
        }
        std::string name =
            std::string("req->rep cf32 ") + c.name + " payload, median round trip us";
        if (bad) {
            failed(name, "a request or reply failed");
            continue;
        }
        paired_row(name, ours, ref);
        // The same nats.c exchange plus the flush after each send that the library's request
        // and reply make: how much of the difference that flush accounts for.
        paired_row(std::string("req->rep cf32 ") + c.name + " vs nats.c + flush after each send us",
                   ours, flushed);
    }
}

// ---------------------------------------------------------------------------------------------
// (c) push -> pull with acknowledgement

void delete_stream(const char *stream) {
    // Cleanup by best effort: errors are ignored, and a failed connection simply leaves the stream
    // on the server.
    natsConnection *nc = raw_connect(false);
    jsCtx *js = nullptr;
    if (nc && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK)
        js_DeleteStream(js, stream, nullptr, nullptr);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}

std::optional<double> pushpull_ours(size_t samples, int n) {
    std::string name = fresh_name("pp");
    std::string ep = g_url + "/" + name;
    qv_ctx *push = qv_push_create(ep.c_str(), QV_SAMPLE_CF32);
    // Created only when the push side exists. If either is missing the result stays empty, but the
    // cleanup at the end still runs.
    qv_ctx *pull = push ? qv_pull_create(ep.c_str()) : nullptr;
    std::optional<double> result;
    if (push && pull) {
        qv_pull_set_timeout(pull, 10000);
        std::vector<float> data(2 * samples, 0.5f);
        std::atomic<bool> ok{true};
        Clock::time_point end;
        std::thread rx([&] {
            for (int i = 0; i < n; ++i) {
                qv_msg *m = nullptr;
                qv_frame_header h;
                // Demands the exact sequence 0, 1, 2 and so on, so a lost, repeated or reordered
                // frame fails the run. The acknowledgement is part of the timed work.
                if (qv_pull_recv(pull, &m, &h) != QV_OK || h.seq != uint64_t(i) ||
                    qv_msg_ack(m) != QV_OK) {
                    ok = false;
                    // A frame with the wrong seq or a failed ack has still been received and must
                    // be freed before leaving.
                    if (m) qv_msg_free(m);
                    return;
                }
                qv_msg_free(m);
            }
            end = Clock::now();
        });
        auto t0 = Clock::now();
        for (int i = 0; i < n && ok; ++i)
            if (qv_push_send_cf32(push, data.data(), samples, 1e6, 0) != QV_OK) ok = false;
        // The receiver does not look at ok, so after a failed send it ends only when its 10 s
        // receive timeout expires.
        rx.join();
        if (ok) result = double(n) / secs(t0, end);
    }
    qv_pull_destroy(pull);
    qv_push_destroy(push);
    // Done last, after both contexts are gone. Otherwise every repetition would leave a stream
    // behind on the server.
    delete_stream(("QV_WORK_" + name).c_str());
    return result;
}

// Reference: js_Publish and a pull subscription bound to a durable consumer with the same
// configuration (work-queue stream, explicit ack, 5 s ack wait, 1000 pending), Fetch(1) + Ack,
// SendAsap on both connections.
std::optional<double> pushpull_ref(size_t samples, int n) {
    std::string name = fresh_name("pp");
    std::string stream = "REF_" + name, durable = "REFC_" + name,
                subject = "refwork." + name + ".CF32";
    std::string filter = "refwork." + name + ".>";
    // Publisher and consumer each get their own connection and JetStream context, so acks and
    // publishes do not share a socket.
    natsConnection *pc = raw_connect(true), *cc = raw_connect(true);
    jsCtx *pjs = nullptr, *cjs = nullptr;
    natsSubscription *sub = nullptr;
    // The steps below build on each other: stream, then consumer, then subscription. Each runs
    // only if the one before worked, and the cleanup at the end copes with stopping at any point.
    bool ok = pc && cc && natsConnection_JetStream(&pjs, pc, nullptr) == NATS_OK &&
              natsConnection_JetStream(&cjs, cc, nullptr) == NATS_OK;
    if (ok) {
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = stream.c_str();
        const char *subs[] = {filter.c_str()};
        sc.Subjects = subs;
        sc.SubjectsLen = 1;
        // Under this policy the server removes a message once it is acknowledged, so the ack is
        // real work for the server here too.
        sc.Retention = js_WorkQueuePolicy;
        // Messages go to the server's file store, so its cost is part of the measured rate.
        sc.Storage = js_FileStorage;
        sc.Replicas = 1;
        ok = js_AddStream(nullptr, pjs, &sc, nullptr, nullptr) == NATS_OK;
    }
    if (ok) {
        jsConsumerConfig cfg;
        jsConsumerConfig_Init(&cfg);
        cfg.Durable = durable.c_str();
        cfg.AckPolicy = js_AckExplicit;
        // In nanoseconds: 5000000000 is 5 s. A message not acknowledged by then is delivered
        // again, and its old seq would fail the check below.
        cfg.AckWait = 5000000000LL;
        cfg.MaxAckPending = 1000;
        cfg.FilterSubject = filter.c_str();
        ok = js_AddConsumer(nullptr, cjs, stream.c_str(), &cfg, nullptr, nullptr) == NATS_OK;
    }
    if (ok) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        // Naming both stream and consumer binds to the consumer made above instead of creating
        // another with default settings.
        so.Stream = stream.c_str();
        so.Consumer = durable.c_str();
        so.ManualAck = true;
        ok = js_PullSubscribe(&sub, cjs, filter.c_str(), durable.c_str(), nullptr, &so, nullptr) ==
             NATS_OK;
    }
    std::optional<double> result;
    if (ok) {
        std::vector<unsigned char> frame = wire_frame(samples * 8, false);
        std::atomic<bool> good{true};
        Clock::time_point end;
        std::thread rx([&] {
            for (int i = 0; i < n; ++i) {
                natsMsgList list{};
                // Asks for one message at a time, so each frame costs a pull request as well as an
                // ack. An empty batch counts as a failure.
                if (natsSubscription_Fetch(&list, sub, 1, 10000, nullptr) != NATS_OK ||
                    list.Count < 1) {
                    natsMsgList_Destroy(&list);
                    good = false;
                    return;
                }
                uint64_t seq;
                std::memcpy(&seq, natsMsg_GetData(list.Msgs[0]) + kSeqOffset, 8);
                // The ack is sent only if seq is the expected one; a failure of either ends the
                // receiver after the list is released.
                if (seq != uint64_t(i) || natsMsg_Ack(list.Msgs[0], nullptr) != NATS_OK)
                    good = false;
                // Frees the message as well as the list, so seq and the ack must be dealt with
                // first.
                natsMsgList_Destroy(&list);
                if (!good) return;
            }
            end = Clock::now();
        });
        auto t0 = Clock::now();
        for (int i = 0; i < n && good; ++i) {
            uint64_t seq = uint64_t(i);
            std::memcpy(frame.data() + kSeqOffset, &seq, 8);
            // Waits for the server's confirmation that the message is stored, so the publisher has
            // one frame outstanding at a time and can reuse the buffer at once.
            if (js_Publish(nullptr, pjs, subject.c_str(), frame.data(), int(frame.size()), nullptr,
                           nullptr) != NATS_OK)
                good = false;
        }
        rx.join();
        if (good) result = double(n) / secs(t0, end);
    }
    // Deletes the consumer along with the stream. It needs the context, so it comes before the
    // contexts and connections are destroyed.
    if (pjs) js_DeleteStream(pjs, stream.c_str(), nullptr, nullptr);
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(pjs);
    jsCtx_Destroy(cjs);
    natsConnection_Destroy(pc);
    natsConnection_Destroy(cc);
    return result;
}

void bench_pushpull() {
    std::vector<double> ours, ref;
    bool bad = false;
    for (int r = 0; r < kReps && !bad; ++r) {
        // 8192 samples of 8 bytes are 64 KiB, so each run moves 1000 frames, about 65.5 MB,
        // through the stream.
        auto a = pushpull_ours(8192, 1000);
        auto b = pushpull_ref(8192, 1000);
        if (!a || !b)
            bad = true;
        else
            ours.push_back(*a), ref.push_back(*b);
    }
    const char *name = "push->pull+ack cf32 64 KiB frames/s";
    if (bad)
        failed(name, "a frame was lost or refused");
    else
        paired_row(name, ours, ref, "%.0f");
}

// ---------------------------------------------------------------------------------------------
// (d) peak memory of a subscriber of 16 MiB fragmented frames

long status_kb(const char *field) {
    // Reads one value in kB of this process from Linux's status file. The name must be followed
    // directly by a colon, so a longer field that merely starts with it does not match; atol then
    // skips the blanks and stops before "kB". Returns -1 if the field is absent.
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// The child: subscribe, say "ready", receive the frames, report "hwm_kb base_kb queue_peak_bytes".
int rss_child(const char *mode, const char *url, const char *name, int frames) {
    // A separate process has its own globals, so the parent's address has to be set again here.
    g_url = url;
    const bool ours = std::strcmp(mode, "ours") == 0;
    std::string ep = g_url + "/" + name;
    qv_ctx *ctx = nullptr;
    natsConnection *nc = nullptr;
    natsSubscription *sub = nullptr;
    if (ours) {
        ctx = qv_sub_create(ep.c_str());
        // Exit code 3 means setup failed and 4 that receiving failed; the parent treats any code
        // but 0 as a failed run.
        if (!ctx || qv_pub_flush(ctx, 5000) != QV_OK) return 3;
        qv_sub_set_timeout(ctx, 30000);
        // Borrowed from the context to read the queue statistics at the end; it goes away with ctx
        // and must not be destroyed on its own.
        sub = ctx->sub;
    } else {
        nc = raw_connect(false);
        // The raw child listens to the frames that the parent's library publisher sends, so this
        // subject has to cover the one the library uses for the same name.
        std::string subject = std::string("iq.") + name + ".>";
        if (!nc || natsConnection_SubscribeSync(&sub, nc, subject.c_str()) != NATS_OK ||
            natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK ||
            natsConnection_Flush(nc) != NATS_OK)
            return 3;
    }
    // Taken after connecting and before any frame, so the library and client start-up is not
    // counted as growth.
    const long base = status_kb("VmRSS");
    // Tells the parent to start publishing, so it must come after the subscription was flushed.
    // Standard output is a pipe here and would hold the line back without the fflush, leaving both
    // processes waiting.
    std::printf("ready\n");
    std::fflush(stdout);
    const int64_t limit = ours ? ctx->max_payload : natsConnection_GetMaxPayload(nc);
    // The raw subscriber sees single fragments, so it has to work out how many make up one 16 MiB
    // frame, using the publisher's cutting rule.
    const size_t per_frame = fragment_sizes(16u * 1024 * 1024, limit).size();
    for (int i = 0; i < frames; ++i) {
        if (ours) {
            qv_msg *m = nullptr;
            if (qv_sub_recv(ctx, &m, nullptr) != QV_OK || qv_msg_size(m) != 16u * 1024 * 1024)
                return 4;
            qv_msg_free(m);
        } else {
            for (size_t j = 0; j < per_frame; ++j) {
                natsMsg *m = nullptr;
                if (natsSubscription_NextMsg(&m, sub, 30000) != NATS_OK) return 4;
                // Each fragment is dropped at once and nothing is put together, so the raw figure
                // shows the client's queue without a reassembly buffer.
                natsMsg_Destroy(m);
            }
        }
    }
    int max_bytes = 0;
    // Asks only for the highest number of bytes that ever waited in the subscription's queue; the
    // nulls skip the other counters. It has to run before the subscription is destroyed.
    natsSubscription_GetStats(sub, nullptr, nullptr, nullptr, &max_bytes, nullptr, nullptr);
    // VmHWM is the peak resident size over the life of the process, so brief peaks during
    // reception are included.
    std::printf("%ld %ld %d\n", status_kb("VmHWM"), base, max_bytes);
    std::fflush(stdout);
    if (ours)
        qv_sub_destroy(ctx);
    else {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
    }
    return 0;
}

// Growth is the child's peak resident size minus its size before the first frame; queue is the
// peak of bytes waiting in the client.
struct RssResult {
    double growth_mib = 0, queue_mib = 0;
};

// Each measurement needs a new process, since the peak resident size does not go down between
// cases, and the publisher's own buffers must stay out of the figure.
std::optional<RssResult> rss_run(const char *self, const char *mode, bool paced, int frames) {
    std::string name = fresh_name("rss");
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe. It has no use for the read
    // end, which is closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string frames_s = std::to_string(frames);
    // Six arguments with the program name, which is the count main checks for. The strings behind
    // these pointers must live until posix_spawn returns.
    char *argv[] = {const_cast<char *>(self),
                    const_cast<char *>("--rss-child"),
                    const_cast<char *>(mode),
                    const_cast<char *>(g_url.c_str()),
                    const_cast<char *>(name.c_str()),
                    const_cast<char *>(frames_s.c_str()),
                    nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its copy of the write end, or the reads below would never see end of
    // file when the child dies early.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    // From here the stream owns the descriptor, and fclose closes both.
    FILE *in = fdopen(fds[0], "r");
    char line[256];
    std::optional<RssResult> out;
    // Blocks until the child has subscribed. If it failed instead, the pipe ends, fgets returns
    // null and nothing is published.
    if (std::fgets(line, sizeof line, in) && std::strncmp(line, "ready", 5) == 0) {
        std::string ep = g_url + "/" + name;
        qv_ctx *pub = qv_pub_create(ep.c_str(), QV_SAMPLE_CF32);
        // 2 * 2 Mi floats are 2 Mi samples, and at 8 bytes each that is one 16 MiB frame.
        std::vector<float> data(2u * 2 * 1024 * 1024, 0.125f);
        bool ok = pub != nullptr;
        for (int i = 0; i < frames && ok; ++i) {
            ok = qv_pub_send_cf32(pub, data.data(), 2u * 1024 * 1024, 1e6, 0) == QV_OK;
            // Paced runs wait for the server after every frame, while burst runs send all frames
            // first. The flush confirms arrival at the server, not that the child has read the
            // frame.
            if (paced) ok = ok && qv_pub_flush(pub, 10000) == QV_OK;
        }
        if (ok) ok = qv_pub_flush(pub, 30000) == QV_OK;
        qv_pub_destroy(pub);
        long hwm = 0, base = 0;
        int queue = 0;
        // Waits for the child to take all frames and report. A peak of 30720 kB over a base of
        // 10240 kB gives 20 MiB of growth, and 8388608 queued bytes give 8 MiB.
        if (ok && std::fgets(line, sizeof line, in) &&
            std::sscanf(line, "%ld %ld %d", &hwm, &base, &queue) == 3)
            out = RssResult{double(hwm - base) / 1024.0, double(queue) / (1024.0 * 1024.0)};
    }
    std::fclose(in);
    int status = 0;
    // Reaps the child. Even a complete report is thrown away unless the child also exited with 0.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

void bench_rss(const char *self) {
    // Pacing limits how far the publisher runs ahead, while a burst lets the client queue build
    // up; the two show which part of the memory comes from the queue.
    for (bool paced : {true, false}) {
        const char *how = paced ? "paced" : "burst";
        auto ours = rss_run(self, "ours", paced, 8);
        auto raw = rss_run(self, "raw", paced, 8);
        std::string base = std::string("sub 8 x 16 MiB fragmented, ") + how + ": ";
        if (!ours || !raw) {
            failed(base + "peak RSS growth MiB", "child failed");
            continue;
        }
        // The difference of these two values feeds the last row: 40 MiB against 22 MiB leaves 18
        // MiB for the library, a ratio of 1.125 to one 16 MiB buffer.
        row(base + "peak RSS growth MiB (ref: raw nats.c sub)", ours->growth_mib, raw->growth_mib);
        row(base + "client queue peak MiB (ref: raw)", ours->queue_mib, raw->queue_mib);
        // What the library adds over the client's own queue, against one reassembly buffer.
        row(base + "RSS over raw MiB (ref: one 16 MiB buffer)", ours->growth_mib - raw->growth_mib,
            16.0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Checked before anything else, so that the child neither starts a server nor prints the table
    // heading into the pipe its parent is reading.
    if (argc == 6 && std::strcmp(argv[1], "--rss-child") == 0)
        return rss_child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    // Lives until main returns, so a private server outlasts every benchmark; it stays null when
    // the address comes from the environment.
    std::unique_ptr<qvtest::NatsServer> own;
    const char *env = std::getenv("QV_BENCH_URL");
    if (env && *env) {
        g_url = env;
    } else {
        own = std::make_unique<qvtest::NatsServer>();
        g_url = own->url();
    }
    // The argument is searched for inside each case name, so part of a name is enough: "pub" runs
    // pubsub and publish, "rss" only the memory case. Without an argument all run; text that
    // matches nothing prints just the heading.
    const char *only = argc > 1 ? argv[1] : "";
    std::printf("%-72s | %10s | %10s | %s\n", "case", "ours", "reference", "ratio");
    if (!*only || std::strstr("pubsub", only)) bench_pubsub();
    if (!*only || std::strstr("publish", only)) bench_publish();
    if (!*only || std::strstr("reqrep", only)) bench_reqrep();
    if (!*only || std::strstr("pushpull", only)) bench_pushpull();
    // This link leads to the running program, so the child is the same binary whatever path or
    // directory it was started from.
    if (!*only || std::strstr("rss", only)) bench_rss("/proc/self/exe");
    return 0;
}
