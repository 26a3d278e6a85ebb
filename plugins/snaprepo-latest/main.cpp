// snaprepo-latest: the age of the newest restic snapshot in each snapshot
// group of a repository.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/restic.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the age of the newest restic snapshot in each snapshot group of a repository "
    "(as restic groups them with --group-by). Runs \"restic snapshots\".";

constexpr const char* DEFAULT_GROUP_BY = "host,paths";
constexpr long long DEFAULT_LATEST = 3;
constexpr bool DEFAULT_LENGTHY = false;
constexpr long long DEFAULT_WARN = 24;

struct Options : lib::restic::Options {
    std::optional<long long> CRIT;
    std::string GROUP_BY = DEFAULT_GROUP_BY;
    long long LATEST = DEFAULT_LATEST;
    bool LENGTHY = DEFAULT_LENGTHY;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the critical threshold for the age of the newest snapshot of a group (in hours). "
                  "Default: none");
    parser.option({"--group-by"}, &o.GROUP_BY,
                  fmt::format("Group snapshots by host, paths and/or tags, separated by comma; empty for no "
                              "grouping. Default: {}",
                              DEFAULT_GROUP_BY));
    lib::restic::add_filter_options(parser, o);
    parser.option({"--latest"}, &o.LATEST,
                  fmt::format("Only show the last n snapshots for each host and path. Default: {}", DEFAULT_LATEST));
    parser.flag({"--lengthy"}, &o.LENGTHY, "Extended reporting (adds the Tags column).");
    lib::restic::add_repository_options(parser, o);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the age of the newest snapshot of a group (in "
                              "hours). Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

std::vector<std::string> snapshots_command(const Options& o) {
    auto argv = lib::restic::command(o);
    argv.push_back("--latest=" + std::to_string(o.LATEST));
    for (auto& f : lib::restic::filters(o)) argv.push_back(std::move(f));
    if (!o.GROUP_BY.empty()) argv.push_back("--group-by=" + o.GROUP_BY);
    argv.emplace_back("snapshots");
    return argv;
}

// The moment of a snapshot time such as "2023-11-20T14:05:23.123456789+01:00"
// in epoch seconds: its offset ("Z" or +hh:mm) honoured; a time without one
// is taken as local time.
long long snapshot_epoch(std::string_view time) {
    if (time.size() < 19)
        throw std::invalid_argument(fmt::format("Snapshot time \"{}\" cannot be read.", lib::txt::printable(time)));
    const auto local = lib::time::timestr2datetime(time.substr(0, 19), "%Y-%m-%dT%H:%M:%S");
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    std::string_view rest = time.substr(19);
    if (rest.starts_with('.')) {
        size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        rest.remove_prefix(digits);
    }
    if (rest.empty()) {
        tm.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&tm));
    }
    long long offset = 0;
    if (rest != "Z") {
        const auto hours = rest.size() == 6 && rest[3] == ':' && (rest[0] == '+' || rest[0] == '-')
                               ? lib::base::to_integer<long long>(rest.substr(1, 2))
                               : std::nullopt;
        const auto minutes = hours ? lib::base::to_integer<long long>(rest.substr(4, 2)) : std::nullopt;
        if (!hours || !minutes)
            throw std::invalid_argument(
                fmt::format("Snapshot time \"{}\" has no readable offset.", lib::txt::printable(time)));
        offset = (*hours * 3600 + *minutes * 60) * (rest[0] == '-' ? -1 : 1);
    }
    return static_cast<long long>(timegm(&tm)) - offset;
}

std::string joined(const nlohmann::ordered_json* list, std::string_view separator) {
    std::string out;
    if (!list || list->is_null()) return out;
    for (const auto& item : *list) {
        if (!out.empty()) out += separator;
        out += lib::txt::json2str(item);
    }
    return out;
}

