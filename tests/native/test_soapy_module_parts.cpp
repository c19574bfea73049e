// The SoapySDR module's own parts that need no SoapySDR: how device arguments name a stream and
// how a server is shown, and the sample conversions between wire types and SoapySDR formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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
    const auto w16 = run<int8_t, int16_t>(Fmt::CS8, Fmt::CS16, i8);
    const auto w32 = run<int8_t, int32_t>(Fmt::CS8, Fmt::CS32, i8);
    const auto n8 = run<int16_t, int8_t>(Fmt::CS16, Fmt::CS8, i16);
    for (size_t k = 0; k < i8.size(); ++k) {
        EXPECT_EQ(w16[k], i8[k] * 256) << k;
        EXPECT_EQ(w32[k], i8[k] * 16777216) << k;
        EXPECT_EQ(w16[k] >> 8, i8[k]) << k;  // and back
    }
    for (size_t k = 0; k < i16.size(); ++k) EXPECT_EQ(n8[k], static_cast<int8_t>(i16[k] >> 8)) << k;
    const auto same = run<int16_t, int16_t>(Fmt::CS16, Fmt::CS16, i16);
    EXPECT_EQ(same, i16);
}

TEST(SoapyConvert, IntegersBecomeFloatsByTheLibrarysScale) {
    const auto i16 = extremes<int16_t>();
    const auto f = run<int16_t, float>(Fmt::CS16, Fmt::CF32, i16);
    const auto d = run<int16_t, double>(Fmt::CS16, Fmt::CF64, i16);
    for (size_t k = 0; k < i16.size(); ++k) {
        EXPECT_EQ(f[k], static_cast<float>(static_cast<double>(i16[k]) * (1.0 / 32767.0))) << k;
        EXPECT_EQ(d[k], static_cast<double>(i16[k]) * (1.0 / 32767.0)) << k;
    }
    EXPECT_EQ(f[6], 1.0f);  // full scale is 1.0
    const auto i8 = extremes<int8_t>();
    const auto f8 = run<int8_t, float>(Fmt::CS8, Fmt::CF32, i8);
    for (size_t k = 0; k < i8.size(); ++k)
        EXPECT_EQ(f8[k], static_cast<float>(static_cast<double>(i8[k]) * (1.0 / 127.0))) << k;
}

TEST(SoapyConvert, FloatsBecomeIntegersSaturatedAsTheWaveformSinkDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in{0.0f,  1.0f, -1.0f, 1.5f, -1.5f,           0.5f,
                                -0.5f, nan,  inf,   -inf, 1.0f / 32767.0f, -0.99999f};
    const std::vector<int16_t> want16{
        0,
        32767,
        -32767,
        32767,
        -32767,
        16383,
        -16383,
        0,
        32767,
        -32767,
        static_cast<int16_t>(static_cast<double>(1.0f / 32767.0f) * 32767.0),
        static_cast<int16_t>(static_cast<double>(-0.99999f) * 32767.0)};
    EXPECT_EQ((run<float, int16_t>(Fmt::CF32, Fmt::CS16, in)), want16);
    const auto i8 = run<float, int8_t>(Fmt::CF32, Fmt::CS8, in);
    EXPECT_EQ(i8[1], 127);
    EXPECT_EQ(i8[2], -127);
    EXPECT_EQ(i8[5], 63);
    EXPECT_EQ(i8[7], 0);
    // cf64 goes through float first, as the sink's input is float.
    const std::vector<double> in64{0.25, -2.0, 1.0, 0.1};
    const auto o = run<double, int16_t>(Fmt::CF64, Fmt::CS16, in64);
    EXPECT_EQ(o[0], 8191);
    EXPECT_EQ(o[1], -32767);
    EXPECT_EQ(o[2], 32767);
    EXPECT_EQ(o[3], static_cast<int16_t>(static_cast<double>(0.1f) * 32767.0));
}

TEST(SoapyConvert, FormatsAndWireTypesCorrespond) {
    const Fmt all[] = {Fmt::CS8, Fmt::CS16, Fmt::CS32, Fmt::CF32, Fmt::CF64};
    for (Fmt f : all) {
        const uint32_t wire = qv::soapy::wire_from_fmt(f);
        EXPECT_EQ(qv::soapy::fmt_from_wire(wire), f);
        EXPECT_EQ(qv::soapy::fmt_size(f), qv_sample_size(wire));
        EXPECT_EQ(qv::soapy::fmt_from_soapy(qv::soapy::fmt_name(f)), f);
    }
    EXPECT_EQ(qv::soapy::fmt_from_wire(QV_SAMPLE_I16), Fmt::None);  // real types are not streamed
    EXPECT_EQ(qv::soapy::fmt_from_soapy("CU8"), Fmt::None);
}

}  // namespace
