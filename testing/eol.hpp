// Shared by the tests of the end-of-life plugins: one directory that is the
// run's TMPDIR (home of the lifecycle cache), fake tools first on PATH, and
// the end-of-life API pointed at loopback: a port nobody listens on, so a run
// without a cache entry falls back to the built-in table, unless the test
// serves the API itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/frames/lifecycle.hpp"
#include "lib/io/cache.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace harness {

// The performance value of a version text as the plugins write it: the first
// number, a ".", and all further digits run together ("3.11.2" gives 3.112).
inline std::string perf_value(std::string_view version) {
    std::string number;
    for (char c : version)
        if ((c >= '0' && c <= '9') || (c == '.' && number.find('.') == std::string::npos)) number += c;
    return lib::base::num2str(std::stod(number));
}

class EolSetup {
    RefusingPort refused_;

public:
    // The API's base URL for the runs: a port that refuses, unless a test
    // points it elsewhere.
    std::string api = refused_.url();

    [[nodiscard]] const std::string& dir() const { return dir_.path(); }
    [[nodiscard]] std::string product(std::string_view slug) const {
        return api + "/api/" + std::string(slug) + ".json";
    }

    // Puts a product's cycles (JSON text) into the lifecycle cache.
    void seed(std::string_view slug, std::string_view cycles,
              long long expire = lib::time::now() + 86400) const {
        if (!lib::cache::set(product(slug), cycles, expire, dir(), lib::lifecycle::LIFECYCLE_CACHE))
            throw std::runtime_error("cannot seed the lifecycle cache");
    }
    // The cache entry of a product: {key, value, timestamp}, or none.
    [[nodiscard]] std::optional<nlohmann::ordered_json> entry(std::string_view slug) const {
        return lib::cache::get_entry(product(slug), dir(), lib::lifecycle::LIFECYCLE_CACHE);
    }

    // The fake tool <name> running the shell script `body`; its path.
    std::string stub(std::string_view name, std::string_view body) const {
        tools.script(name, body);
        return bin() + "/" + std::string(name);
    }
    [[nodiscard]] std::string bin() const { return tools.bin(); }
    // Writes a file under the directory and returns its path.
    std::string write(std::string_view name, std::string_view content, int mode = 0644) const {
        return dir_.write(name, content, mode);
    }

    // The run's environment: TMPDIR, the API, and PATH with the stubs first,
    // followed by this process's PATH unless stubs_only.
    [[nodiscard]] RunOptions options(bool stubs_only = false) const {
        return {.env = {{lib::lifecycle::EOL_API_URL_ENV, api}, {"PATH", tools.path(stubs_only)}}, .tmpdir = dir()};
    }

    FakeTools tools;

private:
    TempDir dir_;
};

}  // namespace harness
