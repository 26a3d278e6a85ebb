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
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/net.hpp"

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
// Used for the option and for its help text, so the two cannot drift apart.
constexpr long long DEFAULT_TIMEOUT = 7;

// DHCP servers and relays send their answers to this port, so the socket has to be bound to it.
// Ports below 1024 normally need a privilege on Linux.
constexpr std::uint16_t CLIENT_PORT = 68;
constexpr std::uint16_t SERVER_PORT = 67;
// recv cuts a longer datagram to this size. read_offer then sees an option that runs past the end
// and stops there, keeping what it has found.
constexpr std::size_t MAX_REPLY_BYTES = 1024;
// The fixed BOOTP header takes 236 bytes and the magic cookie 4, so the first option starts at
// 240.
constexpr std::size_t OPTIONS_AT = 240;
// Marks the bytes after it as DHCP options. discover() writes it at 236 and read_offer() demands
// it there.
constexpr std::array<std::uint8_t, 4> MAGIC_COOKIE{0x63, 0x82, 0x53, 0x63};

// An empty optional has a meaning of its own: broadcast for HOSTNAME, the host's address for MAC,
// and the option left out of the datagram for the two subnet values. The subnet values are kept as
// plain text and parsed in main_.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> HOSTNAME;
    std::optional<std::string> MAC;
    std::optional<std::string> SUBNET_MASK;
    std::optional<std::string> SUBNET_SELECTION;
    long long TIMEOUT = DEFAULT_TIMEOUT;
};

using Mac = std::array<std::uint8_t, 6>;
namespace ap = lib::argparse;

// Fills all n bytes or throws. getrandom may return fewer than asked for, so the loop goes on
// behind those it has, and a call broken off by a signal is repeated.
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
    // "0:11:22:33:44:55" becomes "01122334455", 11 characters, and after filling "001122334455".
    std::string out;
    for (const char c : mac)
        if (c != ':') out += c;
    // Has to come before the filling, or the two characters of the prefix would count towards the
    // 12.
    if (out.starts_with("0x")) out.erase(0, 2);
    if (out.size() < 12) out.insert(0, 12 - out.size(), '0');
    return out;
}

// Needs at least 12 characters, which the filling in normalise_mac provides. Two digits make one
// byte: "a5" is 10 * 16 + 5 = 165. Upper and lower case are both taken; any other character among
// the twelve throws.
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
                throw ap::ArgumentTypeError(fmt::format("the MAC address '{}' holds no 12 hexadecimal digits",
                                                        lib::txt::printable(normalised)));
            value = value * 16 + static_cast<unsigned>(digit);
        }
        mac[i] = static_cast<std::uint8_t>(value);
    }
    return mac;
}

// One letter is enough. "r" is no hexadecimal digit, so no valid MAC address can be mistaken for
// it.
bool is_random(std::string_view mac) { return mac.starts_with('r') || mac.starts_with('R'); }

// --mac as given, refused unless it is "random" or yields 12 hexadecimal
// digits.
std::optional<std::string> mac_value(std::string_view text) {
    // Called for its exception; the bytes are dropped. main_ converts the text again when it
    // builds the datagram.
    if (!is_random(text)) (void)mac_bytes(normalise_mac(text));
    return std::string(text);
}

// --hostname as given, refused unless it is an IPv4 address or a host name
// (labels of letters, digits, "-" and "_", joined by dots).
std::optional<std::string> host_value(std::string_view text) {
    std::string_view name = text;
    // A single dot at the end, as in a fully qualified name, is accepted and does not count
    // towards the 253 characters. A lone "." leaves an empty name, which is refused.
    if (name.ends_with('.')) name.remove_suffix(1);
    bool fine = !name.empty() && name.size() <= 253;
    // `<=` gives the empty label after a last dot its own round. For "a.." one dot is cut above,
    // the label "a" passes, and the next one starts at 2, the length of the name, and is refused
    // as empty.
    for (std::size_t label = 0; fine && label <= name.size();) {
        std::size_t end = name.find('.', label);
        if (end == std::string_view::npos) end = name.size();
        // DNS allows 1 to 63 characters per label.
        fine = end > label && end - label <= 63;
        for (std::size_t i = label; fine && i < end; ++i) {
            const char c = name[i];
            fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }
        label = end + 1;
    }
    if (!fine)
        throw ap::ArgumentTypeError(
            fmt::format("'{}' is no IPv4 address or host name", lib::txt::printable(text)));
    return std::string(text);
}

