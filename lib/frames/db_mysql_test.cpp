// lib::db_mysql against the fixture's MariaDB server: connecting through
// option files, the failures an admin meets, rows and their types,
// parameters, the maps of variables and engines, and the frame's helpers.
#include "lib/frames/db_mysql.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/mariadb.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

namespace db = lib::db_mysql;
namespace fx = harness::mariadb;
using nlohmann::ordered_json;

// Opens the session most tests here work on, through client.cnf with neither a group nor a
// time-out given. A failed connect throws, so the test ends with the connection's own error
// instead of going on without a session. The move is spelled out because conn.value is a member,
// which a return statement does not move by itself.
db::Connection monitor() {
    auto conn = db::connect({fx::file("client.cnf"), std::nullopt, std::nullopt});
    if (!conn.ok) throw std::runtime_error(conn.error);
    return std::move(conn.value);
}

using harness::closed_port;

// Three ways to name the group: left out, "client" given outright, and "monitoring" for a file
// read under another group. The same checks run on each resulting session.
TEST(DbMysql, ConnectsThroughTheOptionFileAndItsGroup) {
    struct Case {
        const char* file;
        std::optional<std::string> group;
    };
    for (const Case& c :
         {Case{"client.cnf", std::nullopt}, Case{"client.cnf", "client"}, Case{"socket.cnf", "monitoring"}}) {
        auto conn = db::connect({fx::file(c.file), c.group, 3});
        ASSERT_TRUE(conn.ok) << c.file << ": " << conn.error;
        auto row = db::check_select_privileges(conn.value);
        ASSERT_TRUE(row.ok) << row.error;
        // The probe answers with a single row held as an object, so size() counts its columns:
        // "version" and nothing else.
        EXPECT_EQ(row.value.size(), 1u);
        EXPECT_NE(row.value.at("version").get<std::string>().find("MariaDB"), std::string::npos);
        auto user = db::select(conn.value, "select current_user() as u", {}, db::FETCHONE);
        ASSERT_TRUE(user.ok);
        // rfind with position 0 is a prefix test. The host after the @ is left open, since it
        // depends on how the session reached the server.
        EXPECT_EQ(user.value.at("u").get<std::string>().rfind("qmp_monitor@", 0), 0u) << user.value;
        EXPECT_TRUE(db::close(conn.value));
        EXPECT_FALSE(conn.value.is_open());
    }
}

TEST(DbMysql, ConnectionFailuresSayWhatWentWrong) {
    harness::TempDir tmp;
    // Cuts the password out of the fixture's file so the loop below can search the errors for it.
    // "password=" is 9 characters long: found at 10 with the newline at 22, the value starts at 19
    // and is 22 - 10 - 9 = 3 characters long.
    const std::string password = [] {
        std::string cnf = harness::read_file(fx::file("wrong-password.cnf"));
        auto at = cnf.find("password=");
        return cnf.substr(at + 9, cnf.find('\n', at) - at - 9);
    }();
    // Nothing creates this socket in the fresh temporary directory, so the system reports error 2,
    // no such file, which is the "(2)" in the expected text.
    const std::string no_socket = tmp.path() + "/none.sock";
    const std::string socket_cnf =
        tmp.write("socket.cnf", fmt::format("[client]\nsocket={}\nuser=x\npassword=y\n", no_socket));
    const std::string port = std::to_string(closed_port());
    const std::string port_cnf =
        tmp.write("port.cnf", fmt::format("[client]\nhost=127.0.0.1\nport={}\nuser=x\n", port));
    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {tmp.path() + "/missing.cnf", "Connecting to DB failed, Error: Cannot read the option file \"" +
                                          tmp.path() + "/missing.cnf\": No such file or directory"},
        {tmp.path(), "Connecting to DB failed, Error: Cannot read the option file \"" + tmp.path() +
                         "\": Is a directory"},
        {fx::file("wrong-password.cnf"),
         "Connecting to DB failed, Error: Access denied for user 'qmp_monitor'@'localhost' "
         "(using password: YES)"},
        {socket_cnf, "Connecting to DB failed, Error: Can't connect to local server through socket '" +
                         no_socket + "' (2)"},
        // The number is the system error, which depends on how the
        // connection attempt was made.
        {port_cnf, "Connecting to DB failed, Error: Can't connect to server on '127.0.0.1' ("},
    };
    for (const auto& c : cases) {
        auto conn = db::connect({c.file, std::nullopt, 2});
        EXPECT_FALSE(conn.ok) << c.file;
        // An expected text ending in "(" is compared as a prefix, the others in full. A new case
        // whose full text happens to end in "(" would be checked less strictly than it looks.
        if (c.error.back() == '(')
            EXPECT_EQ(conn.error.rfind(c.error, 0), 0u) << conn.error;
        else
            EXPECT_EQ(conn.error, c.error);
        // Checked for all the cases, not just the refused login, so no failure text may carry the
        // password.
        EXPECT_EQ(conn.error.find(password), std::string::npos);
    }
}

