#include "lib/os/interfaces.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Interfaces, ListsLoopbackWithItsAddressesInNameOrder) {
    auto found = lib::interfaces::read();
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_TRUE(std::is_sorted(found.value.begin(), found.value.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    auto lo =
        std::find_if(found.value.begin(), found.value.end(), [](const auto& i) { return i.name == "lo"; });
    ASSERT_NE(lo, found.value.end());
    const lib::interfaces::Address v4{AF_INET, "127.0.0.1", "255.0.0.0"};
    const lib::interfaces::Address v6{AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), v4), lo->addresses.end());
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), v6), lo->addresses.end());
}

}  // namespace
