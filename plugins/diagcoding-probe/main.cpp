// diagcoding-probe: the time an ID DIACOS server takes for a login, a
// diagnosis search and a logoff through its REST interface.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Measures an ID DIACOS server: logs in, searches diagnoses and logs off through its REST interface, "
    "and judges the total time in milliseconds. Option values go into the request URLs as they are, so "
    "give them percent-encoded, as the defaults are.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CRITICAL = 6000;
constexpr const char* DEFAULT_COMPUTER = "Brower_APP";
constexpr const char* DEFAULT_IP = "127.0.0.1";
constexpr const char* DEFAULT_CONCEPT_FILTER = "%25R239%3BC%3BD99.99";
constexpr const char* DEFAULT_COUNTRY = "CH";
constexpr const char* DEFAULT_FORMAT = "%25T0%25C%3F%25I%25R";
constexpr const char* DEFAULT_SEARCHTEXT = "Haut";
constexpr const char* DEFAULT_SORT_MODE = "%25T";
constexpr const char* DEFAULT_YEAR = "2020";
constexpr long long DEFAULT_TIMEOUT = 7;
constexpr const char* DEFAULT_URL = "http://localhost:9999";
constexpr long long DEFAULT_WARNING = 3000;

struct Options : api::Connection {
    long long CRITICAL = DEFAULT_CRITICAL;
    std::string COMPUTER = DEFAULT_COMPUTER;
    std::string IP = DEFAULT_IP;
    std::string LICENCE;
    std::string NAME;
    std::string CONCEPT_FILTER = DEFAULT_CONCEPT_FILTER;
    std::string COUNTRY = DEFAULT_COUNTRY;
    std::string FORMAT = DEFAULT_FORMAT;
    std::string SEARCHTEXT = DEFAULT_SEARCHTEXT;
    std::string SORT_MODE = DEFAULT_SORT_MODE;
    std::string YEAR = DEFAULT_YEAR;
    long long WARNING = DEFAULT_WARNING;
};

