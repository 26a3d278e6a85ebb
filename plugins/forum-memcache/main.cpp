// forum-memcache: fill level and hit ratio of the four caches of a NodeBB
// forum.
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the caches of a NodeBB forum (posts, groups, local and objects): how full each one "
    "is, its hits, misses and hit ratio, and whether it is enabled. Reads the cache page of the "
    "administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/advanced/cache";
// Each name is a key of the answer and also ends up in the performance data labels and the first
// table column, so renaming one changes all three. The order here is the order of the rows.
constexpr const char* CACHES[] = {"postCache", "groupCache", "localCache", "objectCache"};

constexpr lib::nodebb::Features FEATURES{
    .severity = "a disabled cache", .thresholds = "the fill level of a cache", .warn = 80, .crit = 90};

// A figure of the answer in its text form, once it is known to be a number.
std::string figure(const nlohmann::ordered_json& answer, const std::string& path) {
    (void)lib::jsonpath::number(answer, path);
    // Returns the text and not the parsed number, so the digits stay as the forum sent them:
    // "52.60" is shown as 52.60%, not 52.6%.
    return lib::txt::json2str(lib::jsonpath::get(answer, path));
}

// A counter the forum sends with thousands separators ("12,345"), as digits.
std::string counter(const nlohmann::ordered_json& answer, const std::string& path) {
    const std::string sent = lib::txt::json2str(lib::jsonpath::get(answer, path));
    std::string digits;
    // Commas are dropped wherever they stand, without checking the grouping; "1,234,567" becomes
    // "1234567", and text without commas passes unchanged.
    for (char c : sent)
        if (c != ',') digits += c;
    // Text that does not parse and text that parses to infinity or NaN both have to end in the
    // same error. The exception is therefore swallowed here, and control falls through to the
    // throw below.
    try {
        if (std::isfinite(lib::base::to_float(digits))) return digits;
    } catch (const std::invalid_argument&) {
    }
    // The message quotes the text as sent, commas included. It goes through printable because a
    // line break in the answer would otherwise start a new line of plugin output that could pass
    // for a result.
    throw lib::jsonpath::WrongType(
        fmt::format("\"{}\" is no number in the answer: {}", path, lib::txt::printable(sent)));
}

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    const int severity = args.severity();

    int state = lib::base::STATE_OK;
    std::string perfdata;
    lib::base::TableRows rows;
    // The copy into a std::string is needed: the array holds plain C strings, which could not be
    // joined with + to the literals below.
    for (const std::string name : CACHES) {
        const std::string at = name + ".";
        // The hits are the first value read, so a cache that is absent from the answer is reported
        // as missing its ".hits". The exception ends the whole check, and rows already collected
        // are not printed.
        const std::string hits = counter(answer, at + "hits");
        const std::string misses = counter(answer, at + "misses");
        // The forum sends the ratio as a fraction, so 0.154 becomes 15.4.
        const double hit_ratio = lib::base::round1(lib::jsonpath::number(answer, at + "hitRatio") * 100);
        const std::string full = figure(answer, at + "percentFull");
        const std::string length = figure(answer, at + "length");
        const std::string max = figure(answer, at + "max");
        // Only a JSON false counts as disabled. A null, a 0 or the text "false" differs from it
        // and is taken as enabled.
        const bool enabled = lib::jsonpath::get(answer, at + "enabled") != false;
        const std::string label = "cache_" + name;

        perfdata += lib::base::get_perfdata(label + "_hitRatio", hit_ratio, "%", {}, {}, 0, 100);
        perfdata += lib::base::get_perfdata(label + "_hits", hits, "c", {}, {}, 0);
        perfdata += lib::base::get_perfdata(label + "_itemCount", figure(answer, at + "itemCount"), "", {}, {}, 0);
        perfdata += lib::base::get_perfdata(label + "_length", length, "", {}, {}, 0, max);
        perfdata += lib::base::get_perfdata(label + "_misses", misses, "c", {}, {}, 0);
        perfdata += lib::base::get_perfdata(label + "_percentFull", full, "%", args.WARN, args.CRIT, 0, 100);

        std::string enabled_cell(lib::txt::bool2str(enabled));
        // A disabled cache raises the state by the chosen severity but is still judged by its fill
        // level below, so one row can carry two markers.
        if (!enabled) {
            state = lib::base::get_worst(state, severity);
            enabled_cell += lib::base::state2str(severity, true, " ");
        }
        // The fill level is judged as sent, without rounding. A level equal to a threshold already
        // counts: 80.00 against 80 is a warning.
        const int usage = lib::base::get_state(full, args.WARN, args.CRIT);
        state = lib::base::get_worst(state, usage);

        rows.push_back({{"name", name},
                        {"enabled", enabled_cell},
                        {"usage", full + "%" + lib::base::state2str(usage, true, " ")},
                        {"size", lib::human::number2human(length) + " / " + lib::human::number2human(max)},
                        {"hits", lib::human::number2human(hits)},
                        {"misses", lib::human::number2human(misses)},
                        {"hit_ratio", lib::human::number2human(hit_ratio) + "%"}});
    }

    // The headline depends on the worst state over all the caches, so it can only be built after
    // the loop.
    const std::string msg = std::string(lib::base::state_summary(state)) + "\n\n" + lib::base::get_table(rows, {"name", "enabled", "usage", "size", "hits", "misses", "hit_ratio"},
                                         {"Cache", "Enabled", "Usage", "Size", "Hits", "Misses", "HitRatio"});
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
