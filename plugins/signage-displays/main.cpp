// signage-displays: whether the screens attached to the players of a
// Grassfish digital-signage server are on, judged by the age of each
// screen's last update.
//
// Which screens a player has hardly ever changes, so a player found without
// screens is not asked again for --cache-expire hours. The screens' state
// (their last update) is read fresh in every run: an age judged from a cached
// answer would be wrong by the age of the answer.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/grassfish.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/cache.hpp"
#include "lib/net/url.hpp"

namespace {

namespace base = lib::base;
namespace grassfish = lib::grassfish;
using nlohmann::ordered_json;

// The parser gets this together with DESCRIPTION in parse_args.
constexpr const char* VERSION = "2024050801";
constexpr const char* DESCRIPTION =
    "Checks whether the screens attached to the players of a Grassfish digital-signage server are on: a "
    "screen whose last update is older than --warning hours counts as off. Only the first two screens of "
    "a player are judged.";

// The Options constructor puts this into CACHE_EXPIRE, and screens_of multiplies it by 3600, so it
// must stay in hours.
constexpr long long DEFAULT_CACHE_EXPIRE = 8;  // hours
constexpr const char* CACHE_FILENAME = "quorvane-monitoring-plugins-signage-displays.db";
constexpr std::size_t MAX_TABLE_ROWS = 20;
// The array sizes and the judging loop follow this number, but the test of judged[0] and judged[1]
// and the screen1 and screen2 columns in main_ are written out by hand. Raising it alone would
// count further screens as off without ever showing them.
constexpr std::size_t JUDGED_SCREENS = 2;

// The inherited CACHE_EXPIRE gets its default in the constructor, so the value is in place before
// parse_args registers the option whose help text quotes the default.
struct Options : grassfish::Options {
    Options() { CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE; }
    grassfish::Filter filter;
};

// Every option is registered before parse runs, and the same object then goes back to main_. The
// help texts handed over here give the shared options the meaning they have for screens.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    grassfish::add_options(parser, o);
    grassfish::add_filter_options(parser, o.filter, "A screen whose last update is older counts as off.");
    lib::api::add_options(parser, o,
                          {{lib::api::Field::CacheExpire, {},
                            "How long a player without screens is not asked again, in hours. Default: %(default)s "
                            "(hours)"}});
    parser.parse(argc, argv);
    return o;
}

// The screens of a player: canned with --test (the standard output's name
// followed by "-screens"), otherwise asked for unless the cache knows the
// player has none.
ordered_json screens_of(const Options& args, const std::string& player_id, long long now) {
    // The same function string serves the request and the cache key, so an entry always belongs to
    // exactly the request it spares.
    const std::string function = grassfish::screens_function(player_id);
    if (args.TEST) {
        // The arguments are const and serve the next player too, so the name is changed in a copy.
        // With "players,,0" the screens come from "players-screens", whichever player is asked
        // for.
        grassfish::Options canned = args;
        if (!canned.TEST->empty()) canned.TEST->front() += "-screens";
        return base::coe(grassfish::fetch_json(canned, function, true));
    }
    // The key names the server and the player, so installations watched from
    // one host never share entries.
    const std::string key = grassfish::address(args, function);
    // Stays false when there is no entry or when its text is not a JSON list; the player is then
    // asked and the entry written anew.
    bool known = false;
    if (const auto cached = lib::cache::get(key, "", CACHE_FILENAME, std::chrono::milliseconds(500))) {
        const auto ids = lib::url::decode_json(*cached);
        known = ids.ok && ids.value.is_array();
        if (known && ids.value.empty()) return ordered_json::array();
    }
    const ordered_json screens = base::coe(grassfish::fetch_json(args, function, true));
    // An entry that already lists screens is not rewritten, so it keeps its first expiry time
    // instead of being prolonged by every run.
    if (known) return screens;
    // Only which screens there are is kept, never their state.
    ordered_json ids = ordered_json::array();
    // A player without screens leaves this list empty, which is the one entry that later spares a
    // request. The entry expires CACHE_EXPIRE * 3600 seconds after now, 28800 by default. The
    // result of storing it is ignored, so a cache that cannot be written does not fail the check.
    for (const auto& screen : screens) ids.push_back(grassfish::set_screen_defaults(screen)["Id"]);
    (void)lib::cache::set(key, ids.dump(), now + args.CACHE_EXPIRE * 3600, "", CACHE_FILENAME,
                          std::chrono::milliseconds(500));
    return screens;
}

// What the judging needs of one screen. The On value stays JSON because it may be null or text as
// well as a boolean; no last_update means the screen never sent one.
struct Recorded {
    ordered_json is_on;
    std::optional<std::string> last_update;
};

