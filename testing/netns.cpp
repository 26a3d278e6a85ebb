/*
 * Builds throwaway Linux networks for tests by two routes. One unshares the namespaces of a
 * short-lived thread and calls the test's function there, carrying exceptions back to the caller.
 * The other drives the `ip` command to create two named namespaces and a veth link, and deletes
 * them in the destructor. Both change kernel state step by step, and a failing setup step throws.
 */
#include "testing/netns.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/run.hpp"

namespace harness {

namespace {

// The counter moves on for each name, not each pair: the first pair of process 4711 is
// qmp-4711-0-a and qmp-4711-1-b.
std::string unique_name(char side) {
    static std::atomic<int> made{0};
    return "qmp-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-" + side;
}

void ip(const std::vector<std::string>& args) {
    auto r = run("/usr/sbin/ip", args);
    if (r.code != 0) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error(line + " failed: " + r.err);
    }
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("silent name server: " + what + ": " + std::strerror(errno));
}

// The loopback interface of the calling thread's network namespace, up.
void loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the whole flag set, so the present flags are read first and IFF_UP is
    // added to them.
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    if (!up) fail("loopback up");
}

}  // namespace

void with_silent_name_server(const std::function<void()>& fn) {
    std::exception_ptr thrown;
    // unshare() changes the calling thread only, so the caller keeps its own namespaces. The
    // immediate join keeps the captured locals alive. An exception leaving the thread would end
    // the process, hence exception_ptr.
    std::thread([&] {
        try {
            TempDir dir;
            const std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n");
            if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare");
            // Without this, a shared mount tree would pass the bind mount below on to the host.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
            loopback_up();
            const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The bound socket lets queries queue unread; with the port closed, the resolver would
            // get a refusal at once instead of waiting.
            if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                fail("bind 127.0.0.1:53");
            if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind resolv.conf");
            // Caught here so that the unmount and close below also run when fn throws.
            try {
                fn();
            } catch (...) {
                thrown = std::current_exception();
            }
            ::umount2("/etc/resolv.conf", MNT_DETACH);
            ::close(server);
        } catch (...) {
            thrown = std::current_exception();
        }
    }).join();
    if (thrown) std::rethrow_exception(thrown);
}

RunResult run_plugin_with_silent_name_server(std::string_view program, const std::vector<std::string>& args,
                                             const std::string& run_bound, RunOptions options) {
    options.env.emplace_back("QMP_RUN_TIMEOUT", run_bound);
    RunResult r;
    with_silent_name_server([&] { r = run_plugin(program, args, options); });
    return r;
}

RunResult run_plugin_with_silent_name_server(std::string_view program, const std::vector<std::string>& args,
                                             const std::string& run_bound) {
    return run_plugin_with_silent_name_server(program, args, run_bound, {});
}

NetnsPair::NetnsPair() : a(unique_name('a')), b(unique_name('b')) {
    ip({"netns", "add", a});
    try {
        ip({"netns", "add", b});
        // Both ends can have the same name because each is created directly in its own namespace.
        ip({"link", "add", INTERFACE, "netns", a, "type", "veth", "peer", "name", INTERFACE, "netns", b});
        for (const auto& [ns, v4, v6] : {std::tuple{a, A_V4, A_V6}, std::tuple{b, B_V4, B_V6}}) {
            ip({"-n", ns, "address", "add", std::string(v4) + "/24", "dev", INTERFACE});
            // nodad skips duplicate address detection, so the address is usable at once.
            ip({"-n", ns, "address", "add", std::string(v6) + "/64", "dev", INTERFACE, "nodad"});
            ip({"-n", ns, "link", "set", INTERFACE, "up"});
            ip({"-n", ns, "link", "set", "lo", "up"});
        }
    } catch (...) {
        (void)run("/usr/sbin/ip", {"netns", "delete", a});
        (void)run("/usr/sbin/ip", {"netns", "delete", b});
        // The destructor doesn't run for a constructor that throws, so the namespaces are deleted
        // here.
        throw;
    }
}

NetnsPair::~NetnsPair() {
    (void)run("/usr/sbin/ip", {"netns", "delete", a});
    (void)run("/usr/sbin/ip", {"netns", "delete", b});
}

}  // namespace harness
