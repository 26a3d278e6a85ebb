// snaprepo-usage: the statistics of a restic repository (file count and
// size). Informational: always OK.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/restic.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Shows the statistics of a restic repository (number of files and size over all snapshots, counted "
    "in the given mode). Runs \"restic stats\". Always returns OK.";

constexpr const char* DEFAULT_MODE = "restore-size";

struct Options : lib::restic::Options {
    std::string MODE = DEFAULT_MODE;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::restic::add_filter_options(parser, o);
    parser.option({"--mode"}, &o.MODE, fmt::format("Counting mode. Default: {}", DEFAULT_MODE))
        .choices({"restore-size", "files-by-contents", "blobs-per-file", "raw-data"});
    lib::restic::add_repository_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options o = parse_args(argc, argv);
    auto argv_list = lib::restic::command(o);
    argv_list.push_back("--mode=" + o.MODE);
    for (auto& f : lib::restic::filters(o)) argv_list.push_back(std::move(f));
    argv_list.emplace_back("stats");
    const auto answer = lib::restic::read_json(o, argv_list);

    const auto& files = lib::jsonpath::get_number(answer, "total_file_count");
    const auto& size = lib::jsonpath::get_number(answer, "total_size");
    const std::string message =
        fmt::format("{} files, {} size (total stats in {} mode over all snapshots)",
                    lib::human::number2human(files.get<double>()), lib::human::bytes2human(size.get<double>()), o.MODE);
    oao(message, STATE_OK,
        get_perfdata("total_path_matches", lib::txt::json2str(files), {}, {}, {}, 0) +
            get_perfdata("total_size", lib::txt::json2str(size), {}, {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
