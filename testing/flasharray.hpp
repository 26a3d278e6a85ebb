// What the tests of the storage-array plugins share: the options of a run
// against an array, with a canned answer from a plugin's fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/run.hpp"

namespace harness::flasharray {

// The options every run needs, for the array at `url`.
inline std::vector<std::string> login(const std::string& url = "https://array:8088") {
    return {"--url", url, "--device-id", "dev1", "--username", "monitor", "--password", "s3cret"};
}

// login() and "--test <fixture>,,0", then `more`.
inline std::vector<std::string> canned(std::string_view plugin, std::string_view fixture,
                                       std::vector<std::string> more = {}) {
    std::vector<std::string> args = login();
    for (auto& a : harness::canned(plugin, fixture, std::move(more))) args.push_back(std::move(a));
    return args;
}

}  // namespace harness::flasharray
