// The quorvel device's Stream API. A receive stream owns a subscriber (or pull) context made at
// activation and released at deactivation; a transmit stream owns a publisher (or producer)
// context made at set-up, fills frames of its frame size and publishes each when full, at a
// burst's end or at deactivation.
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "soapy/quorvel_device.hpp"

namespace qv::soapy {
namespace {

// The formats in the order getStreamFormats lists them after the native one (and the format
// error names them): SoapySDR's usual CF32 first. The names come from the sample-type table.
constexpr Fmt kFormatOrder[] = {Fmt::CF32, Fmt::CI16, Fmt::CI8, Fmt::CF64, Fmt::CI32};

constexpr bool every_format_once() {
    size_t formats = 0;
    for (size_t i = 0; i < QV_STYPE_COUNT; ++i) {
        if (!fmt_name(static_cast<Fmt>(i))) continue;
        ++formats;
        size_t seen = 0;
        for (Fmt f : kFormatOrder) seen += f == static_cast<Fmt>(i) ? 1 : 0;
        if (seen != 1) return false;
    }
    return formats == sizeof kFormatOrder / sizeof kFormatOrder[0];
}
static_assert(every_format_once(), "kFormatOrder lists every SoapySDR format of the table once");

QvStream *as_qv(SoapySDR::Stream *s) { return reinterpret_cast<QvStream *>(s); }

// The io mutex of a stream, for activation and deactivation: counted in waiting while they
// wait for it, so that a read of the inactive stream stops waiting for them.
class IoTurn {
public:
    explicit IoTurn(QvStream &s) : s_(s) {
        s_.waiting.fetch_add(1);
        s_.io.lock();
        s_.waiting.fetch_sub(1);
    }
    ~IoTurn() { s_.io.unlock(); }
    IoTurn(const IoTurn &) = delete;
    IoTurn &operator=(const IoTurn &) = delete;

private:
    QvStream &s_;
};

long long offset_ns(const qv_frame_header &h, size_t samples) {
    if (!(h.sample_rate > 0.0)) return 0;
    return std::llround(static_cast<double>(samples) * 1e9 / h.sample_rate);
}

// A read of a stream not active: SoapySDR's clients expect the timeout and then
// SOAPY_SDR_TIMEOUT (a reading thread that loops would spin otherwise). An activation or
// deactivation waiting for the stream ends the wait within a slice.
int idle(QvStream &s, long timeoutUs) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
    while (s.waiting.load() == 0) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(left, std::chrono::milliseconds(kSliceMs)));
    }
    return SOAPY_SDR_TIMEOUT;
}

}  // namespace

void EventQueue::push(Event e) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (q_.size() == kMaxEvents) q_.pop_front();
        q_.push_back(e);
    }
    cv_.notify_all();
}

bool EventQueue::pop(Event &e, long timeout_us) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_us > 0)
        cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return !q_.empty(); });
    if (q_.empty()) return false;
    e = q_.front();
    q_.pop_front();
    return true;
}

/*******************************************************************
 * Stream API: formats and arguments
 ******************************************************************/

std::vector<std::string> QuorvelDevice::getStreamFormats(const int direction, const size_t) const {
    double fs = 0;
    const std::string native = getNativeStreamFormat(direction, 0, fs);
    std::vector<std::string> out{native};
    for (Fmt f : kFormatOrder)
        if (native != fmt_name(f)) out.emplace_back(fmt_name(f));
    return out;
}

std::string QuorvelDevice::getNativeStreamFormat(const int direction, const size_t,
                                                 double &fullScale) const {
    Fmt f = tx_defaults().wire;
    if (direction == SOAPY_SDR_RX) {
        const Known kn = known();
        f = kn.have ? kn.wire : kDefaultWire;
    }
    fullScale = fmt_full_scale(f);
    return fmt_name(f);
}

SoapySDR::ArgInfoList QuorvelDevice::getStreamArgsInfo(const int direction, const size_t) const {
    SoapySDR::ArgInfoList l;
    if (direction != SOAPY_SDR_TX) return l;
    for (const Arg &a : kArgs)
        if (a.use & kTxStreamArg) l.push_back(arg_info(a, readSetting(a.key)));
    return l;
}