// The checks attached to --hostname and --mac run during parse(), so a bad value is refused before
// main_ opens a socket.
Options parse_args(int argc, char** argv) {
    Options o;
    ap::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  "Address or name of the DHCP server or relay. Default: None (broadcast)",
                  ap::Type<std::optional<std::string>>{"host", host_value});
    parser.option({"--mac"}, &o.MAC,
                  "Client MAC address to announce; \"random\" for a random one. Default: None (the host's own)",
                  ap::Type<std::optional<std::string>>{"MAC", mac_value});
    parser.option({"--subnet-mask"}, &o.SUBNET_MASK, "Send option 1 with this subnet mask. Default: None");
    parser.option({"--subnet-selection"}, &o.SUBNET_SELECTION,
                  "Send option 118 with this subnet address, asking for an address from that subnet. "
                  "Default: None");
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("Seconds to wait for the offer in all, looking up --hostname included; replies "
                              "of other exchanges do not prolong the wait. Default: {}",
                              DEFAULT_TIMEOUT));
    parser.keep_fixed_run_bound();
    parser.parse(argc, argv);
    return o;
}

// The host's hardware address: that of the first interface (in the kernel's
// order) that is no loopback and has one; 6 random bytes with the multicast
// bit set when there is none.
Mac host_mac() {
    Mac mac{};
    // Carries no traffic; the interface ioctls just need some socket to work on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (struct if_nameindex* names = ::if_nameindex(); names && fd >= 0) {
        // The list from if_nameindex ends with an entry whose index is 0.
        for (auto* n = names; n->if_index != 0; ++n) {
            ifreq request{};
            // The request starts zeroed and one byte less than the field is copied, so the name
            // stays terminated.
            std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
            if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_LOOPBACK)) continue;
            if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) continue;
            std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
            // An address of zeros means that the interface has none, as with some tunnels, and the
            // search goes on.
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
    // The lowest bit of the first byte marks a group address, 0x02 becoming 0x03. Network adapters
    // have it clear in their own address, so the made-up one cannot match a real device.
    mac[0] |= 0x01;
    return mac;
}

// Two lower-case digits per byte without separators, the form normalise_mac also yields, so the
// message looks alike for both sources.
std::string hex(const Mac& mac) {
    std::string out;
    for (const auto b : mac) out += fmt::format("{:02x}", b);
    return out;
}

// The bytes are in network order, ready to be copied into an option. inet_pton insists on four
// decimal parts, so "10.1" gives no value.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &address, 4);
    return out;
}

// Needs at least 4 bytes. The casts matter where char is signed: 192 would otherwise print as -64.
std::string dotted(std::string_view bytes) {
    return fmt::format("{}.{}.{}.{}", static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
                       static_cast<std::uint8_t>(bytes[2]), static_cast<std::uint8_t>(bytes[3]));
}