// Completes a snapshot record with ts, age, age_hr, p, tags, state and the
// moment it was taken (epoch) for the ordering.
void get_snapshot_data(nlohmann::ordered_json& snapshot, const Options& o, long long now) {
    const std::string time = lib::jsonpath::get(snapshot, "time").get<std::string>();
    std::string ts = time.substr(0, 19);
    if (ts.size() > 10 && ts[10] == 'T') ts[10] = ' ';
    const long long epoch = snapshot_epoch(time);
    const long long age = now > epoch ? now - epoch : epoch - now;
    snapshot["ts"] = ts;
    snapshot["epoch"] = epoch;
    snapshot["age"] = age;
    snapshot["age_hr"] = lib::human::seconds2human(static_cast<double>(age));
    snapshot["p"] = joined(&lib::jsonpath::list(snapshot, "paths"), " ");
    snapshot["tags"] = joined(lib::jsonpath::find(snapshot, "tags"), ",");
    snapshot["state"] = lib::base::get_state(age / 3600, o.WARN, lib::base::Value(o.CRIT));
    (void)lib::jsonpath::get(snapshot, "hostname");
    (void)lib::jsonpath::get(snapshot, "short_id");
}

// One group's part of the message and its state.
struct Part {
    std::string text;
    int state;
};

Part get_message(nlohmann::ordered_json& snapshots, const Options& o, long long now) {
    using namespace lib::base;
    if (snapshots.empty()) return {fmt::format("\n\nNo snapshot found{}\n\n", state2str(STATE_UNKNOWN, true, " ")),
                                   STATE_UNKNOWN};
    for (auto& snapshot : snapshots) get_snapshot_data(snapshot, o, now);
    auto& newest = snapshots.back();
    const int state = newest["state"].get<int>();
    const std::string marker = state2str(state, true, " ");
    std::string text = fmt::format(
        "\n\nLatest snapshot {} ago{} ({}@{}:{}, ID {}); {} {} found\n\n", newest["age_hr"].get<std::string>(),
        marker, lib::txt::printable(newest["ts"].get<std::string>()),
        lib::txt::printable(lib::txt::json2str(newest["hostname"])),
        lib::txt::printable(newest["p"].get<std::string>()), lib::txt::printable(lib::txt::json2str(newest["short_id"])),
        snapshots.size(), lib::txt::pluralize("snapshot", static_cast<long long>(snapshots.size())));
    newest["age_hr"] = newest["age_hr"].get<std::string>() + marker;

    TableRows rows(snapshots.begin(), snapshots.end());
    std::vector<std::string> keys{"short_id", "ts", "age_hr", "hostname", "p"};
    std::vector<std::string> header{"Short ID", "Timestamp", "Age", "Host", "Paths"};
    if (o.LENGTHY) {
        keys.emplace_back("tags");
        header.emplace_back("Tags");
    }
    text += get_table(rows, keys, header, true, "epoch", true);
    return {std::move(text), state};
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options o = parse_args(argc, argv);
    const auto argv_list = snapshots_command(o);
    auto answer = lib::restic::read_json(o, argv_list);
    if (!answer.is_array())
        cu(fmt::format("The answer of `{}` is no list of snapshots: {}", lib::restic::shown(argv_list),
                       lib::txt::printable(lib::txt::json2str(answer), 80)));
    if (answer.empty())
        cu(fmt::format("No snapshots match your filter criteria. Called `{}`", lib::restic::shown(argv_list)));

    const long long now = lib::time::now();
    int state = STATE_OK;
    size_t count = 0;
    std::string parts;
    auto add = [&](nlohmann::ordered_json& snapshots) {
        count += snapshots.size();
        auto part = get_message(snapshots, o, now);
        state = get_worst(state, part.state);
        parts += part.text;
    };
    if (answer.front().is_object() && answer.front().contains("group_key")) {
        for (auto& group : answer) {
            (void)lib::jsonpath::list(group, "snapshots");
            add(group["snapshots"]);
        }
    } else {
        add(answer);
    }
    // UNKNOWN comes only from a group without snapshots.
    const std::string summary =
        state == STATE_UNKNOWN ? "A snapshot group holds no snapshot." : std::string(state_summary(state));
    oao(summary + parts, state,
        get_perfdata("snapshots", static_cast<long long>(count), {}, {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
