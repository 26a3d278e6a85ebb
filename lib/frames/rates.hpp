// Rates from a history of counter readings kept in an SQLite table (network
// interfaces, disks, appliance counters): per sensor, the change per second
// between the newest reading and the one before it, and over the whole
// history the plugin keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::rates {

// The value of --count, the number of samples a rate over the history spans
// and the number each object keeps: a whole number of 2 or more. One sample
// gives no rate, so every run would wait for more data; the parser refuses
// it.
[[nodiscard]] long long count(std::string_view arg);
inline constexpr argparse::Type<long long> COUNT{"int", count};

// Rates per second from a history of counter readings with a "timestamp"
// column (epoch seconds; rows of equal time by row id): per distinct value of
// the sensor column (ascending), a record of the sensor value and, for each
// data column c present in the newest row, c+"1" (rate between the newest and
// the previous row) and c+"n" (between the newest and the count-th newest
// row), 0 where the time difference is 0. A counter that went down between
// two rows was reset (a restart, counters cleared): that interval is left
// out, its increase and its time alike, so a rate is never negative; a rate
// with no interval left is 0. None when any sensor has fewer than `count`
// rows or the table is empty. count must be at least 2; data values must be
// numbers.
[[nodiscard]] Result<std::optional<std::vector<nlohmann::ordered_json>>> compute_load(
    db_sqlite::Connection& conn, std::string_view sensorcol, const std::vector<std::string>& datacols,
    long long count, std::string_view table = db_sqlite::DEFAULT_TABLE);

// A plugin's history in the temporary directory, in the file of its cache
// (whose table keeps the highest rates seen), with the history table
// `definition` and an index over the object column.
[[nodiscard]] Result<db_sqlite::Connection> open_history(const std::string& filename, std::string_view definition,
                                                         std::string_view object_column);

// One object's rows of the history, newest first (rows of one second by row
// id, the later one first).
[[nodiscard]] Result<nlohmann::ordered_json> newest_first(db_sqlite::Connection& conn, std::string_view object_column,
                                                          const std::string& object);

// Ends the run while an object lacks the samples for a rate, "Waiting for
// more data.": the state reached so far, no performance data, whatever
// --always-ok says. The history is closed first, its writes committed or
// not as they stand.
[[noreturn]] void wait_for_more_data(db_sqlite::Connection& conn, int state);

}  // namespace lib::rates
