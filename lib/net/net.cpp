// lib/net/net.hpp comes before the socket headers: their AF_INET macro would
// otherwise replace the name of the constant it declares.
#include "lib/net/net.hpp"
#include "lib/core/numbers.hpp"

namespace {
constexpr int DECLARED_AF_INET = lib::net::AF_INET;
}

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
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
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
    std::condition_variable finished;
    bool done = false;
    addrinfo* found = nullptr;
    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

extern "C" void* look_up(void* arg) {
    const std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(arg));
    Lookup& l = **held;
    addrinfo* list = nullptr;
    if (::getaddrinfo(l.host.c_str(), l.service.c_str(), &l.hints, &list) != 0) list = nullptr;
    const std::lock_guard lock(l.mutex);
    l.found = list;
    l.done = true;
    l.finished.notify_one();
    return nullptr;
}

// Starts the lookup's thread, detached and with every signal blocked (the
// run's signals stay with the thread that runs it); false when there is none
// to be had.
bool start_lookup(const std::shared_ptr<Lookup>& lookup) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto* held = new std::shared_ptr<Lookup>(lookup);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attributes, look_up, held) == 0;
    if (!started) delete held;
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    (void)::pthread_attr_destroy(&attributes);
    return started;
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

constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

// One exchange: the socket, the limit of each operation and what the run
// waits for meanwhile, for the deadline's message.
struct Exchange {
    int fd;
    double limit;  // seconds each operation may wait; NO_LIMIT for none
    std::string peer;

    // Waits until the socket is ready for `events`: true when it is (or has
    // an error for the next call to report), false when the operation's own
    // limit passed first. When the run's deadline comes first, the run ends
    // there, naming `what`.
    bool ready(short events, std::string_view what) const {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const std::string waiting = fmt::format("{} {}", what, peer);
        deadline::Waiting named(waiting);
        for (;;) {
            const double own = limit - std::chrono::duration<double>(Clock::now() - start).count();
            const double left = deadline::left();
            const double wait = std::min(own, left);
            if (wait <= 0) {
                if (left < own) deadline::end(waiting);
                return false;
            }
            int ms = -1;
            if (std::isfinite(wait)) ms = static_cast<int>(std::min(std::ceil(wait * 1000), 60'000.0));
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, ms);
            if (r > 0 || (r < 0 && errno != EINTR)) return true;
        }
    }
};

bool connect_to(const Exchange& x, int family, const std::string& host, int port) {
    if (port < 0 || port > 65535) return false;
    Resolution found;
    {
        const std::string waiting = fmt::format("the connection to {}", x.peer);
        deadline::Waiting named(waiting);
        const double left = deadline::left();
        found = resolve(host, port, family, std::min(x.limit, left));
        if (found.timed_out && left < x.limit) deadline::end(waiting);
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

Resolution resolve(const std::string& host, int port, int family, double seconds) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const int numeric = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (numeric == 0) return {owned(list)};
    if (numeric != EAI_NONAME) return {};
    hints.ai_flags = AI_NUMERICSERV;
    if (!(seconds > 0)) return {nullptr, true};

    std::shared_ptr<Lookup> lookup;
    if (std::isfinite(seconds) && seconds <= 1e9 && !in_hosts_file(host, family)) {
        lookup = std::make_shared<Lookup>();
        lookup->host = host;
        lookup->service = service;
        lookup->hints = hints;
        if (!start_lookup(lookup)) lookup.reset();
    }
    if (!lookup) {
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) list = nullptr;
        return {owned(list)};
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lookup->done; }))
        return {nullptr, true};
    return {owned(std::exchange(lookup->found, nullptr))};
}

Result<std::string> fetch(std::string_view host, int port, std::string_view message, double timeout, bool ipv6) {
    // The caller's time-out in whole seconds: a fraction is cut, one below a
    // second counts as one (not as no limit).
    double limit = NO_LIMIT;
    if (timeout > 0) limit = std::max(1.0, std::floor(std::min(timeout, 1e9)));
    return exchange(host, port, message, limit, ipv6);
}

Result<std::string> fetch(std::string_view host, int port, std::string_view message, Exactly timeout, bool ipv6) {
    return exchange(host, port, message, timeout.seconds > 0 ? std::min(timeout.seconds, 1e9) : NO_LIMIT, ipv6);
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