// A missing screen, null and "" count as no value. The boolean false is a value, so a screen
// reported as off is still judged.
bool empty_on(const std::optional<Recorded>& screen) {
    return !screen || screen->is_on.is_null() || (screen->is_on.is_string() && screen->is_on.get<std::string>().empty());
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    // Compiled before the first request, so a bad expression is reported without asking the
    // server.
    const auto filter = base::coe(grassfish::compile(args.filter));
    const ordered_json players = base::coe(grassfish::fetch_json(args, "Players"));
    // Taken once, so all screens of a run are judged against the same moment and all new cache
    // entries count from it.
    const long long now = lib::time::now();
    const double warn_seconds = static_cast<double>(args.filter.WARN) * 3600;

    long long screen_count = 0;
    long long off_count = 0;
    grassfish::Listing listing{.max_rows = MAX_TABLE_ROWS};
    for (const auto& item : players) {
        const ordered_json player = grassfish::set_player_defaults(item);
        // Filtering comes before screens_of, so a player left out costs no request and adds
        // nothing to the counts.
        if (!grassfish::keep(filter, player)) continue;
        const ordered_json screens = screens_of(args, lib::txt::json2str(player["Id"]), now);

        // Slots are tied to the place in the answer, not filled in turn: if the first screen has
        // no status change, judged[0] stays empty and the second still lands in judged[1].
        std::optional<Recorded> judged[JUDGED_SCREENS];
        std::size_t position = 0;
        for (const auto& raw : screens) {
            ++screen_count;
            ++position;
            const ordered_json screen = grassfish::set_screen_defaults(raw);
            const auto& status_change = screen["LastStatusChange"];
            // Such a screen is counted but never judged. The parse that follows drops its result
            // and is there for its failure: a malformed time ends the check, even on a third or
            // later screen that is not judged.
            if (status_change.is_null() || status_change == "") continue;
            (void)grassfish::parse_time(lib::txt::json2str(status_change));
            Recorded recorded{screen["IsOn"], std::nullopt};
            if (const auto& update = screen["LastUpdate"]; !update.is_null() && update != "") {
                recorded.last_update = lib::txt::json2str(update);
                (void)grassfish::parse_time(*recorded.last_update);
            }
            if (position <= JUDGED_SCREENS) judged[position - 1] = std::move(recorded);
        }
        // The On values decide only whether a player is looked at. One value among the two is
        // enough for both recorded screens to be judged, each by its age.
        if (empty_on(judged[0]) && empty_on(judged[1])) continue;

        bool player_off = false;
        ordered_json on_cells[JUDGED_SCREENS];
        ordered_json update_cells[JUDGED_SCREENS];
        for (std::size_t i = 0; i < JUDGED_SCREENS; ++i) {
            const auto& screen = judged[i];
            on_cells[i] = screen ? lib::txt::json2str(screen->is_on) : std::string(lib::txt::NONE);
            update_cells[i] = screen && screen->last_update ? grassfish::moment(*screen->last_update, now)
                                                            : std::string(lib::txt::NONE);
            // This must precede the next test, which reads through the optional.
            if (!screen) continue;
            // A screen that never sent an update counts as off.
            if (!screen->last_update || grassfish::age(*screen->last_update, now) > warn_seconds) {
                // Replaces the value the server reported, so a screen reported as true shows as
                // False once its update is too old. At 8 hours the limit is 28800 seconds: 33300
                // (9h 15m) is off, exactly 28800 is on.
                on_cells[i] = "False" + base::state2str(base::STATE_WARN, true, " ");
                ++off_count;
                player_off = true;
            }
        }
        if (!player_off) continue;
        // The keys must match the column lists given to report below. Rows are limited by the
        // listing, while off_count goes on counting.
        grassfish::add_row(listing, {{"CustomId", player["CustomId"]},
                        {"BoxId", player["BoxId"]},
                        {"Name", player["Name"]},
                        {"screen1_on", on_cells[0]},
                        {"screen1_update", update_cells[0]},
                        {"screen2_on", on_cells[1]},
                        {"screen2_update", update_cells[1]}});
    }

    const int state = off_count > 0 ? base::STATE_WARN : base::STATE_OK;
    std::string msg;
    if (state == base::STATE_OK)
        msg = std::string(base::state_summary(state)) + " ";
    else
        msg = fmt::format("{}{} {} {} off (accessed > {} {} ago). ", listing.truncated ? "At least " : "", off_count,
                          off_count == 1 ? "screen" : "screens", off_count == 1 ? "is" : "are", args.filter.WARN,
                          args.filter.WARN == 1 ? "hour" : "hours");
    // This total includes screens that were not judged, so it can exceed what the table accounts
    // for.
    msg += fmt::format("{} {} checked. ", screen_count, screen_count == 1 ? "screen" : "screens");
    msg += grassfish::report(args.filter, listing,
                             {{"CustomId", "BoxId", "Name", "screen1_on", "screen1_update", "screen2_on",
                               "screen2_update"},
                              {"Custom ID", "Box ID", "Name", "Screen1 On", "Screen1 Last Update", "Screen2 On",
                               "Screen2 Last Update"}},
                             {{"BoxId", "Name", "screen1_on", "screen2_on"}, {"Box ID", "Name", "Screen1 On", "Screen2 On"}});
    const std::string perfdata = base::get_perfdata("grassfish_scr_screens", screen_count, {}, {}, {}, 0) +
                                 base::get_perfdata("grassfish_scr_screens_off", off_count, {}, {}, {}, 0);
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
