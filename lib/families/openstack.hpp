// A small client of the OpenStack APIs the cloud plugins read, over the
// web-API frame (lib::api): Identity v3 password authentication with a project-scoped
// token, the endpoint of a service picked from that token's catalog by
// interface and region, the Compute server listing page by page, and the
// Object Storage account and container requests (listing by marker, HEAD
// for the statistics). Every request verifies TLS certificates and host
// names; the token travels in the X-Auth-Token header only and never shows
// in an error text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::openstack {

inline constexpr const char* VERSION = "2026121501";

// Seconds for each request.
inline constexpr long long DEFAULT_TIMEOUT = 10;

// The most servers or containers a listing reads: a cloud that lists more
// (or a peer that never stops sending new ones) ends the listing with an
// error instead of filling the memory.
inline constexpr std::size_t MAX_ITEMS = 100000;

// What an rc file gives for a password login. The domain names default to
// "default" as the clients do.
struct Credentials {
    std::string auth_url;
    std::string username;
    std::string password;
    std::string project_id;
    std::string project_name;
    std::string project_domain_id;
    std::string project_domain_name = "default";
    std::string user_domain_name = "default";
};

// The credentials of an rc file's settings (OS_AUTH_URL, OS_USERNAME,
// OS_PASSWORD, OS_PROJECT_ID, OS_PROJECT_NAME, OS_PROJECT_DOMAIN_ID,
// OS_PROJECT_DOMAIN_NAME, OS_USER_DOMAIN_NAME). Fails with "<rc file> lacks
// <KEY>." when the auth URL, the user name or the password is missing or
// empty, and "<rc file> lacks OS_PROJECT_ID or OS_PROJECT_NAME." when no
// project to scope the token to is named.
[[nodiscard]] Result<Credentials> credentials(const std::map<std::string, std::string>& rc,
                                              std::string_view rc_file);

// The URL tokens are asked of: the auth URL with "/auth/tokens" when it ends
// with "/v3" (a trailing "/" aside), else with "/v3/auth/tokens".
[[nodiscard]] std::string token_url(std::string_view auth_url);

// The body of a password login scoped to the project: by its id when one is
// given, else by its name in the project domain (by id when one is given,
// else by name).
[[nodiscard]] nlohmann::ordered_json auth_request(const Credentials& credentials);

// A token and the service catalog that came with it.
struct Session {
    std::string token;
    nlohmann::ordered_json catalog = nlohmann::ordered_json::array();
    long long timeout = DEFAULT_TIMEOUT;
};

// Logs in (POST of auth_request to token_url). Fails with the HTTP client's
// error text, or with "The Identity service at <url> sent no token." when
// the answer lacks the X-Subject-Token header.
[[nodiscard]] Result<Session> authenticate(const Credentials& credentials, long long timeout = DEFAULT_TIMEOUT);

// The URL of a service's endpoint in the catalog: the first entry of that
// type whose interface matches ("public", "internal" or "admin"; the older
// "publicURL" forms are read alike) and, when a region is given, whose
// region (or region id) is that one. A trailing "/" is cut. Fails with 'No
// "<type>" endpoint for interface "<interface>" in region "<region>" in the
// service catalog.' (without the region part when none is given).
[[nodiscard]] Result<std::string> endpoint(const nlohmann::ordered_json& catalog, std::string_view type,
                                           std::string_view interface, std::string_view region = {});

// A request of `url` in a session: its token in X-Auth-Token, JSON
// accepted; sent with connection(session): its time-out, TLS verified.
[[nodiscard]] api::Request request(const Session& session, std::string_view url,
                                   api::Decode decode = api::Decode::Json);
[[nodiscard]] api::Connection connection(const Session& session);

// A page of a listing, handed on as it comes.
using Page = std::function<void(const nlohmann::ordered_json&)>;

// Every server of the project, in the order Nova lists them, page by page
// from "<compute URL>/servers/detail" (each page, a list of server records,
// is handed to `page` as it comes): as long as a page links to a next one,
// the next page is asked of the same endpoint with the last server's id as
// marker (the link's own address is not followed, so the token goes only to
// the catalog's endpoint). Fails with the HTTP client's error text, "Nova
// sent no server list." for an answer without "servers", "Nova's server
// list does not advance past <id>." for a server listed before, and "Nova
// lists more than <max> servers, more than this check reads.". Between
// pages the run's deadline is checked (lib::deadline, "the next page of
// <url>").
[[nodiscard]] Result<Done> list_servers(const Session& session, std::string_view compute_url, const Page& page,
                                        std::size_t max_servers = MAX_ITEMS);

// The answer headers of a HEAD request (account and container statistics).
[[nodiscard]] Result<url::ResponseHeader> head(const Session& session, std::string_view url);

// The address of a container below a storage URL, its name percent-encoded
// whole ("/" included).
[[nodiscard]] std::string container_url(std::string_view storage_url, std::string_view name);

// The account's container listing, page by page: "<storage URL>?format=json",
// then with "&marker=<last name>" until a page is empty (a 204 without a body
// counts as empty). Each page (a list of records with "name") is handed to
// `page` as it comes. Fails with the HTTP client's error text, "Swift sent
// no container list." for an answer that is no list, "Swift sent a
// container without a name.", "Swift's container list does not advance
// past <name>." for a name listed before, and "Swift lists more than <max>
// containers, more than this check reads.". Between pages the run's
// deadline is checked, as for list_servers.
[[nodiscard]] Result<Done> list_containers(const Session& session, std::string_view storage_url, const Page& page,
                                           std::size_t max_containers = MAX_ITEMS);

}  // namespace lib::openstack
