#include "testing/netns.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "testing/run.hpp"

namespace harness {

namespace {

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

}  // namespace

NetnsPair::NetnsPair() : a(unique_name('a')), b(unique_name('b')) {
    ip({"netns", "add", a});
    try {
        ip({"netns", "add", b});
        ip({"link", "add", INTERFACE, "netns", a, "type", "veth", "peer", "name", INTERFACE, "netns", b});
        for (const auto& [ns, v4, v6] : {std::tuple{a, A_V4, A_V6}, std::tuple{b, B_V4, B_V6}}) {
            ip({"-n", ns, "address", "add", std::string(v4) + "/24", "dev", INTERFACE});
            ip({"-n", ns, "address", "add", std::string(v6) + "/64", "dev", INTERFACE, "nodad"});
            ip({"-n", ns, "link", "set", INTERFACE, "up"});
            ip({"-n", ns, "link", "set", "lo", "up"});
        }
    } catch (...) {
        (void)run("/usr/sbin/ip", {"netns", "delete", a});
        (void)run("/usr/sbin/ip", {"netns", "delete", b});
        throw;
    }
}

NetnsPair::~NetnsPair() {
    (void)run("/usr/sbin/ip", {"netns", "delete", a});
    (void)run("/usr/sbin/ip", {"netns", "delete", b});
}

}  // namespace harness
