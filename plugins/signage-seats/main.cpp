// signage-seats: the licence types of a Grassfish digital-signage server
// that have no licences left.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/grassfish.hpp"

namespace {

namespace base = lib::base;
namespace grassfish = lib::grassfish;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024050801";
constexpr const char* DESCRIPTION =
    "Checks the licences of a Grassfish digital-signage server: it warns about every licence type with no "
    "licences left.";

// The check has no options beyond the shared ones, so the family's own type is used as it is.
grassfish::Options parse_args(int argc, char** argv) {
    grassfish::Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    grassfish::add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// Two integers are subtracted as integers, so 50 and 12 give 38 without a fraction. If either is
// not an integer, both are taken as floating point.
base::Value difference(const ordered_json& a, const ordered_json& b) {
    if (a.is_number_integer() && b.is_number_integer()) return a.get<long long>() - b.get<long long>();
    return a.get<double>() - b.get<double>();
}

// Makes one pass over the licence types, gathering the names without licences left, the table rows
// and the performance data, and then words the message from the overall state.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const ordered_json licences = base::coe(grassfish::fetch_json(args, "Licenses"));

    int state = base::STATE_OK;
    std::string exhausted;
    std::string perfdata;
    base::TableRows rows;
    for (const auto& licence : licences) {
        const std::string type = lib::txt::json2str(lib::jsonpath::get(licence, "Type"));
        const auto& total = lib::jsonpath::get_number(licence, "TotalCount");
        const auto& available = lib::jsonpath::get_number(licence, "AvailableCount");
        const base::Value used = difference(total, available);
        // Only a count of exactly zero warns. The comparison is made as floating point, so 0 and
        // 0.0 are treated alike.
        const int licence_state = available.get<double>() == 0 ? base::STATE_WARN : base::STATE_OK;
        // The names are collected as the server sent them and made printable once, when the
        // message is built.
        if (licence_state != base::STATE_OK) exhausted += (exhausted.empty() ? "" : ", ") + type;
        // Keeps the worse of the two, so a later type with licences left does not undo a warning.
        state = base::get_worst(state, licence_state);
        rows.push_back({{"type", type},
                        {"usage", fmt::format("{}/{} ({} available{})", used.text(), base::answer_value(total).text(),
                                              base::answer_value(available).text(),
                                              base::state2str(licence_state, true, " "))}});
        // The label names the type as the table shows it, separators and
        // control characters written visibly.
        const std::string label = "grassfish_lic_" + lib::txt::printable(lib::txt::lower(type)) + "_used";
        // The total goes in as the maximum: 38 used of 50 gives "=38;;;0;50". The threshold fields
        // stay empty, because the warning depends on what is available and not on what is used.
        perfdata += base::get_perfdata(label, used, {}, {}, {}, 0, base::answer_value(total));
    }

    // The empty list has to be tested first: with no types the state is still OK, and the message
    // would otherwise say that everything is fine.
    std::string msg = rows.empty()               ? std::string("The server lists no license types.\n\n")
                      : state == base::STATE_OK ? std::string(base::state_summary(state)) + "\n\n"
                                                : fmt::format("No more licenses available: {}\n\n",
                                                              lib::txt::printable(exhausted));
    // Without rows there is nothing to draw, so the message stands alone.
    if (!rows.empty()) msg += base::get_table(rows, {"type", "usage"}, {"License Type", "Usage"});
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
