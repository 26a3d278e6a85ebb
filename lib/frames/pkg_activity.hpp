// How long ago the package manager last installed or changed a package: the
// package tool lists one line per package (epoch second, blank, name), and
// the newest time is judged against thresholds in days.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::pkg_activity {

// One package tool: its program's name and version, the listing command,
// whether the program has --test, and its failure texts.
struct Tool {
    const char* version;
    const char* description;
    std::vector<std::string> command;
    bool canned;
    // WARN with this text when the newest row has no timestamp; none: such
    // a listing is a failure like any other.
    std::optional<std::string_view> missing_timestamp;
    // UNKNOWN with this text for a listing without any time.
    std::string_view failure;
};

struct Verdict {
    int state;
    std::string message;
    bool operator==(const Verdict&) const = default;
};

// Judges a listing at epoch second `now` against WARN and CRIT days.
[[nodiscard]] Verdict judge(const Tool& tool, std::string_view listing, long long now, long long warn,
                            long long crit);

// The whole program: options (-w, -c, --test where the tool has it), the
// listing, the judgement and the exit.
int run(const Tool& tool, int argc, char** argv);

}  // namespace lib::pkg_activity
