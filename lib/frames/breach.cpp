/*
 * Keeps a bounded sample history in SQLite and turns it into a state by counting the rows over
 * each threshold. A run calls add_sample() before sustained_threshold_check(), so that its own
 * sample is judged too. Database errors are handed back through Result at every step.
 */
#include "lib/frames/breach.hpp"

#include <fmt/format.h>

#include "lib/core/globals.hpp"

namespace lib::breach {

long long count(std::string_view arg) {
    const long long value = argparse::to_int(arg);
    if (value < 1)
        throw argparse::ArgumentTypeError(
            fmt::format("must be 1 or more (the number of samples kept and judged), not '{}'", arg));
    return value;
}

// The insert comes first so that the cut counts the new row among the newest; if it fails, the old
// rows stay untouched.
Result<Done> add_sample(db_sqlite::Connection& conn, const nlohmann::ordered_json& row,
                        long long keep, std::string_view table) {
    auto inserted = db_sqlite::insert(conn, row, table);
    if (!inserted.ok) return inserted;
    return db_sqlite::cut(conn, table, keep);
}

Result<long long> count_over(db_sqlite::Connection& conn, std::string_view condition,
                             double threshold, std::string_view table,
                             const nlohmann::ordered_json& params) {
    // Works on a copy, as `params` belongs to the caller; an entry named "threshold" in it is
    // overwritten.
    nlohmann::ordered_json bound = params;
    bound["threshold"] = threshold;
    const std::string sql = fmt::format("SELECT count(*) AS cnt FROM \"{}\" WHERE {};",
                                        db_sqlite::reduce_table_name(table), condition);
    auto rows = db_sqlite::select(conn, sql, bound, true);
    if (!rows.ok) return fail(std::move(rows.error));
    return ok(rows.value.at("cnt").get<long long>());
}

Result<int> sustained_threshold_check(db_sqlite::Connection& conn, std::string_view condition,
                                      double warn, double crit, long long count,
                                      std::string_view table, const nlohmann::ordered_json& params) {
    auto over_crit = count_over(conn, condition, crit, table, params);
    if (!over_crit.ok) return fail(std::move(over_crit.error));
    // Tests for equality, so no more than `count` rows may qualify. With a count of 5, four rows
    // over the threshold do not alert, and neither would six.
    if (over_crit.value == count) return ok(base::STATE_CRIT);
    auto over_warn = count_over(conn, condition, warn, table, params);
    if (!over_warn.ok) return fail(std::move(over_warn.error));
    return ok(over_warn.value == count ? base::STATE_WARN : base::STATE_OK);
}

}  // namespace lib::breach
