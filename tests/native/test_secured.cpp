// Secured servers: user and password, token, NKey, TLS and mutual TLS, subject permissions,
// and a cluster given as a server list. Every failure text is checked for the secret.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "native/endpoint_helpers.hpp"
#include "native/secured_helpers.hpp"

namespace {

using namespace qvtest;

constexpr const char *kPassword = "s3cret-Pw";

// A server on its own port whose configuration is given; files it names live in its folder.
struct Configured {
    explicit Configured(const std::string &config, bool jetstream = false,
                        void (*prepare)(const std::string &) = nullptr)
        : srv(ServerOptions{0, jetstream, config, unused_port()}, false) {
        if (prepare) prepare(srv.dir());
        srv.start();
    }
    std::string at(const std::string &userinfo, const std::string &name,
                   const std::string &scheme = "nats://") const {
        return scheme + userinfo + "127.0.0.1:" + std::to_string(srv.port()) + "/" + name;
    }
    NatsServer srv;
};

void expect_no_secret(const std::string &text, const std::string &secret) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret shown in: " << text;
}

// A connect refused for want of credentials: the text says none were given and names what
// the server takes (all of named), and none of absent.
void expect_needs(const std::string &text, std::initializer_list<const char *> named,
                  std::initializer_list<const char *> absent = {}) {
    EXPECT_NE(text.find("authorization violation: the server needs credentials and none were "
                        "given"),
              std::string::npos)
        << text;
    for (const char *n : named) EXPECT_NE(text.find(n), std::string::npos) << n << ": " << text;
    for (const char *a : absent) EXPECT_EQ(text.find(a), std::string::npos) << a << ": " << text;
}

