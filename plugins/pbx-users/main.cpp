// pbx-users: the PBX's account counters, from the section
// "starface_accounts" of its monitoring module's answer. Always OK.
#include <map>
#include <string>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Shows the PBX's accounts (ringing, active, available, unavailable, admin and total), "
    "through the PBX's monitoring module. Always returns OK.";
constexpr const char* SECTION = "starface_accounts";

// The keys read, in the order of their performance data.
constexpr std::string_view KEYS[] = {"active_accounts",  "admin_accounts", "available_accounts",
                                     "ringing_accounts", "total_accounts", "unavailable_accounts"};

void main_(int argc, char** argv) {
    const auto args = lib::pbx::parse_args(argc, argv, DESCRIPTION, VERSION);
    // The map's keys are views of the literals in KEYS, which last as long as the program; a view
    // of a line would dangle once the loop is over.
    std::map<std::string_view, std::string> values;
    for (const std::string& line : lib::pbx::read_section(args, SECTION))
        for (std::string_view key : KEYS)
            if (line.starts_with(key)) {
                // No key is the beginning of another, and "unavailable_accounts" does not start
                // with "available_accounts", so the first match is the only one. A key that comes
                // twice keeps its last value.
                values[key] = lib::pbx::value_of(line, key);
                break;
            }
    // Must come before the values are used: operator[] below would quietly add an empty text for a
    // key that was not sent. A line with an empty value passes here.
    for (std::string_view key : KEYS)
        if (!values.contains(key)) lib::pbx::lacks(SECTION, fmt::format("\"{}\" line", key));
    // A total sent as "25/0" becomes "25", so that it can be written as a number and choose
    // between "account" and "accounts".
    values["total_accounts"] = lib::pbx::remove_all(values["total_accounts"], "/0");

    const std::string& unavailable = values["unavailable_accounts"];
    const std::string msg = fmt::format(
        "{} ringing, {} active, {} available{} (total {} {})\n{} of them are admin accounts",
        values["ringing_accounts"], values["active_accounts"], values["available_accounts"],
        unavailable.empty() ? "" : fmt::format(", {} unavailable", unavailable), values["total_accounts"],
        lib::txt::pluralize("account", values["total_accounts"]), values["admin_accounts"]);
    std::string perfdata;
    // An item without a value is left out, whichever key it is; the text drops its part only for
    // the unavailable accounts.
    for (std::string_view key : KEYS)
        if (!values[key].empty()) perfdata += lib::base::get_perfdata(key, values[key], {}, {}, {}, 0);
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
