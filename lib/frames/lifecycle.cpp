/*
 * Judges installed versions against release cycles and against a project's newest GitHub tag.
 * check_eol() has cycles_of() get the product's list and passes it to judge_eol(), which needs
 * neither network nor cache: it finds the matching cycle, tests its end date and adds hints about
 * newer releases. latest_release() puts a cache in front of get_latest_version_from_github(), and
 * report_release() ends the run with the comparison. The results of cache writes are ignored,
 * since a lost entry just costs another request.
 */
#include "lib/frames/lifecycle.hpp"

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "lib/core/globals.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/records.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/cli/run.hpp"
#include "lib/frames/eol_cycles.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/tls.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace lib::lifecycle {

using json = nlohmann::ordered_json;
using version::VersionTuple;

namespace {

// A usable list of cycle records: a list that is not empty, of records that
// each name their cycle. Any other answer tells nothing to judge a version
// by, like an empty one.
bool usable(const json& cycles) {
    if (!cycles.is_array() || cycles.empty()) return false;
    for (const json& record : cycles)
        if (!record.is_object() || !record.contains("cycle")) return false;
    return true;
}

// Text that does not parse gives null, which usable() rejects, so a damaged cache entry counts as
// a miss.
json decode(std::string_view text) {
    auto value = jsonpath::parse(text);
    return value ? std::move(*value) : json();
}

// A release text as version() reads it; messages show it through
// txt::printable(), since it comes from the API.
std::string latest_of(const json& record) {
    // operator[] on a const json must not be given a missing key, so callers check
    // contains("latest") first.
    const json& latest = record["latest"];
    return latest.is_string() ? latest.get<std::string>() : txt::json2str(latest);
}

// `parts` may be at most the tuple's length. {10, 6, 12} with 2 parts gives "10.6".
std::string join(const VersionTuple& v, std::size_t parts) {
    std::string out;
    for (std::size_t i = 0; i < parts; ++i) {
        if (i) out += '.';
        out += std::to_string(v[i]);
    }
    return out;
}

// The product's cycles: from the lifecycle cache, else from the API, else
// from the built-in table (both written to the cache); null when none.
json cycles_of(std::string_view product, bool insecure, bool no_proxy, long long timeout) {
    if (auto cached = cache::get(product, "", LIFECYCLE_CACHE, LIFECYCLE_CACHE_WAIT)) {
        json cycles = decode(*cached);
        if (usable(cycles)) return cycles;
    }
    // Without OpenSSL an https API cannot be asked at all: a broken
    // installation, not a host without internet access.
    if (txt::iequals(product.substr(0, 8), "https://")) (void)base::coe(tls::load());
    json cycles;
    auto answer = url::fetch_json(product, {.insecure = insecure, .no_proxy = no_proxy, .timeout = timeout});
    if (answer.ok && usable(answer.value)) cycles = std::move(answer.value);
    if (cycles.is_null()) cycles = detail::table_cycles(product);
    // Null is not stored, so an unknown product is asked for again on the next run. A list from
    // the table is stored, which spares a host without internet access a failing request on each
    // run.
    if (cycles.is_null()) return cycles;
    (void)cache::set(product, cycles.dump(), time::now() + LIFECYCLE_EXPIRE, "", LIFECYCLE_CACHE,
                     LIFECYCLE_CACHE_WAIT);
    return cycles;
}

// now + hours, at most the largest expiry there is.
long long expiry_after(long long hours) {
    long long seconds = 0, at = 0;
    // The builtins report an overflow instead of running into undefined behaviour. 24 hours give
    // now + 86400; LLONG_MAX hours overflow the product and give LLONG_MAX.
    if (__builtin_mul_overflow(hours, 3600LL, &seconds) || __builtin_add_overflow(time::now(), seconds, &at))
        return hours < 0 ? LLONG_MIN : LLONG_MAX;
    return at;
}

}  // namespace

std::string github_api_url() { return url::setting(GITHUB_API_URL_ENV, GITHUB_API_URL); }

