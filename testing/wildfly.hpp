// Shared by the tests of the WildFly plugins: a stand-in for the server's
// HTTP management interface. It takes POSTs to /management (or the path of
// one server in domain mode) with digest authentication for
// WILDFLY_USER/WILDFLY_PASSWORD only, and answers each management operation,
// told apart by its `operation`, `address` and `name`, with a fixture file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace harness {

inline constexpr const char* WILDFLY_USER = "monitoring";
inline constexpr const char* WILDFLY_PASSWORD = "s3cret";

class Wildfly {
public:
    explicit Wildfly(HttpServerOptions options = {}) : server_(std::move(options)) {}

    // Answers the requests whose body holds `operation` (the members given:
    // operation, address, name) with the file `answer` at `path`.
    void answer(const nlohmann::ordered_json& operation, const std::string& answer,
                std::string_view path = "/management") {
        paths_.emplace_back(path);
        server_.add({{"request", {{"method", "POST"}, {"path", std::string(path)}, {"json", operation}}},
                     {"auth", {{"digest", std::string(WILDFLY_USER) + ":" + WILDFLY_PASSWORD}}},
                     {"answer", {{"body_file", answer}}}});
    }

    // The same with the answer given as JSON.
    void answer_json(const nlohmann::ordered_json& operation, const nlohmann::ordered_json& answer,
                     std::string_view path = "/management") {
        paths_.emplace_back(path);
        server_.add({{"request", {{"method", "POST"}, {"path", std::string(path)}, {"json", operation}}},
                     {"auth", {{"digest", std::string(WILDFLY_USER) + ":" + WILDFLY_PASSWORD}}},
                     {"answer", {{"json", answer}}}});
    }

    // The requests that carried digest authentication: one per operation
    // (each first goes out without it, to be challenged).
    [[nodiscard]] std::vector<HttpRequest> operations() const {
        std::vector<HttpRequest> out;
        for (auto& r : server_.requests())
            if (r.header("Authorization").value_or("").starts_with("Digest ")) out.push_back(std::move(r));
        return out;
    }

    // --url, --username and --password of the server, followed by `more`.
    // Call it after the last answer: from then on the server challenges the
    // first round of every login (an empty POST, which no operation
    // matches) and refuses operations it has no answer for with 404.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) {
        for (const auto& path : paths_)
            server_.add({{"request", {{"method", "POST"}, {"path", path}}},
                         {"auth", {{"digest", std::string(WILDFLY_USER) + ":" + WILDFLY_PASSWORD}}},
                         {"answer", {{"status", 404}, {"body", "no answer for this operation"}}}});
        paths_.clear();
        std::vector<std::string> args = {"--url", server_.url(""), "--username", WILDFLY_USER,
                                         "--password", WILDFLY_PASSWORD};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    [[nodiscard]] const HttpServer& server() const { return server_; }

private:
    HttpServer server_;
    std::vector<std::string> paths_;
};

// The address of a management operation: one record per path element.
inline nlohmann::ordered_json wildfly_address(std::vector<std::pair<std::string, std::string>> elements) {
    auto out = nlohmann::ordered_json::array();
    for (auto& [key, value] : elements) out.push_back({{key, value}});
    return out;
}

// A read-resource operation with include-runtime of `address` (recursive
// when asked; with the attribute `name` when given), as a plugin sends it.
inline nlohmann::ordered_json wildfly_read(std::vector<std::pair<std::string, std::string>> address,
                                           bool recursive = false, const char* name = nullptr) {
    nlohmann::ordered_json operation = {{"operation", "read-resource"}, {"include-runtime", "true"}};
    if (recursive) operation["recursive"] = "true";
    operation["address"] = wildfly_address(std::move(address));
    if (name) operation["name"] = name;
    return operation;
}

// Runs `plugin` against a server that answers `operation` with the plugin's
// fixture `file`, with `more` behind the connection's arguments.
inline RunResult run_wildfly(const char* plugin, const nlohmann::ordered_json& operation, const std::string& file,
                             std::vector<std::string> more = {}) {
    Wildfly server;
    server.answer(operation, fixture(plugin, file));
    return run_plugin(plugin, server.args(std::move(more)));
}

// A case of a plugin that sends one operation: the fixture that answers it,
// the further arguments, the whole output and the exit code.
struct WildflyCase {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
    std::string out;
    int code;
};

}  // namespace harness
