// signage-clients: the players of a Grassfish digital-signage server that
// are unlicensed, whose data transfer is overdue, or that were not seen for
// some hours.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/grassfish.hpp"

namespace {

namespace base = lib::base;
namespace grassfish = lib::grassfish;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024050801";
constexpr const char* DESCRIPTION =
    "Checks the players of a Grassfish digital-signage server: it warns about players that are unlicensed, "
    "whose data transfer is overdue, or whose last access is older than --warning hours.";

// Rows shown at most; the counters in the message and the performance data go on past it.
constexpr std::size_t MAX_TABLE_ROWS = 10;

// Inherits the options that add_options() fills, so that one object can be handed to fetch_json()
// and report() as well.
struct Options : grassfish::Options {
    grassfish::Filter filter;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    grassfish::add_options(parser, o);
    grassfish::add_filter_options(parser, o.filter, "A player whose last access is older is overdue.");
    parser.parse(argc, argv);
    return o;
}

std::string marked(std::string text) { return text + base::state2str(base::STATE_WARN, true, " "); }

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    // Compiling the filter before the fetch lets an invalid regular expression end the run without
    // a request to the server.
    const auto filter = base::coe(grassfish::compile(args.filter));
    const ordered_json players = base::coe(grassfish::fetch_json(args, "Players"));
    const long long now = lib::time::now();
    const double warn_seconds = static_cast<double>(args.filter.WARN) * 3600;

    long long kept = 0;
    long long unlicensed = 0;
    long long transfer_overdue = 0;
    long long access_overdue = 0;
    long long warnings = 0;
    grassfish::Listing listing{.max_rows = MAX_TABLE_ROWS};
    for (const auto& item : players) {
        // player is a working copy: its cells are overwritten with marked text further down, after
        // filtering and judging have read the raw values.
        ordered_json player = grassfish::set_player_defaults(item);
        if (!grassfish::keep(filter, player)) continue;
        ++kept;

        const auto& access = player["LastAccess"];
        // A player that never reported counts as not seen.
        const bool never_seen = access.is_null() || access == "";
        const std::string access_text = lib::txt::json2str(access);
        // The test for never seen comes first, so that age() is not asked to parse an empty text.
        // The comparison is strict: with 8 hours the limit is 28800 seconds, and an age of exactly
        // 28800 is still fine.
        const bool access_late = never_seen || grassfish::age(access_text, static_cast<double>(now)) > warn_seconds;
        ordered_json access_cell = never_seen ? std::string(lib::txt::NONE) : grassfish::moment(access_text, now);

        // A player without licence data counts as unlicensed.
        const bool licensed = grassfish::is_true(player, "IsLicensed");
        const auto& transfer = player["TransferStatus"];
        // A status that is no string, such as null, is not overdue; the case of the word does not
        // matter.
        const bool transfer_late = transfer.is_string() && lib::txt::lower(transfer.get<std::string>()) == "overdue";
        if (licensed && !transfer_late && !access_late) continue;

        // One per player, whatever the number of reasons, so the three reason counters can add up
        // to more than warnings.
        ++warnings;
        if (!licensed) {
            ++unlicensed;
            player["IsLicensed"] = marked(lib::txt::json2str(player["IsLicensed"]));
        }
        if (transfer_late) {
            ++transfer_overdue;
            player["TransferStatus"] = marked(lib::txt::json2str(transfer));
        }
        if (access_late) {
            ++access_overdue;
            access_cell = marked(access_cell.get<std::string>());
        }
        player["LastAccess"] = access_cell;
        // This has to stay last: access and transfer refer into player, which is moved away here.
        grassfish::add_row(listing, std::move(player));
    }

    // The worst result is WARNING; no reason leads to CRITICAL.
    const int state = warnings > 0 ? base::STATE_WARN : base::STATE_OK;
    std::string msg;
    if (state == base::STATE_OK)
        msg = std::string(base::state_summary(state)) + " ";
    else
        msg = fmt::format("There {} {} {} with warnings: {} unlicensed, {} transfer overdue, {} accessed > {} {} ago. ",
                          warnings == 1 ? "is" : "are", warnings, warnings == 1 ? "player" : "players", unlicensed,
                          transfer_overdue, access_overdue, args.filter.WARN, args.filter.WARN == 1 ? "hour" : "hours");
    msg += fmt::format("{} {} checked. ", kept, kept == 1 ? "player" : "players");
    // Two column sets follow, the one for --lengthy first. In each, keys and headings pair up by
    // position, so a change to one list needs the same in the other.
    msg += grassfish::report(
        args.filter, listing,
        {{"CustomId", "BoxId", "LicenseType", "Name", "Address", "PostCode", "City", "BoxState", "IsInstalled",
          "IsLicensed", "TransferStatus", "LastAccess"},
         {"Custom ID", "Box ID", "License Type", "Name", "Address", "ZIP", "City", "Box State", "Inst", "Lic",
          "Transfer", "Last Access"}},
        {{"BoxId", "LicenseType", "Name", "BoxState", "IsLicensed", "TransferStatus", "LastAccess"},
         {"Box ID", "License Type", "Name", "Box State", "Lic", "Transfer", "Last Access"}});
    // The counters of the three reasons carry kept as their maximum, so 2 unlicensed out of 4
    // players reads 2;;;0;4.
    const std::string perfdata = base::get_perfdata("grassfish_play_players", kept, {}, {}, {}, 0) +
                                 base::get_perfdata("grassfish_play_unlicensed", unlicensed, {}, {}, {}, 0, kept) +
                                 base::get_perfdata("grassfish_play_transfer_overdue", transfer_overdue, {}, {}, {}, 0,
                                                    kept) +
                                 base::get_perfdata("grassfish_play_access_overdue", access_overdue, {}, {}, {}, 0,
                                                    kept) +
                                 base::get_perfdata("grassfish_play_warnings", warnings, {}, {}, {}, 0);
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
