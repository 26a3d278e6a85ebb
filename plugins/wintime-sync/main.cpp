// wintime-sync: checks the Windows time service from
// `w32tm /query /status /verbose`: stratum, leap indicator, the last sync
// error and the time since the last good sync. It runs on the Windows host
// itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

// Turns the report of w32tm into one state, a message and performance data. main_ takes the report
// from --test or from the command, ends early on error text or a failed command, and then walks
// the lines once: a known label fills its variable and may add a message part and raise the state.
// The parts are finally joined and put ahead of the report itself. A value whose line is absent
// keeps its start value of 0 and still shows in the performance data.
constexpr const char* VERSION = "2024021501";
constexpr const char* DESCRIPTION =
    "Checks the Windows time service: stratum, leap indicator, the last sync error and the "
    "time since the last good sync, read from `w32tm /query /status /verbose`.";

// Both limits are compared with "ge" in main_, so a value equal to the limit already counts: 28800
// s warns, 28799 s does not.
constexpr long long DEFAULT_WARN = 28800;   // s, 8 hours
constexpr long long DEFAULT_CRIT = 129600;  // s, 36 hours

// A stratum above this warns.
constexpr long long MAX_STRATUM = 4;

// The members start with the defaults and change only when their option is given; TEST stays empty
// without --test.
struct Options {
    long long CRIT = DEFAULT_CRIT;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // The parser gets pointers into o and fills them in parse(), so o has to stay in place until
    // that call is done.
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the time since the last good sync, in "
                              "seconds. Default: >= {}",
                              DEFAULT_CRIT));
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the time since the last good sync, in "
                              "seconds. Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The text between ": " and "(" in "Precision: -23 (119.209ns per tick)".
std::string_view between(std::string_view line) {
    // The result is a view into line and lives no longer than its text. Without ": " it is empty,
    // without "(" it runs to the end. The space before "(" stays: the example above gives "-23 ",
    // which is why the Precision branch strips it.
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return {};
    const auto start = colon + 2;
    const auto paren = line.find('(', start);
    return line.substr(start, paren == std::string_view::npos ? std::string_view::npos : paren - start);
}

// The last word without its "s" units, as a number: "0.0312500s" is 0.03125.
double last_number(const std::vector<std::string_view>& words) {
    return lib::base::to_float(lib::txt::replace_all(words.empty() ? "" : words.back(), "s", ""));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto result =
        lib::base::coe(lib::canned::output_or_run(args.TEST, {"w32tm", "/query", "/status", "/verbose"}));
    // Error text ends the run whatever the exit code, and it is looked at before the exit code so
    // that the tool's own words are shown.
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
    lib::tool_answer::end_if_failed("w32tm", result);

    std::vector<std::string> parts;
    bool recognised = false;  // a line of the status report was read
    int state = lib::base::STATE_OK;
    long long stratum = 0;
    // These two can hold a number or a text, so a leap indicator that is no integer is reported as
    // it was read.
    lib::base::Value leap_indicator = 0LL, precision = 0LL;
    double root_delay = 0, root_dispersion = 0, phase_offset = 0, clock_rate = 0, since_sync = 0;
    // Adds the message part and the state together; get_worst keeps a warning from simply
    // overwriting what an earlier line found.
    const auto warn = [&](std::string part) {
        parts.push_back(std::move(part));
        state = lib::base::get_worst(state, lib::base::STATE_WARN);
    };

    for (const auto raw : lib::txt::split_lines(result.out)) {
        const std::string_view line = lib::txt::strip(raw);
        const auto words = lib::txt::split_words(line);
        if (line.starts_with("Stratum")) {
            const auto value =
                words.size() > 1 ? lib::base::to_integer<long long>(words[1]) : std::nullopt;
            // An unreadable stratum ends the run here, since a fallback of 0 would be reported as
            // having no NTP server.
            if (!value)
                lib::base::cu(fmt::format("Unable to read the w32tm line \"{}\".", lib::txt::printable(line)));
            stratum = *value;
            if (stratum == 0)
                warn("No NTP server used [WARNING]");
            else if (stratum > MAX_STRATUM)
                warn(fmt::format("{} [WARNING]", lib::txt::printable(line)));
        } else if (line.starts_with("Leap Indicator")) {
            const std::string value(between(line));
            const auto number = lib::base::to_integer<long long>(value);
            leap_indicator = number ? lib::base::Value(*number) : lib::base::Value(value);
            // The whole line is compared, so any other number or wording warns. The replacement
            // only sets a space for reading: "3(not synchronized)" becomes "3 (not synchronized)".
            if (line != "Leap Indicator: 0(no warning)")
                warn(lib::txt::printable(lib::txt::replace_all(line, "(", " (")));
        } else if (line.starts_with("Precision")) {
            precision = std::string(lib::txt::strip(between(line)));
        } else if (line.starts_with("Root Delay")) {
            // The report gives seconds and the performance data milliseconds: "0.0312500s" becomes
            // 31.25. The next three branches convert the same way.
            root_delay = last_number(words) * 1000;
        } else if (line.starts_with("Root Dispersion")) {
            root_dispersion = last_number(words) * 1000;
        } else if (line.starts_with("Phase Offset")) {
            phase_offset = last_number(words) * 1000;
        } else if (line.starts_with("ClockRate")) {
            clock_rate = last_number(words) * 1000;
        } else if (line.starts_with("Last Sync Error")) {
            if (line.find("Last Sync Error: 0") == std::string_view::npos)
                warn(lib::txt::printable(line));
        } else if (line.starts_with("Time since Last Good Sync Time")) {
            since_sync = last_number(words);
            // With -w 200 -c 300, 283.4567 s reaches the first limit but not the second and gives
            // a warning.
            const int sync_state = lib::base::get_state(since_sync, args.WARN, args.CRIT, "ge");
            if (sync_state != lib::base::STATE_OK) {
                parts.push_back(fmt::format("{} {}", lib::txt::printable(line),
                                            lib::base::state2str(sync_state)));
                state = lib::base::get_worst(state, sync_state);
            }
        } else {
            // Skips the assignment below, so lines with unknown labels do not count as a status
            // report.
            continue;
        }
        recognised = true;
    }
    // Without this check, output with no known label would leave the state at OK and be reported
    // as "Everything is ok.".
    if (!recognised) lib::tool_answer::end_unrecognised("w32tm", result.out);
    if (state == lib::base::STATE_OK) parts.emplace_back("Everything is ok.");

    using lib::base::get_perfdata;
    // The stratum's warning limit is written as 5, the first whole number above MAX_STRATUM, to
    // match the "greater than 4" test in the loop.
    const std::string perfdata =
        get_perfdata("clock_rate", clock_rate, "ms") +
        get_perfdata("leap_indicator", leap_indicator, {}, {}, {}, 0) +
        get_perfdata("phase_offset", phase_offset, "ms") + get_perfdata("precision", precision) +
        get_perfdata("root_delay", root_delay, "ms") +
        get_perfdata("root_dispersion", root_dispersion, "ms") +
        get_perfdata("stratum", stratum, {}, MAX_STRATUM + 1, {}, 0) +
        get_perfdata("time_since_last_good_sync_time", since_sync, "s");
    lib::base::oao(fmt::format("{}\n\n{}", fmt::join(parts, ", "), result.out), state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
