// The host's network interfaces and their IPv4 and IPv6 addresses, as the
// C library's getifaddrs() reports them for the network namespace of the
// process, and their traffic counters from /proc/net/dev (which shows that
// namespace too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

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

// The counters of one interface since it came up.
struct Counters {
    std::string name;
    std::uint64_t bytes_recv = 0;
    std::uint64_t packets_recv = 0;
    std::uint64_t errin = 0;   // receive errors
    std::uint64_t dropin = 0;  // received packets dropped
    std::uint64_t bytes_sent = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t errout = 0;   // send errors
    std::uint64_t dropout = 0;  // packets to send dropped
    bool operator==(const Counters&) const = default;
};

// The content of /proc/net/dev: one record per interface, in the kernel's
// order; the first two lines, the header, are skipped. Fails, quoting the
// line, for a line without "name:" or with fewer than sixteen counters or
// one that is no number.
[[nodiscard]] Result<std::vector<Counters>> parse_net_dev(std::string_view text);

// The source's /proc/net/dev, parsed.
[[nodiscard]] Result<std::vector<Counters>> read_counters(procfs::Source& source);

}  // namespace lib::interfaces
