// Listeners the test opens on 127.0.0.1 and ::1, a refused port, a port
// whose packets an nftables rule drops (in a namespace of the test's), and a
// name that cannot resolve inside a namespace without any network.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// A TCP port that accepts connections (into its backlog) while it lives.
class Listener {
public:
    // Binds to the loopback address with port 0, which the zeroed structure already holds, so the
    // kernel picks a free port. Several listeners can thus exist side by side without agreeing on
    // numbers.
    explicit Listener(bool ipv6) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(*a);
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        // Nothing here calls accept(). The kernel completes the handshake for up to the backlog's
        // size, which is enough for the plugin's connect() to succeed.
        EXPECT_EQ(::listen(fd_, 8), 0);
        // Reads back the port that the kernel chose. `length` goes in as the size of the structure
        // and must match the family set above.
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number a second time, perhaps
    // after it had been given to something else.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    [[nodiscard]] std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ListenerReachability, ProbesLoopbackPorts) {
    const Listener v4(false);
    const Listener v6(true);
    const std::string closed = std::to_string(harness::closed_port());
    const Case cases[] = {
        {"IPv4 listener", {"-H", "127.0.0.1", "-p", v4.port()}, "127.0.0.1:" + v4.port() + "/tcp is reachable.\n", 0},
        {"IPv6 listener", {"-H", "::1", "-p", v6.port(), "--type", "tcp6"}, "::1:" + v6.port() + "/tcp6 is reachable.\n", 0},
        {"a name, shown with the port's name", {"-H", "localhost", "-p", v4.port(), "--portname", "ssh"},
         "localhost:ssh/tcp is reachable.\n", 0},
        {"refused", {"-H", "127.0.0.1", "-p", closed}, "127.0.0.1:" + closed + "/tcp is unreachable.\n", 1},
        {"refused, --severity crit", {"-H", "127.0.0.1", "-p", closed, "--severity", "crit"},
         "127.0.0.1:" + closed + "/tcp is unreachable.\n", 2},
        {"an IPv4 listener is no IPv6 one", {"-H", "::1", "-p", v4.port(), "--type", "tcp6"},
         "::1:" + v4.port() + "/tcp6 is unreachable.\n", 1},
        {"an IPv6 address asked over IPv4", {"-H", "::1", "-p", v6.port()},
         "Cannot initiate a connection to ::1:" + v6.port() + "/tcp.\n", 3},
        {"no such port", {"-H", "127.0.0.1", "-p", "65536"}, "Cannot initiate a connection to 127.0.0.1:65536/tcp.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("listener-reachability", c);
}

TEST(ListenerReachability, DroppedPortTimesOut) {
    const harness::NetnsPair net;
    // A dropped packet gets no answer at all, so the connect stays pending until the time-out; a
    // closed port would refuse at once. The rule sits in namespace b, on the receiving side.
    const auto nft = harness::run(
        "/usr/sbin/ip", {"netns", "exec", net.b, "/usr/sbin/nft",
                         "add table inet qmp; add chain inet qmp in { type filter hook input priority 0; }; "
                         "add rule inet qmp in tcp dport 2222 drop"});
    // Has to stop the test: no listener is opened on 2222, so without the rule the port would be
    // refused and the same output would appear without any time-out being tested.
    ASSERT_EQ(nft.code, 0) << nft.err;
    harness::RunOptions options;
    options.netns = net.a;
    harness::check_case("listener-reachability",
                        {"dropped", {"-H", harness::NetnsPair::B_V4, "-p", "2222", "-t", "0.3", "--severity", "crit"},
                         "192.0.2.2:2222/tcp is unreachable.\n", 2},
                        options);
}

TEST(ListenerReachability, UnresolvableNameInAnEmptyNamespace) {
    // The process id keeps test processes that run at the same time from using the same name.
    const std::string ns = "qmp-empty-" + std::to_string(::getpid());
    ASSERT_EQ(harness::run("/usr/sbin/ip", {"netns", "add", ns}).code, 0);
    harness::RunOptions options;
    options.netns = ns;
    harness::check_case("listener-reachability",
                        {"no name service", {"-H", "no-such-host.invalid"},
                         "Cannot initiate a connection to no-such-host.invalid:22/tcp.\n", 3},
                        options);
    // A literal address needs no name service, so this time an attempt is made. The loopback
    // interface of a new namespace is down, so connect() fails, which gives the default warning
    // state instead of the 3 above.
    harness::check_case("listener-reachability",
                        {"no network", {"-H", "127.0.0.1", "-p", "22"}, "127.0.0.1:22/tcp is unreachable.\n", 1},
                        options);
    (void)harness::run("/usr/sbin/ip", {"netns", "delete", ns});
}

// A name server that never answers holds the lookup no longer than
// --timeout: the run ends with the plugin's own text, not at its deadline
// (3 times --timeout) by the watchdog.
TEST(ListenerReachability, ASilentNameServerKeepsToTheTimeout) {
    // A lookup that runs out of time yields no address, so the plugin reports that it made no
    // attempt. That is why 3 is expected here and not the 1 of an unreachable port.
    harness::check_case(harness::run_plugin_with_silent_name_server("listener-reachability",
                                                                    {"-H", harness::SILENT_NAME, "-t", "1"}, "1"),
                        {"silent name server", {},
                         fmt::format("Cannot initiate a connection to {}:22/tcp.\n", harness::SILENT_NAME), 3});
}

}  // namespace
