// lease-offer-probe: whether a DHCP server offers an IPv4 address. Sends one
// DHCPDISCOVER from port 68 (broadcast, or to a server or relay) and judges
// the reply that carries its transaction id; it never requests the lease.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/core/fd.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_UNKNOWN;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2026121501";
constexpr const char* DESCRIPTION =
    "Checks whether a DHCP server offers an IPv4 address: sends one DHCPDISCOVER (broadcast, or to the "
    "given server or relay) and judges the offer. No lease is requested. Needs the privilege to bind "
    "port 68.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_TIMEOUT = 7;

constexpr std::uint16_t CLIENT_PORT = 68;
constexpr std::uint16_t SERVER_PORT = 67;
constexpr std::size_t MAX_REPLY_BYTES = 1024;
constexpr std::size_t OPTIONS_AT = 240;
constexpr std::array<std::uint8_t, 4> MAGIC_COOKIE{0x63, 0x82, 0x53, 0x63};

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> HOSTNAME;
    std::optional<std::string> MAC;
    std::optional<std::string> SUBNET_MASK;
    std::optional<std::string> SUBNET_SELECTION;
    long long TIMEOUT = DEFAULT_TIMEOUT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  "Address or name of the DHCP server or relay. Default: None (broadcast)");
    parser.option({"--mac"}, &o.MAC,
                  "Client MAC address to announce; \"random\" for a random one. Default: None (the host's own)");
    parser.option({"--subnet-mask"}, &o.SUBNET_MASK, "Send option 1 with this subnet mask. Default: None");
    parser.option({"--subnet-selection"}, &o.SUBNET_SELECTION,
                  "Send option 118 with this subnet address, asking for an address from that subnet. "
                  "Default: None");
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("Seconds to wait for the offer. Default: {}", DEFAULT_TIMEOUT));
    parser.parse(argc, argv);
    return o;
}

using Mac = std::array<std::uint8_t, 6>;

void random_bytes(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error(fmt::format("No random bytes: {}", std::strerror(errno)));
        got += static_cast<std::size_t>(r);
    }
}

// Every ":" removed, a leading "0x" too, filled with "0" on the left to 12
// characters.
std::string normalise_mac(std::string_view mac) {
    std::string out;
    for (const char c : mac)
        if (c != ':') out += c;
    if (out.starts_with("0x")) out.erase(0, 2);
    if (out.size() < 12) out.insert(0, 12 - out.size(), '0');
    return out;
}

Mac mac_bytes(std::string_view normalised) {
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = normalised[2 * i + j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                throw std::invalid_argument(fmt::format("The MAC address \"{}\" holds no 12 hexadecimal digits.",
                                                        lib::txt::printable(normalised)));
            value = value * 16 + static_cast<unsigned>(digit);
        }
        mac[i] = static_cast<std::uint8_t>(value);
    }
    return mac;
}

// The host's hardware address: that of the first interface (in the kernel's
// order) that is no loopback and has one; 6 random bytes with the multicast
// bit set when there is none.
Mac host_mac() {
    Mac mac{};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (struct if_nameindex* names = ::if_nameindex(); names && fd >= 0) {
        for (auto* n = names; n->if_index != 0; ++n) {
            ifreq request{};
            std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
            if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_LOOPBACK)) continue;
            if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) continue;
            std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
            if (mac != Mac{}) {
                ::if_freenameindex(names);
                ::close(fd);
                return mac;
            }
        }
        ::if_freenameindex(names);
    }
    if (fd >= 0) ::close(fd);
    random_bytes(mac.data(), mac.size());
    mac[0] |= 0x01;
    return mac;
}

std::string hex(const Mac& mac) {
    std::string out;
    for (const auto b : mac) out += fmt::format("{:02x}", b);
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &address, 4);
    return out;
}

std::string dotted(std::string_view bytes) {
    return fmt::format("{}.{}.{}.{}", static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
                       static_cast<std::uint8_t>(bytes[2]), static_cast<std::uint8_t>(bytes[3]));
}

std::string discover(const Mac& mac, const std::array<std::uint8_t, 4>& xid,
                     const std::optional<std::array<std::uint8_t, 4>>& mask,
                     const std::optional<std::array<std::uint8_t, 4>>& selection) {
    std::string d(OPTIONS_AT, '\0');
    d[0] = 1;  // BOOTREQUEST
    d[1] = 1;  // Ethernet
    d[2] = 6;
    std::memcpy(d.data() + 4, xid.data(), 4);
    d[10] = static_cast<char>(0x80);  // broadcast bit
    std::memcpy(d.data() + 28, mac.data(), 6);
    std::memcpy(d.data() + 236, MAGIC_COOKIE.data(), 4);
    const auto option = [&d](std::uint8_t code, const std::uint8_t* value, std::size_t length) {
        d += static_cast<char>(code);
        d += static_cast<char>(length);
        d.append(reinterpret_cast<const char*>(value), length);
    };
    const std::uint8_t discover_type = 1;
    option(53, &discover_type, 1);
    option(61, mac.data(), 6);
    if (mask) option(1, mask->data(), 4);
    if (selection) option(118, selection->data(), 4);
    d += std::string_view("\0\0\0\xff", 4);
    return d;
}

