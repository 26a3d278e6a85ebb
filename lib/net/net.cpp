// lib/net/net.hpp comes before the socket headers: their AF_INET macro would
// otherwise replace the name of the constant it declares.
#include "lib/net/net.hpp"
#include "lib/core/numbers.hpp"

namespace {
constexpr int DECLARED_AF_INET = lib::net::AF_INET;
}

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

static_assert(DECLARED_AF_INET == AF_INET);
static_assert(lib::net::PROTO_MAP[0].type == SOCK_STREAM && lib::net::PROTO_MAP[1].type == SOCK_DGRAM);
static_assert(lib::net::PROTO_MAP[2].family == AF_INET6);

namespace lib::net {

namespace {

constexpr const char* OPEN_FAILED = "Could not open socket.";

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) ::freeaddrinfo(list);
    }
};

// The same limit for connecting, each send and each read, in whole seconds:
// a fraction below one second counts as one, not as no limit; none for 0 or
// less (and for values that are no number).
void set_timeouts(int fd, double timeout) {
    if (!(timeout > 0)) return;
    constexpr double MAX_SECONDS = 1e9;
    timeval tv{};
    tv.tv_sec = std::max<time_t>(1, static_cast<time_t>(timeout < MAX_SECONDS ? timeout : MAX_SECONDS));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connect_to(int fd, int family, const std::string& host, int port) {
    if (port < 0 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfo found;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found.list) != 0 || !found.list)
        return false;
    return ::connect(fd, found.list->ai_addr, found.list->ai_addrlen) == 0;
}

bool send_all(int fd, std::string_view message) {
    while (!message.empty()) {
        ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        message.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::string> fetch(std::string_view host, int port, std::string_view message, double timeout, bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    Socket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) return fail(OPEN_FAILED);
    set_timeouts(sock.fd(), timeout);
    if (!connect_to(sock.fd(), family, std::string(host), port)) return fail(OPEN_FAILED);
    if (!message.empty() && !send_all(sock.fd(), message))
        return fail(fmt::format("Could not send payload \"{}\".", message));

    std::string received;
    char buffer[16384];
    while (true) {
        ssize_t n = ::recv(sock.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (received.size() + static_cast<size_t>(n) > disk::MAX_READ_BYTES)
                return fail(fmt::format("The answer of {}:{} is larger than {}", host, port, disk::MAX_READ_TEXT));
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("Socket timed out.");
        return fail(std::string("Can't fetch data: ") + std::strerror(errno));
    }
    return ok(std::move(received));
}

int ip_to_cidr(std::optional<std::string_view> netmask) {
    if (!netmask) return 0;
    int bits = 0;
    std::string_view rest = *netmask;
    while (true) {
        size_t dot = rest.find('.');
        std::string_view part = txt::strip(rest.substr(0, dot));
        const auto value = base::to_integer<unsigned long long>(part);
        if (!value) throw std::invalid_argument(fmt::format("Invalid netmask \"{}\"", *netmask));
        bits += std::popcount(*value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return bits;
}

}  // namespace lib::net