/*******************************************************************
 * Stream API: set-up, activation
 ******************************************************************/

SoapySDR::Stream *QuorvelDevice::setupStream(const int direction, const std::string &format,
                                             const std::vector<size_t> &channels,
                                             const SoapySDR::Kwargs &args) {
    if (direction != SOAPY_SDR_RX && direction != SOAPY_SDR_TX)
        throw std::invalid_argument("quorvel: direction must be RX or TX");
    if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
        throw std::invalid_argument("quorvel: one channel, channel 0");
    const Fmt fmt = fmt_from_soapy(format);
    if (fmt == Fmt::None) {
        std::vector<std::string> names;
        for (Fmt f : kFormatOrder) names.emplace_back(fmt_name(f));
        throw std::invalid_argument("quorvel: format must be one of " + joined(names));
    }
    check_stream_args(direction == SOAPY_SDR_TX, args);
    auto s = std::make_unique<QvStream>();
    s->direction = direction;
    s->fmt = fmt;
    if (direction == SOAPY_SDR_TX) {
        const TxDefaults tx = tx_defaults();
        s->wire = args.count("type") ? parse_wire(args.at("type")) : tx.wire;
        s->frame = args.count("frame") ? parse_frame(args.at("frame")) : tx.frame;
        s->buf.resize(s->frame * fmt_size(s->wire));
        const uint32_t wt = wire_from_fmt(s->wire);
        s->ctx =
            pull_ ? qv_push_create(endpoint_.c_str(), wt) : qv_pub_create(endpoint_.c_str(), wt);
        if (!s->ctx)
            throw std::runtime_error(failure("cannot open " + loc_.name + " on " + masked_));
        try {
            s->sender = std::make_unique<TxSender>(s->ctx, s->events, s->buf.size());
        } catch (...) {
            if (pull_)
                qv_push_destroy(s->ctx);
            else
                qv_pub_destroy(s->ctx);
            throw;
        }
    }
    return reinterpret_cast<SoapySDR::Stream *>(s.release());
}

void QuorvelDevice::closeStream(SoapySDR::Stream *stream) {
    QvStream *s = as_qv(stream);
    if (!s) return;
    deactivateStream(stream, 0, 0);
    if (s->direction == SOAPY_SDR_TX) {
        s->sender.reset();
        if (pull_)
            qv_push_destroy(s->ctx);
        else
            qv_pub_destroy(s->ctx);
    }
    delete s;
}

size_t QuorvelDevice::getStreamMTU(SoapySDR::Stream *stream) const {
    const QvStream *s = as_qv(stream);
    if (s->direction == SOAPY_SDR_TX) return s->frame;
    std::lock_guard<std::mutex> lock(mu_);
    return known_.frame_samples ? static_cast<size_t>(known_.frame_samples) : kDefaultFrame;
}

// A stream runs from activation to deactivation: an activation time, a finite burst (numElems,
// END_BURST) or a deactivation time are not supported, and said so rather than ignored, as
// SoapySDR's contract asks.
int QuorvelDevice::activateStream(SoapySDR::Stream *stream, const int flags, const long long,
                                  const size_t numElems) {
    if (flags != 0 || numElems != 0) return SOAPY_SDR_NOT_SUPPORTED;
    QvStream *s = as_qv(stream);
    IoTurn io(*s);
    if (s->direction == SOAPY_SDR_RX && !s->ctx) {
        s->ctx = pull_ ? qv_pull_create(rx_endpoint_.c_str()) : qv_sub_create(rx_endpoint_.c_str());
        if (!s->ctx) {
            SoapySDR::log(SOAPY_SDR_ERROR,
                          failure("cannot receive " + loc_.name + " from " + masked_));
            return SOAPY_SDR_STREAM_ERROR;
        }
        s->lost_seen = 0;
        s->timeout_set = -2;
        s->overflow_pending = s->eos_pending = false;
        rx_active_.fetch_add(1);
    }
    s->active.store(true);
    return 0;
}

