// lib/net/net.hpp comes before the socket headers: their AF_INET macro would
// otherwise replace the name of the constant it declares.
#include "lib/net/net.hpp"
#include "lib/core/numbers.hpp"

namespace {
constexpr int DECLARED_AF_INET = lib::net::AF_INET;
}

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/fd.hpp"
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

// A lookup on a thread of its own, shared by the thread and the caller: a
// caller that stops waiting leaves the thread a place for its answer.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    std::mutex mutex;
    Resolution found;
};

extern "C" void* run_work(void* arg) {
    const std::unique_ptr<std::pair<std::function<void()>, int>> held(
        static_cast<std::pair<std::function<void()>, int>*>(arg));
    held->first();
    const char byte = 1;
    while (::write(held->second, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(held->second);
    return nullptr;
}

// Whether the C library answers `host` from /etc/hosts without asking a name
// server: the hosts database is looked up in files first, and the file names
// the host with an address of the family asked for. Such a lookup needs no
// thread (which would cost more than the lookup itself).
bool in_hosts_file(const std::string& host, int family) {
    const auto nsswitch = disk::read_file("/etc/nsswitch.conf");
    if (!nsswitch.ok) return false;
    bool files_first = false;
    for (std::string_view line : txt::split_lines(nsswitch.value)) {
        line = txt::strip(line);
        if (!line.starts_with("hosts:")) continue;
        const auto sources = txt::split_words(line.substr(6));
        files_first = !sources.empty() && sources.front() == "files";
        break;
    }
    if (!files_first) return false;
    const auto hosts = disk::read_file("/etc/hosts");
    if (!hosts.ok) return false;
    for (std::string_view line : txt::split_lines(hosts.value)) {
        const auto words = txt::split_words(line.substr(0, line.find('#')));
        if (words.size() < 2) continue;
        const bool v6 = words[0].find(':') != std::string_view::npos;
        if ((family == AF_INET && v6) || (family == AF_INET6 && !v6)) continue;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (txt::iequals(words[i], host)) return true;
    }
    return false;
}

std::shared_ptr<const addrinfo> owned(addrinfo* list) {
    if (!list) return nullptr;
    return std::shared_ptr<const addrinfo>(list, ::freeaddrinfo);
}

// getaddrinfo on the calling thread; its code in *code when asked.
Resolution look_up_here(const std::string& host, const std::string& service, const addrinfo& hints,
                        int* code = nullptr) {
    addrinfo* list = nullptr;
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (code) *code = error;
    if (error != 0) return {nullptr, false, ::gai_strerror(error)};
    return {owned(list)};
}

// A lookup that takes no time: an address, or a name the C library finds in
// /etc/hosts. None when the name needs a name server.
std::optional<Resolution> at_once(const std::string& host, const std::string& service, addrinfo& hints) {
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    int code = 0;
    Resolution numeric = look_up_here(host, service, hints, &code);
    hints.ai_flags = AI_NUMERICSERV;
    if (code != EAI_NONAME) return numeric;
    if (!in_hosts_file(host, hints.ai_family)) return std::nullopt;
    return look_up_here(host, service, hints);
}

// A lookup of a name on a thread of its own, waited for by `finished(fd)`:
// true once the descriptor is readable, false when the caller's limit ran
// out. Without a thread to be had, the lookup runs on the caller's.
template <class Finished>
Resolution look_up_within(const std::string& host, const std::string& service, const addrinfo& hints,
                          const Finished& finished) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints = hints;
    const fd::Fd done(run_detached([lookup] {
        Resolution found = look_up_here(lookup->host, lookup->service, lookup->hints);
        const std::lock_guard lock(lookup->mutex);
        lookup->found = std::move(found);
    }));
    if (!done.open()) return look_up_here(host, service, hints);
    if (!finished(done.get())) return {nullptr, true};
    const std::lock_guard lock(lookup->mutex);
    return std::move(lookup->found);
}

addrinfo stream_hints(int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// One exchange: the socket, the limit of each operation and the peer the
// deadline's message names.
struct Exchange {
    int fd;
    double limit;  // seconds each operation may wait; deadline::NO_LIMIT for none
    std::string peer;

    // Waits until the socket is ready for `events` (see deadline::ready),
    // naming the wait `what` and the peer.
    [[nodiscard]] bool ready(short events, std::string_view what) const {
        const deadline::Wait wait(fmt::format("{} {}", what, peer), limit);
        return deadline::ready(fd, events, wait);
    }
};

bool connect_to(const Exchange& x, int family, const std::string& host, int port) {
    if (port < 0 || port > 65535) return false;
    Resolution found;
    {
        const deadline::Wait wait(fmt::format("the lookup of {}", host), x.limit);
        found = resolve(host, port, family, wait);
    }
    if (!found.addresses) return false;
    const addrinfo* first = found.addresses.get();
    if (::connect(x.fd, first->ai_addr, first->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!x.ready(POLLOUT, "the connection to")) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(x.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool send_all(const Exchange& x, std::string_view message) {
    while (!message.empty()) {
        if (!x.ready(POLLOUT, "the connection to")) return false;
        ssize_t n = ::send(x.fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        message.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Result<std::string> exchange(std::string_view host, int port, std::string_view message, double limit, bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    Socket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return fail(OPEN_FAILED);
    const Exchange x{sock.fd(), limit, fmt::format("{}:{}", host, port)};
    if (!connect_to(x, family, std::string(host), port)) return fail(OPEN_FAILED);
    if (!message.empty() && !send_all(x, message))
        return fail(fmt::format("Could not send payload \"{}\".", message));

    std::string received;
    char buffer[16384];
    while (true) {
        if (!x.ready(POLLIN, "the answer of")) return fail("Socket timed out.");
        ssize_t n = ::recv(sock.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (received.size() + static_cast<size_t>(n) > disk::MAX_READ_BYTES)
                return fail(fmt::format("The answer of {}:{} is larger than {}", host, port, disk::MAX_READ_TEXT));
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(std::string("Can't fetch data: ") + std::strerror(errno));
    }
    return ok(std::move(received));
}

}  // namespace

int run_detached(std::function<void()> work) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return -1;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        ::close(done[0]);
        ::close(done[1]);
        return -1;
    }
    (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto* held = new std::pair<std::function<void()>, int>(std::move(work), done[1]);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attributes, run_work, held) == 0;
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    (void)::pthread_attr_destroy(&attributes);
    if (!started) {
        delete held;
        ::close(done[0]);
        ::close(done[1]);
        return -1;
    }
    return done[0];
}

Resolution resolve(const std::string& host, int port, int family, const deadline::Wait& wait) {
    const std::string service = std::to_string(port);
    addrinfo hints = stream_hints(family);
    if (auto found = at_once(host, service, hints)) return std::move(*found);
    if (!std::isfinite(wait.left())) return look_up_here(host, service, hints);
    return look_up_within(host, service, hints, [&wait](int fd) { return deadline::ready(fd, POLLIN, wait); });
}

Resolution resolve(const std::string& host, int port, int family, double seconds) {
    const std::string service = std::to_string(port);
    addrinfo hints = stream_hints(family);
    if (auto found = at_once(host, service, hints)) return std::move(*found);
    if (!(seconds > 0)) return {nullptr, true};
    if (!std::isfinite(seconds) || seconds > 1e9) return look_up_here(host, service, hints);
    // The caller keeps to the run's deadline itself: this wait only ends.
    const double until = deadline::now() + seconds;
    return look_up_within(host, service, hints, [until](int fd) {
        for (;;) {
            const double rest = until - deadline::now();
            if (rest <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::ceil(rest * 1000)));
            if (r > 0 || (r < 0 && errno != EINTR)) return true;
        }
    });
}

Result<std::string> fetch(std::string_view host, int port, std::string_view message, double timeout, bool ipv6) {
    // The caller's time-out in whole seconds: a fraction is cut, one below a
    // second counts as one (not as no limit).
    double limit = deadline::NO_LIMIT;
    if (timeout > 0) limit = std::max(1.0, std::floor(std::min(timeout, 1e9)));
    return exchange(host, port, message, limit, ipv6);
}

Result<std::string> fetch(std::string_view host, int port, std::string_view message, Exactly timeout, bool ipv6) {
    return exchange(host, port, message, timeout.seconds > 0 ? std::min(timeout.seconds, 1e9) : deadline::NO_LIMIT, ipv6);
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
