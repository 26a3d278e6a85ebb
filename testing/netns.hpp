// Two network namespaces joined by a veth pair, for probes that need a
// network of their own: made with `ip` (it needs root) and removed with the
// object. Names carry the process id and a counter, so parallel test runs
// never meet.
//
//   namespace a: interface "veth0" with 192.0.2.1/24 and 2001:db8::1/64
//   namespace b: interface "veth0" with 192.0.2.2/24 and 2001:db8::2/64
//   (documentation addresses: nothing outside the pair knows them)
//
// Run a program in one with RunOptions::netns = pair.a; an HttpServer listens
// in one with HttpServerOptions{.address = NetnsPair::B_V4, .netns = pair.b}.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

class NetnsPair {
public:
    static constexpr const char* INTERFACE = "veth0";
    static constexpr const char* A_V4 = "192.0.2.1";
    static constexpr const char* B_V4 = "192.0.2.2";
    static constexpr const char* A_V6 = "2001:db8::1";
    static constexpr const char* B_V6 = "2001:db8::2";

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string a;
    const std::string b;
};

// Runs fn on a thread of its own whose name lookups go to a name server that
// never answers: the thread has its own network namespace (loopback up, a UDP
// socket on 127.0.0.1:53 that takes queries and reads none) and its own mount
// namespace with a resolv.conf naming that server over /etc/resolv.conf.
// Threads fn starts share both. A name that /etc/hosts lacks (such as
// SILENT_NAME) then waits for the resolver's own time-outs. What fn throws is
// thrown again here. Needs root.
inline constexpr const char* SILENT_NAME = "nowhere.example";
void with_silent_name_server(const std::function<void()>& fn);

struct RunResult;
struct RunOptions;
// Runs the built plugin `program` with `args` that way, the run's fixed
// bound set to `run_bound` seconds (QMP_RUN_TIMEOUT, added to the
// environment of `options`).
[[nodiscard]] RunResult run_plugin_with_silent_name_server(std::string_view program,
                                                           const std::vector<std::string>& args,
                                                           const std::string& run_bound, RunOptions options);
[[nodiscard]] RunResult run_plugin_with_silent_name_server(std::string_view program,
                                                           const std::vector<std::string>& args,
                                                           const std::string& run_bound);

}  // namespace harness
