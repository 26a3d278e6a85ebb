// The host's network interfaces and their IPv4 and IPv6 addresses, as the
// C library's getifaddrs() reports them for the network namespace of the
// process.
#pragma once

#include <string>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::interfaces {

struct Address {
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // "192.0.2.10", "fe80::1"
    std::string netmask;  // "255.255.255.0", "ffff:ffff:ffff:ffff::"; empty when none is set
    bool operator==(const Address&) const = default;
};

struct Interface {
    std::string name;
    std::vector<Address> addresses;  // in the order the kernel lists them
    bool operator==(const Interface&) const = default;
};

// Every interface, ordered by name, with its inet addresses (an interface
// without one is listed with none). Fails with "Cannot list the network
// interfaces: <reason>".
[[nodiscard]] Result<std::vector<Interface>> read();

}  // namespace lib::interfaces
