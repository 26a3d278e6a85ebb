// The Icinga 2 daemon that tests of plugins asking its REST API talk to:
// testing/icinga.py, started on loopback once per ctest run by the fixture
// "icinga" (CMakeLists.txt gives it to every test whose name contains
// "RealIcinga" and lets them run one at a time). It holds the passive host
// "web1" with the services listed in testing/icinga.py; tests drive their
// states through the API with post().
//
// To run such a test outside ctest, start a daemon by hand and name its
// state file:  /usr/bin/python3 testing/icinga.py start /tmp/icinga.json
//              QMP_ICINGA_STATE=/tmp/icinga.json build-test/tests/plugin_tests --gtest_filter='*RealIcinga*'
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harness {

struct Icinga {
    int port = 0;
    std::string root;
    std::string user;
    std::string password;
    // "https://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    // POSTs `body` to the API path (such as "/v1/actions/acknowledge-problem")
    // and returns the answer; throws when the request fails.
    nlohmann::ordered_json post(std::string_view path, const nlohmann::ordered_json& body,
                                std::string_view method_override = {}) const;
};

// The running daemon; throws when there is none (QMP_ICINGA_STATE unset, or
// its file unreadable).
[[nodiscard]] const Icinga& icinga();

}  // namespace harness
