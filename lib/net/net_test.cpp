/*
 * Runs lib::net against real sockets on the loopback address and checks the exact results and
 * error texts. Most fetch tests pair a client call on the test's own thread with a OneShotServer,
 * whose thread plays the peer: it greets, answers late, trickles or resets. Tests of the run's
 * deadline wrap the call in a captured plugin run and compare its output and exit code. The
 * public-address tests ask a local HTTP server, while the netmask and protocol-name tests are
 * plain tables. Data that a server function captures by reference is declared before the server,
 * whose destructor joins the thread.
 */
#include "lib/net/net.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/cli/run.hpp"
#include "lib/net/url.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

namespace net = lib::net;

// A TCP server on the loopback address of `family` (127.0.0.1 or ::1) that
// takes one connection, hands it to `serve` in its own thread and closes it.
class OneShotServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches accept. The thread holds `this`, so the object must
    // stay where it was built.
    OneShotServer(int family, std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed storage leaves the port at 0, which lets the kernel choose a free one;
        // getsockname below reads the choice back into the same storage.
        sockaddr_storage addr{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        }
        // The order matters: each call needs the one before it to have succeeded, and `||` stops
        // at the first that fails.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) ||
            ::listen(listener_, 4) || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len))
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        thread_ = std::thread([this] {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the listener down before a client came; `serve` is
            // then not called.
            if (fd < 0) return;
            serve_(fd);
            ::close(fd);
        });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept() when no one came
        // Joining before the close keeps the descriptor valid while the thread may still use it.
        // It also waits for `serve` to finish, so a `serve` that never returns would hang the
        // test.
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// send may take only part of the text, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a client that has gone away into an error return; a SIGPIPE would end the
// whole test process.
void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// More than one read's worth, with a byte that is not UTF-8.
std::string long_greeting() {
    std::string text = "<<<starface>>>\n";
    for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " \xff\n";
    return text;
}

TEST(NetFetch, ReadsAGreetingLongerThanOneBlockWhole) {
    const std::string greeting = long_greeting();
    for (int family : {AF_INET, AF_INET6}) {
        // The server lives for one round of the loop, so each family gets a fresh listener and
        // port.
        OneShotServer server(family, [&](int fd) { send_text(fd, greeting); });
        const char* host = family == AF_INET6 ? "::1" : "127.0.0.1";
        auto r = net::fetch(host, server.port(), {}, 3, family == AF_INET6);
        ASSERT_TRUE(r.ok) << host << ": " << r.error;
        EXPECT_EQ(r.value, greeting) << host;
    }
}

// The server answers once it has seen the newline, so the one in "status\n" is needed: without it
// both sides would wait until the client's time-out. "localhost" also takes the call through name
// resolution.
TEST(NetFetch, SendsTheMessageAndReadsTheAnswer) {
    OneShotServer server(AF_INET, [](int fd) {
        std::string request;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
        send_text(fd, "you said: " + request + "\n");
    });
    auto r = net::fetch("localhost", server.port(), "status\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "you said: status\n");
}

using harness::closed_port;

// The failures differ in cause but must all give the same text. Port 70000 is above 65535; cut to
// 16 bits it would become 4464, so it has to be refused rather than wrapped.
TEST(NetFetch, ConnectionFailuresCouldNotOpenSocket) {
    OneShotServer v4_only(AF_INET, [](int) {});
    const struct {
        const char* what;
        std::string host;
        int port;
        bool ipv6;
    } cases[] = {
        {"no listener", "127.0.0.1", closed_port(), false},
        {"IPv6 address on an IPv4 socket", "::1", v4_only.port(), false},
        {"IPv6 socket, server on IPv4 only", "::1", v4_only.port(), true},
        {"port out of range", "127.0.0.1", 70000, false},
    };
    for (const auto& c : cases) {
        auto r = net::fetch(c.host, c.port, {}, 2, c.ipv6);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "Could not open socket.") << c.what;
    }
}

// The short message fits into the socket buffers, so sending succeeds and it is the read that
// times out, after 1 s since 1.5 is cut to whole seconds.
TEST(NetFetch, SilentServerTimesOut) {
    harness::SilentPort silent;
    auto r = net::fetch("127.0.0.1", silent.port(), "hello\n", 1.5);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Socket timed out.");
}

