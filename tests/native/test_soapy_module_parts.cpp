// The SoapySDR module's own parts that need no SoapySDR: how device arguments name a stream and
// how a server is shown, the table of device and stream arguments, and the sample conversions
// between wire types and SoapySDR formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <SoapySDR/Formats.h>

#include "kernels/convert_ref.hpp"
#include "soapy/arguments.hpp"
#include "soapy/convert.hpp"
#include "soapy/device_args.hpp"

namespace {

using qv::soapy::Fmt;

struct LocateCase {
    const char *url, *stream, *server, *name, *endpoint;
};

TEST(SoapyArgs, UrlAndStreamNameTheEndpoint) {
    const LocateCase cases[] = {
        {"nats://h:4222", "", "nats://h:4222", "default", "nats://h:4222/default"},
        {"nats://h:4222/", "", "nats://h:4222", "default", "nats://h:4222/default"},
        {"nats://h:4222/rx1", "", "nats://h:4222", "rx1", "nats://h:4222/rx1"},
        {"nats://h:4222/rx1", "rx2", "nats://h:4222", "rx2", "nats://h:4222/rx2"},
        {"nats://h:4222/a/b", "", "nats://h:4222", "a/b", "nats://h:4222/a/b"},
        // Endpoint options stay at the end, after whichever name is used.
        {"nats://h:4222?creds=/etc/x.creds", "rx1", "nats://h:4222", "rx1",
         "nats://h:4222/rx1?creds=/etc/x.creds"},
        {"nats://h:4222/rx1?ca=/c/a.pem&creds=/x", "rx9", "nats://h:4222", "rx9",
         "nats://h:4222/rx9?ca=/c/a.pem&creds=/x"},
        // A list of servers: the name follows the last one.
        {"nats://a:1,nats://b:2/rx1", "", "nats://a:1,nats://b:2", "rx1",
         "nats://a:1,nats://b:2/rx1"},
        {"tls://u:p@h:4443", "s", "tls://u:p@h:4443", "s", "tls://u:p@h:4443/s"},
        // A bare name: the library finds the server (NATS_URL, the nats context).
        {"rx1", "", "", "rx1", "rx1"},
        {"rx1", "rx2", "", "rx2", "rx2"},
        {"rx1?ca=/c/a.pem", "", "", "rx1", "rx1?ca=/c/a.pem"},
        {"?ca=/c/a.pem", "rx3", "", "rx3", "rx3?ca=/c/a.pem"},
    };
    for (const LocateCase &c : cases) {
        const qv::soapy::Location loc = qv::soapy::locate(c.url, c.stream);
        EXPECT_EQ(loc.server, c.server) << c.url;
        EXPECT_EQ(loc.name, c.name) << c.url;
        EXPECT_EQ(qv::soapy::endpoint_of(loc), c.endpoint) << c.url;
    }
}

TEST(SoapyArgs, ServersAreShownWithoutTheirUserPart) {
    const char *cases[][2] = {
        {"nats://h:4222", "nats://h:4222"},
        {"nats://alice:s3cret@h:4222", "nats://***@h:4222"},
        {"nats://tok3n@h:4222", "nats://***@h:4222"},
        {"tls://a:b@h1:1,tls://c:d@h2:2", "tls://***@h1:1,tls://***@h2:2"},
        {"nats://a:b@h1:1,nats://h2:2", "nats://***@h1:1,nats://h2:2"},
        {"nats://we:ird@pass@h:1", "nats://***@h:1"},  // the host starts after the last '@'
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qv::soapy::mask_server(c[0]), c[1]);
        EXPECT_EQ(qv::soapy::has_user_part(c[0]), std::strcmp(c[0], c[1]) != 0) << c[0];
    }
}

// Component values of each integer format and their full scale.
template <typename T>
std::vector<T> extremes() {
    const T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    return {lo, static_cast<T>(lo + 1), -1, 0,
            1,  static_cast<T>(hi - 1), hi, static_cast<T>(hi / 3)};
}

template <typename S, typename D>
std::vector<D> run(Fmt from, Fmt to, const std::vector<S> &comps) {
    // The source one byte off alignment, as payloads lie in transport messages.
    const auto *bytes = reinterpret_cast<const unsigned char *>(comps.data());
    std::vector<unsigned char> src(1);
    src.insert(src.end(), bytes, bytes + comps.size() * sizeof(S));
    std::vector<D> out(comps.size());
    qv::soapy::convert(from, src.data() + 1, to, out.data(), comps.size() / 2);
    return out;
}

