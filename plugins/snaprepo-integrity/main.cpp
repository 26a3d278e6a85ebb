// snaprepo-integrity: the result of restic's check of a repository.
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/restic.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks a restic repository for errors (\"restic check\"): OK when the check finds no errors, "
    "WARN with restic's error output otherwise.";

// Error output of more line breaks than this is shortened to its first and
// last pieces.
constexpr size_t MAX_LINE_BREAKS = 9;
constexpr size_t KEPT_PIECES = 5;

lib::restic::Options parse_args(int argc, char** argv) {
    lib::restic::Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::restic::add_repository_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// The text split at its line breaks (a last empty piece after a final line
// break counts); beyond MAX_LINE_BREAKS, its first and last five pieces
// around a line "...".
std::string shortened(std::string_view text) {
    const std::vector<std::string_view> pieces = lib::txt::split(text, "\n");
    if (pieces.size() - 1 <= MAX_LINE_BREAKS) return std::string(text);
    std::string out;
    for (size_t i = 0; i < KEPT_PIECES; ++i) out.append(pieces[i]).append("\n");
    out += "...";
    for (size_t i = pieces.size() - KEPT_PIECES; i < pieces.size(); ++i) out.append("\n").append(pieces[i]);
    return out;
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const auto o = parse_args(argc, argv);
    // restic's check has no JSON output: it is judged by its return code and
    // its text.
    auto argv_list = lib::restic::command(o, false);
    argv_list.emplace_back("check");
    const auto result = lib::restic::run(o, argv_list);
    if (lib::jsonpath::parse(result.out)) cu("JSON is currently not implemented.");
    if (result.retc == 0 && result.out.find("no errors") != std::string::npos) oao("Everything is ok.", STATE_OK);
    oao("There are warnings.\n\n" + shortened(result.err), STATE_WARN);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
