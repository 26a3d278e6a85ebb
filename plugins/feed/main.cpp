// feed: warns for a while about the newest item of an RSS or Atom feed, so
// that a new advisory shows up in the monitoring core. With
// --icinga-callback the warning ends early once an operator has
// acknowledged this very service in Icinga 2: the plugin asks the core's API
// and remembers the answer per item.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"
#include "plugins/feed/feedparser.hpp"
#include "plugins/feed/icinga.hpp"
#include "lib/io/cache.hpp"

namespace {

namespace api = lib::api;

namespace base = lib::base;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Warns about the newest item of an RSS or Atom feed for a given time (default: three days). "
    "With --icinga-callback, the warning ends as soon as this service's warning is acknowledged "
    "in Icinga 2, which the plugin asks through the Icinga 2 API.";

constexpr const char* DEFAULT_FEED_URL = "https://www.heise.de/security/rss/news-atom.xml";
constexpr long long DEFAULT_TIMEOUT = 5;
constexpr long long DEFAULT_WARN = 4320;  // minutes

constexpr const char* CACHE_FILE = "quorvane-monitoring-plugins-feed.db";

// Derives from api::Connection, so the shared options (URL, TIMEOUT, INSECURE and so on) and the
// plugin's own are read from one object.
struct Options : api::Connection {
    bool ICINGA_CALLBACK = false;
    std::string ICINGA_PASSWORD;
    std::string ICINGA_SERVICE_NAME;
    std::string ICINGA_URL;
    std::string ICINGA_USERNAME;
    bool LATEST = false;
    bool NO_SUMMARY = false;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    // The inner braces initialise the api::Connection base; the plugin's own fields keep the
    // defaults of their declarations.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_FEED_URL}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.flag({"--icinga-callback"}, &o.ICINGA_CALLBACK,
                "Ask the Icinga 2 API whether the warning of this service is acknowledged.");
    parser.option({"--icinga-password"}, &o.ICINGA_PASSWORD, "Icinga API password.");
    parser.option({"--icinga-service-name"}, &o.ICINGA_SERVICE_NAME,
                  "Unique name of this service in Icinga (its __name: host name, \"!\", service name).");
    parser.option({"--icinga-url"}, &o.ICINGA_URL, "Base URL of the Icinga 2 API, for example https://icinga:5665.");
    parser.option({"--icinga-username"}, &o.ICINGA_USERNAME, "Icinga API user.");
    api::add_options(parser, o, {{api::Field::Insecure}});
    parser.flag({"--latest"}, &o.LATEST, "Take the feed's first item, even if it lies in the future.");
    api::add_options(parser, o, {{api::Field::NoProxy}});
    parser.flag({"--no-summary"}, &o.NO_SUMMARY, "Leave the item's summary out of the message.");
    api::add_options(parser, o,
                     {{api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {}, "URL of the RSS or Atom feed. Default: %(default)s"}});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Minutes a new item keeps the plugin at WARN. Default: {}", DEFAULT_WARN));
    // The parser was given pointers to the fields of `o` and fills them through these, so `o` must
    // stay in place until this call is done.
    parser.parse(argc, argv);
    return o;
}

// The newest item that is not in the future (the first of equal ages), or
// the first one when all are.
const lib::feedparser::Entry& choose(const std::vector<lib::feedparser::Entry>& entries, long long now, bool latest) {
    // front() needs at least one entry; main_() deals with an empty list before it calls this.
    if (latest) return entries.front();
    const lib::feedparser::Entry* best = nullptr;
    for (const auto& entry : entries) {
        // With now = 1000 and dates 1200, 900 and 950 the ages are -200, 100 and 50: the first is
        // passed over and the third is chosen.
        const long long age = now - entry.updated_parsed;
        if (age < 0) continue;
        if (!best || age < now - best->updated_parsed) best = &entry;
    }
    return best ? *best : entries.front();
}

// The acknowledgement mark of an item: one per service and item, so that two
// feed services on one host never share it (length-prefixed, so no pair of
// names can stand for another).
std::string cache_key(const std::string& service, const std::string& id) {
    // Service "a-b" with id "c" gives "feed-3:a-b-c" and service "a" with id "b-c" gives
    // "feed-1:a-b-c"; without the length both would be "feed-a-b-c".
    return fmt::format("feed-{}:{}-{}", service.size(), service, id);
}

