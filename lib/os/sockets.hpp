// The host's inet sockets (TCP and UDP over IPv4 and IPv6) from the
// kernel's tables /proc/net/tcp, tcp6, udp and udp6, as the network
// namespace of the reading process sees them: address family, socket type,
// status word and both ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::sockets {

struct Socket {
    int family = 0;  // AF_INET or AF_INET6
    int type = 0;    // SOCK_STREAM or SOCK_DGRAM
    // The TCP state in upper case as the kernel names it (ESTABLISHED,
    // LISTEN, TIME_WAIT, ...; UNKNOWN for a code it has no name for);
    // "NONE" for every UDP socket.
    std::string status;
    std::string local_address;  // "127.0.0.1", "::1", "::"
    std::uint16_t local_port = 0;
    std::string remote_address;
    std::uint16_t remote_port = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    bool operator==(const Socket&) const = default;
};

// One table such as /proc/net/tcp6 of the given family and type (the header
// line is skipped). Fails, quoting the line, for a line that is not a
// socket of that table.
[[nodiscard]] Result<std::vector<Socket>> parse_table(std::string_view text, int family, int type);

// The sockets of tcp, tcp6, udp and udp6 in that order. A table the kernel
// does not have (IPv6 switched off) holds no sockets; any other failure to
// read one fails with its text.
[[nodiscard]] Result<std::vector<Socket>> read_inet(procfs::Source& source);

}  // namespace lib::sockets
