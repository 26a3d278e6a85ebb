// filecloud-hardening-rating: the rating that the public Nextcloud security
// scan service gives a server, with the findings behind it. The server is
// queued at the service on every run, and a re-scan is asked for when the
// result is older than --trigger days.
//
// Setting: QMP_HARDENING_SCAN_URL, the scan service's base address (default
// SCAN_URL).
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the rating of a Nextcloud server by the public Nextcloud security scan service and requests "
    "a re-scan when the result is old.";

constexpr const char* SCAN_URL = "https://scan.nextcloud.com";
constexpr const char* SCAN_URL_ENV = "QMP_HARDENING_SCAN_URL";
constexpr long long DEFAULT_TIMEOUT = 7;
constexpr long long DEFAULT_TRIGGER = 14;
constexpr const char* NO_JSON = "No JSON object could be decoded";

struct Options : lib::api::Connection {
    long long TRIGGER = DEFAULT_TRIGGER;
};

Options parse_args(int argc, char** argv) {
    // The inner braces initialise the Connection base, so only the timeout departs from its
    // defaults; TRIGGER keeps the initialiser given in Options.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o,
                          {{api::Field::Insecure},
                           {api::Field::NoProxy},
                           {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.option({"--trigger"}, &o.TRIGGER,
                  fmt::format("Request a re-scan when the scan result is older than this many days. Default: {}",
                              DEFAULT_TRIGGER));
    lib::api::add_options(parser, o,
                          {{api::Field::Url, {"-u", "--url"},
                            "Nextcloud server address as the scan service knows it, for example cloud.example.com.",
                            true}});
    parser.parse(argc, argv);
    return o;
}

// Grades and states by rating 0 to 5; there is no grade B.
constexpr const char* GRADES[] = {"F", "E", "D", "C", "A", "A+"};
// Parallel to GRADES and indexed by the same rating: 3 gives "C" and WARN, 4 gives "A" and OK.
// Both tables hold six entries, so a change to one needs the same change in the other and in
// main_'s range check.
constexpr int STATES[] = {lib::base::STATE_CRIT, lib::base::STATE_CRIT, lib::base::STATE_WARN,
                          lib::base::STATE_WARN, lib::base::STATE_OK,   lib::base::STATE_OK};

// Precondition: rating is 0 to 5. The index is not checked here; main_ rejects other values before
// it calls this.
std::string get_rating_string(long long rating) { return GRADES[rating]; }

std::string scan_url() { return lib::url::setting(SCAN_URL_ENV, SCAN_URL); }

// Common ground of the three calls to the service. With `form` the server address goes along as
// form data, which is what the queue and requeue calls need; they arrive as POST. The result call
// passes false and stays a plain GET.
lib::url::FetchOptions request(const Options& o, bool form) {
    lib::url::FetchOptions r = lib::api::fetch_options(o);
    if (form) {
        r.data = {{"url", o.URL}};
        r.header = {{"Content-type", "application/x-www-form-urlencoded"}, {"X-CSRF", "true"}};
    }
    return r;
}

// Queues the server and returns the id under which the result can be fetched. An answer that is
// not JSON, lacks "uuid", or holds one that is empty or not a string fails with the same NO_JSON
// text, so {"error": "rate limited"} is also reported as undecodable JSON.
lib::Result<std::string> get_scan_uuid(const Options& o) {
    auto body = lib::url::fetch(scan_url() + "/api/queue", request(o, true));
    if (!body.ok) return lib::fail(body.error);
    const auto answer = lib::jsonpath::parse(body.value);
    const auto* uuid = answer ? lib::jsonpath::find(*answer, "uuid") : nullptr;
    if (!uuid || !uuid->is_string() || uuid->get<std::string>().empty()) return lib::fail(NO_JSON);
    return lib::ok(uuid->get<std::string>());
}

lib::Result<nlohmann::ordered_json> get_scan_result(const Options& o, std::string_view uuid) {
    // The uuid is one path segment, whatever the service sent.
    auto body = lib::url::fetch(scan_url() + "/api/result/" + lib::url::quote(uuid, ""), request(o, false));
    if (!body.ok) return lib::fail(body.error);
    auto answer = lib::jsonpath::parse(body.value);
    if (!answer) return lib::fail(NO_JSON);
    return lib::ok(std::move(*answer));
}

lib::Result<lib::Done> trigger_rescan(const Options& o) {
    auto body = lib::url::fetch(scan_url() + "/api/requeue", request(o, true));
    if (!body.ok) return lib::fail(body.error);
    // The requeue may answer with nothing, so an empty or blank body counts as success. A body
    // with content has to parse as JSON, but what it says is not looked at.
    if (!lib::txt::strip(body.value).empty() && !lib::jsonpath::parse(body.value)) return lib::fail(NO_JSON);
    return lib::ok();
}

// Whole days, rounded up, from the start of the scan day to now.
double age_in_days(std::string_view scan_day) {
    // Only the day is used, so the age runs from that day's midnight. Scanned 14 days ago and run
    // five seconds after midnight: 1209605 s / 86400 is just over 14, and ceil makes it 15.
    const auto midnight = lib::time::timestr2datetime(scan_day, "%Y-%m-%d");
    return std::ceil((lib::time::now_datetime() - midnight) / 86400);
}

bool is_false(const nlohmann::ordered_json& result, std::string_view path) {
    return !lib::jsonpath::truthy(lib::jsonpath::get(result, path));
}

// The values come from the service and end up in the plugin's output, hence printable() after the
// conversion to text.
std::string text(const nlohmann::ordered_json& result, std::string_view path) {
    return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(result, path)));
}