struct EnvVar {
    EnvVar(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~EnvVar() { unsetenv(name_); }
    const char *name_;
};

TEST(Secured, UserAndPassword) {
    Configured s(std::string("authorization { users = [ {user: alice, password: \"") + kPassword +
                 "\"} ] }");
    const std::string name = unique_name("up");
    expect_delivery(s.at(std::string("alice:") + kPassword + "@", name),
                    s.at(std::string("alice:") + kPassword + "@", name));
    // From the environment, as the nats tool reads it.
    {
        EnvVar u("NATS_USER", "alice"), p("NATS_PASSWORD", kPassword);
        expect_delivery(s.at("", name), s.at("", name));
        // The endpoint's own authentication wins over the environment's.
        EXPECT_EQ(qv_sub_create(s.at("", name + "?user=mallory").c_str()), nullptr);
    }
    // A wrong password fails at once with a clear reason, and shows no password.
    const std::string wrong = s.at("alice:wrong-Pw@", name);
    EXPECT_EQ(qv_sub_create(wrong.c_str()), nullptr);
    const std::string err = qv_last_error();
    EXPECT_NE(err.find("authorization violation"), std::string::npos) << err;
    EXPECT_NE(err.find("refused the credentials given, the user 'alice'"), std::string::npos)
        << err;
    EXPECT_NE(err.find("nats://alice:***@127.0.0.1"), std::string::npos) << err;
    expect_no_secret(err, "wrong-Pw");
    // Without credentials the text says which the server takes: no nonce in its INFO, so a
    // user and password or a token, and no NKey.
    EXPECT_EQ(qv_pub_create(s.at("", name).c_str(), QV_SAMPLE_CF32), nullptr);
    expect_needs(qv_last_error(), {"user and password", "NATS_USER", "token"}, {"NKey"});
}

TEST(Secured, Token) {
    Configured s("authorization { token: \"tok-S3cret\" }");
    const std::string name = unique_name("tok");
    expect_delivery(s.at("tok-S3cret@", name), s.at("tok-S3cret@", name));
    EXPECT_EQ(qv_sub_create(s.at("tok-Wrong@", name).c_str()), nullptr);
    const std::string err = qv_last_error();
    EXPECT_NE(err.find("authorization violation"), std::string::npos) << err;
    EXPECT_NE(err.find("refused the credentials given, the token"), std::string::npos) << err;
    EXPECT_NE(err.find("nats://***@127.0.0.1"), std::string::npos) << err;
    expect_no_secret(err, "tok-Wrong");
    EXPECT_EQ(qv_sub_create(s.at("", name).c_str()), nullptr);
    expect_needs(qv_last_error(), {"token (nats://TOKEN@HOST)"}, {"NKey"});
    // A seed where the server offers nothing to sign: the text says it takes none.
    const NKeyUser user = make_nkey_user();
    const std::string seed = s.srv.dir() + "/user.nk";
    write_file(seed, user.seed + "\n");
    EXPECT_EQ(qv_sub_create(s.at("", name + "?nkey=" + seed).c_str()), nullptr);
    const std::string signed_err = qv_last_error();
    EXPECT_NE(signed_err.find("the NKey of the seed file '" + seed +
                              "' (from ?nkey=): it takes "
                              "no NKey or credentials file"),
              std::string::npos)
        << signed_err;
    expect_no_secret(signed_err, user.seed);
}

std::string g_nkey_public;

TEST(Secured, NKeySeedFile) {
    const NKeyUser user = make_nkey_user();
    Configured s("authorization { users = [ {nkey: " + user.public_ + "} ] }");
    const std::string seed = s.srv.dir() + "/user.nk";
    write_file(seed, user.seed + "\n");
    const std::string name = unique_name("nk");
    expect_delivery(s.at("", name + "?nkey=" + seed), s.at("", name + "?nkey=" + seed));
    {
        EnvVar e("NATS_NKEY", seed);
        expect_delivery(s.at("", name), s.at("", name));
    }
    EXPECT_EQ(qv_sub_create(s.at("", name).c_str()), nullptr);  // no credentials
    expect_needs(qv_last_error(), {"NKey (?nkey=SEED_FILE or NATS_NKEY)", "NATS_CREDS"});
    const std::string bad = s.srv.dir() + "/bad.nk";
    write_file(bad, "not a seed\n");
    EXPECT_EQ(qv_sub_create(s.at("", name + "?nkey=" + bad).c_str()), nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("holds no valid seed"), std::string::npos)
        << qv_last_error();
    expect_no_secret(qv_last_error(), user.seed);
}

// A credentials file (user JWT and seed) against a server in operator mode.
TEST(Secured, CredentialsFile) {
    const Decentralised d = make_decentralised();
    Configured s(d.server_config);
    const std::string creds = s.srv.dir() + "/user.creds";
    write_file(creds, d.creds);
    const std::string name = unique_name("creds");
    expect_delivery(s.at("", name + "?creds=" + creds), s.at("", name + "?creds=" + creds));
    {
        EnvVar e("NATS_CREDS", creds);
        expect_delivery(s.at("", name), s.at("", name));
    }
    EXPECT_EQ(qv_sub_create(s.at("", name).c_str()), nullptr);
    expect_needs(qv_last_error(), {"credentials file (?creds=FILE or NATS_CREDS)"});
    EXPECT_EQ(qv_sub_create(s.at("", name + "?creds=/nonexistent.creds").c_str()), nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("credentials file"), std::string::npos)
        << qv_last_error();
}

// A signing identity connects every time. The client drops a signature whose first byte is 0
// (one nonce in 256), so a few hundred connects of each kind show a refusal nearly always
// unless the library connects again; a key the server does not know stays refused.
TEST(Secured, EverySignedConnectIsAccepted) {
    const NKeyUser user = make_nkey_user(), stranger = make_nkey_user();
    const Decentralised d = make_decentralised();
    Configured nkey_server("authorization { users = [ {nkey: " + user.public_ + "} ] }");
    Configured jwt_server(d.server_config);
    const std::string seed = nkey_server.srv.dir() + "/user.nk";
    const std::string other = nkey_server.srv.dir() + "/stranger.nk";
    const std::string creds = jwt_server.srv.dir() + "/user.creds";
    write_file(seed, user.seed + "\n");
    write_file(other, stranger.seed + "\n");
    write_file(creds, d.creds);
    const struct {
        const char *what;
        std::string endpoint;
    } cases[] = {
        {"NKey seed", nkey_server.at("", unique_name("sig") + "?nkey=" + seed)},
        {"credentials", jwt_server.at("", unique_name("sig") + "?creds=" + creds)},
    };
    for (const auto &c : cases) {
        int refused = 0;
        std::string why;
        for (int i = 0; i < 400; ++i) {
            Sub sub(qv_sub_create(c.endpoint.c_str()));
            if (!sub) {
                ++refused;
                why = qv_last_error();
            }
        }
        EXPECT_EQ(refused, 0) << c.what << ": " << why;
    }
    EXPECT_EQ(qv_sub_create(nkey_server.at("", unique_name("sig") + "?nkey=" + other).c_str()),
              nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("authorization violation"), std::string::npos)
        << qv_last_error();
}

void certificates(const std::string &dir) { make_certificates(dir); }

TEST(Secured, TlsWithATestCa) {
    Configured s("tls { cert_file: \"$DIR/server.pem\", key_file: \"$DIR/server.key\" }", false,
                 certificates);
    const std::string ca = s.srv.dir() + "/ca.pem";
    const std::string name = unique_name("tls");
    expect_delivery(s.at("", name + "?ca=" + ca, "tls://"), s.at("", name + "?ca=" + ca, "tls://"));
    {
        EnvVar e("NATS_CA", ca);  // a CA alone asks for TLS, as with the nats tool
        expect_delivery(s.at("", name), s.at("", name, "tls://"));
    }
    struct Case {
        std::string endpoint;
        const char *why;
    };
    // The server's certificate as the CA: it is not the one that signed it.
    const std::string wrong_ca = s.srv.dir() + "/server.pem";
    const std::string untrusted = "a CA this client does not trust: give that CA's certificate "
                                  "with ?ca=FILE or NATS_CA";
    const Case cases[] = {
        {s.at("", name, "tls://"), "unable to get local issuer certificate"},
        {s.at("", name, "tls://"), untrusted.c_str()},
        {s.at("", name), "TLS handshake"},  // the client follows the server into TLS
        {s.at("", name), untrusted.c_str()},
        {s.at("", name + "?ca=" + wrong_ca, "tls://"),
         "is not signed by the CA file '$DIR/server.pem' (from ?ca=): give the CA that signed "
         "it with ?ca=FILE or NATS_CA"},
        {s.at("", name + "?ca=" + s.srv.dir() + "/none.pem", "tls://"),
         "CA file '$DIR/none.pem' (from ?ca=) cannot be read: No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string why = c.why;
        if (const size_t d = why.find("$DIR"); d != std::string::npos)
            why.replace(d, 4, s.srv.dir());
        EXPECT_EQ(qv_sub_create(c.endpoint.c_str()), nullptr);
        const std::string err = qv_last_error();
        EXPECT_NE(err.find(why), std::string::npos) << err;
        EXPECT_EQ(err.find("(null)"), std::string::npos) << err;
        EXPECT_EQ(err.find("\\'"), std::string::npos) << err;  // no escaped quotes
    }
    // Each TLS file from the environment is named with the variable that gave it.
    const struct {
        const char *var, *what, *other, *other_file;
    } files[] = {{"NATS_CERT", "client certificate file", "NATS_KEY", "/server.key"},
                 {"NATS_KEY", "client key file", "NATS_CERT", "/server.pem"}};
    for (const auto &f : files) {
        EnvVar e(f.var, s.srv.dir() + "/absent.pem"), other(f.other, s.srv.dir() + f.other_file);
        EXPECT_EQ(qv_sub_create(s.at("", name + "?ca=" + ca, "tls://").c_str()), nullptr);
        EXPECT_NE(std::string(qv_last_error())
                      .find(std::string(f.what) + " '" + s.srv.dir() + "/absent.pem' (from " +
                            f.var + ") cannot be read: No such file or directory"),
                  std::string::npos)
            << qv_last_error();
    }
    {
        EnvVar e("NATS_CA", s.srv.dir() + "/absent.pem");
        EXPECT_EQ(qv_sub_create(s.at("", name, "tls://").c_str()), nullptr);
        EXPECT_NE(std::string(qv_last_error())
                      .find("CA file '" + s.srv.dir() +
                            "/absent.pem' (from NATS_CA) cannot be "
                            "read: No such file or directory"),
                  std::string::npos)
            << qv_last_error();
    }
}

TEST(Secured, MutualTls) {
    Configured s("tls { cert_file: \"$DIR/server.pem\", key_file: \"$DIR/server.key\", "
                 "ca_file: \"$DIR/ca.pem\", verify: true }",
                 false, certificates);
    const std::string d = s.srv.dir();
    const std::string name = unique_name("mtls");
    const std::string q = "?ca=" + d + "/ca.pem&cert=" + d + "/client.pem&key=" + d + "/client.key";
    expect_delivery(s.at("", name + q, "tls://"), s.at("", name + q, "tls://"));
    {
        EnvVar c("NATS_CERT", d + "/client.pem"), k("NATS_KEY", d + "/client.key");
        expect_delivery(s.at("", name + "?ca=" + d + "/ca.pem", "tls://"),
                        s.at("", name + "?ca=" + d + "/ca.pem", "tls://"));
    }
    EXPECT_EQ(qv_sub_create(s.at("", name + "?ca=" + d + "/ca.pem", "tls://").c_str()), nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("client certificate"), std::string::npos)
        << qv_last_error();
}

const char *kPermissions = "authorization { users = ["
                           " {user: pubonly, password: pw1, permissions: {publish: [\"iq.>\"], "
                           "subscribe: {deny: [\">\"]}}},"
                           " {user: subonly, password: pw2, permissions: {subscribe: [\"iq.>\", "
                           "\"_INBOX.>\"], publish: {deny: [\">\"]}}}"
                           "] }";

// A subscription the server refuses fails the create, naming the subject; a publish it
// refuses makes the next flush, send or drain fail with the server's text.
TEST(Secured, PermissionViolationsAreNotSuccess) {
    Configured s(kPermissions);
    const std::string name = unique_name("perm");
    EXPECT_EQ(qv_sub_create(s.at("pubonly:pw1@", name).c_str()), nullptr);
    std::string err = qv_last_error();
    EXPECT_NE(err.find("permission denied to subscribe to 'iq." + name + ".*'"), std::string::npos)
        << err;
    expect_no_secret(err, "pw1");

    Sub sub(qv_sub_create(s.at("subonly:pw2@", name).c_str()));
    ASSERT_TRUE(sub) << qv_last_error();
    Pub pub(qv_pub_create(s.at("subonly:pw2@", name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(pub) << qv_last_error();
    auto iq = ramp(8);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);  // refused later
    EXPECT_EQ(qv_pub_flush(pub.get(), 0), QV_ERR_SEND);
    err = qv_ctx_last_error(pub.get());
    EXPECT_NE(err.find("Permissions Violation for Publish to"), std::string::npos) << err;
    EXPECT_NE(err.find("iq." + name + ".CF32"), std::string::npos) << err;
    // Reported once: the connection stays usable for what is allowed.
    EXPECT_EQ(qv_pub_flush(pub.get(), 0), QV_OK);
    ASSERT_EQ(qv_pub_send_cf32(pub.get(), iq.data(), 4, 1, 2), QV_OK);
    EXPECT_EQ(qv_stream_drain(pub.get(), 0), QV_ERR_SEND);
    EXPECT_NE(std::string(qv_ctx_last_error(pub.get())).find("Permissions Violation"),
              std::string::npos);

    // The one with publish rights delivers to the one with subscribe rights.
    Pub good(qv_pub_create(s.at("pubonly:pw1@", name).c_str(), QV_SAMPLE_CF32));
    ASSERT_TRUE(good);
    ASSERT_EQ(qv_pub_send_cf32(good.get(), iq.data(), 4, 1, 2), QV_OK);
    EXPECT_EQ(qv_pub_flush(good.get(), 0), QV_OK);
    qv_sub_set_timeout(sub.get(), 5000);
    qv_msg *m = nullptr;
    ASSERT_EQ(qv_sub_recv(sub.get(), &m, nullptr), QV_OK);
    qv_msg_free(m);
}

// A two-node cluster given as a server list: the first node down, the second serves.
TEST(Secured, ClusterServerListWithTheFirstNodeDown) {
    const int pa = unused_port(), pb = unused_port(), ra = unused_port(), rb = unused_port();
    auto node = [](int route, int other) {
        return "cluster { name: qvc, listen: 127.0.0.1:" + std::to_string(route) +
               ", routes: [nats-route://127.0.0.1:" + std::to_string(other) + "] }";
    };
    NatsServer a(ServerOptions{0, false, node(ra, rb), pa});
    NatsServer b(ServerOptions{0, false, node(rb, ra), pb});
    a.stop();
    const std::string ep = "nats://127.0.0.1:" + std::to_string(pa) +
                           ",127.0.0.1:" + std::to_string(pb) + "/" + unique_name("cl");
    expect_delivery(ep, ep);
}

}  // namespace