TEST(DbMysql, ConnectTimeOutEndsAHandshakeThatNeverComes) {
    // A listener that never accepts: the kernel completes the TCP handshake,
    // the server greeting never comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets bind pick a free one; getsockname below
    // reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // Goes in as the size of the buffer and comes back as the size of the address, so it must be
    // set before the call.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    harness::TempDir tmp;
    // sin_port is in network byte order and the option file wants the plain number, hence ntohs.
    auto cnf = tmp.write("silent.cnf",
                         fmt::format("[client]\nhost=127.0.0.1\nport={}\nuser=x\n", ntohs(addr.sin_port)));
    // The last value is the time-out under test. With no greeting ever sent, it is what brings the
    // call back.
    auto conn = db::connect({cnf, std::nullopt, 1});
    // The listener has to stay open until connect has returned. Closed earlier, the port would
    // refuse the connection and the test would pass without any waiting.
    close(fd);
    EXPECT_FALSE(conn.ok);
    EXPECT_EQ(conn.error.rfind("Connecting to DB failed, Error: ", 0), 0u) << conn.error;
}

TEST(DbMysql, ProbeFailsWithThePrivilegeText) {
    // A default-constructed connection was never opened, so the probe fails without a server being
    // involved.
    db::Connection none;
    auto row = db::check_select_privileges(none);
    EXPECT_FALSE(row.ok);
    EXPECT_EQ(row.error, "You probably did not get enough privileges for running SELECT statements.");
}

// One statement covers the types, and its second row shows that the JSON type follows the value in
// the row, not just the column.
TEST(DbMysql, RowsCarryTheColumnTypes) {
    auto conn = monitor();
    // Exact decimals keep every digit the server sends: whole ones are
    // integers where they fit, the others their text.
    auto rows = db::select(conn,
                           "select 1 as i, -5 as Neg, 18446744073709551615 as big, 2.50 as d, "
                           "sum(3) as s, 1.5e0 as f, 'a''b' as t, null as n, x'00ff' as bin, "
                           "cast('2024-01-02' as date) as day, 12345678901234567.89 as exact, "
                           "cast(123456789012345678901234567890 as decimal(40,0)) as huge union all "
                           "select 2, 0, 0, 0.5, 7, 0, 'c', 'n', '', null, -0.01, 0");
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), 2u);
    // "big" is 2^64 - 1, the largest unsigned 64-bit integer, and stays a number; "huge" goes
    // beyond that and comes as text. sum(3) is a decimal without a fraction, so it becomes the
    // integer 3, while 2.50 keeps its trailing zero as text. "bin" is compared with itself here
    // and checked on its own below.
    EXPECT_EQ(rows.value[0], ordered_json({{"i", 1},
                                           {"Neg", -5},
                                           {"big", 18446744073709551615ULL},
                                           {"d", "2.50"},
                                           {"s", 3},
                                           {"f", 1.5},
                                           {"t", "a'b"},
                                           {"n", nullptr},
                                           {"bin", rows.value[0]["bin"]},
                                           {"day", "2024-01-02"},
                                           {"exact", "12345678901234567.89"},
                                           {"huge", "123456789012345678901234567890"}}));
    // The length 2 is needed: built from the literal alone, the string would end at the leading
    // zero byte and be empty.
    EXPECT_TRUE(rows.value[0]["bin"] == std::string("\0\xff", 2));
    EXPECT_EQ(rows.value[1]["d"], "0.50");
    EXPECT_EQ(rows.value[1]["exact"], "-0.01");
    // The column is decimal(40,0) in both rows, yet 0 fits an integer and comes as one, where the
    // first row has text.
    EXPECT_EQ(rows.value[1]["huge"], 0);
    // Columns keep the order of the statement. Sorted by name, "Neg" would come first, as capitals
    // sort before small letters.
    EXPECT_EQ(rows.value[0].begin().key(), "i");
    // The text 'n' in a column whose first row is NULL: the two must not be mixed up.
    EXPECT_EQ(rows.value[1]["n"], "n");
    EXPECT_TRUE(rows.value[1]["day"].is_null());
}

