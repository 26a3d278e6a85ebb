// sqldb-tuning-advice: three best-practice settings of a MySQL/MariaDB
// server (innodb_stats_on_metadata, concurrent_insert,
// innodb_file_per_table).
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;

// Judges three server settings and joins a sentence for each finding into one message. main_
// fetches the variables and the engine list over one connection, closes it, and lets judge work on
// the two maps alone. The findings are independent, so up to three can appear together.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks MySQL/MariaDB best-practice settings.";

db::Verdict judge(const db::VarMap& vars, const db::EngineMap& engines) {
    db::Verdict v;
    // A server without this variable gets no finding.
    if (db::find_nonempty(vars, "innodb_stats_on_metadata") == "ON")
        v.message += fmt::format(
            "Stat are updated during querying INFORMATION_SCHEMA{}. Set innodb_stats_on_metadata to OFF. ", v.warn());
    // Compared in both spellings, the number and the name.
    const std::string concurrent = db::need(vars, "concurrent_insert");
    if (concurrent == "0" || concurrent == "NEVER")
        v.message +=
            fmt::format("Concurrent INSERTs are off{}. Set concurrent_insert to AUTO or ALWAYS. ", v.warn());
    // File per table matters only where InnoDB is available. There, a missing
    // innodb_file_per_table counts as not ON and is reported.
    auto innodb = engines.find("have_innodb");
    if (innodb != engines.end() && innodb->second == "YES" && db::find(vars, "innodb_file_per_table") != "ON")
        v.message += fmt::format("InnoDB File per table is not activated{}. Set innodb_file_per_table to ON. ",
                                 v.warn());
    // An empty message means that no check above found anything.
    if (v.message.empty()) v.message = "Everything is ok.";
    return v;
}

void main_(int argc, char** argv) {
    const db::Options options = db::parse_args(argc, argv, DESCRIPTION, VERSION);
    db::Connection conn = db::open(options);
    const db::VarMap vars = lib::base::coe(
        db::get_vars(conn, {"concurrent_insert", "innodb_file_per_table", "innodb_stats_on_metadata"}));
    const db::EngineMap engines = lib::base::coe(db::get_engines(conn));
    // Both maps are complete by now, so judging needs no open session.
    db::close(conn);
    db::conclude(judge(vars, engines), options);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
