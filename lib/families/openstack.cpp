/*
 * Logs in to OpenStack with the settings of an rc file and reads listings with the token received.
 * The calls build on each other: credentials, authenticate, endpoint on the session's catalog,
 * then a listing or head on the URL found. Session carries the token and time-out between them.
 * Failures come back as a Result with a message, except that the deadline check between pages ends
 * the run. A listing hands over each page once its records are checked, so one that fails late has
 * already delivered earlier pages.
 */
#include "lib/families/openstack.hpp"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

namespace lib::openstack {

namespace {

// A missing key reads as "", so the callers treat it the same as a key that is set to nothing.
std::string setting(const std::map<std::string, std::string>& rc, const char* key) {
    const auto it = rc.find(key);
    return it == rc.end() ? std::string() : it->second;
}

// Cuts all slashes at the end, not just one, so that a path can be appended with a single "/".
std::string without_trailing_slash(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// "publicURL" is how older rc files and clients name the public interface.
std::string_view interface_name(std::string_view interface) {
    if (interface.ends_with("URL")) interface.remove_suffix(3);
    return interface;
}

// A value of another type, such as a number, counts as missing; get would throw on it.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<Credentials> credentials(const std::map<std::string, std::string>& rc, std::string_view rc_file) {
    Credentials c;
    c.auth_url = setting(rc, "OS_AUTH_URL");
    c.username = setting(rc, "OS_USERNAME");
    c.password = setting(rc, "OS_PASSWORD");
    c.project_id = setting(rc, "OS_PROJECT_ID");
    c.project_name = setting(rc, "OS_PROJECT_NAME");
    c.project_domain_id = setting(rc, "OS_PROJECT_DOMAIN_ID");
    // The domain names are replaced only by a value that isn't empty, which keeps the "default" of
    // Credentials for an rc file with an empty setting.
    if (auto name = setting(rc, "OS_PROJECT_DOMAIN_NAME"); !name.empty()) c.project_domain_name = name;
    if (auto name = setting(rc, "OS_USER_DOMAIN_NAME"); !name.empty()) c.user_domain_name = name;
    // The first empty setting in this order is the one reported: without user name and password,
    // the error names OS_USERNAME.
    for (const auto& [key, value] : {std::pair{"OS_AUTH_URL", &c.auth_url}, std::pair{"OS_USERNAME", &c.username},
                                     std::pair{"OS_PASSWORD", &c.password}})
        if (value->empty()) return fail(fmt::format("{} lacks {}.", rc_file, key));
    // Either one is enough here; when both are given, auth_request uses the id.
    if (c.project_id.empty() && c.project_name.empty())
        return fail(fmt::format("{} lacks OS_PROJECT_ID or OS_PROJECT_NAME.", rc_file));
    return ok(std::move(c));
}

// An auth URL ending in "/identity/v3/" and one ending in "/identity" both lead to
// "/identity/v3/auth/tokens".
std::string token_url(std::string_view auth_url) {
    const std::string base = without_trailing_slash(auth_url);
    return base.ends_with("/v3") ? base + "/auth/tokens" : base + "/v3/auth/tokens";
}

nlohmann::ordered_json auth_request(const Credentials& c) {
    // A project id identifies the project by itself, while a project name is unique only within
    // its domain and so has to be sent with one.
    nlohmann::ordered_json project;
    if (!c.project_id.empty()) {
        project = {{"id", c.project_id}};
    } else {
        nlohmann::ordered_json domain = c.project_domain_id.empty()
                                            ? nlohmann::ordered_json{{"name", c.project_domain_name}}
                                            : nlohmann::ordered_json{{"id", c.project_domain_id}};
        project = {{"name", c.project_name}, {"domain", std::move(domain)}};
    }
    // The user's domain is given by name even when the project's domain is given by id; the two
    // are independent.
    return {{"auth",
             {{"identity",
               {{"methods", {"password"}},
                {"password",
                 {{"user",
                   {{"name", c.username}, {"domain", {{"name", c.user_domain_name}}}, {"password", c.password}}}}}}},
              {"scope", {{"project", std::move(project)}}}}}};
}

Result<Session> authenticate(const Credentials& c, long long timeout) {
    const std::string url = token_url(c.auth_url);
    auto answer = api::ask({.TIMEOUT = timeout}, {.url = url,
                                                  .header = {{"Content-Type", "application/json"}},
                                                  .data = auth_request(c),
                                                  .encoding = url::Encoding::SerializedJson});
    if (!answer.ok) return fail(std::move(answer.error));
    // Identity v3 returns the token in a header and the catalog in the body, so both parts of the
    // answer are needed.
    const std::string* token = answer.value.header.find("X-Subject-Token");
    if (!token || token->empty()) return fail(fmt::format("The Identity service at {} sent no token.", url::shown(url)));
    Session session{.token = *token, .timeout = timeout};
    // An answer without a catalog is still a login: the session keeps its empty array, and a later
    // endpoint call reports that nothing was found.
    if (const auto* catalog = jsonpath::find(answer.value.json, "token.catalog");
        catalog && catalog->is_array())
        session.catalog = *catalog;
    return ok(std::move(session));
}

// Entries of an unexpected shape are skipped instead of failing the search, so one odd service
// does not hide a usable one after it.
Result<std::string> endpoint(const nlohmann::ordered_json& catalog, std::string_view type, std::string_view interface,
                             std::string_view region) {
    const std::string_view wanted = interface_name(interface);
    if (catalog.is_array())
        for (const auto& service : catalog) {
            if (!service.is_object() || text_of(service, "type") != type) continue;
            const auto endpoints = service.find("endpoints");
            if (endpoints == service.end() || !endpoints->is_array()) continue;
            for (const auto& e : *endpoints) {
                if (!e.is_object() || text_of(e, "interface") != wanted) continue;
                // A region may match by its name or its id; an empty region accepts the first
                // endpoint with the right type and interface.
                if (!region.empty() && text_of(e, "region") != region && text_of(e, "region_id") != region) continue;
                const std::string address = text_of(e, "url");
                // An endpoint without a URL is passed over and the search goes on.
                if (!address.empty()) return ok(without_trailing_slash(address));
            }
        }
    if (region.empty())
        return fail(fmt::format("No \"{}\" endpoint for interface \"{}\" in the service catalog.", txt::printable(type),
                                txt::printable(interface)));
    return fail(fmt::format("No \"{}\" endpoint for interface \"{}\" in region \"{}\" in the service catalog.",
                            txt::printable(type), txt::printable(interface), txt::printable(region)));
}

api::Request request(const Session& session, std::string_view url, api::Decode decode) {
    return {.url = std::string(url),
            .decode = decode,
            .header = {{"X-Auth-Token", session.token}, {"Accept", "application/json"}}};
}

api::Connection connection(const Session& session) { return {.TIMEOUT = session.timeout}; }

Result<Done> list_servers(const Session& session, std::string_view compute_url, const Page& page,
                          std::size_t max_servers) {
    const std::string base = without_trailing_slash(compute_url) + "/servers/detail";
    const std::string next_page = "the next page of " + url::shown(base);
    const auto via = connection(session);
    // The ids of all pages so far. A server that ignores the marker would send the same page again
    // and again; the first repeated id ends that.
    std::unordered_set<std::string> seen;
    std::size_t count = 0;
    // Empty means the first page, so a later marker must never be empty or the listing would start
    // over.
    std::string marker;
    while (true) {
        const std::string address = marker.empty() ? base : base + "?marker=" + url::quote(marker, "");
        // Past the run's deadline the run ends before asking for a further page.
        std::optional<deadline::Wait> waiting;
        if (!marker.empty()) waiting.emplace(next_page).end_if_run_over();
        auto answer = api::ask(via, request(session, address));
        if (!answer.ok) return fail(std::move(answer.error));
        const auto* servers = jsonpath::find(answer.value.json, "servers");
        if (!servers || !servers->is_array()) return fail("Nova sent no server list.");
        // Counted by records and not by ids, so servers without an id count towards the limit too.
        // With a limit of 3 and pages of 2, the second page makes 4 and fails before it is handed
        // on.
        count += servers->size();
        if (count > max_servers)
            return fail(fmt::format("Nova lists more than {} servers, more than this check reads.", max_servers));
        // A server without an id is let through here; it matters only as the last one of a page
        // that has a successor.
        for (const auto& server : *servers) {
            const std::string id = server.is_object() ? text_of(server, "id") : std::string();
            if (!id.empty() && !seen.insert(id).second)
                return fail(fmt::format("Nova's server list does not advance past {}.", txt::printable(id)));
        }
        page(*servers);
        bool next = false;
        if (const auto* links = jsonpath::find(answer.value.json, "servers_links"); links && links->is_array())
            for (const auto& link : *links)
                if (link.is_object() && text_of(link, "rel") == "next") next = true;
        // The test for an empty page also protects back() below, which needs at least one element,
        // and ends a listing that links onward without sending servers.
        if (!next || servers->empty()) break;
        const auto& last = servers->back();
        marker = last.is_object() ? text_of(last, "id") : std::string();
        if (marker.empty()) return fail("Nova sent a server without an id.");
    }
    return ok();
}

Result<url::ResponseHeader> head(const Session& session, std::string_view address) {
    // A HEAD answer has no body, so it is taken as text; decoding it as JSON would have nothing to
    // read.
    auto head = request(session, address, api::Decode::Text);
    head.method = "HEAD";
    auto answer = api::ask(connection(session), head);
    if (!answer.ok) return fail(std::move(answer.error));
    return ok(std::move(answer.value.header));
}

// The whole name is quoted so that it stays one path segment: "a/b" becomes "a%2Fb".
std::string container_url(std::string_view storage_url, std::string_view name) {
    return without_trailing_slash(storage_url) + "/" + url::quote(name, "");
}

Result<Done> list_containers(const Session& session, std::string_view storage_url, const Page& page,
                             std::size_t max_containers) {
    // The base already has a query, so the marker is added with "&" and not with "?" as in
    // list_servers.
    const std::string base = without_trailing_slash(storage_url) + "?format=json";
    const std::string next_page = "the next page of " + url::shown(base);
    const auto via = connection(session);
    std::unordered_set<std::string> seen;
    std::string marker;
    while (true) {
        const std::string address = marker.empty() ? base : base + "&marker=" + url::quote(marker, "");
        // Past the run's deadline the run ends before asking for a further page.
        std::optional<deadline::Wait> waiting;
        if (!marker.empty()) waiting.emplace(next_page).end_if_run_over();
        // Asked for as text because the body may be blank, which is not valid JSON; a body with
        // content is decoded below.
        auto answer = api::ask(via, request(session, address, api::Decode::Text));
        if (!answer.ok) return fail(std::move(answer.error));
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        if (!txt::strip(answer.value.body).empty()) {
            auto decoded = url::decode_json(answer.value.body, address);
            if (!decoded.ok) return fail(std::move(decoded.error));
            entries = std::move(decoded.value);
        }
        // This has to come before the test for empty: a JSON null also counts as empty and would
        // pass for the end of the listing.
        if (!entries.is_array()) return fail("Swift sent no container list.");
        // An empty page is the only regular end, so a listing of 3 containers that fits one page
        // still takes two requests.
        if (entries.empty()) break;
        // Names are required and unique, so the size of seen is the number of containers read so
        // far. With a limit of 5 and 3 seen, a page of 2 passes and a page of 3 fails.
        if (seen.size() + entries.size() > max_containers)
            return fail(fmt::format("Swift lists more than {} containers, more than this check reads.",
                                    max_containers));
        for (const auto& entry : entries) {
            const std::string name = entry.is_object() ? text_of(entry, "name") : std::string();
            if (name.empty()) return fail("Swift sent a container without a name.");
            if (!seen.insert(name).second)
                return fail(fmt::format("Swift's container list does not advance past {}.", txt::printable(name)));
        }
        page(entries);
        // The loop above has made sure that the last entry has a name, so the marker isn't empty
        // and the next request moves on.
        marker = text_of(entries.back(), "name");
    }
    return ok();
}

}  // namespace lib::openstack