// Whether the core says this service is acknowledged; none when it cannot
// be asked.
std::optional<bool> acknowledged(const Options& args) {
    auto answer = lib::icinga::get_service(args.ICINGA_URL, args.ICINGA_USERNAME, args.ICINGA_PASSWORD,
                                           args.ICINGA_SERVICE_NAME, "state,acknowledgement", args.INSECURE,
                                           args.NO_PROXY, args.TIMEOUT);
    // A failed request is no answer, not a "no"; judge() treats it like one and keeps warning,
    // without storing anything.
    if (!answer.ok) return std::nullopt;
    const auto* results = lib::jsonpath::find(answer.value, "results");
    // An answer without a matching service is reported as an error instead of none, since asking
    // again with the same name would keep the warning up with no hint why.
    if (!results || !results->is_array() || results->empty())
        base::cu(fmt::format("The Icinga API knows no service \"{}\".",
                             lib::txt::printable(args.ICINGA_SERVICE_NAME)));
    const auto& ack = lib::jsonpath::get(results->front(), "attrs.acknowledgement");
    // A number counts as acknowledged unless it is 0. Of other values null and false mean no, and
    // the rest mean yes.
    return ack.is_number() ? ack.get<double>() != 0 : !(ack.is_null() || ack == false);
}

// An item moves through three stages in the cache. Its first run stores "unacked" and warns, later
// runs ask Icinga, and once the answer is yes "acked" is stored and the API is not asked again
// while that mark is there.
int judge(const Options& args, const std::string& id, long long age, long long now) {
    // WARN is in minutes and age in seconds: the default of 4320 gives 259200 seconds, three days.
    // An item of exactly that age is already OK.
    if (age >= args.WARN * 60) return base::STATE_OK;
    if (!args.ICINGA_CALLBACK) return base::STATE_WARN;
    const std::string key = cache_key(args.ICINGA_SERVICE_NAME, id);
    const auto entry = lib::cache::get_entry(key, "", CACHE_FILE);
    // Icinga is not asked on the first run for an item. Its warning has not been given yet, so an
    // acknowledgement found now would belong to something earlier and would silence the new item.
    if (!entry) {
        (void)lib::cache::set(key, "unacked", now + args.WARN * 60, "", CACHE_FILE);
        return base::STATE_WARN;
    }
    if ((*entry)["value"] == "acked") return base::STATE_OK;
    // The new mark takes over the timestamp of the first one, so an acknowledgement does not
    // extend how long the item is remembered.
    if (acknowledged(args).value_or(false)) {
        (void)lib::cache::set(key, "acked", (*entry)["timestamp"].get<long long>(), "", CACHE_FILE);
        return base::STATE_OK;
    }
    return base::STATE_WARN;
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    // Checked before the feed is fetched, so an incomplete set of options is reported without any
    // request being made.
    if (args.ICINGA_CALLBACK && (args.ICINGA_URL.empty() || args.ICINGA_PASSWORD.empty() ||
                                 args.ICINGA_USERNAME.empty() || args.ICINGA_SERVICE_NAME.empty()))
        base::oao("--icinga-callback requires --icinga-url, --icinga-password, --icinga-username and "
                  "--icinga-service-name",
                  base::STATE_UNKNOWN);

    auto feed = base::coe(lib::feedparser::parse(args.URL, args.INSECURE, args.NO_PROXY, args.TIMEOUT));
    // The code below depends on base::cu and base::oao ending the run: `entries` is dereferenced
    // in the next statement, and choose() needs it not to be empty.
    if (!feed.entries)
        base::cu(fmt::format("The RSS channel of {} has neither pubDate nor lastBuildDate, so its items are not read.",
                             lib::url::shown(args.URL)));
    if (feed.entries->empty()) base::oao("No news are good news.", base::STATE_OK, {}, args.ALWAYS_OK);

    const long long now = lib::time::now();
    // `chosen` refers to an element of feed.entries, so the feed must be neither moved nor changed
    // while it is in use.
    const auto& chosen = choose(*feed.entries, now, args.LATEST);
    // The chosen item can lie in the future, with --latest or when all items do. Its distance from
    // now then counts as its age: two hours ahead is 7200 seconds.
    const long long age = std::llabs(now - chosen.updated_parsed);
    // The texts are read for the chosen item alone, and before judge(), which needs the id for its
    // cache key.
    const auto item = base::coe(lib::feedparser::texts(feed, chosen));
    const int state = judge(args, item.id, age, now);

    // A view into item.title, so `item` has to live until the message is made.
    const std::string_view title = lib::txt::strip(item.title);
    const std::string shown_title = lib::txt::printable(title.empty() ? "No title" : title);
    const std::string ago = lib::human::seconds2human(static_cast<double>(age));
    std::string msg;
    if (args.NO_SUMMARY) {
        msg = fmt::format("{} ({} ago)", shown_title, ago);
    } else {
        // An item with no summary and one with only blanks both end as an empty view and show "No
        // summary".
        const std::string_view summary = item.summary ? lib::txt::strip(*item.summary) : std::string_view();
        msg = fmt::format("{}. {} ({} ago)", shown_title, lib::txt::printable(summary.empty() ? "No summary" : summary),
                          ago);
    }
    base::oao(msg, state, {}, args.ALWAYS_OK);
}

}  // namespace

// main_() returns nothing; the exit code is what lib::base::run returns.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