TEST(DbMysql, FetchOneAndEmptyResults) {
    auto conn = monitor();
    // Has a column but no rows, unlike the SET statement further down, which has no result set at
    // all.
    const char* none = "select 1 as x from dual where 1 = 0";
    auto one = db::select(conn, none, {}, db::FETCHONE);
    ASSERT_TRUE(one.ok);
    // No row is null with FETCHONE, but an empty list without it, so callers have to test for the
    // two differently.
    EXPECT_TRUE(one.value.is_null());
    auto all = db::select(conn, none);
    ASSERT_TRUE(all.ok);
    EXPECT_TRUE(all.value.empty());
    auto first = db::select(conn, "select 1 as x union all select 2", {}, db::FETCHONE);
    ASSERT_TRUE(first.ok);
    // The first of two rows, as an object and not as a list of one.
    EXPECT_EQ(first.value, ordered_json({{"x", 1}}));
    // A statement without a result set gives no rows.
    auto set = db::select(conn, "set @qmp_x = 1");
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_TRUE(set.value.empty());
}

// The answer to one statement is read row by row and bounded: more rows or
// bytes than the bounds fail naming the statement's purpose, and the
// connection serves the next statement all the same.
TEST(DbMysql, AnswersAreBoundedInRowsAndBytes) {
    auto conn = monitor();
    const std::string rows_beyond =
        fmt::format("The database server sent more than {} rows for the numbers.", db::MAX_ROWS);
    const std::string bytes_beyond = "The database server sent more than 16 MiB for the numbers.";
    struct Case {
        const char* name;
        std::string sql;
        std::string error;  // empty: the whole answer comes
    };
    // mysql.seq_1_to_N is a table MariaDB's sequence engine makes up on the fly, with N rows in
    // the column seq. 16 rows of 1048576 bytes are 16777216 bytes, exactly 16 MiB, and still pass;
    // the extra 'y' is the one byte too many. So it is the cell contents that count towards the
    // bound.
    const Case cases[] = {
        {"rows at the bound", fmt::format("select seq from mysql.seq_1_to_{}", db::MAX_ROWS), ""},
        {"one row beyond", fmt::format("select seq from mysql.seq_1_to_{}", db::MAX_ROWS + 1), rows_beyond},
        {"16 MiB at the bound", "select repeat('x', 1048576) as x from mysql.seq_1_to_16", ""},
        {"one byte beyond", "select repeat('x', 1048576) as x from mysql.seq_1_to_16 union all select 'y'",
         bytes_beyond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto all = db::select(conn, c.sql, {}, "the numbers");
        // FETCHONE fails beyond the bounds too, although the first row alone would fit: the bounds
        // apply to the whole answer.
        auto first = db::select(conn, c.sql, {}, db::FETCHONE, "the numbers");
        std::size_t seen = 0;
        // each_row hands the rows to the callback and returns their number, which must match both
        // the callback's own count and the size of the list.
        auto each = db::each_row(conn, c.sql, {}, "the numbers", [&](ordered_json&&) { ++seen; });
        if (c.error.empty()) {
            ASSERT_TRUE(all.ok && first.ok && each.ok) << all.error << first.error << each.error;
            EXPECT_EQ(all.value.size(), each.value);
            EXPECT_EQ(seen, each.value);
            EXPECT_EQ(first.value, all.value.front());
        } else {
            EXPECT_EQ(all.error, c.error);
            EXPECT_EQ(first.error, c.error);
            EXPECT_EQ(each.error, c.error);
        }
        // Runs on the same connection after each case, so leftovers of an answer that was cut
        // short would show up here.
        auto next = db::select(conn, "select 1 as one", {}, db::FETCHONE);
        EXPECT_EQ(next.value, ordered_json({{"one", 1}})) << next.error;
    }
    // Without a purpose the statement names itself.
    EXPECT_EQ(db::select(conn, fmt::format("select seq from mysql.seq_1_to_{}", db::MAX_ROWS + 1)).error,
              fmt::format("The database server sent more than {0} rows for the statement \"select seq from "
                          "mysql.seq_1_to_{1}\".",
                          db::MAX_ROWS, db::MAX_ROWS + 1));
}

TEST(DbMysql, ParametersBecomeEscapedLiterals) {
    auto conn = monitor();
    // Holds both kinds of quotes, a backslash, a %s and a piece of SQL. It must come back as the
    // same text, and its own %s must not be taken for another placeholder.
    const std::string tricky = "it's a \\ \"test\" %s' or '1'='1";
    struct Case {
        const char* sql;
        db::Params data;
        ordered_json expected;
    };
    // 1.25 goes out as an exact decimal, so 1.25 * 2 has two decimal places and comes back as the
    // text "2.50"; a floating-point literal would give the number 2.5. The string "1" stays text
    // next to the integer 2. With parameters, %% shrinks to a single %.
    const Case cases[] = {
        {"select %s as v", {tricky}, {{"v", tricky}}},
        {"select %s + 1 as v", {41}, {{"v", 42}}},
        {"select %s * 2 as v", {1.25}, {{"v", "2.50"}}},
        {"select %s is null as v", {nullptr}, {{"v", 1}}},
        {"select %s as v", {true}, {{"v", 1}}},
        {"select '100%%' as p, %s as v", {"x"}, {{"p", "100%"}, {"v", "x"}}},
        {"select %s as a, %s as b", {"1", 2}, {{"a", "1"}, {"b", 2}}},
        // Without parameters a statement goes out unchanged, % and all.
        {"select '5%s%%' as v", {}, {{"v", "5%s%%"}}},
    };
    for (const auto& c : cases) {
        auto row = db::select(conn, c.sql, c.data, db::FETCHONE);
        ASSERT_TRUE(row.ok) << c.sql << ": " << row.error;
        EXPECT_EQ(row.value, c.expected) << c.sql;
    }
}

TEST(DbMysql, FailedStatementsQuoteStatementErrorAndData) {
    auto conn = monitor();
    auto bad = db::select(conn, "select nothing\nfrom nowhere");
    EXPECT_FALSE(bad.ok);
    // The session has no default database, which is why the other statements in these tests write
    // out the schema. The line break in the statement is kept, and no parameters show as [].
    EXPECT_EQ(bad.error, "Query failed: select nothing\nfrom nowhere, Error: No database selected, Data: []");
    // mysql.nowhere does not exist either, but the error is about the count: parameters are
    // matched to placeholders before the server sees the statement. In the data, null is written
    // as None.
    auto with = db::select(conn, "select * from mysql.nowhere where a = %s and b = %s", {"x'y", 1, nullptr});
    EXPECT_FALSE(with.ok);
    EXPECT_EQ(with.error,
              "Query failed: select * from mysql.nowhere where a = %s and b = %s, Error: "
              "3 parameters for 2 %s placeholders, Data: [\"x'y\", 1, None]");
    auto few = db::select(conn, "select %s, %s", {1});
    EXPECT_EQ(few.error,
              "Query failed: select %s, %s, Error: 1 parameters for 2 %s placeholders, "
              "Data: [1]");
    auto missing = db::select(conn, "select * from mysql.no_such_table");
    EXPECT_EQ(missing.error,
              "Query failed: select * from mysql.no_such_table, Error: Table "
              "'mysql.no_such_table' doesn't exist, Data: []");
}

TEST(DbMysql, SessionsNeverCommit) {
    fx::Admin admin;
    // Built from the admin session, so it is declared after it and destroyed before it.
    fx::Scratch scratch(admin, "qmp_db_mysql_commit");
    // InnoDB matters here: in an engine without transactions the uncommitted row would stay, and
    // the first count would be 1.
    admin.exec("create table qmp_db_mysql_commit.t (v int) engine=innodb");
    auto count = [&] {
        return admin.exec("select count(*) as n from qmp_db_mysql_commit.t")[0]["n"].get<int>();
    };
    {
        auto conn = db::connect({fx::file("admin.cnf"), std::nullopt, 3});
        ASSERT_TRUE(conn.ok) << conn.error;
        ASSERT_TRUE(db::select(conn.value, "insert into qmp_db_mysql_commit.t values (1)").ok);
        // Closing without a commit discards the insert, so the admin session counts 0 rows.
        db::close(conn.value);
    }
    admin.commit();  // a fresh snapshot for the admin session
    EXPECT_EQ(count(), 0);
    {
        auto conn = db::connect({fx::file("admin.cnf"), std::nullopt, 3});
        ASSERT_TRUE(conn.ok) << conn.error;
        ASSERT_TRUE(db::select(conn.value, "insert into qmp_db_mysql_commit.t values (2)").ok);
        // The same insert followed by a commit. The count of 1 below is this row alone, as the
        // first one never arrived.
        auto done = db::commit(conn.value);
        EXPECT_TRUE(done.ok) << done.error;
    }
    admin.commit();
    EXPECT_EQ(count(), 1);
    db::Connection none;
    EXPECT_EQ(db::commit(none).error, "Error: no connection");
}

TEST(DbMysql, CloseOfADroppedConnectionStillSucceeds) {
    fx::Admin admin;
    auto conn = monitor();
    // Asked on the session that is to be killed, so the admin session ends exactly this one.
    auto id = db::select(conn, "select connection_id() as id", {}, db::FETCHONE);
    ASSERT_TRUE(id.ok);
    admin.exec(fmt::format("kill {}", id.value["id"].get<long long>()));
    auto after = db::select(conn, "select 1");
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.error.rfind("Query failed: select 1, Error: ", 0), 0u) << after.error;
    EXPECT_TRUE(db::close(conn));
    // Closing a second time succeeds as well, so callers need not keep track of whether they have
    // closed already.
    EXPECT_TRUE(db::close(conn));
}