Result<json> get_latest_version_from_github(std::string_view owner, std::string_view repository,
                                            std::string_view key) {
    auto answer = url::fetch_json(fmt::format("{}/repos/{}/{}/releases/latest", github_api_url(), owner, repository));
    if (!answer.ok) return answer;
    // Looking up `key` in an empty object would throw. The false given instead is no string, so
    // latest_release() reports that no release was found.
    if (!jsonpath::truthy(answer.value)) return ok(json(false));
    return ok(json(jsonpath::get(answer.value, key)));
}

Result<std::string> latest_release(std::string_view cache_key, std::string_view owner,
                                   std::string_view repository, long long expire_hours, Prerelease prerelease) {
    // A hit returns before `prerelease` is looked at, so Keep and Zero lookups of one project need
    // separate cache keys.
    if (auto cached = cache::get(cache_key)) return ok(std::move(*cached));
    auto answer = get_latest_version_from_github(owner, repository);
    if (!answer.ok) return fail(std::move(answer.error));
    const json& tag = answer.value;
    if (!tag.is_string() || tag.get_ref<const std::string&>().empty())
        return fail(fmt::format("No release of {}/{} found.", owner, repository));
    // Has to stand before cache::set(), or the pre-release would be served until the entry
    // expires.
    if (prerelease == Prerelease::Zero && tag.get_ref<const std::string&>().find('-') != std::string::npos)
        return ok(std::string("0.0.0"));
    (void)cache::set(cache_key, tag.get_ref<const std::string&>(), expiry_after(expire_hours));
    return ok(tag.get<std::string>());
}

void report_release(std::string_view product, std::string_view installed, std::string_view latest,
                    bool always_ok) {
    // oao() does not return, so the WARN below is reached just for an older version. The parts
    // compare as numbers: 2.10.0 is above 2.9.5, which plain text would order the other way.
    if (version::version(installed) >= version::version(latest))
        base::oao(fmt::format("{} v{} is up to date", product, txt::printable(installed)));
    base::oao(fmt::format("{} v{} installed, {} v{} available", product, txt::printable(installed), product,
                          txt::printable(latest)),
              base::STATE_WARN, {}, always_ok);
}

std::string get_os_info() {
    auto vars = disk::read_env("/etc/os-release");
    if (!vars.ok) return {};
    // The words of both values joined by single blanks, as a shell's
    // `echo $NAME $VERSION` after sourcing the file prints them.
    std::string info;
    for (const char* name : {"NAME", "VERSION"}) {
        std::string_view rest = vars.value[name];
        while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(" \t\n");
            if (start == std::string_view::npos) break;
            // The last word has no blank after it: find_first_of() gives npos, and min() cuts that
            // to the size, so remove_prefix() stays in range.
            const size_t end = std::min(rest.find_first_of(" \t\n", start), rest.size());
            if (!info.empty()) info += ' ';
            info += rest.substr(start, end - start);
            rest.remove_prefix(end);
        }
    }
    return info;
}

std::string eol_api_url() { return url::setting(EOL_API_URL_ENV, EOL_API_URL); }

std::string eol_product_url(std::string_view slug) { return fmt::format("{}/api/{}.json", eol_api_url(), slug); }

EolResult check_eol(std::string_view product, std::string_view installed, long long offset, bool check_major,
                    bool check_minor, bool check_patch, std::string_view pattern, bool insecure, bool no_proxy,
                    long long timeout) {
    json cycles = cycles_of(product, insecure, no_proxy, timeout);
    if (cycles.is_null()) return {globals::STATE_UNKNOWN, fmt::format("product {} unknown", product)};
    return detail::judge_eol(cycles, installed, offset, check_major, check_minor, check_patch, pattern);
}