int QuorvelDevice::deactivateStream(SoapySDR::Stream *stream, const int flags, const long long) {
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    QvStream *s = as_qv(stream);
    const bool was_active = s->active.exchange(false);
    IoTurn io(*s);
    if (s->direction == SOAPY_SDR_TX) {
        if (!was_active) return 0;
        // Drain what is buffered, terminate the stream, and let it reach the server: after
        // the frame the sender may still be sending (it waits at most for the client's write
        // deadline), without a timeout, as deactivation has none.
        s->sender->wait_idle();
        const bool failed = s->sender->take_late_failure();
        const int rc =
            send_buffered(*s, Clock::now() + kNoDeadline, s->unterminated || s->buffered > 0, 0);
        qv_pub_flush(s->ctx, 0);
        return failed ? SOAPY_SDR_STREAM_ERROR : rc;
    }
    release_frame(*s);
    if (s->ctx) {
        if (pull_)
            qv_pull_destroy(s->ctx);
        else
            qv_sub_destroy(s->ctx);
        s->ctx = nullptr;
        rx_active_.fetch_sub(1);
    }
    return 0;
}

/*******************************************************************
 * Stream API: receive
 ******************************************************************/

void QuorvelDevice::release_frame(QvStream &s) const {
    if (!s.cur) return;
    if (pull_) qv_msg_ack(s.cur);
    qv_msg_free(s.cur);
    s.cur = nullptr;
    s.cur_n = s.cur_off = 0;
}

// Receives the next sample frame into s.cur: QV_OK, QV_ERR_EOS, QV_ERR_TIMEOUT once the deadline
// has passed (a default deadline: one short look), QV_ERR_INTERRUPTED, kDeactivated,
// QV_ERR_INVALID for a frame that is no use, or the library's failure. Sets s.overflow_pending
// when the library counted frames lost before this one.
int QuorvelDevice::next_frame(QvStream &s, Clock::time_point deadline) const {
    for (;;) {
        if (!s.active.load()) return kDeactivated;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
        if (wait != s.timeout_set) {
            if (pull_)
                qv_pull_set_timeout(s.ctx, wait);
            else
                qv_sub_set_timeout(s.ctx, wait);
            s.timeout_set = wait;
        }
        qv_msg *msg = nullptr;
        qv_frame_header h{};
        const int rc = pull_ ? qv_pull_recv(s.ctx, &msg, &h) : qv_sub_recv(s.ctx, &msg, &h);
        if (rc == QV_ERR_TIMEOUT) {
            if (wait == 0 || Clock::now() >= deadline) return QV_ERR_TIMEOUT;
            continue;
        }
        if (rc != QV_OK && rc != QV_ERR_EOS) return rc;
        qv_rx_stats st{};
        st.size = sizeof st;
        if (qv_ctx_rx_stats(s.ctx, &st) == QV_OK && st.lost > s.lost_seen) {
            s.lost_seen = st.lost;
            s.overflow_pending = true;
            s.events.push({SOAPY_SDR_OVERFLOW, 0, static_cast<long long>(h.timestamp_ns)});
        }
        if (rc == QV_ERR_EOS) {
            s.events.push({0, SOAPY_SDR_END_BURST, static_cast<long long>(h.timestamp_ns)});
            return QV_ERR_EOS;
        }
        const Fmt wire = fmt_from_wire(h.sample_type);
        if (wire == Fmt::None || h.kind != QV_KIND_SAMPLES ||
            qv_msg_size(msg) < h.num_samples * fmt_size(wire)) {
            if (pull_) qv_msg_ack(msg);
            qv_msg_free(msg);
            return QV_ERR_INVALID;
        }
        s.cur = msg;
        s.hdr = h;
        s.cur_wire = wire;
        s.cur_data = static_cast<const unsigned char *>(qv_msg_data(msg));
        s.cur_n = static_cast<size_t>(h.num_samples);
        s.cur_off = 0;
        learn(h);
        if (h.sample_rate > 0.0) {
            const long long end = static_cast<long long>(h.timestamp_ns) + offset_ns(h, s.cur_n);
            clock_offset_.store(end - static_cast<long long>(qv_get_timestamp_ns()));
        }
        if (s.cur_n == 0) release_frame(s);
        return QV_OK;
    }
}