TEST(DbMysql, VariablesAndStatusBecomeOneMap) {
    EXPECT_EQ(db::show_statement("variables", {"open_files_limit", "table_open_cache"}),
              "show global variables where variable_name like 'open_files_limit' or "
              "variable_name like 'table_open_cache';");
    EXPECT_EQ(db::show_statement("status", {"Open_files"}),
              "show global status where variable_name like 'Open_files';");
    auto conn = monitor();
    auto vars = db::get_vars(conn, {"open_files_limit", "max_connections", "no_such_variable"});
    ASSERT_TRUE(vars.ok) << vars.error;
    // A name the server does not know is simply missing from the map and is no error. Values stay
    // text, even numeric ones. 20 and 105 come from the fixture server, so a change to its
    // settings has to be followed here.
    EXPECT_EQ(vars.value, (db::VarMap{{"max_connections", "20"}, {"open_files_limit", "105"}}));
    auto status = db::get_status(conn, {"Uptime", "Open_files"});
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value.size(), 2u);
    EXPECT_GT(db::need_int(status.value, "Uptime"), 0);

    // Rows of an ordinary SELECT: every column; later rows win.
    db::Rows rows = {{{"Variable_name", "a"}, {"Value", "1"}},
                     {{"x", 1}, {"y", "two"}},
                     {{"Variable_name", "a"}, {"Value", "3"}},
                     {{"Variable_name", "only name"}}};
    // A row with both Variable_name and Value becomes one entry, name to value: "a" is first "1",
    // then "3" from the later row. Rows lacking either of the two are copied column by column,
    // which is how "Variable_name" itself becomes a key in the last one.
    EXPECT_EQ(db::lod2dict(rows),
              (db::VarMap{{"a", "3"}, {"x", 1}, {"y", "two"}, {"Variable_name", "only name"}}));
    EXPECT_TRUE(db::lod2dict({}).empty());
}

