// bi-activity: site name, version, usage counts and the most recent activity
// of a Metabase server. Informational: it always ends OK.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;
using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Reports the site name, the version, usage counts and the most recent activity of a Metabase server. "
    "The login session is kept in a cache for --cache-expire hours. Always ends OK.";

constexpr long long DEFAULT_CACHE_EXPIRE = 335;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost:3000";
constexpr const char* DEFAULT_USERNAME = "metabase-admin";
constexpr long long DEFAULT_WARN = 80;

// One file serves all servers and users; the keys made by session_cache() keep their entries
// apart.
constexpr const char* CACHE_FILE = "quorvane-monitoring-plugins-bi-activity.db";

// Derives from the connection options so that the same object can be handed to api::add_options(),
// api::get() and api::ask().
struct Options : api::Connection {
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    // The inner braces fill the inherited part; CRIT and WARN keep the defaults of their own
    // members.
    Options o{{.CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE, .TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL,
               .USERNAME = DEFAULT_USERNAME}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o,
                     {{api::Field::CacheExpire, {},
                       "How long the login session stays cached, in hours. Default: %(default)s"}});
    parser.option({"-c", "--critical"}, &o.CRIT, fmt::format("Not used. Default: {}", DEFAULT_CRIT));
    // URL and username form the session's key, and username and password go into the login's JSON.
    // Text in these three options that is not UTF-8 is refused while parsing, before a request is
    // sent.
    api::add_options(parser, o,
                     {{api::Field::Insecure},
                      {api::Field::NoProxy},
                      {api::Field::Password, {"-p", "--password"}, "Metabase password.", true, true},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {}, "Metabase base URL. Default: %(default)s", false, true},
                      {api::Field::Username, {}, "Metabase username. Default: %(default)s", false, true}});
    parser.option({"-w", "--warning"}, &o.WARN, fmt::format("Not used. Default: {}", DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// One session per server and user: the key names both.
api::SessionCache session_cache(const Options& args) {
    // As a JSON array the two texts keep their border: "ab" with "c" and "a" with "bc" give
    // different arrays, where plain joining would give the same text. The password is not part of
    // the key, so a cached session is used whatever password is passed.
    return {api::session_key("metabase-token-", json::array({args.URL, *args.USERNAME})), CACHE_FILE};
}

// The path is appended to the URL as it is and so has to begin with a slash. An empty session
// means the login itself, which goes out without the session header.
api::Request request(const Options& args, std::string path, const std::string& session) {
    api::Request r{.url = args.URL + path, .header = {{"Content-Type", "application/json"}}};
    if (!session.empty()) r.header.emplace_back("X-Metabase-Session", session);
    return r;
}

// A new session, stored in the cache once the server granted it.
std::string login(const Options& args) {
    auto r = request(args, "/api/session", {});
    // A blank body is then reported as "There was no result from <url>." and does not reach the
    // JSON lookup below.
    r.empty = api::Empty::Blank;
    // No method is named here; carrying data is what makes this request a POST. Both options must
    // hold a value at this point.
    r.data = json{{"username", *args.USERNAME}, {"password", *args.PASSWORD}};
    r.encoding = lib::url::Encoding::SerializedJson;
    // Unlike ask() below, api::get() hands back no error to inspect: a login answered with 401
    // ends the run with the HTTP error as its text.
    const json answer = api::get(args, r).json;
    const json* id = answer.is_object() ? lib::jsonpath::find(answer, "id") : nullptr;
    // A missing id, a null and an empty text are treated alike, because none of them could serve
    // as a session. cu() does not return, so `id` may be dereferenced afterwards.
    if (!id || id->is_null() || lib::txt::json2str(*id).empty())
        lib::base::cu("Something went wrong, maybe wrong username/password.");
    const std::string session = lib::txt::json2str(*id);
    // Stored before a read has proved the session. If the reads then refuse it, it stays in the
    // cache, and the next run finds it, drops it and logs in again. The lifetime is counted in
    // hours, hence the 3600 seconds.
    api::keep_session(session_cache(args), session, args.CACHE_EXPIRE, 3600);
    return session;
}

// Filled in the order of the members. After a failure the later members are left at their defaults
// and carry no answer, so look at failure() before reading a value.
struct Answers {
    lib::Result<json> activity;
    lib::Result<std::string> site_name;
    lib::Result<json> stats;
};

// The answer of `path` with the session, decoded as `decode` asks.
lib::Result<json> ask(const Options& args, const std::string& session, std::string path, api::Decode decode) {
    auto r = request(args, std::move(path), session);
    r.decode = decode;
    auto answer = api::ask(args, r);
    // The error text is passed on unchanged, as refused() recognizes a rejected session by how it
    // begins.
    if (!answer.ok) return lib::fail(std::move(answer.error));
    return lib::ok(std::move(answer.value.json));
}

// Asks one after the other and stops at the first failure, so a session the server has ended costs
// one request and not three.
Answers fetch_all(const Options& args, const std::string& session) {
    Answers a{ask(args, session, "/api/activity", api::Decode::Json), {}, {}};
    if (!a.activity.ok) return a;
    auto site_name = ask(args, session, "/api/setting/site-name", api::Decode::Text);
    // Text decoding delivers the body as a JSON string without parsing it: a site name sent as
    // "Acme BI" keeps its quotes in the report.
    a.site_name = site_name.ok ? lib::ok(site_name.value.get<std::string>()) : lib::fail(std::move(site_name.error));
    if (!a.site_name.ok) return a;
    a.stats = ask(args, session, "/api/util/stats", api::Decode::Json);
    return a;
}

// The first failure of the answers, if any.
const std::string* failure(const Answers& a) {
    // Must test in the order in which fetch_all() asks, or an answer that was not fetched could
    // hide the real error. The pointer leads into `a` and is valid until `a` is changed or
    // destroyed.
    if (!a.activity.ok) return &a.activity.error;
    if (!a.site_name.ok) return &a.site_name.error;
    if (!a.stats.ok) return &a.stats.error;
    return nullptr;
}

// Matches texts such as: HTTP error "401 Unauthorized" while fetching ... Other failures, say a
// 500 or a timeout, do not lead to a new login.
bool refused(const std::string& error) {
    return error.starts_with("HTTP error \"401") || error.starts_with("HTTP error \"403");
}

// The integer test has to come first, since is_number() holds for integers too. A value of another
// type is passed on as text and does not end the run.
std::string plural(std::string_view noun, const json& value) {
    if (value.is_number_integer()) return lib::txt::pluralize(noun, value.get<long long>());
    if (value.is_number()) return lib::txt::pluralize(noun, value.get<double>());
    return lib::txt::pluralize(noun, std::string_view(lib::txt::json2str(value)));
}

std::string text(const json& value) { return lib::txt::printable(lib::txt::json2str(value)); }

// The age in seconds of an activity's timestamp. Without a zone it is a
// wall-clock time of this host ("2024-05-01T10:00:00"); Metabase usually
// sends an instant, with milliseconds and "Z" or an offset
// ("2024-05-01T10:00:00.123Z", "2024-05-01T12:00:00+02:00"). Any other form
// is refused.
double age_of(const std::string& timestamp) {
    // Compiled once and kept for later calls. The groups are 1 date, 2 time, 3 fraction with its
    // dot, 4 "Z", 5 sign, 6 hours and 7 minutes of the offset; the colon in the offset may be
    // absent, as in "-0500".
    static const lib::txt::Regex form =
        lib::base::coe(lib::txt::compile_regex(R"((\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d+)?(?:(Z)|([+-])(\d\d):?(\d\d))?)"));
    const auto m = form.match(timestamp);
    // The match may end before the text does; comparing its end refuses trailing characters, as in
    // "2024-05-01T10:00:00 UTC".
    if (!m || m->end() != timestamp.size())
        throw std::invalid_argument(fmt::format("the activity timestamp \"{}\" is no date and time",
                                                lib::txt::printable(timestamp)));
    const lib::time::DateTime wall = lib::time::timestr2datetime(m->str(1) + " " + m->str(2));
    // Group 3 begins with the dot, so ".345" becomes "0.345".
    const double fraction = m->group(3) ? std::stod("0" + m->str(3)) : 0.0;
    // Both times are wall clock of this host, so their difference is the age. The fraction makes
    // the activity that much younger and is subtracted.
    if (!m->group(4) && !m->group(5)) return lib::time::now_datetime() - wall - fraction;
    long long offset = 0;
    if (m->group(5)) {
        // "+02:00" gives 7200 seconds, "-0500" gives -18000.
        offset = std::stoll(m->str(6)) * 3600 + std::stoll(m->str(7)) * 60;
        if (m->str(5) == "-") offset = -offset;
    }
    // Reads the wall time as if it were UTC, counts the seconds since 1970 and takes the offset
    // away: 12:00:00+02:00 is 43200 - 7200 = 36000 seconds into the day, which is 10:00:00 UTC.
    const double instant = (wall - lib::time::DateTime{.year = 1970}) - static_cast<double>(offset) + fraction;
    return lib::time::now_float() - instant;
}

// Gets a session from the cache or by login, fetches the three answers, renews a refused cached
// session once, then builds text and performance data. Failed requests end in cu(); missing fields
// and bad timestamps throw, and run() turns the exception into its type and text with exit code 3.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    lib::base::coe(lib::url::check_scheme(args.URL));

    // Kept apart from `session`, because a refusal later leads to a new login only if the session
    // came from the cache; a fresh one that is refused ends the run.
    const std::optional<std::string> cached = api::cached_session(session_cache(args));
    std::string session = cached ? *cached : login(args);
    Answers answers = fetch_all(args, session);
    // A session the server ended before its time: one new login, one more try.
    if (const std::string* error = failure(answers); error && cached && refused(*error)) {
        // Dropped before the login, so that a login that fails does not leave the ended session in
        // the cache. From the next assignment to `answers` on, `error` no longer points to a valid
        // text.
        api::drop_session(session_cache(args));
        session = login(args);
        answers = fetch_all(args, session);
    }
    if (const std::string* error = failure(answers)) lib::base::cu(*error);

    // The references below lead into `answers`, which must not change from here on. get() throws
    // on a missing path, so a server that leaves out one of these counts gets no partial report.
    const json& stats = answers.stats.value;
    const json& users = lib::jsonpath::get(stats, "stats.user.users.total");
    const json& analyzed = lib::jsonpath::get(stats, "stats.database.databases.analyzed");
    const json& gui = lib::jsonpath::get(stats, "stats.question.questions.gui");
    const json& alerts = lib::jsonpath::get(stats, "stats.alert.alerts");
    const json& pulses = lib::jsonpath::get(stats, "stats.pulse.pulses");
    const json& collections = lib::jsonpath::get(stats, "stats.collection.collections");
    const json& processors = lib::jsonpath::get(stats, "stats.system.processors");
    const json& memory = lib::jsonpath::get(stats, "stats.system.max_memory");

    std::string msg = fmt::format("{} on ", lib::txt::printable(answers.site_name.value));
    msg += fmt::format("Metabase {}; ", text(lib::jsonpath::get(stats, "version")));
    msg += fmt::format("{} {}, ", text(users), plural("user", users));
    msg += fmt::format("{} {} analyzed, ", text(analyzed), plural("DB", analyzed));
    msg += fmt::format("{} {} (GUI), ", text(gui), plural("question", gui));
    msg += fmt::format("{} {}, ", text(alerts), plural("alert", alerts));
    msg += fmt::format("{} {}, ", text(pulses), plural("pulse", pulses));
    msg += fmt::format("{} {}; ", text(collections), plural("collection", collections));
    msg += fmt::format("{} CPUs, {} MiB RAM", text(processors), text(memory));

    const json& activities = answers.activity.value;
    if (!activities.is_array() || activities.empty())
        throw std::runtime_error("the activity list of the answer is empty");
    // Nothing is sorted here: the first entry counts as the latest, which relies on the order the
    // server sends.
    const json& last = activities[0];
    // The name is optional, hence find() with its null pointer: with it the text reads
    // "card-create/Revenue", without it "card-create". The other fields are required.
    const json* details_name = lib::jsonpath::find(last, "details.name");
    const double age = age_of(lib::txt::json2str(lib::jsonpath::get(last, "timestamp")));
    msg += fmt::format("\nLast activity: \"{}{}\" by {} ({} ago)", text(lib::jsonpath::get(last, "topic")),
                       details_name ? "/" + text(*details_name) : std::string(),
                       text(lib::jsonpath::get(last, "user.common_name")), lib::human::seconds2human(age));

    std::string perfdata;
    // No thresholds, and 0 as the minimum: one alert gives 'alerts'=1;;;0;.
    perfdata += lib::base::get_perfdata("alerts", lib::base::answer_value(alerts), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("collections", lib::base::answer_value(collections), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("cpu", lib::base::answer_value(processors), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("dbs_analyzed", lib::base::answer_value(analyzed), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("pulses", lib::base::answer_value(pulses), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("questions_gui", lib::base::answer_value(gui), {}, {}, {}, 0);
    perfdata += lib::base::get_perfdata("ram", lib::base::answer_value(memory), "MB", {}, {}, 0);
    perfdata += lib::base::get_perfdata("users", lib::base::answer_value(users), {}, {}, {}, 0);
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
