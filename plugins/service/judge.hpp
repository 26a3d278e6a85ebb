// The judgement of `service` over the list of Windows services, apart from
// the reading of that list, so that it can be tested anywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/core/txt.hpp"

namespace service {

inline std::vector<std::string> statuses() {
    return {"continue_pending", "pause_pending", "paused", "running", "start_pending", "stop_pending", "stopped"};
}

struct Service {
    std::string name;
    std::string display_name;
    std::string status;
    std::string start_type;
};

struct Verdict {
    int state = lib::base::STATE_OK;
    std::string message;
};

// The services whose name the pattern finds (case-insensitively), counted
// when their status is one of `expected`; the count is judged against CRIT,
// then WARN (an absent range always matches). An invalid pattern, no
// matching service or a malformed range give UNKNOWN and their text.
inline Verdict judge(const std::vector<Service>& services, const std::string& pattern,
                     const std::vector<std::string>& expected, const std::optional<std::string>& warn,
                     const std::optional<std::string>& crit) {
    using namespace lib::base;
    auto regex = lib::txt::compile_regex(pattern, {}, {.ignore_case = true});
    if (!regex.ok)
        return {STATE_UNKNOWN, fmt::format("Invalid regex \"{}\": {}", lib::txt::printable(pattern),
                                           lib::txt::regex_error(pattern, {.ignore_case = true}))};
    TableRows rows;
    long long count = 0;
    for (const auto& s : services) {
        if (!regex.value.found_in(s.name)) continue;
        for (const auto& e : expected) count += s.status == e ? 1 : 0;
        rows.push_back({{"name", s.name}, {"display_name", s.display_name}, {"status", s.status},
                        {"startup", s.start_type}});
    }
    if (rows.empty())
        return {STATE_UNKNOWN, fmt::format("Service \"{}\" not found", lib::txt::printable(pattern))};

    int state = STATE_OK;
    for (const auto& [range, s] : {std::pair{crit, STATE_CRIT}, std::pair{warn, STATE_WARN}}) {
        if (!range) continue;
        const auto inside = match_range(count, *range);
        if (!inside.ok) return {STATE_UNKNOWN, inside.error};
        if (!inside.value) {
            state = s;
            break;
        }
    }
    const std::string table = get_table(rows, {"name", "display_name", "status", "startup"},
                                        {"Service Name", "Display Name", "Status", "Startup"});
    if (state == STATE_OK) return {state, "Everything is ok.\n\n" + table};
    std::string shown;
    for (std::size_t i = 0; i < expected.size(); ++i) shown += (i ? "\" or \"" : "") + expected[i];
    return {state, fmt::format("{} {} named \"{}\" with status \"{}\" found, but expected \"{}\" {}.\n\n{}", count,
                               count == 1 ? "service" : "services", lib::txt::printable(pattern), shown,
                               state == STATE_CRIT ? *crit : *warn, state2str(state), table)};
}

}  // namespace service