Options parse_args(int argc, char** argv) {
    // The inner braces fill the Connection base; the other members take the initialisers of the
    // struct. An option that is not given keeps the value set here, so these defaults have to be
    // in place before parse().
    Options o{{.ALWAYS_OK = DEFAULT_ALWAYS_OK, .TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.author_prefix("v");
    const auto dflt = [](const char* help, const auto& value) { return fmt::format("{} Default: {}", help, value); };
    // The shared options are added in several calls so that they fall between the plugin's own
    // ones and the whole set is registered in alphabetical order.
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.option({"-c", "--critical"}, &o.CRITICAL,
                  dflt("Set the CRIT threshold for the total time, in ms.", DEFAULT_CRITICAL));
    api::add_options(parser, o, {{api::Field::Insecure}});
    parser.option({"--login-computer"}, &o.COMPUTER, dflt("Login argument COMPUTER.", DEFAULT_COMPUTER));
    parser.option({"--login-ip"}, &o.IP, dflt("Login argument IP.", DEFAULT_IP));
    parser.option({"--login-licence"}, &o.LICENCE, "Login argument LICENCE (the customer's licence code).")
        .required();
    parser.option({"--login-name"}, &o.NAME, "Login argument NAME.").required();
    api::add_options(parser, o, {{api::Field::NoProxy}});
    parser.option({"--search-concept-filter"}, &o.CONCEPT_FILTER,
                  dflt("Search argument CONCEPT_FILTER.", DEFAULT_CONCEPT_FILTER));
    parser.option({"--search-country"}, &o.COUNTRY, dflt("Search argument COUNTRY.", DEFAULT_COUNTRY));
    parser.option({"--search-format"}, &o.FORMAT, dflt("Search argument FORMAT.", DEFAULT_FORMAT));
    parser.option({"--search-searchtext"}, &o.SEARCHTEXT, dflt("Search argument SEARCHTEXT.", DEFAULT_SEARCHTEXT));
    parser.option({"--search-sort-mode"}, &o.SORT_MODE, dflt("Search argument SORT_MODE.", DEFAULT_SORT_MODE));
    parser.option({"--search-year"}, &o.YEAR, dflt("Search argument YEAR.", DEFAULT_YEAR));
    api::add_options(parser, o,
                     {{api::Field::Test},
                      {api::Field::Timeout, {}, "Network timeout in seconds, per request. Default: %(default)s"},
                      {api::Field::Url, {}, "DIACOS base URL. Default: %(default)s"}});
    parser.option({"-w", "--warning"}, &o.WARNING,
                  dflt("Set the WARN threshold for the total time, in ms.", DEFAULT_WARNING));
    parser.parse(argc, argv);
    return o;
}

// The query is the service name followed by its arguments, joined as text without any encoding. A
// raw "&" in a value would therefore start a new argument, which is why values must arrive
// percent-encoded.
std::string service(const Options& args, const std::string& query) {
    return fmt::format("{}/axis2/idlogikrest?__format__=json&serviceName={}", args.URL, query);
}

// The three answers are kept whole because main_ reads the server's own time out of each for the
// perfdata. The total has two sources: the probe's clock in measure(), the sum of the server's
// times in canned().
struct Timing {
    json login, search, logoff;
    double total_ms = 0;
    bool whole_ms = false;  // the sum of the server's whole milliseconds
};

// Runs login, search and logoff one after the other; the session id from the login answer goes
// into both later requests. A failed result handed to coe() ends the run, so whatever must still
// happen on a failure has to come before that call.
Timing measure(const Options& args) {
    const lib::url::FetchOptions request = api::fetch_options(args);
    const auto get = [&](const std::string& query) { return lib::url::fetch_json(service(args, query), request); };
    Timing t;
    // A steady clock doesn't jump when the system time is set, so the difference taken after the
    // logoff can't be negative.
    const auto start = std::chrono::steady_clock::now();
    t.login = lib::base::coe(get(fmt::format("user.Login&COMPUTER={}&IP={}&NAME={}&LICENCE={}", args.COMPUTER,
                                             args.IP, args.NAME, args.LICENCE)));
    const json& items = lib::jsonpath::list(t.login, "resultItems");
    // Without an item there is no session id, hence nothing to log off, and the run can end right
    // here.
    if (items.empty()) throw std::runtime_error("the login answer holds no session id");
    const std::string session = lib::txt::json2str(lib::jsonpath::get(items[0], "value"));
    // Whatever happens after the login, the session is closed again.
    const auto logoff = [&] { return get(fmt::format("user.Logoff&SESSION_ID={}", session)); };
    // The id must be at least 33 characters longer than the login name: "monitor" has 7, so 40
    // characters pass and 39 don't. The name counts as given on the command line, percent escapes
    // included. The logoff's own result is dropped so that the message about the id is the one
    // reported.
    if (session.size() < 33 + args.NAME.size()) {
        (void)logoff();
        lib::base::cu(fmt::format("Session-ID {} too short", lib::txt::printable(session)));
    }
    auto search = get(fmt::format(
        "classification.SearchDiagnoses&COUNTRY={}&YEAR={}&FORMAT={}&SORT_MODE={}&CONCEPT_FILTER={}&SESSION_ID={}"
        "&SEARCHTEXT={}",
        args.COUNTRY, args.YEAR, args.FORMAT, args.SORT_MODE, args.CONCEPT_FILTER, session, args.SEARCHTEXT));
    // This has to come before coe() below, which would end the run with the session still open.
    // The logoff's result is ignored, so the user sees the error of the search.
    if (!search.ok) (void)logoff();
    t.search = lib::base::coe(std::move(search));
    // After a good search the logoff counts too: if it fails, the run ends with its error instead
    // of a time.
    t.logoff = lib::base::coe(logoff());
    t.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// One --test value stands for three files: the suffix is added to its first field, so "ok" reads
// "ok-login", "ok-searchDiagnoses" and "ok-logoff". The fields are copied for each file, because
// args must stay unchanged for the next one. Call it only when TEST is set.
Timing canned(const Options& args) {
    const auto read = [&](const char* suffix) {
        std::vector<std::string> item = *args.TEST;
        item[0] += suffix;
        return lib::base::coe(lib::url::decode_json(lib::canned::output(item).out));
    };
    // A braced list is evaluated from left to right, so the files are read in the order of the
    // calls and the first bad one is reported.
    Timing t{read("-login"), read("-searchDiagnoses"), read("-logoff")};
    t.whole_ms = true;
    // Adds up the server's times, for example 41 + 2950 + 9 = 3000. A single time that is not an
    // integer clears whole_ms for good. number() goes first because it reports a missing field by
    // name, before at() looks it up.
    for (const json* answer : {&t.login, &t.search, &t.logoff}) {
        t.total_ms += lib::jsonpath::number(*answer, "totalTimeMillis");
        t.whole_ms = t.whole_ms && answer->at("totalTimeMillis").is_number_integer();
    }
    return t;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // Both keys must be registered before the first request, since an error message quotes the
    // full URL, with the licence in the login and the session id in the later calls.
    lib::url::add_masked_key("LICENCE");
    lib::url::add_masked_key("SESSION_ID");
    if (!args.TEST) lib::base::coe(lib::url::check_scheme(args.URL));
    const Timing t = args.TEST ? canned(args) : measure(args);

    // "ge" makes a threshold part of its range: a total of 3000 ms with a warning of 3000 already
    // warns.
    const int state = lib::base::get_state(t.total_ms, args.WARNING, args.CRITICAL, "ge");
    // The timeout, turned into milliseconds, is the upper end of the scale for all four perfdata
    // values: 7 seconds give 7000.
    const long long max = args.TIMEOUT * 1000;
    // A sum of whole milliseconds is handed on as an integer and prints as 3000ms; the cast loses
    // nothing, as whole_ms holds only if each part was an integer. A measured time keeps its
    // fraction.
    const lib::base::Value total =
        t.whole_ms ? lib::base::Value(static_cast<long long>(t.total_ms)) : lib::base::Value(t.total_ms);
    std::string perfdata = lib::base::get_perfdata("runtime", total, "ms", args.WARNING, args.CRITICAL, 0, max);
    const std::pair<const char*, const json*> calls[] = {
        {"login_duration", &t.login}, {"search_duration", &t.search}, {"logout_duration", &t.logoff}};
    // On a live run this is the first place that needs totalTimeMillis, so an answer without it
    // fails here, when the session is already closed.
    for (const auto& [label, answer] : calls)
        perfdata += lib::base::get_perfdata(
            label, lib::base::answer_value(lib::jsonpath::get(*answer, "totalTimeMillis")), "ms", {}, {}, 0, max);
    // The state's mark stays in the text with --always-ok; that option changes the exit code, not
    // the judgement shown.
    lib::base::oao(fmt::format("{:.2f}ms for login, search and logout{}", t.total_ms,
                               lib::base::state2str(state, true, " ")),
                   state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
