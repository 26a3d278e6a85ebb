// A Redfish service for the tests of the management-controller plugins: the
// scripted server over HTTPS (the shared test CA's certificate) that asks for
// Basic authentication and serves a static tree of resources. Every
// index.json under a fixture folder is served at the path of its folder,
// with and without a trailing "/" (tree/redfish/v1/Systems/1/index.json is
// /redfish/v1/Systems/1); resources the test gives ({path: resource}) come
// after them. Any other path is 404, as on a controller that lacks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace harness {

// A collection resource: {"Members": [{"@odata.id": link}, ...]}.
[[nodiscard]] nlohmann::ordered_json redfish_collection(const std::vector<std::string>& links);

class RedfishService {
public:
    // The account the service accepts; the password has a ":" and UTF-8.
    static constexpr const char* USER = "monitor";
    static constexpr const char* PASSWORD = "s3cr:t pässwort";

    // `tree`: a fixture folder, or empty for the given resources alone.
    explicit RedfishService(const std::string& tree,
                            const nlohmann::ordered_json& resources = nlohmann::ordered_json::object());

    // "https://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    // --url and the account, then `more`.
    [[nodiscard]] std::vector<std::string> args(const std::vector<std::string>& more = {}) const;
    // Runs that trust the test CA alone, so TLS is verified for real.
    [[nodiscard]] static RunOptions trusting();
    [[nodiscard]] const HttpServer& server() const { return server_; }
    // Runs the plugin with args() and the case's own arguments and checks it
    // against the case, "{url}" in its output standing for url(); TLS is
    // verified against the test CA.
    void check(std::string_view plugin, const Case& c) const;

private:
    HttpServer server_;
};

}  // namespace harness
