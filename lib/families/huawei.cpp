/*
 * Checks the components of a Huawei storage array through its REST API and reports them as a
 * monitoring result. A plugin passes a Row, which describes one kind of component, to run; that
 * parses the options and calls check, which fetches the list, judges each component, and builds
 * the performance data and the table from the same Row. get_data handles sessions: it takes the
 * cached one or logs in, and renews it once if the array says it has ended. The session cache is
 * the state that runs share, keyed by URL, device and user. The decoders turn numeric codes into
 * texts, and judge compares some of those texts, so their wording affects states as well as
 * display.
 */
#include "lib/families/huawei.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

namespace lib::huawei {

namespace {

// The text is a plain pointer, so it has to point to something that outlives the lookup, as the
// string literals in the tables do.
struct Entry {
    long long code;
    const char* text;
};

// Scans the table in order and returns the first match, or "Unknown" for a code that is not
// listed. A code that is no whole number at all is not "Unknown": to_code throws before the scan
// begins.
std::string lookup(std::initializer_list<Entry> table, const json& code) {
    const long long number = to_code(code);
    for (const auto& [c, text] : table)
        if (c == number) return text;
    return "Unknown";
}

std::string api_url(const Options& options, std::string_view path) {
    return fmt::format("{}/deviceManager/rest/{}/{}", options.URL, options.DEVICE_ID, path);
}

// The error code of an answer; a missing or non-numeric one throws.
long long error_code(const json& answer) { return to_code(jsonpath::get(answer, "error.code")); }

// "<description> <suggestion>" of an answer's error object, as one field of
// the status text.
std::string error_text(const json& answer) {
    // A missing part is skipped, and the blank is added only between two parts. With neither
    // present the text is empty, which login replaces with a reason of its own.
    std::string text;
    for (const char* path : {"error.description", "error.suggestion"}) {
        const json* value = jsonpath::find(answer, path);
        if (!value) continue;
        if (!text.empty()) text += ' ';
        text += txt::json2str(*value);
    }
    return txt::printable(txt::strip(text));
}

// A null, {} or [] counts as no answer. An object with any member does not, so {"data": []} is
// passed on to the check of its error code.
bool is_empty(const json& answer) {
    return answer.is_null() || ((answer.is_object() || answer.is_array() || answer.is_string()) && answer.empty());
}

// Whether a failed request's text is the HTTP client's for a 401 status.
bool unauthorized(const std::string& error) { return error.starts_with("HTTP error \"401"); }

// The result follows the order of the names passed in: index 0 is the token, index 1 the cookie.
// Changing the order of the names without the indexes would send each value in the other's header.
std::optional<Session> cached_session(const Options& options) {
    auto parts = api::cached_session(session_cache(options), {"ibasetoken", "cookie"});
    if (!parts) return std::nullopt;
    return Session{std::move((*parts)[0]), std::move((*parts)[1])};
}

// Both parts together; a cache that does not work is no reason to fail the run.
void store_session(const Options& options, const Session& session) {
    // The two names have to match those in cached_session and drop_session, or a stored session
    // would be neither found nor removed.
    api::keep_session(session_cache(options), {{"ibasetoken", session.token}, {"cookie", session.cookie}},
                      options.CACHE_EXPIRE, 60);
}

// Removes both parts, so that a token cannot be left behind without its cookie.
void drop_session(const Options& options) { api::drop_session(session_cache(options), {"ibasetoken", "cookie"}); }

// login relies on this not returning: right after its checks it dereferences the pointers they
// have tested.
[[noreturn]] void login_failed(const Options& options, std::string_view reason) {
    base::cu(fmt::format("Login to {} failed: {}", url::shown(options.URL), reason));
}

// A new session, stored in the cache once the array granted it.
Session login(const Options& options) {
    // The request is a POST despite the helper's name, because `.method` is set. Without --scope
    // the body carries the number 0; a given scope is sent as a string.
    const auto answer = api::get(options, {.url = api_url(options, "sessions"),
                                           .header = {{"Content-Type", "application/json"}},
                                           .data = json{{"username", options.USERNAME.value_or("")},
                                                        {"password", options.PASSWORD.value_or("")},
                                                        {"scope", options.SCOPE ? json(*options.SCOPE) : json(0)}},
                                           .encoding = url::Encoding::SerializedJson,
                                           .method = "POST"});
    const json& body = answer.json;
    const json* code = jsonpath::find(body, "error.code");
    // An answer without an error code counts as a refusal too, so only an explicit 0 gets past
    // this point.
    if (!code || to_code(*code) != 0) {
        const std::string reason = error_text(body);
        login_failed(options, reason.empty() ? "no session was granted" : reason);
    }
    const json* token = jsonpath::find(body, "data.iBaseToken");
    // The type is tested before get_ref, which may only be used on a JSON string. An empty token
    // is refused here, since it would otherwise be cached and sent with each later request.
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
        login_failed(options, "the answer carries no session token");
    // The cookie may be empty; get_data then sends no Cookie header.
    Session session{token->get<std::string>(), answer.header.get("Set-Cookie")};
    store_session(options, session);
    return session;
}

// Integers are tested first because is_number is true for them as well, and they would otherwise
// become doubles. Strings are passed on unchanged; whatever is left, such as a boolean, goes out
// as text.
base::Value perf_value(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    return txt::json2str(value);
}

// A text without characters stands for "no bound" and gives a default-constructed value. The
// pointer is dereferenced, so it must not be null.
base::Value bound(const char* text) { return *text ? base::Value(text) : base::Value(); }

}  // namespace

// The URL, device and user name identify a session, so runs against different arrays or users do
// not share one. The password and the scope are not part of the key: a run that differs only in
// these finds the same cached session.
api::SessionCache session_cache(const Options& options) {
    return {api::session_key(fmt::format("huawei-{}-", options.DEVICE_ID),
                             json::array({options.URL, options.DEVICE_ID, options.USERNAME.value_or("")})),
            cache::DEFAULT_FILENAME};
}

// Builds on the key of session_cache, so it changes with the same three options; for the part
// "cookie" it is that key followed by "-cookie".
std::string session_key(const Options& options, std::string_view part) {
    return fmt::format("{}-{}", session_cache(options).key, part);
}

// A cached session is returned without asking the array whether it still holds. An ended one is
// noticed by get_data at its first request and replaced there.
Session get_creds(const Options& options) {
    if (auto session = cached_session(options)) return std::move(*session);
    return login(options);
}

// Asks until the array answers with error code 0 or MAX_TRIES requests have been made. An ended
// session shows up either as HTTP status 401 or as the code SESSION_ENDED, and both lead to the
// same single renewal. Other error codes are retried after the pause. The caller has to check the
// result: it can be empty, and then has no "counter", or it can be the last answer with its error
// code still set.
json get_data(std::string_view endpoint, const Options& options, std::string_view params, Pause pause) {
    Session session = get_creds(options);
    const std::string target = api_url(options, fmt::format("{}{}", endpoint, params));
    // Limits the renewal to one per call. If the new session is refused as well, a further login
    // would not help, and the array would only see repeated logins.
    bool renewed = false;
    // An ended session cannot heal by waiting: one new login, one more try.
    const auto renew = [&] {
        // Dropped before the login, because a failed login ends the run; the ended session would
        // otherwise stay in the cache for the next run.
        drop_session(options);
        session = login(options);
        renewed = true;
    };
    // Counts the requests for the data, not the logins. A first request answered with 401, a login
    // and a successful second request give 2.
    int count = 0;
    json answer;
    while (true) {
        // Built anew in each round, since renew replaces the session; a request built once before
        // the loop would keep sending the old token.
        api::Request request{.url = target, .header = {{"Content-Type", "application/json"}, {"iBaseToken", session.token}}};
        if (!session.cookie.empty()) request.header.emplace_back("Cookie", session.cookie);
        ++count;
        auto fetched = api::ask(options, request);
        // The limit is tested here too, so that a new login is made only if a request may still
        // follow it. A 401 after the renewal, or on the last try, falls through to base::coe with
        // its error text.
        if (!fetched.ok && unauthorized(fetched.error) && !renewed && count < MAX_TRIES) {
            renew();
            continue;
        }
        answer = base::coe(std::move(fetched)).json;
        // Nothing to try again with: the caller says so.
        if (is_empty(answer)) return answer;
        // An answer that has content but no readable error code throws here and is not retried.
        const long long code = error_code(answer);
        // Tested before SESSION_ENDED, so the last permitted try does not set off a login whose
        // session nothing would use. The answer then goes back with its error code, which check
        // reports.
        if (code == 0 || count >= MAX_TRIES) break;
        if (code == SESSION_ENDED) {
            // The fresh session was turned down too: the loop ends, and the caller gets the answer
            // with this code.
            if (renewed) break;
            renew();
            continue;
        }
        // A pause that reaches the run's deadline ends the run there.
        deadline::sleep(std::chrono::duration<double>(pause).count(),
                        fmt::format("the pause before asking {} again", url::shown(target)));
    }
    // Added to the array's own answer at the top level, next to "data" and "error"; check reads it
    // for its "Fetched API" line.
    answer["counter"] = count;
    return answer;
}

// Takes both 27 and "27", so the decoders and judge need not care which form the array sends.
// Null, booleans and fractional numbers such as 27.0 throw.
long long to_code(const json& code) {
    if (code.is_number_integer()) return code.get<long long>();
    if (code.is_string())
        if (auto number = base::to_integer<long long>(code.get_ref<const std::string&>())) return *number;
    throw std::invalid_argument(fmt::format("{} is no whole number", txt::printable(code.dump())));
}

long long integer(const json& component, std::string_view field) {
    const json& value = jsonpath::get(component, field);
    // Only the conversion is inside the try. Its error names just the value, so it is replaced by
    // one that names the field too; an error from looking up the field passes unchanged.
    try {
        return to_code(value);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(
            fmt::format("{} {} is no whole number", txt::printable(field), txt::printable(value.dump())));
    }
}

long long days_in_seconds(const json& component, std::string_view field) {
    long long seconds = 0;
    // Two days give 172800. The product is checked because signed overflow is undefined in C++:
    // 106751991167300 days still fit into a long long, one more throws.
    if (__builtin_mul_overflow(integer(component, field), 86400LL, &seconds))
        throw std::out_of_range(fmt::format("{} is beyond the range of seconds", txt::printable(field)));
    return seconds;
}

// judge compares the result with "Normal (1)" to the letter. Changing that text here alone would
// make each component whose health is judged count as not normal.
std::string get_health_status(const json& code) {
    return lookup({{1, "Normal (1)"},
                   {2, "Faulty (2)"},
                   {3, "About to fail (3)"},
                   {4, "Partially damaged (4)"},
                   {5, "Degraded (5)"},
                   {9, "Inconsistent (9)"},
                   {11, "No Input (11)"},
                   {12, "Low Battery (12)"},
                   {14, "Invalid (14)"},
                   {15, "Write-protected (15)"},
                   {17, "Single link (17)"},
                   {18, "Offline (18)"}},
                  code);
}

std::string get_runlevel(const json& code) { return lookup({{0, "low (0)"}, {1, "normal (1)"}, {2, "high (2)"}}, code); }

// The texts in a Row's `accepted` list are compared with these, number included, so "Online (27)"
// has to be spelled the same in both places. The numbers are not those of the health status: 5 is
// "Degraded" there and a sleep state here.
std::string get_running_status(const json& code) {
    return lookup({{1, "Normal (1)"},
                   {2, "Running (2)"},
                   {3, "Not running (3)"},
                   {5, "Sleep in High Temperature (5)"},
                   {12, "Powering on (12)"},
                   {13, "Powered off (13)"},
                   {14, "Pre-Copy (14)"},
                   {16, "Reconstruction (16)"},
                   {23, "Synchronizing (23)"},
                   {27, "Online (27)"},
                   {28, "Offline (28)"},
                   {33, "To be recovered (33)"},
                   {35, "Invalid (35)"},
                   {41, "Paused (41)"},
                   {47, "Powering off (47)"},
                   {48, "Charging (48)"},
                   {49, "Charging completed (49)"},
                   {51, "Upgrading (51)"},
                   {93, "Forcibly started (93)"},
                   {100, "To be synchronized (100)"},
                   {103, "Power-on failed (103)"},
                   {105, "Abnormal (105)"},
                   {114, "Erasing (114)"},
                   {115, "Verifying (115)"}},
                  code);
}

// The number in the text keeps entries apart that share a model name, such as 827 and 828, both
// "Dorado 6000 V6".
std::string get_product_mode(const json& code) {
    return lookup({{812, "Dorado 5000 V6 (NVMe) (812)"},
                   {813, "Dorado 6000 V6 (SAS) (813)"},
                   {814, "Dorado 6000 V6 (NVMe) (814)"},
                   {815, "Dorado 8000 V6 (SAS) (815)"},
                   {816, "Dorado 8000 V6 (NVMe) (816)"},
                   {817, "Dorado 18000 V6 (SAS) (817)"},
                   {818, "Dorado 18000 V6 (NVMe) (818)"},
                   {819, "Dorado 3000 V6 (SAS) (819)"},
                   {821, "Dorado 5000 V6 (IP SAS) (821)"},
                   {822, "Dorado 6000 V6 (IP SAS) (822)"},
                   {823, "Dorado 8000 V6 (IP SAS) (823)"},
                   {824, "Dorado 18000 V6 (IP SAS) (824)"},
                   {825, "Dorado 3000 V6  (825)"},
                   {826, "Dorado 5000 V6 (826)"},
                   {827, "Dorado 6000 V6 (827)"},
                   {828, "Dorado 6000 V6 (828)"},
                   {829, "Dorado 8000 V6 (829)"},
                   {830, "Dorado 18000 V6 (830)"},
                   {831, "Dorado 18000 V6 (831)"},
                   {832, "Dorado 18000 V6 (832)"}},
                  code);
}

// These texts carry no number, so codes with the same description, such as 113 and 116, look alike
// in the output.
std::string get_enclosure_model(const json& code) {
    return lookup({{39, "4 U 75-slot 3.5-inch 12 Gbit/s SAS disk enclosure"},
                   {67, "2 U 25-slot 2.5-inch SAS disk enclosure"},
                   {69, "4 U 24-slot 3.5-inch SAS disk enclosure"},
                   {112, "4 U 4-controller controller enclosure"},
                   {113, "2 U 2-controller 25-slot 2.5-inch SAS controller enclosure"},
                   {114, "2 U 2-controller 12-slot 3.5-inch SAS controller enclosure"},
                   {115, "2 U 2-controller 36-slot NVMe controller enclosure"},
                   {116, "2 U 2-controller 25-slot 2.5-inch SAS controller enclosure"},
                   {117, "2 U 2-controller 12-slot 3.5-inch SAS controller enclosure"},
                   {118, "2 U 25-slot 2.5-inch smart SAS disk enclosure"},
                   {119, "2 U 12-slot 3.5-inch smart SAS disk enclosure"},
                   {120, "2 U 36-slot smart NVMe disk enclosure"},
                   {122, "2 U 2-controller 25-slot 2.5-inch NVMe controller enclosure"}},
                  code);
}

std::string get_logic_type(const json& code) {
    return lookup({{0, "Expansion Enclosure (Disk Enclosure)"},
                   {1, "Controller Enclosure"},
                   {2, "Data Switch"},
                   {3, "Management Switch"},
                   {4, "Management Server"}},
                  code);
}

// Off is 2 here but 0 in get_led_status, so the two tables cannot be merged.
std::string get_switch_status(const json& code) { return lookup({{1, "On"}, {2, "Off"}}, code); }

std::string get_controller_model(const json& code) {
    return lookup({{4127, "V6R1C00 2U2C mid-range PALM control board"},
                   {4128, "V6R1C00 2U2C mid-range _SAS control board"},
                   {4129, "V6R1C00 2U2C SAS entry-level control board (Hi1620S)"},
                   {4132, "V6R1C00 4U4C high-end control board"},
                   {4135, "V6R1C00 2U2C mid-range control Board"},
                   {4136, "V6R1C00 2U2C mid-range SAS1711 control board"},
                   {4137, "V6R1C00 2U2C SAS 1711 entry-level control board (Hi1620S)"},
                   {4140, "V6R1C00 4U4C high-end 1711 control board"},
                   {4141, "V6R1C00 2U2C mid-range SAS 1711 control board (100GE extension board)"},
                   {4142, "V6R1C00 2U2C mid-range SAS control board (100GE extension board)"},
                   {4144, "V6R3C00 2U2C low-end NVMe control board"}},
                  code);
}

std::string get_role(const json& code) { return lookup({{0, "Member"}, {1, "Primary"}, {2, "Secondary"}}, code); }

// Code 5 is listed although its text equals the fallback: the array's own "Unknown" and an
// unlisted code read the same.
std::string get_host_access_state(const json& code) {
    return lookup({{1, "Forbidden"}, {2, "Read-only"}, {3, "R/W"}, {5, "Unknown"}}, code);
}

std::string get_cp_type(const json& code) {
    return lookup({{1, "Quorum Server"}, {2, "Quorum Disk"}, {3, "None"}}, code);
}

std::string get_os(const json& code) {
    return lookup({{0, "Linux"},
                   {1, "Windows"},
                   {2, "Solaris"},
                   {3, "HP-UX"},
                   {4, "AIX"},
                   {5, "XenServer"},
                   {6, "Mac OS"},
                   {7, "VMware ESX"},
                   {8, "LINUX_VIS"},
                   {9, "Windows Server 2012"},
                   {10, "Oracle VM"},
                   {11, "OpenVMS"},
                   {12, "Oracle_VM_Server_for_x86"},
                   {13, "Oracle_VM_Server_for_SPARC"}},
                  code);
}

// Many codes share one text, so the table is turned round compared with lookup: each text has its
// list of codes, and the first group that contains the code wins. For example, 2341 gives the 8
// Gbit/s Fibre Channel module.
std::string get_interface_model(const json& code) {
    struct Group {
        const char* text;
        std::initializer_list<long long> codes;
    };
    // An initializer_list does not own its numbers. Initialised in place in a static table, they
    // live as long as the table does; a Group filled in by a later assignment would be left with a
    // dangling list.
    static const Group groups[] = {
        {"4 ports FE 1 Gbit/s ETH I/O module", {516, 537, 580, 601}},
        {"4 ports BE 12 Gbit/s SAS I/O module", {518, 538}},
        {"AI Accelerator Card", {529, 535}},
        {"4 ports BE 12 Gbit/s SAS V2 I/O module", {583}},
        {"4 ports FE 8 Gbit/s Fibre Channel I/O module", {2304, 2310, 2341}},
        {"4 ports FE 16 Gbit/s Fibre Channel I/O module", {2305, 2311, 2342}},
        {"4 ports FE 32 Gbit/s Fibre Channel I/O module", {2306, 2312, 2335, 2343}},
        {"4 ports FE 10 Gbit/s ETH I/O module", {2307, 2313, 2336, 2344, 2360}},
        {"4 ports FE 25 Gbit/s ETH I/O module", {2308, 2314, 2337, 2345}},
        {"4 ports SO 25 Gbit/s RDMA I/O module", {2309, 2338, 2361}},
        {"2 ports FE 40 Gbit/s ETH I/O module", {2315, 2319, 2348, 2354}},
        {"2 ports FE 100 Gbit/s ETH I/O module", {2316, 2320, 2349, 2355}},
        {"2 ports BE 100 Gbit/s RDMA I/O module", {2317, 2321, 2350, 2356}},
        {"2 ports SO 100 Gbit/s RDMA I/O module", {2318, 2322, 2351, 2357, 2362, 2363}},
        {"4 ports FE 10 Gbit/s ROCE I/O module", {2323, 2325, 2339, 2346}},
        {"4 ports FE 25 Gbit/s ROCE I/O module", {2324, 2326, 2340, 2347}},
        {"2 ports FE 40 Gbit/s ROCE I/O module", {2327, 2329, 2352, 2358}},
        {"2 ports FE 100 Gbit/s ROCE I/O module", {2328, 2353, 2359}},
        {"2 ports FE 10  Gbit/s ROCE I/O module", {2330}},
        {"4 ports FE 10  bit/s ETH I/O module", {2331}},
        {"4 ports FE 10 G it/s ETH I/O module", {2332}},
        {"4 ports FE 8 Gbi /s Fibre Channel I/O module", {2333}},
        {"4 ports FE 16 Gbi /s Fibre Channel I/O module", {2334}},
        {"System Management Module", {4133, 4134}},
    };
    // Converted before the search, so a code that is no whole number throws as it does in lookup.
    const long long number = to_code(code);
    for (const auto& group : groups)
        if (std::find(group.codes.begin(), group.codes.end(), number) != group.codes.end()) return group.text;
    return "Unknown";
}

std::string get_interface_runmode(const json& code) {
    return lookup({{1, "FC"}, {2, "FCoE/iSCSI"}, {3, "Cluster"}, {4, "Ethernet"}, {5, "RoCE"}}, code);
}

std::string get_led_status(const json& code) { return lookup({{0, "Off"}, {1, "On"}}, code); }

// Joins type and id with a colon. check uses the result both as the start of each performance data
// label and as the content of a "UUID" column, so a change here renames the recorded series.
std::string get_uuid(const json& component) {
    return fmt::format("{}:{}", txt::json2str(jsonpath::get(component, "TYPE")),
                       txt::json2str(jsonpath::get(component, "ID")));
}

// ---------------------------------------------------------------------------
// The plugins' frame

Options parse_args(int argc, char** argv, const char* description) {
    using api::Field;
    // The parser is given pointers to the members of this object and writes to them during parse,
    // so it has to exist before the options are added.
    Options o;
    argparse::Parser parser(description, VERSION);
    // The options are added in alphabetical order, which is why the shared ones come in three
    // calls around --device-id and --scope.
    api::add_options(parser, o,
                     {{Field::AlwaysOk},
                      {Field::CacheExpire, {},
                       "The amount of time after which the API session expires, in minutes. Default: %(default)s"}});
    // The device id, the login and the URL go into the login's JSON body and
    // the session's key: UTF-8 text only.
    parser.option({"--device-id"}, &o.DEVICE_ID, "Storage device ID.", args::UTF8).required();
    api::add_options(parser, o,
                     {{Field::Insecure}, {Field::NoProxy}, {Field::Password, {}, "API password.", true, true}});
    parser.option({"--scope"}, &o.SCOPE, "API login scope. Default: 0", args::OPT_UTF8);
    api::add_options(
        parser, o,
        {{Field::Test},
         {Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
         {Field::Url, {"-u", "--url"}, "API URL: scheme, host and port, for example \"https://storage:8088\".", true,
          true},
         {Field::Username, {}, "API username.", true, true}});
    parser.parse(argc, argv);
    // Only possible after parse, which fills in the URL. A wrong scheme ends the run here, before
    // the login could send the password.
    auto scheme = url::check_scheme(o.URL);
    if (!scheme.ok) base::cu(scheme.error);
    return o;
}

namespace {

// With --test neither the session cache nor the network is used, and the pause has no effect. The
// canned text takes the place of the array's whole answer, so it needs "error" and "data" as well.
json fetch(const Row& row, const Options& options, Pause pause) {
    if (!options.TEST) return get_data(row.endpoint, options, {}, pause);
    auto answer = jsonpath::parse(canned::output(*options.TEST).out);
    if (!answer) throw std::invalid_argument("the canned answer is not JSON");
    return std::move(*answer);
}

// The verdict on one component: the worst state of its tests for the overall result, and each
// single state for the table's marker columns.
struct Judged {
    int state = base::STATE_OK;
    std::vector<std::pair<std::string, int>> tests;  // field and state, in order

    void add(std::string field, int own) {
        state = base::get_worst(state, own);
        tests.emplace_back(std::move(field), own);
    }
    // Throws if the field was not tested, which points to a mismatch within the Row. A marker
    // column for HEALTHSTATUS, for instance, needs `health` to be set, because judge records that
    // test only then.
    [[nodiscard]] int of(std::string_view field) const {
        for (const auto& [f, s] : tests)
            if (f == field) return s;
        throw std::logic_error(fmt::format("no test of {}", field));
    }
};

Judged judge(const Row& row, const json& component) {
    Judged judged;
    // `health` has two roles: whether it is set decides if HEALTHSTATUS is judged at all, and its
    // value is the state for anything but normal. A Row without it does not read the field here.
    if (row.health) {
        const bool normal = get_health_status(jsonpath::get(component, "HEALTHSTATUS")) == "Normal (1)";
        judged.add("HEALTHSTATUS", normal ? base::STATE_OK : *row.health);
    }
    const std::string running = get_running_status(jsonpath::get(component, "RUNNINGSTATUS"));
    // The comparison is with the decoded text, not the number. An unlisted code becomes "Unknown"
    // and so warns, unless the Row accepts that text.
    const bool accepted = std::find(row.accepted.begin(), row.accepted.end(), running) != row.accepted.end();
    judged.add("RUNNINGSTATUS", accepted ? base::STATE_OK : base::STATE_WARN);
    // Values are compared as text, so a numeric 1 meets the expected "1". A mismatch is a warning,
    // whatever the field.
    for (const auto& test : row.tests)
        judged.add(test.field, txt::json2str(jsonpath::get(component, test.field)) == test.expected
                                   ? base::STATE_OK
                                   : base::STATE_WARN);
    return judged;
}

// Writes the health status if the Row judges it, then the running status, then the Row's own
// items. The uuid in each label keeps the values of different components apart.
std::string perfdata(const Row& row, const json& component, const std::string& uuid) {
    std::string out;
    const auto item = [&](const Item& it) {
        // An item with a function gets a computed value, one without it the plain field. A null
        // result leaves the item out.
        const json value = it.value ? it.value(component, it.field) : jsonpath::get(component, it.field);
        if (value.is_null()) return;
        // The maximum can come from the component itself, such as a capacity that differs from one
        // to the next; otherwise the fixed text of the item is used.
        const base::Value max = it.max_field ? perf_value(jsonpath::get(component, it.max_field)) : bound(it.max);
        out += base::get_perfdata(fmt::format("{}_{}", uuid, it.field), perf_value(value), it.unit, bound(it.warn),
                                  bound(it.crit), bound(it.min), max);
    };
    // The raw code is written, not the decoded text. The bounds here go only into the output; the
    // state of the component comes from judge.
    if (row.health) item({.field = "HEALTHSTATUS", .crit = "2", .max = "2"});
    item({.field = "RUNNINGSTATUS"});
    for (const auto& it : row.perfdata) item(it);
    return out;
}

json cell(const Column& column, const json& component, const Judged& judged, const std::string& uuid) {
    switch (column.show) {
        case Show::Field:
            // "UUID" is not looked up in the component but stands for the joined type and id. The
            // string_view makes this a comparison of characters; two plain pointers would be
            // compared by address.
            if (std::string_view(column.field) == "UUID") return uuid;
            return jsonpath::get(component, column.field);
        case Show::Decoded: return column.decode(jsonpath::get(component, column.field));
        case Show::Computed: return column.compute(component, column.field);
        // Shows the state that judge recorded for this field, so the marker in the table cannot
        // differ from the state that was counted.
        case Show::Marker: return base::state2str(judged.of(column.field), false);
    }
    // Each case above returns, so this is reached only by a value of `show` that has no case.
    return nullptr;
}

}  // namespace

// Fetches, judges and reports one kind of component. Each component is handled in one pass that
// updates the overall state, the performance data and the table together.
void check(const Row& row, const Options& options, Pause pause) {
    const json answer = fetch(row, options, pause);
    // Has to come before the error code is read, since an empty answer has none and would throw
    // instead of giving this message.
    if (is_empty(answer))
        base::cu(fmt::format("Got no valuable response from {}.", url::shown(options.URL)));
    // Reached with an error when get_data has used up its tries or the renewed session was
    // refused, and with a canned error answer.
    if (error_code(answer) != 0) base::cu(error_text(answer));

    const json& data = jsonpath::get(answer, "data");
    // An empty list passes: the state stays OK and the summary says that the array lists none.
    if (!data.is_array()) throw std::invalid_argument("\"data\" in the answer is no list");
    int state = base::STATE_OK;
    std::string perf;
    base::TableRows rows;
    std::vector<std::string> keys;
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
        // Columns are keyed by position, c0, c1 and so on, not by field. A field can appear twice,
        // say as text and as marker, and the second entry would overwrite the first in the record.
        keys.push_back(fmt::format("c{}", i));
        headers.emplace_back(row.columns[i].header);
    }
    for (const json& component : data) {
        const Judged judged = judge(row, component);
        state = base::get_worst(state, judged.state);
        const std::string uuid = get_uuid(component);
        perf += perfdata(row, component, uuid);
        json record = json::object();
        for (std::size_t i = 0; i < row.columns.size(); ++i)
            record[keys[i]] = cell(row.columns[i], component, judged, uuid);
        rows.push_back(std::move(record));
    }
    std::string msg;
    if (!rows.empty()) msg += base::get_table(rows, keys, headers);
    // Only get_data adds the counter, so a canned answer without one is reported as fetched 0
    // times.
    const json* counter = answer.is_object() ? jsonpath::find(answer, "counter") : nullptr;
    const long long n = counter ? to_code(*counter) : 0;
    msg += fmt::format("\nFetched API {} {}", n, txt::pluralize("time", n));
    const std::string summary = data.empty() ? fmt::format("The array lists no {}.", row.components)
                                             : std::string(base::state_summary(state));
    base::oao(fmt::format("{}\n\n{}", summary, msg), state, perf, options.ALWAYS_OK);
}

int run(const Row& row, int argc, char** argv) {
    // Parsing takes place inside the function passed to base::run, so an error in the options is
    // raised within it just like one from the check itself. The Row is captured by reference and
    // has to outlive the call.
    return base::run([&row](int c, char** v) { check(row, parse_args(c, v, row.description)); }, argc, argv);
}

}  // namespace lib::huawei