int QuorvelDevice::readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t numElems,
                              int &flags, long long &timeNs, const long timeoutUs) {
    QvStream *s = as_qv(stream);
    flags = 0;
    timeNs = 0;
    if (s->direction != SOAPY_SDR_RX) return SOAPY_SDR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> io(s->io);
    if (!s->active.load() || !s->ctx) return idle(*s, timeoutUs);
    if (s->overflow_pending) {
        s->overflow_pending = false;
        return SOAPY_SDR_OVERFLOW;
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
    auto *out = static_cast<unsigned char *>(buffs[0]);
    const size_t osize = fmt_size(s->fmt);
    size_t got = 0;
    double rate_of_first = 0.0;
    while (got < numElems) {
        if (s->cur) {
            // One read is one run of samples: a frame at another rate, or one whose time does
            // not continue the samples before it, starts the next read with its own time.
            if (got > 0 && (s->hdr.sample_rate != rate_of_first ||
                            std::llabs(static_cast<long long>(s->hdr.timestamp_ns) - timeNs -
                                       offset_ns(s->hdr, got)) > kTimeJumpNs))
                break;
            const size_t take = std::min(s->cur_n - s->cur_off, numElems - got);
            if (got == 0) {
                rate_of_first = s->hdr.sample_rate;
                timeNs =
                    static_cast<long long>(s->hdr.timestamp_ns) + offset_ns(s->hdr, s->cur_off);
                flags |= SOAPY_SDR_HAS_TIME;
            }
            convert(s->cur_wire, s->cur_data + s->cur_off * fmt_size(s->cur_wire), s->fmt,
                    out + got * osize, take);
            s->cur_off += take;
            got += take;
            if (s->cur_off == s->cur_n) release_frame(*s);
            continue;
        }
        if (s->eos_pending) {
            s->eos_pending = false;
            flags |= SOAPY_SDR_END_BURST;
            break;
        }
        // Only the first frame of a read waits for the caller's timeout; later ones are taken
        // when they are already there.
        const int rc = next_frame(*s, got == 0 ? deadline : Clock::time_point{});
        if (rc == QV_OK || rc == QV_ERR_EOS) {
            if (rc == QV_ERR_EOS) s->eos_pending = true;
            if (s->overflow_pending) {
                if (got > 0) break;
                s->overflow_pending = false;
                return SOAPY_SDR_OVERFLOW;
            }
            continue;
        }
        if (rc == QV_ERR_INVALID) continue;  // a refused or abandoned frame: the next one
        if (rc == QV_ERR_TIMEOUT || rc == QV_ERR_INTERRUPTED || rc == kDeactivated) break;
        if (got > 0) break;
        s->events.push({SOAPY_SDR_STREAM_ERROR, 0, 0});
        return SOAPY_SDR_STREAM_ERROR;
    }
    if (got == 0 && !(flags & SOAPY_SDR_END_BURST)) return SOAPY_SDR_TIMEOUT;
    return static_cast<int>(got);
}

int QuorvelDevice::readStreamStatus(SoapySDR::Stream *stream, size_t &chanMask, int &flags,
                                    long long &timeNs, const long timeoutUs) {
    QvStream *s = as_qv(stream);
    Event e{};
    if (!s->events.pop(e, timeoutUs)) return SOAPY_SDR_TIMEOUT;
    chanMask = 1;
    flags = e.flags;
    timeNs = e.time_ns;
    return e.ret;
}

/*******************************************************************
 * Stream API: transmit
 ******************************************************************/

// True when timeNs is the time of the sample after those buffered (within a microsecond).
bool QuorvelDevice::continues(const QvStream &s, long long timeNs) const {
    double rate;
    {
        std::lock_guard<std::mutex> lock(mu_);
        rate = req(SOAPY_SDR_TX).rate;
    }
    if (!(rate > 0)) return false;
    const double expect =
        static_cast<double>(s.next_ts) + static_cast<double>(s.buffered) * 1e9 / rate;
    return std::fabs(static_cast<double>(timeNs) - expect) <= 1000.0;
}

// Hands the frame being filled (if any) and, with eos, the end of stream to the stream's sender
// once it is idle, by the deadline: 0 when they went out or go on in the background,
// kSenderBusy when the sender is still busy at the deadline (nothing changed), or
// SOAPY_SDR_STREAM_ERROR when the send failed within the deadline.
int QuorvelDevice::send_buffered(QvStream &s, Clock::time_point deadline, bool eos, int flags) {
    if (s.buffered == 0 && !eos) return 0;
    if (!s.sender->idle_by(deadline)) return kSenderBusy;
    TxSender::Job job;
    if (s.buffered) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            job.rate = req(SOAPY_SDR_TX).rate;
            job.fc = req(SOAPY_SDR_TX).fc;
        }
        job.n = s.buffered;
        job.wire = s.wire;
        if (s.timed) {
            job.stamp = true;
            job.ts = s.next_ts;
            if (job.rate > 0)
                s.next_ts += static_cast<uint64_t>(
                    std::llround(static_cast<double>(s.buffered) * 1e9 / job.rate));
        }
    }
    job.eos = eos;
    job.eos_flags = flags;
    job.eos_ts = s.next_ts;
    const int rc = s.sender->run(job, s.buf, deadline);
    s.buffered = 0;
    if (job.n && rc == 0) s.unterminated = true;
    if (eos) s.unterminated = false;
    return rc;
}

