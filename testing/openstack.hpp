// Shared by the tests of the OpenStack client and the cloud plugins: a
// scripted cloud on one HTTPS server of the test CA. Keystone answers
// POST /v3/auth/tokens for USERNAME/PASSWORD in project "demo" with the
// token TOKEN (201, X-Subject-Token) and a catalog whose addresses lie on
// this server:
//   compute       public   RegionOne  /compute/v2.1
//                 internal RegionOne  /compute-internal/v2.1
//   object-store  public   RegionOne  /swift/v1/AUTH_demo
//                 public   RegionTwo  /swift-two/v1/AUTH_demo
//                 internal RegionOne  /swift-internal/v1/AUTH_demo
// Any other login is refused (401). Nova and Swift answer what the test adds
// with route(), each request only with the token.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace harness {

class OpenStackCloud {
public:
    static constexpr const char* USERNAME = "monitor";
    static constexpr const char* PASSWORD = "s3cr3t pass&word";
    static constexpr const char* TOKEN = "gAAAAB-token-of-monitor";

    explicit OpenStackCloud(nlohmann::ordered_json routes = nlohmann::ordered_json::array())
        : server_({.extra = std::move(routes), .tls = true}) {
        server_.add(keystone());
    }

    [[nodiscard]] HttpServer& server() { return server_; }
    [[nodiscard]] std::string url(std::string_view path = "") const { return server_.url(path); }

    // A route of Nova or Swift: the request (method, path, ...) answered
    // with `answer` when it carries the token.
    [[nodiscard]] static nlohmann::ordered_json route(nlohmann::ordered_json request, nlohmann::ordered_json answer) {
        return {{"request", std::move(request)},
                {"auth", {{"header", {{"X-Auth-Token", TOKEN}}}}},
                {"answer", std::move(answer)}};
    }

    // An rc file as the dashboard writes it, with `more` lines after it.
    [[nodiscard]] std::string rc_file(const TempDir& dir, std::string_view more = "",
                                      std::string_view name = "openstack.cnf") const {
        return dir.write(name, "# OpenStack rc file of project demo\n"
                               "export OS_AUTH_URL=" + url("/v3") + "\n"
                               "export OS_USERNAME=\"monitor\"\n"
                               "export OS_PASSWORD=\"s3cr3t pass&word\"\n"
                               "export OS_PROJECT_NAME=\"demo\"\n"
                               "export OS_PROJECT_DOMAIN_ID=\"default\"\n"
                               "export OS_IDENTITY_API_VERSION=3\n" + std::string(more));
    }

    // The requests to paths that begin with `prefix`, in order.
    [[nodiscard]] std::vector<HttpRequest> requests(std::string_view prefix) const {
        std::vector<HttpRequest> out;
        for (auto& r : server_.requests())
            if (r.path.starts_with(prefix)) out.push_back(r);
        return out;
    }

private:
    nlohmann::ordered_json endpoint(const char* interface, const char* region, std::string_view path) const {
        return {{"id", std::string(interface) + region}, {"interface", interface}, {"region", region},
                {"region_id", region}, {"url", url(path)}};
    }

    nlohmann::ordered_json keystone() const {
        nlohmann::ordered_json catalog = {
            {{"type", "identity"}, {"name", "keystone"},
             {"endpoints", {endpoint("public", "RegionOne", "/v3")}}},
            {{"type", "compute"}, {"name", "nova"},
             {"endpoints", {endpoint("internal", "RegionOne", "/compute-internal/v2.1"),
                            endpoint("public", "RegionOne", "/compute/v2.1")}}},
            {{"type", "object-store"}, {"name", "swift"},
             {"endpoints", {endpoint("public", "RegionTwo", "/swift-two/v1/AUTH_demo"),
                            endpoint("internal", "RegionOne", "/swift-internal/v1/AUTH_demo"),
                            endpoint("public", "RegionOne", "/swift/v1/AUTH_demo/")}}}};
        nlohmann::ordered_json login = {
            {"identity", {{"methods", {"password"}},
                          {"password", {{"user", {{"name", USERNAME}, {"password", PASSWORD}}}}}}},
            {"scope", {{"project", {{"name", "demo"}}}}}};
        return {{{"request", {{"method", "POST"}, {"path", "/v3/auth/tokens"}, {"json", {{"auth", login}}}}},
                 {"answer", {{"status", 201}, {"headers", {{"X-Subject-Token", TOKEN}}},
                             {"json", {{"token", {{"methods", {"password"}}, {"catalog", catalog}}}}}}}},
                {{"request", {{"method", "POST"}, {"path", "/v3/auth/tokens"}}},
                 {"answer", {{"status", 401},
                             {"json", {{"error", {{"code", 401}, {"title", "Unauthorized"}}}}}}}}};
    }

    HttpServer server_;
};

}  // namespace harness
