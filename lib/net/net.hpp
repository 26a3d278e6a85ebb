// Network helpers: a plain TCP client that sends an optional message and reads
// everything the server sends until it closes the connection (the PBX plugins
// read the PBX's monitoring module this way), the host's public address as
// "what is my IP" web services see it, the prefix length of a dotted netmask,
// and the protocol names of socket kinds.
//
// fetch() uses only the C library's sockets, so static programs may call it.
// get_public_ip() goes through lib::url and lives in its own object file
// (net_public_ip.cpp): only plugins of the dynamic program may call it (a
// plugin whose includes reach lib::url goes there), and the others never
// pull lib::url in through fetch().
//
// Error texts of fetch():
//   Could not open socket.              socket, name resolution, connection
//   Could not send payload "<message>".
//   Socket timed out.                   a read waited longer than the time-out
//   Can't fetch data: <reason>          any other error while reading
//   The answer of <host>:<port> is larger than 16 MiB
// A fetch keeps to the run's deadline (lib/cli/deadline.hpp): each operation
// waits at most until then, so the exchange as a whole (a peer that trickles
// its answer byte by byte) ends there too, and the run ends UNKNOWN naming
// "the answer of <host>:<port>" (or the connection to it, or "the lookup of
// <host>": name resolution is one of these operations, see resolve()).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

struct addrinfo;

namespace lib::deadline {
class Wait;
}

namespace lib::net {

inline constexpr const char* VERSION = "2024041001";

// The platform's IPv4 address-family number, for plugins that compare socket
// families. Where <sys/socket.h> was included first, its macro of the same
// name (the same number) stands in for this constant.
#ifndef AF_INET
inline constexpr int AF_INET = 2;
#endif

struct Proto {
    int family;
    int type;
    std::string_view name;
};

// The protocol name of a socket by its address family and socket type: the
// Linux numbers of AF_INET6 (10), SOCK_STREAM (1) and SOCK_DGRAM (2), which
// net.cpp checks against the system's headers.
inline constexpr std::array<Proto, 4> PROTO_MAP{{
    {AF_INET, 1, "tcp"},
    {AF_INET, 2, "udp"},
    {10, 1, "tcp6"},
    {10, 2, "udp6"},
}};

// The PROTO_MAP name of a family and type; none for other kinds of socket.
[[nodiscard]] constexpr std::optional<std::string_view> proto_name(int family, int type) {
    for (const auto& p : PROTO_MAP)
        if (p.family == family && p.type == type) return p.name;
    return std::nullopt;
}

inline constexpr double DEFAULT_FETCH_TIMEOUT = 3;
inline constexpr long long DEFAULT_PUBLIC_IP_TIMEOUT = 2;

// Connects to host:port over TCP (IPv6 when `ipv6`, else IPv4; the host's
// first address of that family), sends `message` when it is not empty, and
// reads until the server closes the connection: the bytes received (text
// that is not valid UTF-8 passes through unchanged), at most
// lib::disk::MAX_READ_BYTES. The time-out, cut to whole seconds (a fraction
// below one second counts as one), applies to each operation on its own
// (connecting, sending, each read), not to the whole exchange; for 0 or less
// there is none. Each operation also ends at the run's deadline (see above).
[[nodiscard]] Result<std::string> fetch(std::string_view host, int port, std::string_view message = {},
                                        double timeout = DEFAULT_FETCH_TIMEOUT, bool ipv6 = false);

// A time-out that the library computed itself, such as the time left of a
// larger bound: fetch takes it as it is, to the millisecond, where it cuts a
// caller's --timeout to whole seconds (1.999 s left must not become 1 s).
struct Exactly {
    double seconds;
};
// fetch with such a time-out for each operation.
[[nodiscard]] Result<std::string> fetch(std::string_view host, int port, std::string_view message,
                                        Exactly timeout, bool ipv6 = false);

// The addresses of a host for TCP connections to `port` (getaddrinfo's list,
// `family` AF_INET, AF_INET6 or AF_UNSPEC). getaddrinfo takes no time-out,
// and a name server that does not answer keeps it for the resolver's own (5
// seconds a try, two tries, per query): so a name is looked up on a thread
// of its own, which the caller waits for within `wait` (lib/cli/deadline.hpp):
// at the wait's own limit the lookup is timed out; past the run's deadline
// the run ends naming the wait ("the lookup of <host>"). A lookup that runs
// out is left to end by itself and its answer dropped. An IP address, and a
// name that /etc/hosts holds (when the hosts database is looked up in files
// first), are looked up at once, without a thread.
struct Resolution {
    std::shared_ptr<const addrinfo> addresses;  // null when none were found
    bool timed_out = false;
    std::string error;  // why none were found, in the C library's words
};
[[nodiscard]] Resolution resolve(const std::string& host, int port, int family, const deadline::Wait& wait);

// Runs `work` on a thread of its own, detached and with every signal
// blocked (the run's signals stay with the thread that runs it), for a call
// that takes no time-out (a lookup, a library's connect): a descriptor that
// becomes readable once `work` has returned, which the caller waits for
// with deadline::ready and closes. A caller that stops waiting leaves `work`
// to end by itself, so `work` must own all it uses. -1 when no thread can be
// had (`work` has not run).
[[nodiscard]] int run_detached(std::function<void()> work);

// The host's public address: the URLs of the comma-separated list (blanks
// around each are ignored) are asked in random order with lib::url::fetch,
// once each, and the first non-empty answer, stripped of white space, wins.
// When none gives one: the failure text of the last request, or an empty
// text when that one answered with an empty body. An empty list gives a
// failure with an empty text and sends nothing.
[[nodiscard]] Result<std::string> get_public_ip(std::string_view urls, bool insecure = false,
                                                bool no_proxy = false,
                                                long long timeout = DEFAULT_PUBLIC_IP_TIMEOUT);

// The number of one-bits of a dotted netmask (each part read as a decimal
// number; the bits need not be contiguous): 255.255.255.0 gives 24, none 0.
// Throws std::invalid_argument, naming the mask, when a part is not a number.
[[nodiscard]] int ip_to_cidr(std::optional<std::string_view> netmask);

}  // namespace lib::net
