/*
 * Runs the hoster-incidents plugin and compares its output and exit code with fixed expectations.
 * The first test dumps events built by event() into a temporary file and hands it over with
 * --test, so filtering, table layout and state are checked without a server. The second points the
 * plugin at a harness HTTP server through an environment variable and checks the request, the
 * token and the error paths. Expected texts that depend on the current time are computed when the
 * test runs.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/core/human.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "hoster-incidents";
using nlohmann::ordered_json;

constexpr long long START = 1706781600;  // 2024-02-01 10:00:00 UTC
constexpr long long END = 1706788800;    // two hours later

// Builds one event in the shape the plugin reads. A null en leaves out the English translation, so
// that own becomes the title, and a nullptr for ended turns into JSON null, meaning still in
// progress.
ordered_json event(const char* type, const char* status, std::vector<const char*> services, const char* en,
                   const char* own, ordered_json ended) {
    // Made an array explicitly, so that an event without services carries [] and not null.
    ordered_json names = ordered_json::array();
    for (const char* s : services) names.push_back({{"name", s}});
    // A French title is present in every event and stands first, so a lookup that simply took the
    // first translation would fail the test.
    ordered_json translations = ordered_json::array({{{"language", "fr"}, {"title", "Titre"}}});
    if (en) translations.push_back({{"language", "en"}, {"title", en}});
    return {{"type", type},        {"status", status},
            {"services", names},   {"description", {{"title", own}, {"translations", translations}}},
            {"started_at", START}, {"ended_at", std::move(ended)}};
}

// Without an English translation the description's own title counts.
const ordered_json EVENTS = {
    {"result", "success"},
    {"data",
     {event("incident", "ongoing", {"swiss_backup"}, "Backup delays", "Retards", nullptr),
      event("maintenance", "terminated", {"kdrive", "swiss_backup"}, "Storage upgrade", "x", END),
      event("maintenance", "planned", {"mail"}, "Planned mail work", "y", nullptr),
      event("incident", "ongoing", {}, nullptr, "Network trouble", nullptr)}}};

TEST(HosterIncidents, Events) {
    harness::TempDir tmp;
    const std::string events = tmp.write("events.json", EVENTS.dump()) + ",,0";
    // END is fixed but its age grows with every run, so the expected cell is worked out from the
    // current clock with the same helper the plugin uses.
    const std::string ended = "2024-02-01 12:00:00 (" +
                              lib::human::seconds2human(static_cast<double>(std::time(nullptr) - END)) + " ago)";
    // The terminated event has the widest cell of the End column. "in progress" has 11 characters,
    // so this padding fills it up to that width; the header "End" has 3 and is padded by size() -
    // 3 in the same way.
    const std::string pad(ended.size() - 11, ' ');
    const std::string dashes(ended.size(), '-');
    // In the filtered case "(?i)^backup" removes "Backup delays", "mail work$" removes "Planned
    // mail work", and "Network trouble" has no service to match. Only the terminated "Storage
    // upgrade" remains, hence exit code 0. The last table row has no trailing blanks before the
    // perfdata, unlike the rows above it.
    const harness::Case cases[] = {
        {"every event",
         {"--token", "t", "--test", events},
         "incident: Backup delays (swiss_backup), maintenance: Planned mail work (mail), incident: Network trouble () "
         "- see https://infomaniakstatus.com/?lang=en\n\n"
         "Type        ! Title             ! Services             ! Start               ! End" + std::string(ended.size() - 3, ' ') + " ! Duration \n"
         "------------+-------------------+----------------------+---------------------+-" + dashes + "-+----------\n"
         "incident    ! Backup delays     ! swiss_backup         ! 2024-02-01 10:00:00 ! in progress" + pad + " !          \n"
         "maintenance ! Storage upgrade   ! kdrive, swiss_backup ! 2024-02-01 10:00:00 ! " + ended + " ! 2h       \n"
         "maintenance ! Planned mail work ! mail                 ! 2024-02-01 10:00:00 ! in progress" + pad + " !          \n"
         "incident    ! Network trouble   !                      ! 2024-02-01 10:00:00 ! in progress" + pad + " !|'event'=1;;;0;\n",
         1},
        // Events of other services, without services, or with an ignored
        // English title drop out; a terminated one is listed but leaves OK.
        {"filtered",
         {"--token", "t", "--test", events, "--service", "swiss_backup", "--service", "mail", "--ignore-regex",
          "(?i)^backup", "--ignore-regex", "mail work$"},
         "Everything is ok.\n\n"
         "Type        ! Title           ! Services             ! Start               ! End" + std::string(ended.size() - 3, ' ') + " ! Duration \n"
         "------------+-----------------+----------------------+---------------------+-" + dashes + "-+----------\n"
         "maintenance ! Storage upgrade ! kdrive, swiss_backup ! 2024-02-01 10:00:00 ! " + ended + " ! 2h|'event'=0;;;0;\n",
         0},
        {"nothing left", {"--token", "t", "--test", events, "--service", "kchat"}, "Everything is ok.|'event'=0;;;0;\n", 0},
        {"bad pattern", {"--token", "t", "--test", events, "--ignore-regex", "("}, "Unable to compile regex.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(HosterIncidents, Requests) {
    // The one extra answer is tied to the path, to locale=en and to the bearer token "good", so
    // the "no events" case also proves that the plugin sends all three.
    harness::HttpServer api{{.extra = {
        {{"request", {{"path", "/2/events"}, {"query", {{"locale", "en"}}}}},
         {"auth", {{"bearer", "good"}}},
         {"answer", {{"json", {{"result", "success"}, {"data", ordered_json::array()}}}}}},
    }}};
    // Redirects the plugin from the provider's API to the server above.
    const harness::RunOptions options{.env = {{"QMP_HOSTER_API_URL", api.url("/")}}};
    const harness::Case cases[] = {
        {"no events", {"--token", "good"}, "Everything is ok.|'event'=0;;;0;\n", 0},
        {"refused", {"--token", "bad"}, "HTTP error \"401 Unauthorized\" while fetching " + api.url("/2/events?locale=en") + "\n", 3},
        {"no token", {}, "", 3},
    };
    for (const auto& c : cases) {
        // Without a token only the exit code is compared; the empty expected output in that case
        // is never looked at.
        if (c.args.empty()) {
            EXPECT_EQ(harness::run_plugin(PLUGIN, c.args, options).code, 3);
            continue;
        }
        harness::check_case(PLUGIN, c, options);
    }
    harness::TempDir tmp;
    // Here the answer itself can be read but reports an error: its description has to become the
    // output, with exit code 3.
    const std::string refused = tmp.write("refused.json", R"({"result": "error", "error": {"description": "Not authorized"}})");
    harness::check_case(PLUGIN, {"an error answer", {"--token", "t", "--test", refused + ",,0"}, "Not authorized\n", 3});
}

}  // namespace
