// mta-queue: the number of mails in the local mail queue, from mailq.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the number of mails in the local mail queue (mailq).";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_WARN = 2;
constexpr long long DEFAULT_CRIT = 250;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CRIT = DEFAULT_CRIT;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the number of queued mails. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the number of queued mails. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

long long number_in(std::string_view text) {
    const auto number = lib::base::to_integer<long long>(lib::txt::strip(text));
    if (!number)
        throw std::runtime_error(
            fmt::format("The mail queue's count is no number: \"{}\"", lib::txt::printable(text)));
    return *number;
}

// The number of queued mails: from the summary of Postfix's and Sendmail's
// listings ("-- 3 Kbytes in 2 Requests."), from Exim's and others' "N mails
// to deliver", else one per line of the listing. None for a single line in
// none of these forms that does not say the queue is empty either: a
// listing has a line per mail below its header, so that is no listing.
std::optional<long long> count_mails(std::string_view out) {
    if (out.empty() || out == "Mail queue is empty" || out == "0 mails to deliver") return 0;
    static const auto requests = lib::base::coe(lib::txt::compile_regex(" in (.*) Requests?\\."));
    static const auto to_deliver = lib::base::coe(lib::txt::compile_regex("(.*) mails to deliver"));
    for (const auto* regex : {&requests, &to_deliver})
        if (const auto found = regex->search(out)) return number_in(found->str(1));
    const auto lines = static_cast<long long>(std::count(out.begin(), out.end(), '\n'));
    if (lines == 0 && lib::txt::lower(out).find("empty") == std::string::npos) return std::nullopt;
    return lines;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto result = lib::base::coe(lib::canned::output_or_run(args.TEST, {"mailq"}));
    // A mailq that failed without a word has listed nothing.
    if (lib::txt::strip(result.err).empty()) lib::tool_answer::end_if_failed("mailq", result);
    // The error note opens the status line; a note of several lines puts
    // the others below it.
    const std::string_view err = lib::txt::strip(result.err);
    const std::size_t line_end = err.find('\n');
    const std::string note = lib::txt::printable(lib::txt::strip(err.substr(0, line_end)));
    const auto counted = count_mails(lib::txt::strip(result.out));
    if (!counted) lib::tool_answer::end_unrecognised("mailq", result.out);
    const long long count = *counted;

    std::string msg = note.empty() ? "" : note + ". ";
    msg += count > 0 ? fmt::format("{} {} to deliver.", count, lib::txt::pluralize("mail", count))
                     : "Mail queue is empty.";
    if (line_end != std::string_view::npos) msg += std::string(err.substr(line_end));
    int state = lib::base::get_state(count, args.WARN, args.CRIT, "ge");
    if (!note.empty()) state = lib::base::get_worst(state, STATE_WARN);
    lib::base::oao(msg, state, lib::base::get_perfdata("mta-queue", count, "", args.WARN, args.CRIT, 0),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
