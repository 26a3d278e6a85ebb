/*
 * Runs the plugin inside a private network namespace, so that the expected counts do not depend on
 * the sockets of the host. The suite starts a Python server in one namespace and a Python client
 * in its peer, and both keep their sockets open while the tests run. One test compares the whole
 * output and exit code for combinations of ranges and filters, the other covers arguments the
 * plugin refuses. The namespaces and the two processes are shared by the tests, which only read
 * the socket tables and therefore do not disturb each other.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

// Listens on TCP over IPv4 (port 5000) and IPv6 and binds a UDP socket of
// each family.
constexpr const char* SERVER = R"(
import socket, time
held = []
for family, kind, address, port in [(socket.AF_INET, socket.SOCK_STREAM, "192.0.2.1", 5000),
                                    (socket.AF_INET6, socket.SOCK_STREAM, "::", 5001),
                                    (socket.AF_INET, socket.SOCK_DGRAM, "192.0.2.1", 5002),
                                    (socket.AF_INET6, socket.SOCK_DGRAM, "::", 5003)]:
    s = socket.socket(family, kind)
    s.bind((address, port))
    if kind == socket.SOCK_STREAM:
        s.listen(256)
    held.append(s)
print("ready", flush=True)
time.sleep(3600)
)";

// Opens as many connections to the server's TCP port as it is told.
constexpr const char* CLIENT = R"(
import socket, sys, time
held = [socket.create_connection(("192.0.2.1", 5000)) for _ in range(int(sys.argv[1]))]
print("ready", flush=True)
time.sleep(3600)
)";

// A network namespace whose sockets are the server's and the 150
// connections the client in the other namespace opened to it.
class SocketStates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        network = new harness::NetnsPair;
        server = new harness::Background(
            {"/usr/sbin/ip", "netns", "exec", network->a, "/usr/bin/python3", "-c", SERVER});
        // The server prints "ready" only once its sockets are bound and listening. Starting the
        // client earlier could get its connections refused.
        ASSERT_EQ(server->first_line(), "ready");
        client = new harness::Background(
            {"/usr/sbin/ip", "netns", "exec", network->b, "/usr/bin/python3", "-c", CLIENT, "150"});
        // The server never calls accept. The kernel still completes the handshakes and queues the
        // connections, which the backlog of 256 leaves room for, so all 150 count as ESTABLISHED
        // on the server's side.
        ASSERT_EQ(client->first_line(), "ready");
    }
    static void TearDownTestSuite() {
        // Takes things down in reverse order of creation, the processes before the namespaces they
        // run in. If the setup stopped early, the pointers not yet set are null and delete ignores
        // them.
        delete client;
        delete server;
        delete network;
    }
    // Runs the plugin in the server's namespace, where the listeners are. Dereferences network, so
    // it can be called only between setup and teardown of the suite.
    static harness::RunOptions in_network() { return {.netns = network->a}; }

    static inline harness::NetnsPair* network = nullptr;
    static inline harness::Background* server = nullptr;
    static inline harness::Background* client = nullptr;
};

TEST_F(SocketStates, CountsPerProtocolAndState) {
    // The largest count comes first; the four counts of 1 keep the order in which the plugin met
    // them, tcp, tcp6, udp, udp6.
    const std::string all_perfdata =
        "|'tcp_ESTABLISHED'=150;;;; 'tcp_LISTEN'=1;;;; 'tcp6_LISTEN'=1;;;; 'udp_NONE'=1;;;; 'udp6_NONE'=1;;;;\n";
    // Each case gives a name, the arguments, the exact output and the exit code. In "warning on
    // every count", "@1" alerts inside 0 to 1, which hits the four single sockets, while 150 lies
    // outside it and within the critical range of 0 to 200. The "none found" case asks for an
    // alert on 0 and still expects OK, since ranges are applied only to counts that exist.
    const harness::Case cases[] = {
        {"no ranges",
         {},
         "tcp ESTABLISHED: 150, tcp LISTEN: 1, tcp6 LISTEN: 1, udp NONE: 1, udp6 NONE: 1" + all_perfdata,
         0},
        {"critical",
         {"--critical", "100"},
         "tcp ESTABLISHED: 150 [CRITICAL], tcp LISTEN: 1, tcp6 LISTEN: 1, udp NONE: 1, udp6 NONE: 1" + all_perfdata,
         2},
        {"warning on every count",
         {"-w", "@1", "-c", "200"},
         "tcp ESTABLISHED: 150, tcp LISTEN: 1 [WARNING], tcp6 LISTEN: 1 [WARNING], udp NONE: 1 [WARNING], "
         "udp6 NONE: 1 [WARNING]" +
             all_perfdata,
         1},
        {"two states",
         {"--conn-status", "listen", "--conn-status", "established"},
         "tcp ESTABLISHED: 150, tcp LISTEN: 1, tcp6 LISTEN: 1|'tcp_ESTABLISHED'=150;;;; 'tcp_LISTEN'=1;;;; "
         "'tcp6_LISTEN'=1;;;;\n",
         0},
        {"udp of both families",
         {"--conn-type", "udp6", "--conn-type", "udp"},
         "udp NONE: 1, udp6 NONE: 1|'udp_NONE'=1;;;; 'udp6_NONE'=1;;;;\n",
         0},
        {"all among the types",
         {"--conn-type", "tcp6", "--conn-type", "all", "--conn-status", "none"},
         "udp NONE: 1, udp6 NONE: 1|'udp_NONE'=1;;;; 'udp6_NONE'=1;;;;\n",
         0},
        {"two types and two states",
         {"--conn-type", "tcp6", "--conn-status", "listen", "--conn-status", "established", "--conn-type", "udp"},
         "tcp6 LISTEN: 1|'tcp6_LISTEN'=1;;;;\n",
         0},
        {"none found",
         {"--conn-status", "time_wait", "--conn-status", "close_wait", "-c", "@0"},
         "No connections of type \"all\" in status \"time_wait,close_wait\" found.\n",
         0},
        {"none found of the types",
         {"--conn-type", "tcp6", "--conn-type", "udp", "--conn-status", "established"},
         "No connections of type \"tcp6,udp\" in status \"established\" found.\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("socket-states", c, in_network());
}

TEST_F(SocketStates, RefusedInput) {
    // "5:1" has the form of a range and passes the argument parser; its reversed bounds are
    // reported on standard output. "5:x" already fails in the parser and gives a usage error.
    auto range = harness::run_plugin("socket-states", {"-w", "5:1"}, in_network());
    EXPECT_EQ(range.code, 3);
    EXPECT_EQ(range.out, "Start 5 must not be greater than end 1\n");
    harness::check_usage_error(harness::run_plugin("socket-states", {"-w", "5:x"}, in_network()), "socket-states",
                               "argument -w/--warning: invalid range value: '5:x'");
    auto choice = harness::run_plugin("socket-states", {"--conn-status", "open"}, in_network());
    EXPECT_EQ(choice.code, 3);
    // Looks only for the part that names the refused value, so the test does not depend on how the
    // list of choices is printed.
    EXPECT_NE(choice.err.find("invalid choice: 'open'"), std::string::npos) << choice.err;
}

}  // namespace