struct Offer {
    std::string address;
    std::string server;
    std::optional<std::string> mask;
    std::optional<std::string> broadcast;
};

// The offer in a datagram that is a DHCP message (at least 240 bytes with
// the magic cookie) carrying the transaction id; none for any other. Options
// 1 and 28 are found by walking the options (pad 0, end 255), and one that
// runs past the datagram ends the walk.
std::optional<Offer> read_offer(std::string_view d, const std::array<std::uint8_t, 4>& xid) {
    if (d.size() < OPTIONS_AT || std::memcmp(d.data() + 236, MAGIC_COOKIE.data(), 4) != 0 ||
        std::memcmp(d.data() + 4, xid.data(), 4) != 0)
        return std::nullopt;
    Offer offer{dotted(d.substr(16, 4)), dotted(d.substr(20, 4)), {}, {}};
    for (std::size_t i = OPTIONS_AT; i < d.size();) {
        const auto code = static_cast<std::uint8_t>(d[i]);
        if (code == 0) {
            ++i;
            continue;
        }
        if (code == 255 || i + 1 >= d.size()) break;
        const std::size_t length = static_cast<std::uint8_t>(d[i + 1]);
        if (i + 2 + length > d.size()) break;
        if (length == 4 && code == 1 && !offer.mask) offer.mask = dotted(d.substr(i + 2, 4));
        if (length == 4 && code == 28 && !offer.broadcast) offer.broadcast = dotted(d.substr(i + 2, 4));
        i += 2 + length;
    }
    return offer;
}

std::string errno_text(int err) { return fmt::format("{} {}", err, std::strerror(err)); }

using lib::fd::Fd;

in_addr server_address(const std::optional<std::string>& host) {
    if (!host) return in_addr{htonl(INADDR_BROADCAST)};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host->c_str(), nullptr, &hints, &found);
    if (error != 0 || !found)
        throw std::runtime_error(fmt::format("The host name \"{}\" does not resolve: {}", lib::txt::printable(*host),
                                             ::gai_strerror(error)));
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    const Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) lib::base::cu(fmt::format("OS error \"{}\"", errno_text(errno)));
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(CLIENT_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        const int err = errno;
        lib::base::cu(fmt::format("{} error \"{}\"", err == EACCES || err == EPERM ? "Permission" : "OS",
                                  errno_text(err)));
    }

    Mac mac{};
    std::string shown_mac;
    if (args.MAC && (args.MAC->starts_with('r') || args.MAC->starts_with('R'))) {
        random_bytes(mac.data(), mac.size());
        shown_mac = "rand";
    } else if (args.MAC) {
        shown_mac = normalise_mac(*args.MAC);
        mac = mac_bytes(shown_mac);
    } else {
        mac = host_mac();
        shown_mac = hex(mac);
    }
    std::array<std::uint8_t, 4> xid{};
    random_bytes(xid.data(), xid.size());

    std::optional<std::array<std::uint8_t, 4>> mask;
    std::optional<std::array<std::uint8_t, 4>> selection;
    if (args.SUBNET_MASK && !(mask = parse_ipv4(*args.SUBNET_MASK)))
        lib::base::cu(fmt::format("Invaild subnet mask \"{}\"", lib::txt::printable(*args.SUBNET_MASK)));
    if (args.SUBNET_SELECTION && !(selection = parse_ipv4(*args.SUBNET_SELECTION)))
        lib::base::cu(fmt::format("Invaild subnet selection \"{}\"", lib::txt::printable(*args.SUBNET_SELECTION)));
    const std::string datagram = discover(mac, xid, mask, selection);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(SERVER_PORT);
    server.sin_addr = server_address(args.HOSTNAME);
    if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof(server)) < 0)
        lib::base::cu(fmt::format("OS error \"{}\" sending the DHCPDISCOVER", errno_text(errno)));

    // One deadline for the whole wait: replies of other exchanges on a busy
    // segment are dropped without giving the wait more time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.TIMEOUT);
    std::optional<Offer> offer;
    while (!offer) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
            lib::base::oao("Socket timeout. Possibly DHCP pool is exhausted, does not exist, or similar.", STATE_WARN);
        if (ready < 0) lib::base::cu(fmt::format("OS error \"{}\" waiting for the offer", errno_text(errno)));
        char buffer[MAX_REPLY_BYTES];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0) continue;
        offer = read_offer(std::string_view(buffer, static_cast<std::size_t>(n)), xid);
    }

    const int state = offer->address == "0.0.0.0" ? STATE_WARN : STATE_OK;
    const std::string none(lib::txt::NONE);
    const std::string msg = fmt::format(
        "DHCPOFFER: IP={}/{}{} Server ID={} Broadcast Addr={}\n"
        "DHCPDISCOVER: MAC={} Host={} Network={}/{}",
        offer->address, offer->mask.value_or(none), lib::base::state2str(state, true, " "), offer->server,
        offer->broadcast.value_or(none), lib::txt::printable(shown_mac),
        args.HOSTNAME ? lib::txt::printable(*args.HOSTNAME) : std::string("Broadcast"),
        args.SUBNET_SELECTION ? lib::txt::printable(*args.SUBNET_SELECTION) : none,
        args.SUBNET_MASK ? lib::txt::printable(*args.SUBNET_MASK) : none);
    lib::base::oao(msg, state, "", args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