// Builds the datagram: 240 bytes of header and cookie, then the options. Without the optional ones
// it is 240 + 3 + 8 + 4 = 255 bytes long; mask and selection add 6 each.
std::string discover(const Mac& mac, const std::array<std::uint8_t, 4>& xid,
                     const std::optional<std::array<std::uint8_t, 4>>& mask,
                     const std::optional<std::array<std::uint8_t, 4>>& selection) {
    // Header fields not set below stay zero, among them the client's own address and the relay's.
    std::string d(OPTIONS_AT, '\0');
    d[0] = 1;  // BOOTREQUEST
    d[1] = 1;  // Ethernet
    // Length of the hardware address in bytes, matching the 6 bytes copied to offset 28.
    d[2] = 6;
    std::memcpy(d.data() + 4, xid.data(), 4);
    // Asks for the answer as a broadcast. The host does not hold the offered address, so a reply
    // sent to that address might not get through to this socket.
    d[10] = static_cast<char>(0x80);  // broadcast bit
    std::memcpy(d.data() + 28, mac.data(), 6);
    std::memcpy(d.data() + 236, MAGIC_COOKIE.data(), 4);
    // Appends code, length and value. The length is a single byte, so a value can have at most 255
    // bytes.
    const auto option = [&d](std::uint8_t code, const std::uint8_t* value, std::size_t length) {
        d += static_cast<char>(code);
        d += static_cast<char>(length);
        d.append(reinterpret_cast<const char*>(value), length);
    };
    const std::uint8_t discover_type = 1;
    // Option 53 is the message type, and 1 stands for DHCPDISCOVER.
    option(53, &discover_type, 1);
    option(61, mac.data(), 6);
    if (mask) option(1, mask->data(), 4);
    if (selection) option(118, selection->data(), 4);
    // Three pad bytes and the end mark 255. The explicit length is needed because the literal
    // starts with a zero byte and would otherwise count as empty.
    d += std::string_view("\0\0\0\xff", 4);
    return d;
}

// What the message shows of a reply, already as dotted text. The mask and the broadcast address
// come from options a server may leave out; the other two come from the fixed header.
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
    // The size is tested first, as both comparisons read at fixed offsets. The transaction id
    // tells the answer to this request from other DHCP traffic arriving on port 68.
    if (d.size() < OPTIONS_AT || std::memcmp(d.data() + 236, MAGIC_COOKIE.data(), 4) != 0 ||
        std::memcmp(d.data() + 4, xid.data(), 4) != 0)
        return std::nullopt;
    // Bytes 16 to 19 hold the offered address and 20 to 23 the server address of the header.
    Offer offer{dotted(d.substr(16, 4)), dotted(d.substr(20, 4)), {}, {}};
    for (std::size_t i = OPTIONS_AT; i < d.size();) {
        const auto code = static_cast<std::uint8_t>(d[i]);
        // A pad is a single byte without a length.
        if (code == 0) {
            ++i;
            continue;
        }
        // The second test covers a code in the very last byte, which has no length byte behind it.
        if (code == 255 || i + 1 >= d.size()) break;
        const std::size_t length = static_cast<std::uint8_t>(d[i + 1]);
        if (i + 2 + length > d.size()) break;
        // The first option of each kind wins, and one that is not exactly 4 bytes long is passed
        // over.
        if (length == 4 && code == 1 && !offer.mask) offer.mask = dotted(d.substr(i + 2, 4));
        if (length == 4 && code == 28 && !offer.broadcast) offer.broadcast = dotted(d.substr(i + 2, 4));
        // Option 1 at 240 has its length at 241 and its value at 242 to 245, so the next option
        // starts at 246. Even a length of 0 moves on by 2, so the walk always ends.
        i += 2 + length;
    }
    return offer;
}

std::string errno_text(int err) { return fmt::format("{} {}", err, std::strerror(err)); }

using lib::fd::Fd;

// The address of --hostname, looked up within `seconds` and the run's
// deadline; the limited broadcast address without one.
in_addr server_address(const std::optional<std::string>& host, long long seconds) {
    if (!host) return in_addr{htonl(INADDR_BROADCAST)};
    const std::string name = lib::txt::printable(*host);
    lib::net::Resolution found;
    {
        // Lives in a block of its own, so the limit for the lookup is gone before the result is
        // judged.
        const lib::deadline::Wait lookup(fmt::format("the lookup of {}", name), static_cast<double>(seconds));
        found = lib::net::resolve(*host, SERVER_PORT, AF_INET, lookup);
    }
    if (found.timed_out)
        lib::base::cu(fmt::format("The host name \"{}\" was not resolved within {} {}.", name, seconds,
                                  lib::txt::pluralize("second", seconds)));
    // The line after this one reads `addresses`, so it relies on cu() ending the run.
    if (!found.addresses) lib::base::cu(fmt::format("The host name \"{}\" does not resolve: {}", name, found.error));
    // Takes the first address found. The lookup asked for AF_INET, which makes the cast to
    // sockaddr_in valid.
    return reinterpret_cast<const sockaddr_in*>(found.addresses->ai_addr)->sin_addr;
}

