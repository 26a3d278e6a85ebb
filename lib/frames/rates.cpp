/*
 * Turns stored counter readings into per-second rates. compute_load lists the distinct sensors,
 * reads each one's rows newest first and divides summed increases by summed seconds, over the
 * newest interval and over `count` rows. open_history prepares the database for such rows, and
 * newest_first reads one object's rows back in the same order. Errors come back as failed Results,
 * while a history too short for rates is an empty optional, which lets a caller choose
 * wait_for_more_data instead of reporting an error.
 */
#include "lib/frames/rates.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"

namespace lib::rates {

using json = nlohmann::ordered_json;

namespace {

// A number from a row: exact for integers.
struct Number {
    bool integer = false;
    std::int64_t i = 0;
    double f = 0;
};

std::optional<Number> number_of(const json& v) {
    // is_number_integer() is also true for unsigned JSON numbers, which can exceed the int64
    // range, so those take the double branch below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return Number{true, v.get<std::int64_t>(), 0};
    if (v.is_number()) return Number{false, 0, v.get<double>()};
    return std::nullopt;
}

double difference(const Number& a, const Number& b) {
    std::int64_t d;
    // Integer subtraction keeps small steps of huge counters: 9007199254740993 - 9007199254740992
    // gives 1, though both round to the same double. Doubles serve only when it overflows or a
    // side is no integer.
    if (a.integer && b.integer && !__builtin_sub_overflow(a.i, b.i, &d)) return static_cast<double>(d);
    auto as_double = [](const Number& n) { return n.integer ? static_cast<double>(n.i) : n.f; };
    return as_double(a) - as_double(b);
}

}  // namespace

long long count(std::string_view arg) {
    const long long value = argparse::to_int(arg);
    if (value < 2)
        throw argparse::ArgumentTypeError(
            fmt::format("must be 2 or more (the number of samples a rate spans), not '{}'", arg));
    return value;
}

Result<std::optional<std::vector<json>>> compute_load(db_sqlite::Connection& conn, std::string_view sensorcol,
                                                      const std::vector<std::string>& datacols, long long count,
                                                      std::string_view table) {
    using Loads = std::optional<std::vector<json>>;
    // rate() below reads row 1 and row count - 1, so a smaller count would let it reach past the
    // rows checked for.
    if (count < 2) return fail(fmt::format("Rates need a count of at least 2 samples, not {}.", count));
    std::string name = db_sqlite::reduce_table_name(table);
    auto sensors =
        db_sqlite::select(conn, fmt::format("SELECT DISTINCT {0} FROM {1} ORDER BY {0} ASC;", sensorcol, name), {}, false, false);
    if (!sensors.ok) return fail(std::move(sensors.error));
    if (sensors.value.empty()) return ok(Loads());

    // The column name doubles as the parameter name: for "name" the clause is WHERE name = :name,
    // and the object bound below uses the same key.
    std::string sql = fmt::format("SELECT * FROM {} WHERE {} = :{} ORDER BY timestamp DESC, rowid DESC;", name,
                                  sensorcol, sensorcol);
    std::vector<json> loads;
    for (const auto& sensor_row : sensors.value) {
        const json& sensor = sensor_row.at(0);
        auto rows = db_sqlite::select(conn, sql, json{{std::string(sensorcol), sensor}});
        if (!rows.ok) return fail(std::move(rows.error));
        // One short sensor also discards the records already built, so the caller gets every
        // sensor or none.
        if (static_cast<long long>(rows.value.size()) < count) return ok(Loads());

        auto number = [&](const json& row, const std::string& column) -> Result<Number> {
            auto it = row.find(column);
            std::optional<Number> n = it == row.end() ? std::nullopt : number_of(*it);
            if (!n)
                return fail(fmt::format("Column {} of {} {} holds no number: {}", column, sensorcol,
                                        txt::json2str(sensor), it == row.end() ? "missing" : txt::json2str(*it)));
            return ok(*n);
        };
        // Newest first: the rows the rates span and their times.
        const auto span = static_cast<std::size_t>(count);
        std::vector<Number> times;
        for (std::size_t i = 0; i < span; ++i) {
            auto t = number(rows.value[i], "timestamp");
            if (!t.ok) return fail(std::move(t.error));
            times.push_back(t.value);
        }
        // The increase of the column over the intervals from the newest row
        // back to row `last`, per second of those intervals. An interval in
        // which the counter went down (a restart, a reset) is left out.
        auto rate = [&](const std::string& column, std::size_t last) -> Result<double> {
            double increase = 0, seconds = 0;
            auto later = number(rows.value[0], column);
            if (!later.ok) return fail(std::move(later.error));
            // Counters 400, 100, 2000, 1000 at 10 s steps, newest first, grow by 300, -1900 and
            // 1000; the middle interval is skipped, so 1300 / 20 gives 65.
            for (std::size_t i = 1; i <= last; ++i) {
                auto earlier = number(rows.value[i], column);
                if (!earlier.ok) return fail(std::move(earlier.error));
                const double grown = difference(later.value, earlier.value);
                // Zero growth counts, so idle seconds still lower the rate.
                if (grown >= 0) {
                    increase += grown;
                    seconds += difference(times[i - 1], times[i]);
                }
                later = std::move(earlier);
            }
            // No seconds means that no interval was kept or that the kept ones lie within one
            // timestamp.
            return ok(seconds == 0 ? 0.0 : increase / seconds);
        };

        json load = json::object();
        load[std::string(sensorcol)] = sensor;
        for (const auto& column : datacols) {
            // SELECT * gives each row the same columns, so the newest row is enough to tell that
            // the table lacks one.
            if (!rows.value[0].contains(column)) continue;
            auto r1 = rate(column, 1);
            if (!r1.ok) return fail(std::move(r1.error));
            auto rn = rate(column, span - 1);
            if (!rn.ok) return fail(std::move(rn.error));
            load[column + "1"] = r1.value;
            load[column + "n"] = rn.value;
        }
        loads.push_back(std::move(load));
    }
    return ok(Loads(std::move(loads)));
}

Result<db_sqlite::Connection> open_history(const std::string& filename, std::string_view definition,
                                           std::string_view object_column) {
    auto conn = cache::open("", filename);
    if (!conn.ok) return conn;
    // The table must exist before its column can be indexed.
    if (auto made = db_sqlite::create_table(conn.value, definition); !made.ok) return fail(std::move(made.error));
    if (auto made = db_sqlite::create_index(conn.value, object_column); !made.ok) return fail(std::move(made.error));
    return conn;
}

Result<json> newest_first(db_sqlite::Connection& conn, std::string_view object_column, const std::string& object) {
    return db_sqlite::select(
        conn, fmt::format("SELECT * FROM {} WHERE {} = :object ORDER BY timestamp DESC, rowid DESC;",
                          db_sqlite::DEFAULT_TABLE, object_column),
        {{"object", object}});
}

void wait_for_more_data(db_sqlite::Connection& conn, int state) {
    // oao does not return, so the close has to come first.
    db_sqlite::close(conn);
    base::oao("Waiting for more data.", state);
}

}  // namespace lib::rates
