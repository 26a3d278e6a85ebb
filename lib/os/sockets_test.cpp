/*
 * Checks the socket table parser on fixed text and the reader on both a temporary tree and the
 * running host. The fixed tables go to parse_table directly, and later serve as files under a
 * temporary root for read_inet. For the live test, Bound opens real sockets on ports the kernel
 * picks, and read_inet has to find them in the host's own tables. The expected addresses of the
 * fixed tables assume a little-endian host, since the kernel prints addresses as words in host
 * byte order.
 */
#include "lib/os/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

using lib::sockets::Socket;
namespace sk = lib::sockets;

// Lines as Linux 6.1 writes them (the tails of the lines shortened).
constexpr const char* TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 20452 1 0 100 0 0 10 0\n"
    "   1: 0202000A:C350 0101A8C0:0016 01 00000000:00000000 02:0008E6A1 00000000     0        0 31337 2 0 20 4 31 10 -1\n"
    "   2: 0100007F:9C40 0100007F:0CEA 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n";
// Each group of eight digits is one word with its bytes reversed. The last word 01000000 gives 00
// 00 00 01, hence ::1, and FFFF0000 gives 00 00 FF FF, the mark of an IPv4 address mapped into
// IPv6.
constexpr const char* TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
    "   1: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 1002 1\n"
    "   2: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:D431 08 00000000:00000000 00:00000000 00000000     0        0 1003 1\n";
constexpr const char* UDP =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  120: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   102        0 15021 2 0 0\n";

// Ports are hexadecimal with the high digits first, unlike the addresses: 0CEA is 12 * 256 + 234 =
// 3306. The TIME_WAIT line has uid and inode 0, which are valid values, and a table with just its
// header gives an empty list, not an error.
TEST(Sockets, ParsesTheKernelsTables) {
    const struct {
        const char* name;
        const char* text;
        int family;
        int type;
        std::vector<Socket> want;
    } cases[] = {
        {"tcp",
         TCP,
         AF_INET,
         SOCK_STREAM,
         {{AF_INET, SOCK_STREAM, "LISTEN", "127.0.0.1", 3306, "0.0.0.0", 0, 106, 20452},
          {AF_INET, SOCK_STREAM, "ESTABLISHED", "10.0.2.2", 50000, "192.168.1.1", 22, 0, 31337},
          {AF_INET, SOCK_STREAM, "TIME_WAIT", "127.0.0.1", 40000, "127.0.0.1", 3306, 0, 0}}},
        {"tcp6",
         TCP6,
         AF_INET6,
         SOCK_STREAM,
         {{AF_INET6, SOCK_STREAM, "LISTEN", "::1", 22, "::", 0, 0, 1001},
          {AF_INET6, SOCK_STREAM, "LISTEN", "::", 443, "::", 0, 33, 1002},
          {AF_INET6, SOCK_STREAM, "CLOSE_WAIT", "::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1", 54321,
           0, 1003}}},
        {"udp sockets have no state",
         UDP,
         AF_INET,
         SOCK_DGRAM,
         {{AF_INET, SOCK_DGRAM, "NONE", "127.0.0.53", 53, "0.0.0.0", 0, 102, 15021}}},
        {"header only", "  sl  local_address\n", AF_INET, SOCK_STREAM, {}},
    };
    for (const auto& c : cases) {
        auto got = sk::parse_table(c.text, c.family, c.type);
        ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
        // Socket's defaulted comparison covers each field, so uid and inode are checked here as
        // well.
        EXPECT_EQ(got.value, c.want) << c.name;
    }
}

TEST(Sockets, RefusesLinesThatAreNoSockets) {
    const char* header = "  sl  local_address rem_address   st\n";
    // Apart from the first, the lines have the full ten words and one fault each, so a refusal can
    // be put down to that fault. The port 10000 is 65536, one more than 16 bits hold.
    const struct {
        const char* line;
        int family;
    } cases[] = {
        {"   0: 0100007F:0CEA 00000000:0000 0A", AF_INET},                    // too few fields
        {"   0: 0100007F:0CEA 00000000:0000 0A 0:0 0:0 0 x 0 1", AF_INET},    // uid
        {"   0: 0100007F0CEA 00000000:0000 0A 0:0 0:0 0 0 0 1", AF_INET},     // no port
        {"   0: 0100007F:0CEA 00000000:0000 0A 0:0 0:0 0 0 0 1", AF_INET6},   // IPv4 in tcp6
        {"   0: 0100007G:0CEA 00000000:0000 0A 0:0 0:0 0 0 0 1", AF_INET},    // not hex
        {"   0: 0100007F:10000 00000000:0000 0A 0:0 0:0 0 0 0 1", AF_INET},   // port too large
    };
    for (const auto& c : cases) {
        // The header has to come first, because parse_table drops the first line unread and would
        // otherwise skip the bad one.
        auto got = sk::parse_table(std::string(header) + c.line + "\n", c.family, SOCK_STREAM);
        EXPECT_FALSE(got.ok) << c.line;
        // The quoted line keeps its leading blanks and loses its line break.
        EXPECT_EQ(got.error, std::string("Cannot read the socket line \"") + c.line + "\"");
    }
}