TEST(SoapyConvert, IntegerWideningIsExactAndNarrowingShifts) {
    const auto i8 = extremes<int8_t>();
    const auto i16 = extremes<int16_t>();
    const auto w16 = run<int8_t, int16_t>(Fmt::CI8, Fmt::CI16, i8);
    const auto w32 = run<int8_t, int32_t>(Fmt::CI8, Fmt::CI32, i8);
    const auto n8 = run<int16_t, int8_t>(Fmt::CI16, Fmt::CI8, i16);
    for (size_t k = 0; k < i8.size(); ++k) {
        EXPECT_EQ(w16[k], i8[k] * 256) << k;
        EXPECT_EQ(w32[k], i8[k] * 16777216) << k;
        EXPECT_EQ(w16[k] >> 8, i8[k]) << k;  // and back
    }
    for (size_t k = 0; k < i16.size(); ++k) EXPECT_EQ(n8[k], static_cast<int8_t>(i16[k] >> 8)) << k;
    const auto same = run<int16_t, int16_t>(Fmt::CI16, Fmt::CI16, i16);
    EXPECT_EQ(same, i16);
}

TEST(SoapyConvert, IntegersBecomeFloatsByTheLibrarysScale) {
    const auto i16 = extremes<int16_t>();
    const auto f = run<int16_t, float>(Fmt::CI16, Fmt::CF32, i16);
    const auto d = run<int16_t, double>(Fmt::CI16, Fmt::CF64, i16);
    for (size_t k = 0; k < i16.size(); ++k) {
        EXPECT_EQ(f[k], static_cast<float>(static_cast<double>(i16[k]) * (1.0 / 32767.0))) << k;
        EXPECT_EQ(d[k], static_cast<double>(i16[k]) * (1.0 / 32767.0)) << k;
    }
    EXPECT_EQ(f[6], 1.0f);  // full scale is 1.0
    const auto i8 = extremes<int8_t>();
    const auto f8 = run<int8_t, float>(Fmt::CI8, Fmt::CF32, i8);
    for (size_t k = 0; k < i8.size(); ++k)
        EXPECT_EQ(f8[k], static_cast<float>(static_cast<double>(i8[k]) * (1.0 / 127.0))) << k;
}

// What the waveform sink's scalar reference writes for each component (kernels/convert_ref.hpp):
// the module must agree with it value for value, a double first narrowed to float.
template <typename T, int64_t F, typename S>
std::vector<T> by_reference(const std::vector<S> &in) {
    std::vector<T> out;
    for (S v : in) out.push_back(qv::kernels::saturate_component<T, F>(static_cast<float>(v)));
    return out;
}

TEST(SoapyConvert, FloatsBecomeIntegersSaturatedAsTheWaveformSinkDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in{0.0f,
                                1.0f,
                                -1.0f,
                                1.5f,
                                -1.5f,
                                0.5f,
                                -0.5f,
                                nan,
                                inf,
                                -inf,
                                1.0f / 32767.0f,
                                -0.99999f,
                                1.0000001f,
                                -1e-30f,
                                std::nextafter(1.0f, 0.0f),
                                0.1f};
    EXPECT_EQ((run<float, int8_t>(Fmt::CF32, Fmt::CI8, in)), (by_reference<int8_t, 127>(in)));
    EXPECT_EQ((run<float, int16_t>(Fmt::CF32, Fmt::CI16, in)), (by_reference<int16_t, 32767>(in)));
    EXPECT_EQ((run<float, int32_t>(Fmt::CF32, Fmt::CI32, in)),
              (by_reference<int32_t, 2147483647>(in)));
    // cf64 goes through float first, as the sink's input is float; 0.1 is not 0.1f.
    const std::vector<double> in64{0.25, -2.0, 1.0, 0.1, 1.0 + 1e-12, -1e300};
    EXPECT_EQ((run<double, int16_t>(Fmt::CF64, Fmt::CI16, in64)),
              (by_reference<int16_t, 32767>(in64)));
    EXPECT_EQ((run<double, int32_t>(Fmt::CF64, Fmt::CI32, in64)),
              (by_reference<int32_t, 2147483647>(in64)));
}

