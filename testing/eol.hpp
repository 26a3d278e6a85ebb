// Shared by the tests of the end-of-life plugins: one directory that is the
// run's TMPDIR (home of the lifecycle cache) and holds stub programs in
// bin/, and the end-of-life API pointed at loopback: a port nobody listens
// on, so a run without a cache entry falls back to the built-in table,
// unless the test serves the API itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/frames/version.hpp"
#include "lib/io/cache.hpp"
#include "testing/run.hpp"

namespace harness {

// A loopback port that nothing listens on: connections to it are refused.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// The performance value of a version text as the plugins write it: the first
// number, a ".", and all further digits run together ("3.11.2" gives 3.112).
inline std::string perf_value(std::string_view version) {
    std::string number;
    for (char c : version)
        if ((c >= '0' && c <= '9') || (c == '.' && number.find('.') == std::string::npos)) number += c;
    return lib::base::num2str(std::stod(number));
}

class EolSetup {
public:
    EolSetup() { std::filesystem::create_directories(bin()); }

    // The API's base URL for the runs.
    std::string api = "http://127.0.0.1:" + std::to_string(closed_port());

    [[nodiscard]] const std::string& dir() const { return dir_.path(); }
    [[nodiscard]] std::string product(std::string_view slug) const {
        return api + "/api/" + std::string(slug) + ".json";
    }

    // Puts a product's cycles (JSON text) into the lifecycle cache.
    void seed(std::string_view slug, std::string_view cycles,
              long long expire = lib::time::now() + 86400) const {
        if (!lib::cache::set(product(slug), cycles, expire, dir(), lib::version::LIFECYCLE_CACHE))
            throw std::runtime_error("cannot seed the lifecycle cache");
    }
    // The cache entry of a product: {key, value, timestamp}, or none.
    [[nodiscard]] std::optional<nlohmann::ordered_json> entry(std::string_view slug) const {
        return lib::cache::get_entry(product(slug), dir(), lib::version::LIFECYCLE_CACHE);
    }

    // Writes the shell script bin/<name> and returns its path.
    std::string stub(std::string_view name, std::string_view body) const {
        return dir_.write("bin/" + std::string(name), "#!/bin/sh\n" + std::string(body), 0755);
    }
    [[nodiscard]] std::string bin() const { return dir() + "/bin"; }
    // Writes a file under the directory and returns its path.
    std::string write(std::string_view name, std::string_view content, int mode = 0644) const {
        return dir_.write(name, content, mode);
    }

    // The run's environment: TMPDIR, the API, and PATH with the stubs first,
    // followed by this process's PATH unless stubs_only.
    [[nodiscard]] RunOptions options(bool stubs_only = false) const {
        const char* path = std::getenv("PATH");
        std::string search = bin();
        if (!stubs_only) search += std::string(":") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
        return {.env = {{lib::version::EOL_API_URL_ENV, api}, {"PATH", search}}, .tmpdir = dir()};
    }

private:
    TempDir dir_;
};

// Runs the built plugin in a mount namespace of its own in which
// /etc/os-release is the given file (the tests run as root).
inline RunResult run_with_os_release(std::string_view program, const std::string& os_release,
                                     const RunOptions& options) {
    return run("/usr/bin/unshare",
               {"--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/os-release && exec \"$1\"", os_release,
                bin_path(program)},
               options);
}

}  // namespace harness