// A socket of this process bound to the address on a port the kernel picks.
struct Bound {
    // Owned by this object and closed in the destructor. Do not copy a Bound: both copies would
    // close the same descriptor.
    int fd = -1;
    std::uint16_t port = 0;
    // The checks in here are EXPECT, not ASSERT, because a fatal assertion returns from the
    // function and cannot be used in a constructor.
    Bound(int family, int type, const char* address) {
        fd = socket(family, type, 0);
        // Zeroed storage leaves the port at 0, which asks the kernel for a free one. It is large
        // enough for either address family.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof *in6;
        }
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
        // Listening puts the TCP socket into the LISTEN state the test looks for; a datagram
        // socket has no such step.
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(fd, 1), 0);
        }
        // Has to follow bind, as the chosen port is not known before. The call overwrites storage,
        // from which the port is then read.
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
        // The port is in network byte order and is turned into host order, as parse_table yields
        // it.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Bound() { close(fd); }
};

// Runs against the real host, which needs an IPv6 loopback address; without one the bind to ::1
// fails the test.
TEST(Sockets, FindsTheSocketsOfThisProcess) {
    // The three sockets must stay open until read_inet has run, so they are named locals that live
    // to the end of the test.
    const Bound tcp4(AF_INET, SOCK_STREAM, "127.0.0.1");
    const Bound tcp6(AF_INET6, SOCK_STREAM, "::1");
    const Bound udp4(AF_INET, SOCK_DGRAM, "127.0.0.1");
    auto source = lib::procfs::Source::system();
    auto all = sk::read_inet(source);
    ASSERT_TRUE(all.ok) << all.error;
    // Searches by family, type and port, leaving address and status for the checks below. The
    // pointer leads into all.value and holds as long as that vector is unchanged.
    auto find = [&](int family, int type, std::uint16_t port) -> const Socket* {
        for (const Socket& s : all.value)
            if (s.family == family && s.type == type && s.local_port == port) return &s;
        return nullptr;
    };
    const struct {
        const char* name;
        int family;
        int type;
        std::uint16_t port;
        const char* address;
        const char* status;
    } cases[] = {{"tcp4", AF_INET, SOCK_STREAM, tcp4.port, "127.0.0.1", "LISTEN"},
                 {"tcp6", AF_INET6, SOCK_STREAM, tcp6.port, "::1", "LISTEN"},
                 {"udp4", AF_INET, SOCK_DGRAM, udp4.port, "127.0.0.1", "NONE"}};
    for (const auto& c : cases) {
        const Socket* s = find(c.family, c.type, c.port);
        // Stops here when the socket was not found, since the next lines dereference s.
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->local_address, c.address) << c.name;
        EXPECT_EQ(s->status, c.status) << c.name;
        EXPECT_EQ(s->uid, getuid()) << c.name;
    }
}

TEST(Sockets, MissingIpv6TablesHoldNoSockets) {
    harness::TempDir root;
    root.write("proc/net/tcp", TCP);
    root.write("proc/net/udp", UDP);
    lib::procfs::Source source({root.path()});
    auto all = sk::read_inet(source);
    ASSERT_TRUE(all.ok) << all.error;
    // Three sockets from tcp and one from udp; the absent tcp6 and udp6 add none and raise no
    // error.
    EXPECT_EQ(all.value.size(), 4u);

    // The same source is read again and has to notice the new file. Its second line has two words
    // instead of ten, which fails the whole read although tcp and udp are still fine.
    root.write("proc/net/udp6", "  sl\n   0: broken\n");
    auto broken = sk::read_inet(source);
    EXPECT_FALSE(broken.ok);
    // The quoted line comes from parse_table, the path after "in" from read_inet.
    EXPECT_EQ(broken.error, "Cannot read the socket line \"   0: broken\" in " + root.path() + "/proc/net/udp6");
}

}  // namespace