namespace detail {

json table_cycles(std::string_view product) {
    // Built from the same setting as eol_product_url(), so the table also serves URLs on a mirror.
    const std::string prefix = eol_api_url() + "/api/";
    constexpr std::string_view suffix = ".json";
    if (!product.starts_with(prefix) || !product.ends_with(suffix)) return nullptr;
    // The prefix ends in "/", which the suffix lacks, so the two cannot overlap and the length
    // cannot wrap below zero. A URL ending in "/api/mariadb.json" leaves "mariadb".
    std::string_view slug = product.substr(prefix.size(), product.size() - prefix.size() - suffix.size());
    const eol_cycles::Product* found = eol_cycles::find(slug);
    if (!found) return nullptr;
    return json::parse(found->cycles);
}

EolResult judge_eol(const json& cycles, std::string_view installed, long long offset, bool check_major,
                    bool check_minor, bool check_patch, std::string_view pattern) {
    base::TableRows records;
    // A value that is no list leaves `records` empty, so the lookup fails and the version is
    // reported as unknown.
    if (cycles.is_array()) records = cycles.get<base::TableRows>();
    const VersionTuple have = version::version(installed);

    json cycle;
    // The shortest name wins: 10.6.12 is looked up as "10", then "10.6", then "10.6.12", until a
    // cycle matches.
    for (std::size_t parts = 1; parts <= 3 && cycle.is_null(); ++parts)
        cycle = base::lookup_lod(records, "cycle", join(have, parts)).second;
    if (cycle.is_null())
        return {globals::STATE_UNKNOWN, fmt::format("version {} unknown", txt::printable(installed))};

    EolResult result;
    // Puts its marker at the end of the message, so it has to be called right after the text it
    // refers to. It just raises the state; a later false condition does not reset it.
    auto warn_if = [&](bool condition) {
        if (!condition) return;
        result.state = globals::STATE_WARN;
        result.message += " [WARNING]";
    };

    const json& eol = jsonpath::get(cycle, "eol");
    // true, false and an empty string carry no date, so they end in "EOL unknown" and leave the
    // state as it is.
    if (eol.is_string() && !eol.get_ref<const std::string&>().empty()) {
        const std::string& date = eol.get_ref<const std::string&>();
        const time::DateTime end = time::timestr2datetime(date, pattern);
        result.message = fmt::format("EOL {} {}{}d", date, offset < 0 ? "" : "+", offset);
        // A negative offset warns ahead of the date. With -30 and 20 days to go, -20 days is more
        // than -30, so it warns; with 40 days to go, -40 is not. With +30 it warns once more than
        // 30 days have passed since the date.
        warn_if(time::now_datetime() - end > static_cast<double>(offset) * 86400.0);
    } else {
        result.message = "EOL unknown";
    }

    // A single record without "latest" drops all hints; past this loop latest_of() may be called
    // on every record.
    for (const json& record : records)
        if (!record.is_object() || !record.contains("latest")) return result;
    if (records.empty()) return result;

    // Relies on the list being ordered newest first, as do the two loops below.
    const std::string newest = latest_of(records.front());
    if (version::version(newest)[0] > have[0]) {
        result.message += fmt::format(", major {} available", txt::printable(newest));
        warn_if(check_major);
    }
    // The first record of the installed major decides, and the loop ends there whether or not it
    // is newer. For 10.6.12, a 10.11.8 listed before 10.6.18 gives the minor hint.
    for (const json& record : records) {
        const std::string latest = latest_of(record);
        const VersionTuple v = version::version(latest);
        if (v[0] != have[0]) continue;
        if (v[1] > have[1]) {
            result.message += fmt::format(", minor {} available", txt::printable(latest));
            warn_if(check_minor);
        }
        break;
    }
    // The same for major and minor together: 10.6.18 is the first match for 10.6.12, and 18 > 12
    // gives the patch hint.
    for (const json& record : records) {
        const std::string latest = latest_of(record);
        const VersionTuple v = version::version(latest);
        if (v[0] != have[0] || v[1] != have[1]) continue;
        if (v[2] > have[2]) {
            result.message += fmt::format(", patch {} available", txt::printable(latest));
            warn_if(check_patch);
        }
        break;
    }
    return result;
}

}  // namespace detail

}  // namespace lib::lifecycle