// The calls build on each other: queueing yields the uuid, the uuid yields the result, and the
// result's age decides on the re-scan. coe() ends the run with the error when one of them fails,
// so the code below it has a value to work with.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const std::string uuid = lib::base::coe(get_scan_uuid(args));
    const auto result = lib::base::coe(get_scan_result(args, uuid));

    const auto& rating_value = lib::jsonpath::get_number(result, "rating");
    // The integer test comes first because get<long long>() would cut 3.5 down to 3 and let it
    // pass. This check is also what keeps the lookups in GRADES and STATES within their six
    // entries.
    if (!rating_value.is_number_integer() || rating_value.get<long long>() < 0 || rating_value.get<long long>() > 5)
        throw std::out_of_range(fmt::format("rating {} is not one of 0 to 5", rating_value.dump()));
    const long long rating = rating_value.get<long long>();

    // The date comes with a time, as in "2024-03-14 08:15:42.000000"; the first ten characters are
    // the day that age_in_days() parses.
    const std::string scan_day = lib::txt::json2str(lib::jsonpath::get(result, "scannedAt.date")).substr(0, 10);
    // Strictly greater: with the default of 14, an age of 14 days is still accepted and 15 asks
    // for a re-scan.
    const bool outdated = age_in_days(scan_day) > args.TRIGGER;
    if (outdated) lib::base::coe(trigger_rescan(args));

    std::string msg = fmt::format("\"{}\" rating for {}, checked at {}, on {} v{}", get_rating_string(rating),
                                  text(result, "domain"), lib::txt::printable(scan_day), text(result, "product"),
                                  text(result, "version"));
    // From here on each fragment ends in a blank so that the next can follow directly. The tests
    // expect output without the final blank, so it is dropped after this function.
    msg += is_false(result, "latestVersionInBranch") ? " (NOT on latest patch level). " : ". ";
    constexpr std::pair<const char*, const char*> HARDENINGS[] = {
        {"appPasswordsScannedForHaveIBeenPwned", "Password check against HaveIBeenPwned database missing. "},
        {"bruteforceProtection", "Bruteforce protection setting missing. "},
        {"CSPv3", "CSPv3 HTTP feature missing. "},
        {"passwordConfirmation", "Password confirmation setting missing. "},
        {"appPasswordsCanBeRestricted", "App passwords cannot be restricted. "},
        {"__HostPrefix", "__HostPrefix missing. "},
        {"sameSiteCookies", "Same-Site-Cookie Enforcing missing. "},
    };
    for (const auto& [flag, finding] : HARDENINGS)
        if (is_false(result, std::string("hardenings.") + flag)) msg += finding;
    const auto& vulnerabilities = lib::jsonpath::list(result, "vulnerabilities");
    if (!vulnerabilities.empty()) {
        std::string titles;
        for (const auto& v : vulnerabilities) {
            if (!titles.empty()) titles += "; ";
            titles += text(v, "title");
        }
        msg += fmt::format("Known vulnerablities: {}. ", titles);
    }
    for (const char* header : {"X-Frame-Options", "X-XSS-Protection", "X-Download-Options", "X-Content-Type-Options",
                               "X-Permitted-Cross-Domain-Policies"})
        if (is_false(result, std::string("setup.headers.") + header)) msg += fmt::format("Header {} missing. ", header);
    if (is_false(result, "setup.https.enforced")) msg += "HTTPS not enforced. ";
    if (is_false(result, "setup.https.used")) msg += "HTTPS not used. ";
    if (outdated) msg += "Result was outdated, re-scan requested. ";
    // The state follows from the rating alone. Findings and an outdated result only lengthen the
    // text: an "A" with every hardening missing is still OK.
    lib::base::oao(msg, STATES[rating]);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
