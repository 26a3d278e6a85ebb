// bi-activity: site name, version, usage counts and the most recent activity
// of a Metabase server. Informational: it always ends OK.
#include <climits>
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
#include "lib/core/sha1.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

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

constexpr const char* CACHE_FILE = "quorvane-monitoring-plugins-bi-activity.db";

struct Options {
    long long CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE;
    long long CRIT = DEFAULT_CRIT;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::string PASSWORD;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string URL = DEFAULT_URL;
    std::string USERNAME = DEFAULT_USERNAME;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"--cache-expire"}, &o.CACHE_EXPIRE,
                  fmt::format("How long the login session stays cached, in hours. Default: {}", DEFAULT_CACHE_EXPIRE));
    parser.option({"-c", "--critical"}, &o.CRIT, fmt::format("Not used. Default: {}", DEFAULT_CRIT));
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows to perform \"insecure\" SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"-p", "--password"}, &o.PASSWORD, "Metabase password.").required();
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", DEFAULT_TIMEOUT));
    parser.option({"--url"}, &o.URL, fmt::format("Metabase base URL. Default: {}", DEFAULT_URL));
    parser.option({"--username"}, &o.USERNAME, fmt::format("Metabase username. Default: {}", DEFAULT_USERNAME));
    parser.option({"-w", "--warning"}, &o.WARN, fmt::format("Not used. Default: {}", DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// One session per server and user: the key names both.
std::string cache_key(const Options& args) {
    return "metabase-token-" + lib::sha1::hexdigest(json::array({args.URL, args.USERNAME}).dump()).substr(0, 16);
}

lib::url::FetchOptions request(const Options& args, const std::string& session = {}) {
    lib::url::FetchOptions o{.insecure = args.INSECURE, .no_proxy = args.NO_PROXY, .timeout = args.TIMEOUT};
    o.header = {{"Content-Type", "application/json"}};
    if (!session.empty()) o.header.emplace_back("X-Metabase-Session", session);
    return o;
}

// A new session, stored in the cache once the server granted it.
std::string login(const Options& args) {
    const std::string url = args.URL + "/api/session";
    auto o = request(args);
    o.data = json{{"username", args.USERNAME}, {"password", args.PASSWORD}};
    o.encoding = lib::url::Encoding::SerializedJson;
    const std::string body = lib::base::coe(lib::url::fetch(url, o));
    if (lib::txt::strip(body).empty())
        lib::base::cu(fmt::format("There was no result from {}.", lib::txt::printable(lib::url::mask(url))));
    const json answer = lib::base::coe(lib::url::decode_json(body));
    const json* id = answer.is_object() ? lib::jsonpath::find(answer, "id") : nullptr;
    if (!id || id->is_null() || lib::txt::json2str(*id).empty())
        lib::base::cu("Something went wrong, maybe wrong username/password.");
    const std::string session = lib::txt::json2str(*id);
    long long expire = 0;
    if (__builtin_mul_overflow(args.CACHE_EXPIRE, 3600LL, &expire) ||
        __builtin_add_overflow(lib::time::now(), expire, &expire))
        expire = args.CACHE_EXPIRE < 0 ? 1 : LLONG_MAX;
    (void)lib::cache::set(cache_key(args), session, expire, "", CACHE_FILE);
    return session;
}

void drop_session(const Options& args) {
    auto conn = lib::cache::open("", CACHE_FILE);
    if (conn.ok && lib::cache::remove(conn.value, cache_key(args)).ok) (void)lib::db_sqlite::commit(conn.value);
}

struct Answers {
    lib::Result<json> activity;
    lib::Result<std::string> site_name;
    lib::Result<json> stats;
};

Answers fetch_all(const Options& args, const std::string& session) {
    const auto o = request(args, session);
    Answers a{lib::url::fetch_json(args.URL + "/api/activity", o), {}, {}};
    if (!a.activity.ok) return a;
    a.site_name = lib::url::fetch(args.URL + "/api/setting/site-name", o);
    if (!a.site_name.ok) return a;
    a.stats = lib::url::fetch_json(args.URL + "/api/util/stats", o);
    return a;
}

// The first failure of the answers, if any.
const std::string* failure(const Answers& a) {
    if (!a.activity.ok) return &a.activity.error;
    if (!a.site_name.ok) return &a.site_name.error;
    if (!a.stats.ok) return &a.stats.error;
    return nullptr;
}

bool refused(const std::string& error) {
    return error.starts_with("HTTP error \"401") || error.starts_with("HTTP error \"403");
}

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
    static const lib::txt::Regex form =
        lib::base::coe(lib::txt::compile_regex(R"((\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d+)?(?:(Z)|([+-])(\d\d):?(\d\d))?)"));
    const auto m = form.match(timestamp);
    if (!m || m->end() != timestamp.size())
        throw std::invalid_argument(fmt::format("the activity timestamp \"{}\" is no date and time",
                                                lib::txt::printable(timestamp)));
    const lib::time::DateTime wall = lib::time::timestr2datetime(m->str(1) + " " + m->str(2));
    const double fraction = m->group(3) ? std::stod("0" + m->str(3)) : 0.0;
    if (!m->group(4) && !m->group(5)) return lib::time::now_datetime() - wall - fraction;
    long long offset = 0;
    if (m->group(5)) {
        offset = std::stoll(m->str(6)) * 3600 + std::stoll(m->str(7)) * 60;
        if (m->str(5) == "-") offset = -offset;
    }
    const double instant = (wall - lib::time::DateTime{.year = 1970}) - static_cast<double>(offset) + fraction;
    return lib::time::now_float() - instant;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    lib::base::coe(lib::url::check_scheme(args.URL));

    const std::optional<std::string> cached = lib::cache::get(cache_key(args), "", CACHE_FILE);
    std::string session = cached ? *cached : login(args);
    Answers answers = fetch_all(args, session);
    // A session the server ended before its time: one new login, one more try.
    if (const std::string* error = failure(answers); error && cached && refused(*error)) {
        drop_session(args);
        session = login(args);
        answers = fetch_all(args, session);
    }
    if (const std::string* error = failure(answers)) lib::base::cu(*error);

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
    const json& last = activities[0];
    const json* details_name = lib::jsonpath::find(last, "details.name");
    const double age = age_of(lib::txt::json2str(lib::jsonpath::get(last, "timestamp")));
    msg += fmt::format("\nLast activity: \"{}{}\" by {} ({} ago)", text(lib::jsonpath::get(last, "topic")),
                       details_name ? "/" + text(*details_name) : std::string(),
                       text(lib::jsonpath::get(last, "user.common_name")), lib::human::seconds2human(age));

    std::string perfdata;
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
