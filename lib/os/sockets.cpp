/*
 * Turns the text of the kernel's socket tables into Socket records. read_inet goes through the
 * four tables and hands each text to parse_table, which splits the lines into words and has
 * parse_end and hex decode the hexadecimal ones. Decoding helpers report bad input as an empty
 * optional; parse_table makes that an error quoting the line, and read_inet adds the table's path.
 * One bad line fails the whole read, so callers do not get a partial list.
 */
#include "lib/os/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace lib::sockets {

namespace {

// The kernel's TCP states (include/net/tcp_states.h), by code.
constexpr std::string_view TCP_STATES[] = {
    "UNKNOWN",   "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

// Accepts the text only when each character is a digit of the number: "0100007G" stops at the G
// and gives none, as does "10000" for a 16-bit T, being 65536. Use it with unsigned types, as
// from_chars takes a minus sign for signed ones.
template <class T>
std::optional<T> hex(std::string_view digits) {
    T value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct End {
    std::string address;
    std::uint16_t port = 0;
};

// "0100007F:0CEA": the address as the kernel prints it (32-bit words in the
// host's byte order, one for IPv4, four for IPv6) and the port.
std::optional<End> parse_end(std::string_view text, int family) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    const auto port = hex<std::uint16_t>(text.substr(colon + 1));
    const std::size_t words = family == AF_INET ? 1 : 4;
    // The exact length keeps substr and the copy into bytes within bounds, and refuses an IPv4
    // address in an IPv6 table.
    if (!port || address.size() != words * 8) return std::nullopt;

    unsigned char bytes[16];
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = hex<std::uint32_t>(address.substr(i * 8, 8));
        if (!word) return std::nullopt;
        // Copying the word in host order undoes the kernel's printing: on a little-endian host
        // 0100007F lies in memory as 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + i * 4, &*word, 4);
    }
    char buffer[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, bytes, buffer, sizeof buffer)) return std::nullopt;
    return End{buffer, *port};
}

}  // namespace

Result<std::vector<Socket>> parse_table(std::string_view text, int family, int type) {
    std::vector<Socket> sockets;
    std::vector<std::string_view> words;
    (void)procfs::next_line(text);  // the header
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        // Ten words reach up to the inode in words[9]; the uid is words[7].
        procfs::split_words(line, words, 10);
        if (words.empty()) continue;
        auto bad = [&] { return fail(fmt::format("Cannot read the socket line \"{}\"", line)); };
        if (words.size() < 10) return bad();
        const auto local = parse_end(words[1], family);
        const auto remote = parse_end(words[2], family);
        const auto state = hex<unsigned>(words[3]);
        const auto uid = procfs::to_u64(words[7]);
        const auto inode = procfs::to_u64(words[9]);
        if (!local || !remote || !state || !uid || !inode) return bad();

        Socket s{family,       type,
                 "NONE",       local->address,
                 local->port,  remote->address,
                 remote->port, static_cast<std::uint32_t>(*uid),
                 *inode};
        // UDP lines carry a state code too, but keep "NONE". For TCP, 0A is index 10, LISTEN;
        // codes from 12 on lie past the table.
        if (type == SOCK_STREAM)
            s.status = *state < std::size(TCP_STATES) ? TCP_STATES[*state] : TCP_STATES[0];
        sockets.push_back(std::move(s));
    }
    return ok(std::move(sockets));
}

Result<std::vector<Socket>> read_inet(procfs::Source& source) {
    const struct {
        const char* path;
        int family;
        int type;
    } tables[] = {{"/proc/net/tcp", AF_INET, SOCK_STREAM},
                  {"/proc/net/tcp6", AF_INET6, SOCK_STREAM},
                  {"/proc/net/udp", AF_INET, SOCK_DGRAM},
                  {"/proc/net/udp6", AF_INET6, SOCK_DGRAM}};
    std::vector<Socket> all;
    for (const auto& t : tables) {
        std::string_view content;
        // Only a missing file is passed over; other errors end the read.
        if (const int error = source.try_read(t.path, &content); error == ENOENT) {
            continue;
        } else if (error != 0) {
            return fail(fmt::format("Cannot read {}{}: {}", source.root(), t.path, std::strerror(error)));
        }
        auto sockets = parse_table(content, t.family, t.type);
        if (!sockets.ok) return fail(fmt::format("{} in {}{}", sockets.error, source.root(), t.path));
        all.insert(all.end(), sockets.value.begin(), sockets.value.end());
    }
    return ok(std::move(all));
}

}  // namespace lib::sockets
