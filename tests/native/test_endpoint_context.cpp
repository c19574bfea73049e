// Bare names and the nats tool's conventions: NATS_URL, the selected nats context (files in a
// temporary configuration folder), the default server, and which of them wins; contexts that
// carry credentials and a CA against secured servers; hostile or broken context files.
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "native/endpoint_helpers.hpp"
#include "native/secured_helpers.hpp"

namespace {

using namespace qvtest;

constexpr const char *kPassword = "ctx-S3cret-Pw";

// Every variable these tests read, cleared for the test and restored after it; the
// configuration folder is a fresh temporary one (XDG_CONFIG_HOME unset, HOME set to it).
class Env : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *v : kVars) {
            if (const char *was = std::getenv(v)) saved_[v] = was;
            unsetenv(v);
        }
        char tmpl[] = "/tmp/qvtest-ctx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        for (const char *v : kVars) unsetenv(v);
        for (const auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
        (void)std::system(("rm -rf '" + home_ + "'").c_str());
    }
    // ~/.config/nats (or dir/nats), with context NAME.json holding json.
    void context(const std::string &name, const std::string &json, const std::string &dir = "") {
        const std::string base = (dir.empty() ? home_ + "/.config" : dir) + "/nats";
        (void)std::system(("mkdir -p '" + base + "/context'").c_str());
        write_file(base + "/context/" + name + ".json", json);
    }
    void select(const std::string &name, const std::string &dir = "") {
        const std::string base = (dir.empty() ? home_ + "/.config" : dir) + "/nats";
        (void)std::system(("mkdir -p '" + base + "'").c_str());
        write_file(base + "/context.txt", name + "\n");
    }
    static std::string servers(const std::string &endpoint) {
        char out[1024];
        const size_t n = qv_endpoint_servers(endpoint.c_str(), out, sizeof out);
        return n ? std::string(out) : "ERROR: " + std::string(qv_last_error());
    }
    std::string home_;

private:
    static constexpr const char *kVars[] = {
        "HOME",       "XDG_CONFIG_HOME", "NATS_URL", "NATS_CONTEXT", "NATS_USER", "NATS_PASSWORD",
        "NATS_CREDS", "NATS_NKEY",       "NATS_CA",  "NATS_CERT",    "NATS_KEY"};
    std::map<std::string, std::string> saved_;
};

std::string local(int port) { return "nats://127.0.0.1:" + std::to_string(port); }

void expect_no_secret(const std::string &text, const std::string &secret) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret shown in: " << text;
}