TEST(SoapyConvert, FormatsAndWireTypesCorrespond) {
    // Every complex type of the library's table is a SoapySDR format of SoapySDR's own name.
    const struct {
        uint32_t wire;
        const char *soapy;
    } cases[] = {{QV_SAMPLE_CI8, SOAPY_SDR_CS8},
                 {QV_SAMPLE_CI16, SOAPY_SDR_CS16},
                 {QV_SAMPLE_CI32, SOAPY_SDR_CS32},
                 {QV_SAMPLE_CF32, SOAPY_SDR_CF32},
                 {QV_SAMPLE_CF64, SOAPY_SDR_CF64}};
    for (const auto &c : cases) {
        const Fmt f = qv::soapy::fmt_from_soapy(c.soapy);
        ASSERT_NE(f, Fmt::None) << c.soapy;
        EXPECT_EQ(qv::soapy::wire_from_fmt(f), c.wire);
        EXPECT_EQ(qv::soapy::fmt_from_wire(c.wire), f);
        EXPECT_STREQ(qv::soapy::fmt_name(f), c.soapy);
        EXPECT_EQ(qv::soapy::fmt_size(f), qv_sample_size(c.wire));
        EXPECT_EQ(qv::soapy::parse_wire(qv::soapy::wire_name(f)), f) << c.soapy;
    }
    EXPECT_EQ(qv::soapy::fmt_from_wire(QV_SAMPLE_I16), Fmt::None);  // real types are not streamed
    EXPECT_EQ(qv::soapy::fmt_from_wire(0x5858u), Fmt::None);
    EXPECT_EQ(qv::soapy::fmt_from_soapy(SOAPY_SDR_CU8), Fmt::None);
    EXPECT_EQ(qv::soapy::fmt_from_soapy("cs16"), Fmt::None);  // SoapySDR's names are exact
    // A pair that is not two formats converts nothing.
    int16_t out[2] = {7, 7};
    const int16_t in[2] = {1, 2};
    qv::soapy::convert(Fmt::I16, in, Fmt::CI16, out, 1);
    EXPECT_EQ(out[0], 7);
}

// ---- the argument table ----

using Args = std::map<std::string, std::string>;

TEST(SoapyArguments, StreamArgumentsAreTheTransmitRowsOfTheTable) {
    const struct {
        bool transmit;
        Args args;
        const char *refused;  // the key named in the refusal, or null when accepted
    } cases[] = {
        {true, {}, nullptr},
        {true, {{"frame", "100"}, {"type", "cf32"}}, nullptr},
        {true, {{"frame", "100"}, {"mode", "pull"}}, "mode"},  // a device argument only
        {true, {{"bogus", "1"}}, "bogus"},
        {false, {}, nullptr},
        {false, {{"frame", "100"}}, "frame"},  // receive streams take none
    };
    for (const auto &c : cases) {
        if (!c.refused) {
            EXPECT_NO_THROW(qv::soapy::check_stream_args(c.transmit, c.args));
            continue;
        }
        try {
            qv::soapy::check_stream_args(c.transmit, c.args);
            ADD_FAILURE() << c.refused << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("quorvel: unknown stream argument ") + c.refused);
        }
    }
}

TEST(SoapyArguments, WireTypesByEitherNameInAnyCase) {
    const struct {
        const char *text;
        Fmt want;
    } cases[] = {{"ci16", Fmt::CI16}, {"CS16", Fmt::CI16}, {"Cf32", Fmt::CF32},
                 {"cs8", Fmt::CI8},   {"ci32", Fmt::CI32}, {"CF64", Fmt::CF64}};
    for (const auto &c : cases) EXPECT_EQ(qv::soapy::parse_wire(c.text), c.want) << c.text;
    for (const char *bad : {"i16", "cu8", "", "ci16 "}) {
        try {
            qv::soapy::parse_wire(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "quorvel: type must be one of ci16, ci8, ci32, cf32, cf64");
        }
    }
}

TEST(SoapyArguments, ReceiveLimitsBecomeEndpointOptions) {
    EXPECT_EQ(qv::soapy::receive_limits({}, true), "");
    EXPECT_EQ(qv::soapy::receive_limits({{"max_frame", "4M"}, {"queue", "64k"}, {"x", "1"}}, true),
              "?queue=64k&max_frame=4M");
    EXPECT_EQ(qv::soapy::receive_limits({{"queue_msgs", "3"}}, false), "&queue_msgs=3");
    for (const char *bad : {"", "1&x=2", "4 M", "-1"})
        EXPECT_THROW(qv::soapy::receive_limits({{"queue", bad}}, true), std::invalid_argument)
            << bad;
}

TEST(SoapyArguments, FrameAndPeekAreBoundedIntegers) {
    EXPECT_EQ(qv::soapy::parse_frame("1"), 1u);
    EXPECT_EQ(qv::soapy::parse_frame("0x100"), 256u);
    EXPECT_EQ(qv::soapy::parse_frame("16777216"), qv::soapy::kMaxFrame);
    for (const char *bad : {"0", "16777217", "12x", "", "-5"})
        EXPECT_THROW(qv::soapy::parse_frame(bad), std::invalid_argument) << bad;
}

}  // namespace
