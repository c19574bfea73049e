// Servers a cluster advertises (INFO connect_urls) and the secrets a connection sends: a
// connection with a password or token keeps to the servers its endpoint names unless the
// endpoint asks for discovered ones (?discover=1). Two real nodes on 127.0.0.1, the second
// advertising an address of someone else's to clients (client_advertise): a plain listener that
// answers as a server would and records what the client sends it. Node A, the one named, is
// then stopped, so the client looks for another server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "native/endpoint_helpers.hpp"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

constexpr const char *kPassword = "adv3rtised-Pw";

// Accepts connections on 127.0.0.1, greets each as a server that wants credentials, and keeps
// everything the clients write before it hangs up on them.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("listener: cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            const std::string info =
                "INFO {\"server_id\":\"NOTNAMED\",\"version\":\"2.10.0\",\"proto\":1,\"host\":"
                "\"127.0.0.1\",\"port\":" +
                std::to_string(port_) + ",\"max_payload\":1048576,\"auth_required\":true}\r\n";
            (void)!write(c, info.data(), info.size());
            // The CONNECT and the PING after it; bounded, then the connection is dropped.
            char buf[4096];
            for (int i = 0; i < 20; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mu_);
                received_.append(buf, static_cast<size_t>(n));
                if (received_.find("PING\r\n") != std::string::npos) break;
            }
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::string received_;
    std::thread thread_;
};

struct EnvVar {
    EnvVar(const char *name, const char *value) : name_(name) {
        if (value) setenv(name, value, 1);
    }
    ~EnvVar() { unsetenv(name_); }
    const char *name_;
};

// True once a connection to a (with the password) knows the listener as a member.
bool advertised(int a_port, int listener_port, int seconds) {
    const std::string url =
        "nats://alice:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(a_port);
    const std::string wanted = ":" + std::to_string(listener_port);
    natsConnection *nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
    bool found = false;
    for (const auto end = Clock::now() + std::chrono::seconds(seconds);
         !found && Clock::now() < end;) {
        char **urls = nullptr;
        int n = 0;
        if (natsConnection_GetDiscoveredServers(nc, &urls, &n) == NATS_OK) {
            for (int i = 0; i < n; ++i) {
                found = found || std::string(urls[i]).find(wanted) != std::string::npos;
                free(urls[i]);
            }
            free(urls);
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    natsConnection_Destroy(nc);
    return found;
}

TEST(Discovery, SecretsGoOnlyToTheServersTheEndpointNames) {
    Listener stranger;
    const int pa = unused_port(), pb = unused_port(), ra = unused_port(), rb = unused_port();
    const std::string auth = std::string("authorization { users = [ {user: alice, password: \"") +
                             kPassword + "\"} ] }\n";
    auto cluster = [](int route, int other) {
        return "cluster { name: qvd, listen: 127.0.0.1:" + std::to_string(route) +
               ", routes: [nats-route://127.0.0.1:" + std::to_string(other) + "] }\n";
    };
    NatsServer a(ServerOptions{0, false, auth + cluster(ra, rb), pa});
    NatsServer b(ServerOptions{0, false,
                               auth + cluster(rb, ra) + "client_advertise: \"127.0.0.1:" +
                                   std::to_string(stranger.port()) + "\"\n",
                               pb});
    const std::string at_a = "127.0.0.1:" + std::to_string(pa) + "/" + unique_name("disc");
    const std::string in_url = "nats://alice:" + std::string(kPassword) + "@" + at_a;

    struct Case {
        const char *what;
        std::string endpoint;
        const char *env_password;  // NATS_PASSWORD, for ?user=
        bool follows;              // the client may go to the address it was not given
    };
    const Case cases[] = {
        {"password in the URL", in_url, nullptr, false},
        {"password in the URL, discover=0", in_url + "?discover=0", nullptr, false},
        {"NATS_PASSWORD with ?user=", "nats://" + at_a + "?user=alice", kPassword, false},
        {"password in the URL, discover=1", in_url + "?discover=1", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        a.start();
        ASSERT_TRUE(advertised(pa, stranger.port(), 30)) << "node A never advertised node B";
        EnvVar pw("NATS_PASSWORD", c.env_password);
        const int before = stranger.connections();
        qvtest::Pub pub(qv_pub_create(c.endpoint.c_str(), QV_SAMPLE_CF32));
        ASSERT_TRUE(pub) << qv_last_error();
        a.stop();
        // Reconnect attempts come every 100 ms: a client that follows advertised servers
        // reaches the stranger within a few; one that does not has tried A twenty times.
        const auto end = Clock::now() + std::chrono::seconds(c.follows ? 30 : 2);
        while (Clock::now() < end && stranger.connections() == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.follows) {
            ASSERT_GT(stranger.connections(), before) << "the client never followed node B";
            // What the rule keeps from strangers: a client that follows sends its password.
            for (const auto t = Clock::now() + std::chrono::seconds(10);
                 Clock::now() < t && stranger.received().find(kPassword) == std::string::npos;)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(stranger.received().find(kPassword), std::string::npos);
        } else {
            EXPECT_EQ(stranger.connections(), before)
                << "connected to an address the endpoint does not name: " << stranger.received();
        }
    }
}

// A value of discover that is not a yes or a no fails the creation, naming the option.
TEST(Discovery, AnUnknownDiscoverValueFailsTheCreation) {
    NatsServer s;
    qvtest::Pub pub(qv_pub_create((s.endpoint(unique_name("disc")) + "?discover=maybe").c_str(),
                                  QV_SAMPLE_CF32));
    EXPECT_FALSE(pub);
    EXPECT_NE(std::string(qv_last_error()).find("discover"), std::string::npos) << qv_last_error();
}

}  // namespace
