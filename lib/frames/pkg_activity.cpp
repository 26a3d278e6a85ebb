/*
 * Runs a package tool's listing command, takes the newest time from the rows and turns its age
 * into a state and a message. `run` handles the options, gets the output and ends the program with
 * the verdict. `judge` does the decision from its arguments alone, with the current time passed
 * in, so it can be tested without a package tool.
 */
#include "lib/frames/pkg_activity.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

namespace lib::pkg_activity {

namespace {

constexpr long long DEFAULT_WARN = 90;
constexpr long long DEFAULT_CRIT = 365;
constexpr long long DAY = 86400;

// TEST stays empty for a tool without --test, and the listing command then supplies the output.
struct Options {
    long long WARN = DEFAULT_WARN;
    long long CRIT = DEFAULT_CRIT;
    std::optional<std::vector<std::string>> TEST;
};

// The first word of the row that sorts last by its first word as text: a
// ten-digit epoch second sorts by time, and a package name (its timestamp
// missing) after every number. None when a row (or the listing) is empty.
std::optional<std::string> newest_first_word(std::string_view listing) {
    std::vector<std::string> firsts;
    // Stripping the whole listing first keeps a final newline from counting as an empty row; a
    // blank line between rows still makes the listing fail.
    for (const auto line : txt::split_lines(txt::strip(listing))) {
        const auto words = txt::split_words(line);
        if (words.empty()) return std::nullopt;
        firsts.emplace_back(words.front());
    }
    if (firsts.empty()) return std::nullopt;
    return *std::max_element(firsts.begin(), firsts.end());
}

}  // namespace

Verdict judge(const Tool& tool, std::string_view listing, long long now, long long warn, long long crit) {
    const auto first = newest_first_word(listing);
    if (!first) return {base::STATE_UNKNOWN, std::string(tool.failure)};
    // The newest word is no number as soon as one row lacks its time, since letters sort after
    // digits. That one row then decides the verdict, even if the others have times.
    const auto time = base::to_integer<long long>(*first);
    if (!time) {
        if (tool.missing_timestamp) return {base::STATE_WARN, std::string(*tool.missing_timestamp)};
        return {base::STATE_UNKNOWN, std::string(tool.failure)};
    }
    const long long age = now - *time;
    // With "ge" an age equal to the threshold already counts: 90 days are 7776000 seconds, and one
    // second less is still OK.
    const int state = base::get_state(age, warn * DAY, crit * DAY, "ge");
    return {state, fmt::format("Last package manager activity is {} ago{} (thresholds {}D/{}D).",
                               human::seconds2human(static_cast<double>(age)),
                               base::state2str(state, true, " "), warn, crit)};
}

int run(const Tool& tool, int argc, char** argv) {
    return base::run(
        [&tool](int c, char** v) {
            Options args;
            argparse::Parser parser(tool.description, tool.version);
            parser.option({"-c", "--critical"}, &args.CRIT,
                          fmt::format("Set the CRIT threshold in days. Default: {}", DEFAULT_CRIT));
            if (tool.canned) parser.option({"--test"}, &args.TEST, canned::HELP, args::CSV);
            parser.option({"-w", "--warning"}, &args.WARN,
                          fmt::format("Set the WARN threshold in days. Default: {}", DEFAULT_WARN));
            parser.parse(c, v);

            const auto result = base::coe(canned::output_or_run(args.TEST, tool.command));
            // Any error output ends the run with that text, before the failure check and before
            // the listing is judged.
            if (!result.err.empty()) base::cu(txt::strip(result.err));
            // `command` must hold at least the program name, as front() on an empty vector is
            // undefined.
            tool_answer::end_if_failed(tool.command.front(), result);
            const Verdict verdict = judge(tool, result.out, lib::time::now(), args.WARN, args.CRIT);
            base::oao(verdict.message, verdict.state);
        },
        argc, argv);
}

}  // namespace lib::pkg_activity