// Where a bare name's servers come from, in order: NATS_URL, the selected context's url,
// the default. An endpoint that names its servers keeps them whatever is set.
TEST_F(Env, ServersOfABareName) {
    EXPECT_EQ(servers("rx1"), "nats://127.0.0.1:4222");
    EXPECT_EQ(servers("rx1?ca=/x.pem"), "nats://127.0.0.1:4222");
    context("lab", R"({"description": "the lab", "url": "nats://lab1:4222, lab2:4223"})");
    select("lab");
    EXPECT_EQ(servers("rx1"), "nats://lab1:4222,nats://lab2:4223");
    context("tls", R"({"url": "tls://secure:4443", "tls_first": true, "nsc": "nsc://x"})");
    setenv("NATS_CONTEXT", "tls", 1);  // beats context.txt
    EXPECT_EQ(servers("rx1"), "tls://secure:4443");
    setenv("NATS_URL", "h1:1,nats://u:p@h2:2/", 1);  // beats any context
    EXPECT_EQ(servers("rx1"), "nats://h1:1,nats://h2:2");
    setenv("NATS_URL", "nats://h1:1,tls://h2:2", 1);  // one scheme for the list, as an endpoint
    EXPECT_EQ(servers("rx1"), "tls://h1:1,tls://h2:2");
    EXPECT_EQ(servers("nats://mine:4222/rx1"), "nats://mine:4222");
    // A context with no url leaves the default.
    unsetenv("NATS_URL");
    context("nourl", R"({"user": "bob"})");
    setenv("NATS_CONTEXT", "nourl", 1);
    EXPECT_EQ(servers("rx1"), "nats://127.0.0.1:4222");
    // XDG_CONFIG_HOME is honoured instead of ~/.config.
    unsetenv("NATS_CONTEXT");
    const std::string xdg = home_ + "/xdg";
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    EXPECT_EQ(servers("rx1"), "nats://127.0.0.1:4222");
    context("other", R"({"url": "nats://xdg-host:4222"})", xdg);
    select("other", xdg);
    EXPECT_EQ(servers("rx1"), "nats://xdg-host:4222");
    // An empty context.txt selects none.
    select("", xdg);
    EXPECT_EQ(servers("rx1"), "nats://127.0.0.1:4222");
}

// What is refused, and why; no refusal shows a secret of the file or of NATS_URL.
TEST_F(Env, BrokenSettingsAreRefusedWithTheReason) {
    struct Case {
        const char *nats_url, *context_name, *json, *why;
    };
    const std::string big = "{\"description\": \"" + std::string(70000, 'x') + "\"}";
    const Case cases[] = {
        {"ws://h:80", nullptr, nullptr, "NATS_URL is not a server list: scheme 'ws'"},
        {"nats://h:1,,h2", nullptr, nullptr, "NATS_URL holds an empty server address"},
        {"nats://user:"
         "ctx-S3cret-Pw@h/rx9",
         nullptr, nullptr, "it holds a name or options"},
        {"nats://h:99999", nullptr, nullptr, "port '99999'"},
        {nullptr, "missing", nullptr, "nats context 'missing': '"},
        {nullptr, "a..b", nullptr, "'a..b' (from NATS_CONTEXT) is not a nats context name"},
        {nullptr, "bad", "{\"url\": ", "nats context 'bad': '"},
        {nullptr, "bad", "[\"nats://h\"]", "is not a JSON object"},
        {nullptr, "bad", "{\"url\": 4222}", "field 'url' is not a string"},
        {nullptr, "bad", "{\"password\": [\"ctx-S3cret-Pw\"]}", "field 'password' is not a string"},
        {nullptr, "bad", "{\"url\": \"nats://u:ctx-S3cret-Pw@h/x\"}", "holds a name or options"},
        {nullptr, "bad", "{\"url\": \"tcp://h\", \"password\": \"ctx-S3cret-Pw\"}",
         "nats context 'bad' url is not a server list: scheme 'tcp'"},
        {nullptr, "big", big.c_str(), "larger than 64 KiB"},
    };
    for (const auto &c : cases) {
        c.nats_url ? setenv("NATS_URL", c.nats_url, 1) : unsetenv("NATS_URL");
        c.context_name ? setenv("NATS_CONTEXT", c.context_name, 1) : unsetenv("NATS_CONTEXT");
        if (c.json) context(c.context_name, c.json);
        const std::string got = servers("rx1");
        EXPECT_NE(got.find(c.why), std::string::npos) << got;
        expect_no_secret(got, kPassword);
        // Creation refuses it the same way, with the endpoint first.
        EXPECT_EQ(qv_sub_create("rx1"), nullptr);
        const std::string err = qv_last_error();
        EXPECT_EQ(err.rfind("rx1: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        expect_no_secret(err, kPassword);
    }
    // A directory or a FIFO in the file's place is not read (a FIFO would block).
    setenv("NATS_CONTEXT", "fifo", 1);
    (void)std::system(("mkdir -p '" + home_ + "/.config/nats/context'").c_str());
    ASSERT_EQ(mkfifo((home_ + "/.config/nats/context/fifo.json").c_str(), 0600), 0);
    EXPECT_NE(servers("rx1").find("not a regular file"), std::string::npos);
    unsetenv("NATS_CONTEXT");
    // A selection naming a context that is not there says which file selected it.
    select("gone");
    const std::string got = servers("rx1");
    EXPECT_NE(got.find("nats context 'gone': '" + home_ + "/.config/nats/context/gone.json'"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("No such file"), std::string::npos) << got;
    // A name that holds what only a server address holds is refused with a hint.
    for (const char *e : {"localhost:4222/rx1", "alice@rx1", "h/rx1"}) {
        EXPECT_NE(servers(e).find("a bare stream name holds no ':', '/' or '@'"), std::string::npos)
            << e;
    }
    EXPECT_NE(servers("rx 1").find("bad name 'rx 1'"), std::string::npos);
}

// Frames flow on bare names through a real server, wherever its address came from, and a
// failure to connect says where the address came from.
TEST_F(Env, BareNamesReachTheServer) {
    const std::string name = unique_name("bare");
    setenv("NATS_URL", local(server().port()).c_str(), 1);
    expect_delivery(name, local(server().port()) + "/" + name);
    unsetenv("NATS_URL");
    context("here", "{\"url\": \"" + local(server().port()) + "\"}");
    select("here");
    expect_delivery(local(server().port()) + "/" + name, name);
    // NATS_URL beats the context: pointed at nothing, the creation fails and says so.
    const int dead = unused_port();
    setenv("NATS_URL", local(dead).c_str(), 1);
    EXPECT_EQ(qv_pub_create(name.c_str(), QV_SAMPLE_CF32), nullptr);
    std::string err = qv_last_error();
    EXPECT_EQ(err.rfind(name + ": no server reachable: ", 0), 0u) << err;
    EXPECT_NE(err.find("(server from NATS_URL)"), std::string::npos) << err;
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(dead)), std::string::npos) << err;
    unsetenv("NATS_URL");
    context("dead", "{\"url\": \"" + local(dead) + "\"}");
    setenv("NATS_CONTEXT", "dead", 1);
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
    err = qv_last_error();
    EXPECT_NE(err.find("(server from nats context 'dead')"), std::string::npos) << err;
}

// A server of its own whose configuration is given; files it names live in its folder.
struct Configured {
    explicit Configured(const std::string &config, void (*prepare)(const std::string &) = nullptr)
        : srv(ServerOptions{0, false, config, unused_port()}, false) {
        if (prepare) prepare(srv.dir());
        srv.start();
    }
    std::string url(const std::string &scheme = "nats://") const {
        return scheme + "127.0.0.1:" + std::to_string(srv.port());
    }
    NatsServer srv;
};

// The context's credentials are used for a bare name, after the endpoint's and the
// environment's, and taken as a whole; its password never shows.
TEST_F(Env, ContextCredentialsAgainstASecuredServer) {
    Configured s(std::string("authorization { users = [ {user: alice, password: \"") + kPassword +
                 "\"}, {user: bob, password: bobs-Pw} ] }");
    const std::string name = unique_name("cred");
    const std::string alice =
        "\"user\": \"alice\", \"password\": \"" + std::string(kPassword) + "\"";
    context("sec", "{\"url\": \"" + s.url() + "\", " + alice + "}");
    setenv("NATS_CONTEXT", "sec", 1);
    expect_delivery(name, name);
    // The environment's authentication hides the context's altogether: a user alone there,
    // whose password is not given, is refused, and so is a wrong one.
    setenv("NATS_USER", "bob", 1);
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
    std::string err = qv_last_error();
    EXPECT_NE(err.find("authorization violation"), std::string::npos) << err;
    expect_no_secret(err, kPassword);
    setenv("NATS_PASSWORD", "bobs-Pw", 1);
    expect_delivery(name, name);
    unsetenv("NATS_USER");
    unsetenv("NATS_PASSWORD");
    // The endpoint's own beats both.
    EXPECT_EQ(qv_sub_create((name + "?user=mallory").c_str()), nullptr);
    // An endpoint that names its server uses no context: no credentials, refused.
    EXPECT_EQ(qv_sub_create((s.url() + "/" + name).c_str()), nullptr);
    EXPECT_NE(std::string(qv_last_error()).find("authorization violation"), std::string::npos);
    // A user part in the context's url counts as the endpoint's.
    context("inurl", "{\"url\": \"nats://alice:" + std::string(kPassword) +
                         "@127.0.0.1:" + std::to_string(s.srv.port()) + "\", \"user\": \"bob\"}");
    setenv("NATS_CONTEXT", "inurl", 1);
    expect_delivery(name, name);
    // NATS_URL gives the server and the context the rest, as with the nats tool.
    context("creds-only", "{" + alice + "}");
    setenv("NATS_CONTEXT", "creds-only", 1);
    setenv("NATS_URL", s.url().c_str(), 1);
    expect_delivery(name, name);
    // A token.
    Configured t("authorization { token: \"tok-Ctx-S3cret\" }");
    unsetenv("NATS_URL");
    context("tok", "{\"url\": \"" + t.url() + "\", \"token\": \"tok-Ctx-S3cret\"}");
    setenv("NATS_CONTEXT", "tok", 1);
    expect_delivery(name, name);
    context("tok", "{\"url\": \"" + t.url() + "\", \"token\": \"wrong-Tok\"}");
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
    err = qv_last_error();
    EXPECT_NE(err.find("authorization violation"), std::string::npos) << err;
    expect_no_secret(err, "wrong-Tok");
}

void certificates(const std::string &dir) { make_certificates(dir); }

// The context's files: a CA (which asks for TLS), a client certificate, an NKey seed; "~/" is
// the home folder.
TEST_F(Env, ContextFilesTlsAndNKey) {
    Configured s("tls { cert_file: \"$DIR/server.pem\", key_file: \"$DIR/server.key\", "
                 "ca_file: \"$DIR/ca.pem\", verify: true }",
                 certificates);
    const std::string d = s.srv.dir();
    for (const char *f : {"ca.pem", "client.pem", "client.key"})
        (void)std::system(("cp '" + d + "/" + f + "' '" + home_ + "/'").c_str());
    const std::string name = unique_name("ctls");
    context("mtls", "{\"url\": \"" + s.url() +
                        "\", \"ca\": \"~/ca.pem\", \"cert\": \"~/client.pem\", "
                        "\"key\": \"~/client.key\"}");
    setenv("NATS_CONTEXT", "mtls", 1);
    expect_delivery(name, name);
    // Without the client certificate the server closes the connection.
    context("mtls", "{\"url\": \"" + s.url() + "\", \"ca\": \"~/ca.pem\"}");
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
    // The environment's CA beats the context's (here a file that is not there).
    context("mtls", "{\"url\": \"" + s.url() +
                        "\", \"ca\": \"/nonexistent/ca.pem\", \"cert\": \"~/client.pem\", "
                        "\"key\": \"~/client.key\"}");
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
    setenv("NATS_CA", (home_ + "/ca.pem").c_str(), 1);
    expect_delivery(name, name);
    unsetenv("NATS_CA");

    const NKeyUser user = make_nkey_user();
    Configured nk("authorization { users = [ {nkey: " + user.public_ + "} ] }");
    write_file(home_ + "/user.nk", user.seed + "\n");
    chmod((home_ + "/user.nk").c_str(), 0600);
    context("nk", "{\"url\": \"" + nk.url() + "\", \"nkey\": \"~/user.nk\"}");
    setenv("NATS_CONTEXT", "nk", 1);
    expect_delivery(name, name);
    context("nk", "{\"url\": \"" + nk.url() + "\"}");
    EXPECT_EQ(qv_sub_create(name.c_str()), nullptr);
}

}  // namespace
