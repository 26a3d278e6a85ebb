/*
 * Checks the address list against the loopback interface of the running host, and the counter
 * parser against literal text and the live /proc/net/dev. The live tests look for "lo" alone,
 * since the other interfaces differ from host to host. The literal rows carry distinct values
 * where it matters, so that a mixed-up column shows.
 */
#include "lib/os/interfaces.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The host that runs this test needs a loopback interface with both its IPv4 and its IPv6 address.
TEST(Interfaces, ListsLoopbackWithItsAddressesInNameOrder) {
    auto found = lib::interfaces::read();
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_TRUE(std::is_sorted(found.value.begin(), found.value.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    auto lo =
        std::find_if(found.value.begin(), found.value.end(), [](const auto& i) { return i.name == "lo"; });
    // This has to stop the test when "lo" is absent, because the lines below dereference the
    // iterator.
    ASSERT_NE(lo, found.value.end());
    const lib::interfaces::Address v4{AF_INET, "127.0.0.1", "255.0.0.0"};
    // Equality covers family, address and netmask together, so a wrong mask fails the search too.
    // The loopback's IPv6 prefix is 128 bits long, hence a mask of all ones.
    const lib::interfaces::Address v6{AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), v4), lo->addresses.end());
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), v6), lo->addresses.end());
}

TEST(Interfaces, CountersFromProcNetDev) {
    const std::string header =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
    // Old kernels glue large counters to the name's colon; a name may hold
    // "|" as the header lines do.
    const std::string text =
        header +
        "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
        "  eth0:123456789012 20 1 2 0 0 0 3 555 30 4 5 0 0 0 0\n"
        "  p|pe:      90       1    0    0    0     0          0         0       90       1    0    0    0     0       0          0\n";
    auto found = lib::interfaces::parse_net_dev(text);
    ASSERT_TRUE(found.ok) << found.error;
    using C = lib::interfaces::Counters;
    // In the eth0 row the 3 is the eighth number, the multicast column, and is dropped; 555 is the
    // ninth and starts the sending half.
    EXPECT_EQ(found.value, (std::vector<C>{{"lo", 1000, 10, 0, 0, 1000, 10, 0, 0},
                                           {"eth0", 123456789012, 20, 1, 2, 555, 30, 4, 5},
                                           {"p|pe", 90, 1, 0, 0, 90, 1, 0, 0}}));

    // The cases reach the three checks in turn: no colon, too few counters, and a bad number. The
    // last row has exactly sixteen words with "x" as the tenth, so it passes the count and fails
    // on the conversion.
    const struct {
        const char* line;
        const char* error;
    } bad[] = {
        {"eth0 1 2 3\n", "Cannot read the line \"eth0 1 2 3\" of /proc/net/dev: no interface name"},
        {"eth0: 1 2 3\n", "Cannot read the line \"eth0: 1 2 3\" of /proc/net/dev: 3 counters"},
        {"eth0: 1 2 3 4 5 6 7 8 9 x 1 2 3 4 5 6\n",
         "Cannot read the line \"eth0: 1 2 3 4 5 6 7 8 9 x 1 2 3 4 5 6\" of /proc/net/dev: \"x\" is no count"},
    };
    // The header must come first, as the parser drops two lines by position and would otherwise
    // skip the bad line unread.
    for (const auto& c : bad) EXPECT_EQ(lib::interfaces::parse_net_dev(header + c.line).error, c.error) << c.line;
}

TEST(Interfaces, CountersOfThisNamespaceHoldLoopback) {
    lib::procfs::Source source;
    auto found = lib::interfaces::read_counters(source);
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_NE(std::find_if(found.value.begin(), found.value.end(), [](const auto& c) { return c.name == "lo"; }),
              found.value.end());
}

}  // namespace
