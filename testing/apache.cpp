/*
 * Gives tests the port and root directory of an Apache server, read from a JSON state file.
 * apache() uses the file named in the environment and keeps the result for the whole process.
 * OwnApache has apache.py start a server with a new state file and passes the same file to stop
 * it.
 */
#include "testing/apache.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace harness {

std::string Apache::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

namespace {

Apache read_state(const std::string& state) {
    auto info = nlohmann::json::parse(read_file(state));
    return Apache{info.at("port").get<int>(), info.at("root").get<std::string>()};
}

std::string apache_script() { return source_dir() + "/testing/apache.py"; }

}  // namespace

const Apache& apache() {
    // Initialised on the first call; if that throws, the next call tries again.
    static const Apache server = [] {
        const char* state = std::getenv("QMP_APACHE_STATE");
        if (!state || !*state)
            throw std::runtime_error("no Apache server: run the test through ctest, or start testing/apache.py "
                                     "and set QMP_APACHE_STATE (see testing/apache.hpp)");
        return read_state(state);
    }();
    return server;
}

OwnApache::OwnApache(const std::string& conf, const std::string& without) {
    static std::atomic<int> started{0};
    // Process id and counter keep servers of parallel test processes, and several within one,
    // apart.
    state_ = "/tmp/qmp-apache-" + std::to_string(::getpid()) + "-" + std::to_string(started++) + ".json";
    auto r = run("/usr/bin/python3", {apache_script(), "start", state_}, {.env = {{"QMP_APACHE_CONF", conf}, {"QMP_APACHE_WITHOUT", without}}});
    if (r.code != 0) throw std::runtime_error("apache.py start failed: " + r.out + r.err);
    server_ = read_state(state_);
}

OwnApache::~OwnApache() { (void)run("/usr/bin/python3", {apache_script(), "stop", state_}); }

}  // namespace harness
