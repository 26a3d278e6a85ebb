/*
 * Turns a fixture folder and a map of resources into routes for a scripted HTTPS server, then runs
 * plugins against that server. The constructor builds the whole route list before the server
 * starts, so later changes to the folder have no effect. The URL, the plugin's arguments and the
 * expected output are all derived from the server's port, and the account constants feed both the
 * routes and the arguments, which keeps the two in agreement.
 */
#include "testing/redfish.hpp"

#include <filesystem>

namespace harness {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json resource_routes(const std::string& path, const json& resource) {
    // Basic authentication joins name and password with ":" and splits at the first one, so the
    // password may hold a ":" but the name may not.
    const std::string auth = std::string(RedfishService::USER) + ":" + RedfishService::PASSWORD;
    json routes = json::array();
    for (const std::string& p : {path, path + "/"})
        routes.push_back({{"request", {{"method", "GET"}, {"path", p}}},
                          {"auth", {{"basic", auth}}},
                          {"answer", {{"json", resource}}}});
    return routes;
}

json tree_routes(const std::string& tree, const json& resources) {
    json routes = json::array();
    // An empty path would make the directory iterator throw, so the walk is skipped for it.
    if (!tree.empty())
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (entry.path().filename() != "index.json") continue;
            // The folder relative to the tree becomes the path: <tree>/redfish/v1/index.json gives
            // "/redfish/v1".
            const std::string path = "/" + fs::relative(entry.path().parent_path(), tree).generic_string();
            for (auto& route : resource_routes(path, json::parse(read_file(entry.path().string()))))
                routes.push_back(std::move(route));
        }
    for (const auto& [path, resource] : resources.items())
        for (auto& route : resource_routes(path, resource)) routes.push_back(std::move(route));
    return routes;
}

}  // namespace

RedfishService::RedfishService(const std::string& tree, const json& resources)
    : server_({.extra = tree_routes(tree, resources), .tls = true}) {}

std::string RedfishService::url() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

std::vector<std::string> RedfishService::args(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"--url", url(), "--username", USER, "--password", PASSWORD};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Works on a copy of the case, because the port, and with it the expected text, is known only once
// the server runs.
void RedfishService::check(std::string_view plugin, const Case& c) const {
    Case run = c;
    run.args = args(c.args);
    // 5 is the length of "{url}"; the URL put in does not contain that text, so the search moves
    // on and ends.
    for (auto at = run.out.find("{url}"); at != std::string::npos; at = run.out.find("{url}", at))
        run.out.replace(at, 5, url());
    check_case(plugin, run, trusting());
}

json redfish_collection(const std::vector<std::string>& links) {
    json members = json::array();
    for (const auto& link : links) members.push_back({{"@odata.id", link}});
    return {{"Members", members}};
}

// The bind makes run() create a mount namespace, so these runs need the privilege to do so.
RunOptions RedfishService::trusting() {
    RunOptions options;
    options.binds = {TestCa::shared().trusted()};
    return options;
}

}  // namespace harness