// A caller's time-out is cut to whole seconds (a --timeout of 1.99 waits 1
// s); one the library computed itself, the time left of a larger bound, is
// taken as it is.
TEST(NetFetch, WholeSecondsForACallersTimeOutExactlyForTheLibrarys) {
    struct Case {
        const char* name;
        std::function<lib::Result<std::string>(int port)> fetch;
        lib::Result<std::string> expected;
    };
    const Case cases[] = {
        {"1.99 s cut to 1 s", [](int port) { return net::fetch("127.0.0.1", port, {}, 1.99); },
         lib::fail("Socket timed out.")},
        {"1.99 s exactly", [](int port) { return net::fetch("127.0.0.1", port, {}, net::Exactly{1.99}); },
         lib::ok(std::string("late\n"))},
    };
    for (const auto& c : cases) {
        // The answer comes after 1.5 s, between the two waits: too late for 1 s, in time for 1.99
        // s. In the first case the client has gone by then, and the server's destructor still
        // waits for the sleep to end.
        OneShotServer server(AF_INET, [](int fd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            send_text(fd, "late\n");
        });
        const auto r = c.fetch(server.port());
        EXPECT_EQ(r.ok, c.expected.ok) << c.name;
        EXPECT_EQ(r.error, c.expected.error) << c.name;
        EXPECT_EQ(r.value, c.expected.value) << c.name;
    }
}