// The port is bound before anything is looked up or sent: a missing privilege shows at once, and a
// quick reply already finds the socket waiting.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    const Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) lib::base::cu(fmt::format("OS error \"{}\"", errno_text(errno)));
    // Without SO_BROADCAST the kernel refuses to send to the broadcast address. A failure here is
    // not checked, as it would surface at sendto.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(CLIENT_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // Saved at once, since later calls may overwrite errno and the value is used twice.
        const int err = errno;
        lib::base::cu(fmt::format("{} error \"{}\"", err == EACCES || err == EPERM ? "Permission" : "OS",
                                  errno_text(err)));
    }

    Mac mac{};
    // The text for the message: "rand" for random bytes, otherwise the 12 digits of the address
    // announced.
    std::string shown_mac;
    if (args.MAC && is_random(*args.MAC)) {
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
    // Assigns and tests in one step. A value that was given but does not parse ends the run before
    // a packet leaves; one that was not given leaves the optional empty.
    if (args.SUBNET_MASK && !(mask = parse_ipv4(*args.SUBNET_MASK)))
        lib::base::cu(fmt::format("Invaild subnet mask \"{}\"", lib::txt::printable(*args.SUBNET_MASK)));
    if (args.SUBNET_SELECTION && !(selection = parse_ipv4(*args.SUBNET_SELECTION)))
        lib::base::cu(fmt::format("Invaild subnet selection \"{}\"", lib::txt::printable(*args.SUBNET_SELECTION)));
    const std::string datagram = discover(mac, xid, mask, selection);

    // One wait for the lookup and the offer: replies of other exchanges on
    // a busy segment are dropped without giving the wait more time.
    const double until = lib::deadline::now() + static_cast<double>(args.TIMEOUT);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(SERVER_PORT);
    // The lookup may use up the whole timeout, and what it takes is missing from the wait for the
    // offer.
    server.sin_addr = server_address(args.HOSTNAME, args.TIMEOUT);
    if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof(server)) < 0)
        lib::base::cu(fmt::format("OS error \"{}\" sending the DHCPDISCOVER", errno_text(errno)));

    // With a timeout of 7 seconds and a lookup of 3, about 4 remain. If nothing is left, the tiny
    // positive value keeps the wait above zero.
    const double rest = until - lib::deadline::now();
    const lib::deadline::Wait wait("the DHCP offer", rest > 0 ? rest : 1e-9);
    std::optional<Offer> offer;
    // Datagrams that read_offer rejects lead to another round under the same `wait`. The loop is
    // left with an offer, or through oao() when the time is up.
    while (!offer) {
        if (!lib::deadline::ready(fd.get(), POLLIN, wait))
            lib::base::oao("Socket timeout. Possibly DHCP pool is exhausted, does not exist, or similar.", STATE_WARN);
        char buffer[MAX_REPLY_BYTES];
        // A socket can be reported readable and still have nothing to deliver, for instance after
        // a bad checksum. MSG_DONTWAIT then returns an error and the loop polls again, where a
        // blocking call could outlast the deadline.
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) continue;
        offer = read_offer(std::string_view(buffer, static_cast<std::size_t>(n)), xid);
    }

    const int state = offer->address == "0.0.0.0" ? STATE_WARN : STATE_OK;
    const std::string none(lib::txt::NONE);
    // The first line is what the server sent, the second what was asked for. Text from the command
    // line goes through printable(), and values that are absent show as NONE.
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

// main_ catches nothing itself, so exceptions such as the one from random_bytes travel up to
// run().
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