TEST(DbMysql, EngineMap) {
    struct Case {
        const char* engine;
        const char* support;
        const char* key;
        const char* value;
    };
    // Keys are "have_" and the engine's name in small letters, except that FEDERATED and BLACKHOLE
    // get "_engine" appended and BerkeleyDB becomes "bdb". DEFAULT turns into YES, since the
    // default engine is available; the other support values pass unchanged.
    const Case cases[] = {
        {"FEDERATED", "NO", "have_federated_engine", "NO"},
        {"BLACKHOLE", "YES", "have_blackhole_engine", "YES"},
        {"BerkeleyDB", "DISABLED", "have_bdb", "DISABLED"},
        {"InnoDB", "DEFAULT", "have_innodb", "YES"},
        {"Aria", "YES", "have_aria", "YES"},
        {"MEMORY", "YES", "have_memory", "YES"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db::engine_entry(c.engine, c.support),
                  std::make_pair(std::string(c.key), std::string(c.value)));

    auto conn = monitor();
    auto engines = db::get_engines(conn);
    ASSERT_TRUE(engines.ok) << engines.error;
    EXPECT_EQ(engines.value.at("have_innodb"), "YES");
    EXPECT_EQ(engines.value.at("have_aria"), "YES");
    EXPECT_EQ(engines.value.at("have_myisam"), "YES");
    EXPECT_FALSE(engines.value.contains("have_InnoDB"));
}

TEST(DbMysql, ValuesTheRulesNeed) {
    // Values are text, as the server sends them, apart from "i", which shows that a JSON number is
    // accepted too.
    const db::VarMap map = {{"n", "1024"}, {"neg", "-1"}, {"f", "10.000000"}, {"empty", ""}, {"i", 7}};
    EXPECT_EQ(db::need_int(map, "n"), 1024);
    EXPECT_EQ(db::need_int(map, "neg"), -1);
    EXPECT_EQ(db::need_int(map, "i"), 7);
    EXPECT_EQ(db::need_float(map, "f"), 10.0);
    // need gives the text of a value, so the number 7 comes back as "7".
    EXPECT_EQ(db::need(map, "i"), "7");
    EXPECT_EQ(db::find(map, "empty"), "");
    // find tells an empty value from a missing one; find_nonempty treats both as missing.
    EXPECT_EQ(db::find_nonempty(map, "empty"), std::nullopt);
    EXPECT_EQ(db::find(map, "none"), std::nullopt);
    // The first name the row has, NULL included.
    const ordered_json row = {{"Seconds_Behind_Source", nullptr}, {"Seconds_Behind_Master", 3}};
    // The order of the names asked for decides, not that of the row, where Seconds_Behind_Source
    // stands first.
    EXPECT_EQ(db::need_cell(row, {"Seconds_Behind_Master", "Seconds_Behind_Source"}), 3);
    EXPECT_TRUE(db::need_cell(row, {"Seconds_Behind_Source", "Seconds_Behind_Master"}).is_null());
    struct Case {
        std::function<void()> call;
        const char* error;
    };
    // "10.000000" is refused as an integer, though need_float takes it above. A null in place of
    // the row, as FETCHONE gives for an empty result, reads as a value not reported. When several
    // names were asked for, the error lists them all.
    const Case cases[] = {
        {[&] { (void)db::need_int(map, "none"); }, "the server did not report \"none\""},
        {[&] { (void)db::need(map, "none"); }, "the server did not report \"none\""},
        {[&] { (void)db::need_int(map, "f"); }, "\"f\" is not a whole number: \"10.000000\""},
        {[&] { (void)db::need_float(map, "empty"); }, "\"empty\" is not a number: \"\""},
        {[&] { (void)db::need_int(ordered_json(nullptr), "cnt"); }, "the server did not report \"cnt\""},
        {[&] { (void)db::need_cell(ordered_json{{"Seconds", 1}}, {"Seconds_Behind_Master", "Seconds_Behind_Source"}); },
         "the server did not report \"Seconds_Behind_Master\" or \"Seconds_Behind_Source\""},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached when the call returns without throwing. It records the failure without
            // ending the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(DbMysql, PerformanceDataAndMarkers) {
    // After the value and its unit come warning, critical, minimum and maximum, separated by
    // semicolons. The minimum is 0 throughout, and the unit % brings a maximum of 100. The 95
    // given for "w" lands in the warning field, and each entry ends in a space, the last one
    // included.
    EXPECT_EQ(db::perfdata({{"a", 5}, {"b", "1024", "B"}, {"pct", 92.3, "%"}, {"w", 1.5, "%", 95}}),
              "'a'=5;;;0; 'b'=1024B;;;0; 'pct'=92.3%;;;0;100 'w'=1.5%;95;;0;100 ");
    db::Verdict v;
    EXPECT_EQ(v.state, lib::base::STATE_OK);
    // warn() does two things: it returns the marker for the output and raises the state, which the
    // next line checks. The order of these lines therefore matters.
    EXPECT_EQ(v.warn(), " [WARNING]");
    EXPECT_EQ(v.state, lib::base::STATE_WARN);
}

}  // namespace