// Each read of a peer that trickles its answer comes in time; the run's
// deadline ends the exchange as a whole, naming the peer.
TEST(NetFetch, TheRunsDeadlineEndsATricklingPeer) {
    // Shared between the test's thread and the server's, hence atomic. Setting it after the run
    // ends the trickle early, so the join in the destructor need not wait for the remaining bytes.
    std::atomic<bool> stop = false;
    OneShotServer server(AF_INET, [&](int fd) {
        // 100 bytes at 50 ms apart last about 5 s, well past the 0.5 s deadline, while each gap
        // stays far below the 3 s allowed for a read.
        for (int i = 0; i < 100 && !stop; ++i) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto run = harness::as_run(
        [&] {
            (void)net::fetch("127.0.0.1", server.port(), {}, 3);
            lib::base::oao("not reached");
        },
        "0.5");
    stop = true;
    EXPECT_EQ(run.out, fmt::format("The run was stopped after 0.5 seconds while waiting for the answer of "
                                   "127.0.0.1:{}.\n",
                                   server.port()));
    EXPECT_EQ(run.code, 3);
}

// A name server that never answers holds the lookup no longer than the
// operation's time-out or the run's deadline. Run in this process, a lookup
// left to the watchdog would end the test runner.
TEST(NetFetch, NameLookupKeepsToTheTimeOutAndTheDeadline) {
    struct Case {
        const char* name;
        const char* run_bound;
        double timeout;
        std::string out;
    };
    // Each case makes one bound clearly the shorter: 1.5 s against 8 s, then 30 s against 1 s. The
    // output tells which one ended the lookup; a lookup that times out by itself is reported as a
    // failure to open the socket.
    const Case cases[] = {
        {"the run's deadline comes first", "1.5", 8,
         fmt::format("The run was stopped after 1.5 seconds while waiting for the lookup of {}.\n",
                     harness::SILENT_NAME)},
        {"its own time-out comes first", "30", 1, "Could not open socket.\n"},
    };
    for (const auto& c : cases) {
        // Starts at a value other than the expected 3, so a run that never handed back its code is
        // noticed.
        int code = -1;
        harness::RunResult r;
        harness::with_silent_name_server([&] {
            harness::EnvGuard guard;
            // Has to be set before run() starts, as the bound applies to that run.
            guard.set("QMP_RUN_TIMEOUT", c.run_bound);
            char prog[] = "plugin";
            char* argv[] = {prog, nullptr};
            r = harness::capture([&] {
                code = lib::base::run(
                    [&](int, char**) {
                        (void)lib::base::coe(net::fetch(harness::SILENT_NAME, 4559, {}, c.timeout));
                        lib::base::oao("not reached");
                    },
                    1, argv);
            });
        });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(code, 3) << c.name;
    }
}

TEST(NetFetch, SendThatCannotCompleteNamesThePayload) {
    // Nobody reads: the socket buffers fill and the send waits out the time-out.
    harness::SilentPort silent;
    // 32 MiB, meant to exceed what the socket buffers of both ends take in, so that send blocks.
    const std::string payload(32 << 20, 'x');
    auto r = net::fetch("127.0.0.1", silent.port(), payload, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Could not send payload \"" + payload + "\".");
}

TEST(NetFetch, ResetConnectionIsAFetchError) {
    OneShotServer server(AF_INET, [](int fd) {
        // The reset comes once the client has long seen its connection
        // open: on a busy host one that comes at once can meet the client
        // still finishing its connect, which then fails as a connect.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The option takes effect at the close that OneShotServer makes after this function
        // returns.
        linger hard{1, 0};  // close() then sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    auto r = net::fetch("127.0.0.1", server.port(), {}, 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Can't fetch data: Connection reset by peer");
}

TEST(NetIpToCidr, CountsTheOneBits) {
    const std::pair<std::optional<std::string_view>, int> cases[] = {
        {std::nullopt, 0},        {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.255.255.128", 25},
        {"255.255.255.255", 32}, {"0.0.0.0", 0},        {"255.0.255.0", 16},
    };
    for (const auto& [mask, bits] : cases) EXPECT_EQ(net::ip_to_cidr(mask), bits) << mask.value_or("none");
}

TEST(NetIpToCidr, PartThatIsNoNumberNamesTheMask) {
    // An empty text is an error, unlike an absent mask, which counts as 0. "-1" is refused
    // although it would read as a signed number.
    for (std::string_view bad : {"255.x.0.0", "", "255..0.0", "-1.0.0.0"}) {
        try {
            (void)net::ip_to_cidr(bad);
            // Records the failure and lets the loop go on to the remaining masks.
            ADD_FAILURE() << "no error for \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid netmask \"" + std::string(bad) + "\"");
        }
    }
}

// Uses the system's constants, so the literal numbers in PROTO_MAP are checked against them. The
// last two cases each match the table in one field, type or family, which must not be enough.
TEST(NetProtoMap, NamesTheFourSocketKinds) {
    EXPECT_EQ(net::proto_name(AF_INET, SOCK_STREAM), "tcp");
    EXPECT_EQ(net::proto_name(AF_INET, SOCK_DGRAM), "udp");
    EXPECT_EQ(net::proto_name(AF_INET6, SOCK_STREAM), "tcp6");
    EXPECT_EQ(net::proto_name(AF_INET6, SOCK_DGRAM), "udp6");
    EXPECT_EQ(net::proto_name(AF_UNIX, SOCK_STREAM), std::nullopt);
    EXPECT_EQ(net::proto_name(AF_INET, SOCK_RAW), std::nullopt);
}

// GoogleTest builds the fixture anew for each test, so each has its own server with three
// services: an address, a body of white space, and an HTTP error.
class NetPublicIp : public ::testing::Test {
protected:
    harness::HttpServer server{{.extra = {
                                    {{"request", {{"path", "/ip"}}}, {"answer", {{"body", "1.2.3.4\n"}}}},
                                    {{"request", {{"path", "/blank"}}}, {"answer", {{"body", " \n"}}}},
                                    {{"request", {{"path", "/status/500"}}}, {"answer", {{"status", 500}}}},
                                }}};
};

TEST_F(NetPublicIp, FirstNonEmptyAnswerWinsStripped) {
    EXPECT_EQ(net::get_public_ip(server.url("/ip"), false, true).value, "1.2.3.4");
    // Whatever the order, the one answering service wins.
    const std::string urls = server.url("/status/500") + " , " + server.url("/blank") + ", " + server.url("/ip");
    // The order is shuffled in each call. With three services, /ip comes first in all five rounds
    // with a chance of 1 in 243, so a failing one is almost surely asked before it at least once.
    for (int i = 0; i < 5; ++i) {
        auto r = net::get_public_ip(urls, false, true);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, "1.2.3.4");
    }
}

TEST_F(NetPublicIp, NoAnswerGivesTheLastFailure) {
    // With a single URL the last failure does not depend on the shuffle, and its text can be
    // compared with that of a direct url::fetch.
    const std::string failing = server.url("/status/500");
    auto r = net::get_public_ip(failing, false, true, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, lib::url::fetch(failing, {.no_proxy = true, .timeout = 2}).error);

    // This request succeeds but its body strips to nothing, so the result is a failure without a
    // text.
    auto blank = net::get_public_ip(server.url("/blank"), false, true);
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.error, "");
}

TEST_F(NetPublicIp, EmptyListAsksNobody) {
    // " , " splits into two blank parts, both dropped, and so ends like the empty list.
    for (std::string_view urls : {"", " , "}) {
        auto r = net::get_public_ip(urls);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "");
    }
}

}  // namespace
