// The sustained-breach rule of the plugins that keep a history of samples
// in their own SQLite file (host processor, NAS processor, firewall
// processor, containers): every run adds its sample and keeps the newest
// COUNT rows, and a threshold alerts only when every one of the newest COUNT
// rows lies over it. CRIT is tested before WARN; a history shorter than COUNT
// never alerts.
//
// The plugins differ in which rows count and when a row lies over a
// threshold; each names that as an SQL condition on its own columns with the
// parameter ":threshold" (and further named parameters of its own), such as
// "processor_load > :threshold". A table that holds the samples of several
// objects judges one object by its own newest COUNT rows only, so that a
// change in the number of objects neither hides nor invents a breach:
// "rowid IN (SELECT rowid FROM cpu WHERE container = :container ORDER BY
// rowid DESC LIMIT :count) AND processor_load >= :threshold".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::breach {

inline constexpr const char* VERSION = "2024033101";

// The value of --count, the number of samples kept and judged: a whole
// number of 1 or more. Fewer would empty the history and make every run
// alert, so the parser refuses them.
[[nodiscard]] long long count(std::string_view arg);
inline constexpr argparse::Type<long long> COUNT{"int", count};

// Inserts the sample and keeps the newest `keep` rows of the table by row id;
// the caller commits. Fails with the errors of lib::db_sqlite.
[[nodiscard]] Result<Done> add_sample(db_sqlite::Connection& conn, const nlohmann::ordered_json& row,
                                      long long keep, std::string_view table = db_sqlite::DEFAULT_TABLE);

// The number of rows of the table that meet the condition, with the
// threshold bound to ":threshold" and `params` to the other names.
[[nodiscard]] Result<long long> count_over(
    db_sqlite::Connection& conn, std::string_view condition, double threshold,
    std::string_view table = db_sqlite::DEFAULT_TABLE,
    const nlohmann::ordered_json& params = nlohmann::ordered_json::object());

// CRIT when `count` rows meet the condition with `crit`, else WARN when
// `count` rows meet it with `warn`, else OK.
[[nodiscard]] Result<int> sustained_threshold_check(
    db_sqlite::Connection& conn, std::string_view condition, double warn, double crit,
    long long count, std::string_view table = db_sqlite::DEFAULT_TABLE,
    const nlohmann::ordered_json& params = nlohmann::ordered_json::object());

}  // namespace lib::breach