// A write takes samples into the frame being filled; a full frame, or the last one of a burst
// or packet, is handed to the stream's sender. A write whose frame the sender cannot take
// within the timeout (a server that stopped reading) returns the samples it took before that,
// or SOAPY_SDR_TIMEOUT: the application writes them again. A burst ends only with a write that
// handed over its last frame and the end of stream; a write that could not gives back the
// samples it put into that frame.
int QuorvelDevice::writeStream(SoapySDR::Stream *stream, const void *const *buffs,
                               const size_t numElems, int &flags, const long long timeNs,
                               const long timeoutUs) {
    QvStream *s = as_qv(stream);
    if (s->direction != SOAPY_SDR_TX) return SOAPY_SDR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> io(s->io);
    if (!s->active.load()) return SOAPY_SDR_STREAM_ERROR;
    if (s->sender->take_late_failure()) return SOAPY_SDR_STREAM_ERROR;  // its event is queued
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(std::max(0L, timeoutUs));
    // A time that continues the samples already buffered keeps filling the frame; any other
    // time starts a new frame with it.
    if ((flags & SOAPY_SDR_HAS_TIME) && !(s->timed && s->buffered > 0 && continues(*s, timeNs))) {
        if (int rc = send_buffered(*s, deadline)) return rc == kSenderBusy ? SOAPY_SDR_TIMEOUT : rc;
        s->timed = true;
        s->next_ts = static_cast<uint64_t>(std::max(0LL, timeNs));
    }
    const auto *in = static_cast<const unsigned char *>(buffs[0]);
    const size_t isize = fmt_size(s->fmt), wsize = fmt_size(s->wire);
    size_t done = 0, take = 0, handed = 0;  // handed: samples of frames handed over
    auto failed = [&](int rc) {
        if (rc == kSenderBusy) return done > 0 ? static_cast<int>(done) : SOAPY_SDR_TIMEOUT;
        return handed > 0 ? static_cast<int>(handed) : rc;
    };
    while (done < numElems) {
        if (s->buffered == s->frame) {
            if (int rc = send_buffered(*s, deadline)) return failed(rc);
            handed = done;
        }
        take = std::min(s->frame - s->buffered, numElems - done);
        convert(s->fmt, in + done * isize, s->wire, s->buf.data() + s->buffered * wsize, take);
        s->buffered += take;
        done += take;
    }
    const bool last = (flags & (SOAPY_SDR_END_BURST | SOAPY_SDR_ONE_PACKET)) != 0;
    if (s->buffered == s->frame || last) {
        const int rc = send_buffered(*s, deadline, (flags & SOAPY_SDR_END_BURST) != 0, flags);
        if (rc == kSenderBusy && !last) return static_cast<int>(numElems);  // sent by the next
        if (rc == kSenderBusy) {
            s->buffered -= take;
            done -= take;
        }
        if (rc) return failed(rc);
    }
    return static_cast<int>(numElems);
}

}  // namespace qv::soapy
