// The end-of-life check and the release lookups. check_eol, which every
// end-of-life plugin shares, judges an installed version against its
// product's release cycles: whether the cycle's end-of-life date (shifted by
// an offset) has passed and, on request, whether a newer major, minor or
// patch release exists; latest_release asks GitHub for a project's newest
// tag (read from GitHub's REST API, get_latest_version_from_github); the
// operating system's name and version come from /etc/os-release.
// Versions are read by lib::version (lib/core/version.hpp), which plugins
// that only parse a version use alone, without this module's HTTP client.
//
// Release cycles come from the lifecycle cache ("quorvane-lib-version.db" in
// the temporary directory, one entry per product for 24 hours, shared by all
// end-of-life plugins), else from the online end-of-life API, else from the
// built-in table of lib::eol_cycles. A product is named by its URL on the
// API, "<base URL>/api/<slug>.json", which also keys the cache and the table.
// A cache hit sends no request. The API is asked through lib::url's own
// transport (no libcurl); when it is an https URL and OpenSSL cannot be
// loaded, the run ends UNKNOWN naming the library (a broken installation,
// not a host without internet access).
//
// Settings: the APIs' base URLs have a built-in default that an environment
// variable overrides (a mirror, a closed network, a test server):
//   QMP_EOL_API_URL      the end-of-life API, default https://endoflife.date
//   QMP_GITHUB_API_URL   the GitHub REST API, default https://api.github.com
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/core/globals.hpp"
#include "lib/core/result.hpp"
#include "lib/core/version.hpp"

namespace lib::lifecycle {

inline constexpr const char* VERSION = "2026121601";

inline constexpr const char* EOL_API_URL = "https://endoflife.date";
inline constexpr const char* EOL_API_URL_ENV = "QMP_EOL_API_URL";
inline constexpr const char* GITHUB_API_URL = "https://api.github.com";
inline constexpr const char* GITHUB_API_URL_ENV = "QMP_GITHUB_API_URL";
// The lifecycle cache: file in the temporary directory, and how long an entry
// lasts (seconds).
inline constexpr const char* LIFECYCLE_CACHE = "quorvane-lib-version.db";
inline constexpr long long LIFECYCLE_EXPIRE = 86400;
// The cache only saves a request: a lock another run holds longer than this,
// when reading and again when writing, counts as a miss, so a run ends
// within a second of its own time-out.
inline constexpr std::chrono::milliseconds LIFECYCLE_CACHE_WAIT{500};

// NAME and VERSION of /etc/os-release joined by a blank ("Fedora Linux 38
// (Workstation Edition)"), each value's words joined by single blanks;
// empty when the file cannot be read.
[[nodiscard]] std::string get_os_info();

// The GitHub REST API's base URL (the setting).
[[nodiscard]] std::string github_api_url();

// The field `key` (a path as lib::jsonpath reads it) of the latest release
// of owner/repository, read from the GitHub REST API (github_api_url()) with
// lib::url's default options (8 seconds, certificates verified, proxies from
// the environment). An empty answer gives false. An answer without the
// field throws lib::jsonpath::Missing.
[[nodiscard]] Result<nlohmann::ordered_json> get_latest_version_from_github(std::string_view owner,
                                                                           std::string_view repository,
                                                                           std::string_view key = "tag_name");

// The tag of the latest release of a GitHub project, as
// get_latest_version_from_github reads it (its base URL setting, its
// own time-out, TLS and proxy settings), kept in the key-value cache (the
// default file) under `cache_key` for `expire_hours`: while the entry lasts
// no request is sent. A failed lookup and an
// answer without a tag are not cached, so the next run asks again; they give
// the HTTP client's error text or "No release of <owner>/<repository>
// found.". With Prerelease::Zero a tag that holds "-" (a pre-release such as
// "5.0.0-rc1") gives "0.0.0" and is not cached either, so it never counts as
// newer than what is installed and the next run asks again.
enum class Prerelease { Keep, Zero };
[[nodiscard]] Result<std::string> latest_release(std::string_view cache_key, std::string_view owner,
                                                 std::string_view repository, long long expire_hours,
                                                 Prerelease prerelease = Prerelease::Keep);

// Ends the run of a release plugin: "<product> v<installed> is up to date"
// (OK, always_ok not applied) when the installed version is at or above the
// latest one, else "<product> v<installed> installed, <product> v<latest>
// available" (WARN, with always_ok).
[[noreturn]] void report_release(std::string_view product, std::string_view installed, std::string_view latest,
                                 bool always_ok);

// The end-of-life API's base URL (the setting) and a product's URL on it.
[[nodiscard]] std::string eol_api_url();
[[nodiscard]] std::string eol_product_url(std::string_view slug);

// The answer of check_eol: OK, WARN or UNKNOWN, and the message.
struct EolResult {
    int state = globals::STATE_OK;
    std::string message;
    bool operator==(const EolResult&) const = default;
};

// Judges the installed version of the product at `product` (its URL on the
// end-of-life API). The message reads "EOL <date> <offset>d", " [WARNING]"
// once the date plus offset days has passed, or "EOL unknown", followed by
// ", major|minor|patch <latest> available" hints (WARN with their check flag).
// UNKNOWN with "product <url> unknown" when no list is to be had, and with
// "version <installed> unknown" when no cycle matches. A cycle without "eol",
// or an "eol" date that does not fit the pattern, throws.
[[nodiscard]] EolResult check_eol(std::string_view product, std::string_view installed,
                                  long long offset = -30, bool check_major = false,
                                  bool check_minor = false, bool check_patch = false,
                                  std::string_view pattern = "%Y-%m-%d", bool insecure = false,
                                  bool no_proxy = false, long long timeout = 8);

namespace detail {
// The judgement of check_eol on a list of cycle records already at hand.
[[nodiscard]] EolResult judge_eol(const nlohmann::ordered_json& cycles, std::string_view installed,
                                  long long offset, bool check_major, bool check_minor,
                                  bool check_patch, std::string_view pattern);
// The built-in table's list for a product URL; null when the table has none.
[[nodiscard]] nlohmann::ordered_json table_cycles(std::string_view product);
}  // namespace detail

}  // namespace lib::lifecycle
