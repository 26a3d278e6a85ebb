/*
 * Runs the SQLite layer against real files in throwaway directories and compares the rows, counts
 * and error texts it gives back. A test opens one or more connections, writes through them, and
 * then checks either through the same connection, which sees its own open transaction, or by
 * directory, which shows what was committed to the file. Locking is tested with a second
 * connection or with forked children, where pipes fix the order of events. Error texts are
 * compared almost everywhere in full, so a change of wording in the library has to be made here
 * too.
 */
#include "lib/io/db_sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/io/cache.hpp"
#include "testing/env.hpp"
#include "testing/run.hpp"
#include "testing/sqlite.hpp"

namespace {

using namespace lib::db_sqlite;
using json = nlohmann::ordered_json;

using harness::open_db;
using harness::count_rows;
using harness::rows_of;

// ---------------------------------------------------------------------------
// Files and connections

TEST(Connect, DefaultFileInTheTemporaryDirectory) {
    harness::TempDir tmp;
    // The default directory depends on the environment, so the connection is made in a separate
    // process that gets tmp as its temporary directory, and this process keeps its own setting.
    auto r = harness::run(harness::beside_runner("sqlite_worker"), {"connect-default"}, {.tmpdir = tmp.path()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() + "/quorvane-monitoring-plugins-sqlite.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Connect, FailuresNameTheFile) {
    harness::TempDir tmp;
    // The parent directory is missing, so the file can be neither inspected nor created. The full
    // path stands twice in the error: once in the prefix and once in the reason.
    auto r = connect(tmp.path() + "/missing-dir", "x.db");
    ASSERT_FALSE(r.ok);
    const std::string file = tmp.path() + "/missing-dir/x.db";
    EXPECT_EQ(r.error, "Connecting to DB " + file + " failed, Error: cannot inspect " + file + ": No such file or directory");
}

// The regular files in `dir` by name, with their content.
std::map<std::string, std::string> regular_files(const std::string& dir) {
    std::map<std::string, std::string> found;
    // is_regular_file() follows links, so a link to a regular file would pass it; the second check
    // keeps such links out. A file with two hard links is listed under both names.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink())
            found[entry.path().filename().string()] = harness::read_file(entry.path().string());
    return found;
}

// A file that cannot serve is refused at connect, the reason naming the
// file and what is wrong with it; the files stay as they were.
TEST(Connect, FilesThatCannotServeAreRefusedWithTheCause) {
    // Changing a file's owner needs root, and the skip covers the whole table, including the cases
    // that would work without it.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* name;
        // Puts the file into the state under test, in a directory used for this case alone. An
        // ASSERT inside it returns from the lambda and not from the test, so the loop carries on
        // to connect().
        std::function<void(const harness::TempDir& tmp, const std::string& file)> plant;
        std::string reason;  // "{}" stands for the database file
    };
    // Makes a proper database with one table and closes it on return, so that what a case changes
    // afterwards is the one thing wrong with it. The directory is the path up to the last slash:
    // "/x/t.db" gives "/x".
    auto made = [](const std::string& file) {
        auto conn = connect(file.substr(0, file.rfind('/')), "t.db");
        ASSERT_TRUE(conn.ok) << conn.error;
        ASSERT_TRUE(create_table(conn.value, "n INT").ok);
    };
    // Lives outside the cases because the lock of the "locked" case must last after its plant
    // function has returned, until connect() has been tried.
    Connection holder;
    // Each case leaves the other properties in order, so that one check alone can refuse the file.
    // The 4096 bytes of "x", for example, are our own regular file with mode 0600, which leaves
    // the content as the reason.
    const Case cases[] = {
        {"another user's",
         [&](const harness::TempDir&, const std::string& f) {
             made(f);
             ASSERT_EQ(::chown(f.c_str(), NOBODY, NOBODY), 0);
         },
         "{} is owned by another user"},
        {"readable by others",
         [&](const harness::TempDir&, const std::string& f) {
             made(f);
             ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
         },
         "{} may be read or written by group or others (mode 0644)"},
        {"no database",
         [](const harness::TempDir& tmp, const std::string&) { tmp.write("t.db", std::string(4096, 'x'), 0600); },
         "{} is not a database"},
        {"a directory", [](const harness::TempDir&, const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); },
         "{} is not a regular file"},
        // A second name of another file of ours: SQLite would write a
        // database, or a journal, into that file.
        {"a hard link",
         [](const harness::TempDir& tmp, const std::string& f) {
             // The link raises the file's link count to 2. The file is empty, which SQLite would
             // take for a new database, so without the check on the count it would be written to.
             ASSERT_EQ(::link(tmp.write("other", "", 0600).c_str(), f.c_str()), 0);
         },
         "{} has more than one name (a hard link)"},
        {"a hard link at the journal",
         [&](const harness::TempDir& tmp, const std::string& f) {
             made(f);
             // SQLite keeps its rollback journal beside the database under the name with
             // "-journal" added. The database itself is in order here, so the reason has to name
             // the journal.
             ASSERT_EQ(::link(tmp.write("other", "precious", 0600).c_str(), (f + "-journal").c_str()), 0);
         },
         "{}-journal has more than one name (a hard link)"},
        {"another user's journal",
         [&](const harness::TempDir& tmp, const std::string& f) {
             made(f);
             tmp.write("t.db-journal", std::string(4096, 'j'), 0600);
             // SQLite may play a leftover journal back into the database when it opens it, so
             // whoever owns the journal could change the content. It must be refused although the
             // database is ours.
             ASSERT_EQ(::chown((f + "-journal").c_str(), NOBODY, NOBODY), 0);
         },
         "{}-journal is owned by another user"},
        {"locked",
         [&](const harness::TempDir& tmp, const std::string& f) {
             made(f);
             auto conn = connect(tmp.path(), "t.db");
             ASSERT_TRUE(conn.ok) << conn.error;
             // Moved out of the lambda; otherwise the connection would close on return and release
             // the lock before connect() is tried.
             holder = std::move(conn.value);
             // An exclusive transaction shuts out readers too, so even reading the header fails; a
             // plain write lock would still let connect() through. SQLite keeps connections of one
             // process apart, so no second process is needed.
             ASSERT_TRUE(select(holder, "BEGIN EXCLUSIVE;").ok);
         },
         "{} is locked by another process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        const std::string file = tmp.path() + "/t.db";
        c.plant(tmp, file);
        // Taken after planting, so that it holds the prepared state and a later difference can
        // come from connect() alone.
        const auto before = regular_files(tmp.path());
        // With no waiting time the locked case fails at once instead of after 5 seconds.
        auto r = connect(tmp.path(), "t.db", std::chrono::milliseconds(0));
        ASSERT_FALSE(r.ok);
        // The inner format puts the path into the reason: "{}-journal is owned by another user"
        // becomes "<tmp>/t.db-journal is owned by another user". It needs fmt::runtime because the
        // pattern is not known at compile time.
        EXPECT_EQ(r.error, fmt::format("Connecting to DB {} failed, Error: {}", file,
                                       fmt::format(fmt::runtime(c.reason), file)));
        // Releases the lock of the "locked" case before its directory goes away. In the other
        // cases holder is already closed, and closing again does no harm.
        close(holder);
        // Compares names and bytes, so an altered file, a deleted one and a newly created journal
        // would all show.
        EXPECT_EQ(regular_files(tmp.path()), before);
    }
}

// A database's schema cannot make plain statements call functions with side
// effects.
TEST(Connect, SchemasAreNotTrusted) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // Registered without SQLITE_INNOCUOUS, so SQLite refuses the function when a view or trigger
    // calls it while trusted_schema is off. Called directly in a statement it would still work.
    ASSERT_EQ(sqlite3_create_function_v2(
                  conn.handle(), "side_effect", 0, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }, nullptr, nullptr,
                  nullptr),
              SQLITE_OK);
    // Creating the view succeeds because its body is not run yet; the refusal comes when the view
    // is read.
    ASSERT_TRUE(select(conn, "CREATE VIEW v AS SELECT side_effect() AS n;").ok);
    auto r = select(conn, "SELECT n FROM v;");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Query failed: SELECT n FROM v;, Error: unsafe use of side_effect(), Data: {}");
}

TEST(Connect, SymbolicLinkAtTheNameIsNotFollowed) {
    harness::TempDir tmp;
    std::string target = tmp.write("target", "untouched");
    ASSERT_EQ(::symlink(target.c_str(), (tmp.path() + "/link.db").c_str()), 0);
    // A link to a name that does not exist: following it would create "nowhere", which the last
    // check looks for.
    ASSERT_EQ(::symlink((tmp.path() + "/nowhere").c_str(), (tmp.path() + "/dangling.db").c_str()), 0);
    for (const char* name : {"link.db", "dangling.db"}) {
        auto r = connect(tmp.path(), name);
        // A refusal at connect() and one at the first write both satisfy the test; what counts is
        // that nothing arrives at the link's target.
        if (r.ok) {
            EXPECT_FALSE(create_table(r.value, "a INT").ok) << name;
        }
    }
    EXPECT_EQ(harness::read_file(target), "untouched");
    EXPECT_NE(::access((tmp.path() + "/nowhere").c_str(), F_OK), 0);
}

TEST(Connect, LinkedDirectoriesOnTheWayAreFine) {
    harness::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp.path() + "/real").c_str(), 0700), 0);
    // Here the link is a directory on the way and not the database itself. The check must not go
    // so far as to refuse it, and the file has to appear in the directory the link leads to.
    ASSERT_EQ(::symlink((tmp.path() + "/real").c_str(), (tmp.path() + "/via").c_str()), 0);
    auto conn = connect(tmp.path() + "/via", "t.db");
    ASSERT_TRUE(conn.ok) << conn.error;
    ASSERT_TRUE(create_table(conn.value, "a INT").ok);
    EXPECT_EQ(::access((tmp.path() + "/real/t.db").c_str(), F_OK), 0);
}

TEST(Connect, ClosedConnectionsFailCleanly) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    EXPECT_TRUE(close(conn));
    // Closing twice succeeds, so cleanup code need not know whether the connection is still open.
    EXPECT_TRUE(close(conn));
    auto r = select(conn, "SELECT 1;");
    ASSERT_FALSE(r.ok);
    // select() reports the closed connection in its usual query form with the parameters, while
    // commit() has no SQL to name and gives the bare reason.
    EXPECT_EQ(r.error, "Query failed: SELECT 1;, Error: Cannot operate on a closed database., Data: {}");
    EXPECT_EQ(commit(conn).error, "Error: Cannot operate on a closed database.");
}

// ---------------------------------------------------------------------------
// Transactions

TEST(Transactions, WritesWithoutCommitAreDiscarded) {
    harness::TempDir tmp;
    {
        auto conn = open_db(tmp.path());
        ASSERT_TRUE(create_table(conn, "name TEXT").ok);  // outside a transaction: at once
        ASSERT_TRUE(insert(conn, {{"name", "closed"}}).ok);
        // Closing succeeds in spite of the open transaction; the insert is dropped without an
        // error.
        ASSERT_TRUE(close(conn));
    }
    // The count of 0 shows two things: the row is gone, and the table is there, since its creation
    // came before the first write and took effect at once.
    EXPECT_EQ(count_rows(tmp.path(), "perfdata"), 0);
    {
        auto conn = open_db(tmp.path());
        // The same loss by way of the destructor, without a call to close().
        ASSERT_TRUE(insert(conn, {{"name", "dropped"}}).ok);
    }  // the handle goes away without commit
    EXPECT_EQ(count_rows(tmp.path(), "perfdata"), 0);
    {
        auto conn = open_db(tmp.path());
        ASSERT_TRUE(insert(conn, {{"name", "kept"}}).ok);
        // Creation inside the open transaction goes with it.
        ASSERT_TRUE(create_table(conn, "x INT", "inside").ok);
        ASSERT_TRUE(commit(conn).ok);
        // The commit ended the first transaction, so this insert opens a second one. The table
        // created next belongs to it and disappears with it, while "inside" was committed with the
        // first.
        ASSERT_TRUE(insert(conn, {{"name", "after commit"}}).ok);
        ASSERT_TRUE(create_table(conn, "x INT", "discarded").ok);
    }
    auto conn = open_db(tmp.path());
    EXPECT_EQ(rows_of(conn, "SELECT name FROM perfdata;"), json::parse(R"([{"name": "kept"}])"));
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              json::parse(R"([{"name": "inside"}, {"name": "perfdata"}])"));
    // Committing with nothing open is no error, so callers may commit whether or not they wrote.
    EXPECT_TRUE(commit(conn).ok) << "commit without a transaction";
}

TEST(Transactions, LockHeldByAnotherRunIsWaitedFor) {
    harness::TempDir tmp;
    {
        auto conn = open_db(tmp.path());
        ASSERT_TRUE(create_table(conn, "n INT").ok);
    }
    // Tells the parent when the child holds the write lock. Without it the parent might insert
    // first and there would be no wait to test.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The first connection is closed before the fork and each process opens its own afterwards,
    // because an SQLite connection must not be carried across a fork.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto conn = connect(tmp.path(), "t.db");
        bool ok = conn.ok && insert(conn.value, {{"n", 1}}).ok;  // holds the write lock
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        // Keeps the lock for 700 ms: long enough for the parent to run into it, and well below the
        // 5 seconds it is ready to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // The commit releases the lock. The child then leaves through _exit, which runs no
        // destructors, so its copy of tmp does not touch the directory the parent still uses.
        ok = ok && commit(conn.value).ok;
        ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child reports. The parent has closed its own writing end, so a child that
    // dies early gives end of file, which fails the check instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, '1');
    auto conn = open_db(tmp.path());
    // Starts while the child still sleeps on the lock, so it succeeds only by waiting for the
    // child's commit.
    auto r = insert(conn, {{"n", 2}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(commit(conn).ok);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 0 means a normal exit with code 0, so the child's insert and its late commit both
    // worked.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_rows(tmp.path(), "perfdata"), 2);
}

TEST(Transactions, LockHeldLongerThanFiveSecondsFails) {
    harness::TempDir tmp;
    auto holder = open_db(tmp.path());
    ASSERT_TRUE(create_table(holder, "n INT").ok);
    // Opens a transaction that is not committed during the test, so the write lock is held
    // throughout.
    ASSERT_TRUE(insert(holder, {{"n", 1}}).ok);
    // Opening still works, because a pending write lets others read. The insert that follows waits
    // the default 5 seconds before it fails, which is also how long this test takes.
    auto waiter = open_db(tmp.path());
    auto r = insert(waiter, {{"n", 2}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, R"(Query failed: INSERT INTO "perfdata" (n) VALUES (:n);, Error: database is locked, Data: {'n': 2})");
}

// ---------------------------------------------------------------------------
// Tables, rows and queries

TEST(Tables, NamesAreReducedAndIndexesNamedBySha1) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    EXPECT_EQ(reduce_table_name("per-data.host!"), "perdatahost");
    // Quote, semicolon, spaces and dashes are dropped, so the text cannot end the quoted name in
    // the SQL and start a statement of its own.
    EXPECT_EQ(reduce_table_name("a\"; DROP TABLE x; --"), "aDROPTABLEx");
    ASSERT_TRUE(create_table(conn, "name TEXT NOT NULL, timestamp INT NOT NULL", "per-data.host!").ok);
    ASSERT_TRUE(create_index(conn, "name, timestamp", "per-data.host!").ok);
    ASSERT_TRUE(create_index(conn, "name, timestamp", "perdatahost").ok) << "the same name again";
    // Other columns give another index name. That the index is unique does not enter the name: the
    // hash expected below is of the table and "name" alone.
    ASSERT_TRUE(create_index(conn, "name", "perdatahost", true).ok);
    // The hash is taken over the reduced table name followed directly by the column text as given,
    // space included: "perdatahost" and "name, timestamp" make "perdatahostname, timestamp". The
    // repeated creation above adds no fourth entry.
    EXPECT_EQ(rows_of(conn, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid;"),
              json::parse(fmt::format(R"([
                  {{"type": "table", "name": "perdatahost", "tbl_name": "perdatahost"}},
                  {{"type": "index", "name": "idx_{}", "tbl_name": "perdatahost"}},
                  {{"type": "index", "name": "idx_{}", "tbl_name": "perdatahost"}}])",
                                      sha1sum("perdatahostname, timestamp"), sha1sum("perdatahostname"))));
    // SQLite lists the newest index first, so entry 0 is the one created as unique.
    EXPECT_EQ(rows_of(conn, "PRAGMA index_list(perdatahost);")[0]["unique"], 1);

    ASSERT_TRUE(insert(conn, {{"name", "x"}, {"timestamp", 1}}, "perdatahost").ok);
    ASSERT_TRUE(create_table(conn, "a INT", "perdatahost", true).ok) << "dropped first";
    // Dropping the table took both indexes with it, so a single entry is left. SQLite stores the
    // statement without IF NOT EXISTS.
    EXPECT_EQ(rows_of(conn, "SELECT sql FROM sqlite_master;"), json::parse(R"j([{"sql": "CREATE TABLE \"perdatahost\" (a INT)"}])j"));
    ASSERT_TRUE(drop_table(conn, "perdatahost").ok);
    ASSERT_TRUE(drop_table(conn, "perdatahost").ok) << "a missing table is no error";
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master;"), json::array());
}

TEST(Tables, ErrorTexts) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    EXPECT_EQ(create_table(conn, "a INT,", "t").error,
              R"x(Query failed: CREATE TABLE IF NOT EXISTS "t" (a INT,);, Error: near ")": syntax error)x");
    EXPECT_EQ(create_index(conn, "a", "missing").error,
              fmt::format(R"(Query failed: CREATE INDEX IF NOT EXISTS idx_{} ON "missing" (a);, Error: no such table: main.missing)",
                          sha1sum("missinga")));
    ASSERT_TRUE(create_table(conn, "a INT PRIMARY KEY, b TEXT NOT NULL", "t").ok);
    ASSERT_TRUE(insert(conn, {{"a", 1}, {"b", "x"}}, "t").ok);
    // Values are written the way Python prints them: a text that contains a single quote changes
    // to double quotes, and null appears as None in the next check.
    EXPECT_EQ(insert(conn, {{"a", 1}, {"b", "y'z"}}, "t").error,
              R"(Query failed: INSERT INTO "t" (a,b) VALUES (:a,:b);, Error: UNIQUE constraint failed: t.a, Data: {'a': 1, 'b': "y'z"})");
    EXPECT_EQ(replace(conn, {{"a", 2}, {"b", nullptr}}, "t").error,
              R"(Query failed: REPLACE INTO "t" (a,b) VALUES (:a,:b);, Error: NOT NULL constraint failed: t.b, Data: {'a': 2, 'b': None})");
    // Too few parameters and a wrong name are told apart: with none given the message states the
    // counts, while below one is given under another name and the message names the missing :a.
    EXPECT_EQ(delete_(conn, "DELETE FROM t WHERE a = :a;").error,
              "Query failed: DELETE FROM t WHERE a = :a;, Error: Incorrect number of bindings supplied. The "
              "current statement uses 1, and there are 0 supplied., Data: {}");
    EXPECT_EQ(delete_(conn, "DELETE FROM t WHERE a = :a;", {{"b", 1}}).error,
              "Query failed: DELETE FROM t WHERE a = :a;, Error: You did not supply a value for binding "
              "parameter :a., Data: {'b': 1}");
    // SQLite compiles just the first statement of a text, so the rest would be ignored in silence
    // if it were not refused.
    EXPECT_EQ(select(conn, "SELECT 1; SELECT 2;").error,
              "Query failed: SELECT 1; SELECT 2;, Error: You can only execute one statement at a time., Data: {}");
    // Parameters come as an object, so a "?" without a name cannot be matched to any of them.
    EXPECT_EQ(select(conn, "SELECT * FROM t WHERE a = ?;", {{"a", 1}}).error,
              "Query failed: SELECT * FROM t WHERE a = ?;, Error: Binding 1 has no name, but you supplied a "
              "dictionary (which has only names)., Data: {'a': 1}");
    EXPECT_EQ(select(conn, "SELECT :a;", {{"a", json::array({1})}}).error,
              "Query failed: SELECT :a;, Error: Error binding parameter :a: type 'array' is not supported, Data: {'a': [1]}");
}

TEST(Rows, InsertReplaceSelectKeepTypesAndColumnOrder) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    ASSERT_TRUE(create_table(conn, "zeta TEXT UNIQUE, alpha INT, real REAL, blank TEXT, raw BLOB").ok);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
    // would return a number ending in 992. The byte \xff is not valid UTF-8 and must still come
    // back unchanged.
    json row = {{"zeta", "caf\xc3\xa9 \xff"}, {"alpha", 9007199254740993LL}, {"real", 2.5}, {"blank", nullptr}, {"raw", "b\0y"}};
    ASSERT_TRUE(insert(conn, row).ok);
    ASSERT_TRUE(insert(conn, {{"zeta", "second"}, {"alpha", true}, {"real", 3}}).ok);
    // REPLACE swaps the row with the same unique value.
    ASSERT_TRUE(replace(conn, {{"alpha", -1}, {"zeta", "second"}}).ok);

    // REPLACE removes the old row and adds a new one, so the earlier real value 3 is gone and
    // columns not given are null. ordered_json compares keys in order too: zeta comes first as in
    // the table, although replace() was given alpha first.
    EXPECT_EQ(rows_of(conn, "SELECT * FROM perfdata ORDER BY rowid;"),
              json::array({row, {{"zeta", "second"}, {"alpha", -1}, {"real", nullptr}, {"blank", nullptr}, {"raw", nullptr}}}));
    auto positional = select(conn, "SELECT zeta, real FROM perfdata ORDER BY rowid;", {}, false, false);
    ASSERT_TRUE(positional.ok);
    EXPECT_EQ(positional.value[0][0], "caf\xc3\xa9 \xff");
    EXPECT_EQ(positional.value[1], json::parse(R"(["second", null])"));
    EXPECT_TRUE(rows_of(conn, "SELECT real FROM perfdata ORDER BY rowid;")[0]["real"].is_number_float());

    auto one = select(conn, "SELECT zeta FROM perfdata WHERE alpha = :alpha;", {{"alpha", -1}}, true);
    EXPECT_EQ(one.value, json::parse(R"({"zeta": "second"})"));
    // With fetchone, a miss is an empty array for records and null for positional rows, so callers
    // have to check for that before they read a column.
    auto none = select(conn, "SELECT zeta FROM perfdata WHERE alpha = :alpha;", {{"alpha", 5}}, true);
    EXPECT_EQ(none.value, json::array());
    auto none_positional = select(conn, "SELECT zeta FROM perfdata WHERE alpha = 5;", {}, true, false);
    EXPECT_TRUE(none_positional.ok && none_positional.value.is_null());
    // The replaced row got a new, higher row id, so it comes first in descending order.
    auto first_positional = select(conn, "SELECT zeta, alpha FROM perfdata ORDER BY rowid DESC;", {}, true, false);
    EXPECT_EQ(first_positional.value, json::parse(R"(["second", -1])"));
    // Parameters may be given that the statement does not use.
    EXPECT_EQ(select(conn, "SELECT count(*) AS n FROM perfdata;", {{"unused", 1}}).value, json::parse(R"([{"n": 2}])"));
}

TEST(Rows, DeleteCountsRows) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    ASSERT_TRUE(create_table(conn, "n INT").ok);
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(insert(conn, {{"n", n}}).ok);
    // Of the values 0 to 5, the four from 2 to 5 go, which leaves 0 and 1 for the count at the
    // end.
    auto deleted = delete_(conn, "DELETE FROM perfdata WHERE n >= :low;", {{"low", 2}});
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_EQ(deleted.value, 4);
    EXPECT_EQ(delete_(conn, "DELETE FROM perfdata WHERE n > 100;").value, 0);
    // The count below is read from the file and not through this connection, so the deletion has
    // to be committed first.
    ASSERT_TRUE(commit(conn).ok);
    EXPECT_EQ(count_rows(tmp.path(), "perfdata"), 2);
}

TEST(Rows, CutKeepsTheNewestRows) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    ASSERT_TRUE(create_table(conn, "n INT").ok);
    ASSERT_TRUE(create_table(conn, "n INT", "small").ok);
    for (int n = 1; n <= 7; ++n) ASSERT_TRUE(insert(conn, {{"n", n}}).ok);
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(insert(conn, {{"n", n}}, "small").ok);
    ASSERT_TRUE(delete_(conn, "DELETE FROM perfdata WHERE n = 4;").ok);  // row ids need not be dense
    // The default keeps 5 rows. Of the six left, 7, 6, 5, 3 and 2 stay and 1 goes. Working from
    // the highest row id instead (7 - 5 = 2, keep those above) would leave four rows because of
    // the gap.
    ASSERT_TRUE(cut(conn).ok);
    // With 3 rows and a limit of 5 the offset passes every row, so nothing is deleted.
    ASSERT_TRUE(cut(conn, "small", 5).ok);
    ASSERT_TRUE(commit(conn).ok);
    EXPECT_EQ(rows_of(conn, "SELECT n FROM perfdata ORDER BY rowid;"),
              json::parse(R"([{"n": 2}, {"n": 3}, {"n": 5}, {"n": 6}, {"n": 7}])"));
    EXPECT_EQ(count_rows(tmp.path(), "small"), 3);
    EXPECT_EQ(cut(conn, "missing").error,
              "Query failed: DELETE FROM missing WHERE rowid IN (SELECT rowid FROM missing ORDER BY rowid DESC LIMIT "
              "-1 OFFSET :_max);, Error: no such table: missing");
}

TEST(Rows, CutPerKeyKeepsTheListedKeysNewestRows) {
    // One call of cut_per_key() on the same ten rows. In kept, each letter is the key and each
    // digit the sample, oldest row first.
    struct Case {
        const char* name;
        long long max;
        std::vector<std::string> keys;
        long long per_key;
        const char* kept;
    };
    // Four objects sampled twice, then only a and b once more.
    const Case cases[] = {
        {"the window and the listed keys' newest rows", 6, {"a", "b"}, 3, "a1 b1 a2 b2 c2 d2 a3 b3"},
        {"no keys: the window alone", 6, {}, 3, "a2 b2 c2 d2 a3 b3"},
        {"the keys' rows within the window are not kept twice", 2, {"a"}, 1, "a3 b3"},
        {"fewer rows per key than the window holds", 3, {"d"}, 1, "d2 a3 b3"},
        {"keys are values, never SQL", 2, {"a) OR (1", "x'y"}, 3, "a3 b3"},
    };
    for (const auto& c : cases) {
        harness::TempDir tmp;
        auto conn = open_db(tmp.path());
        ASSERT_TRUE(create_table(conn, "k TEXT, n INT").ok);
        // Inserted in this order, so row ids grow from a1 to b3. In the first case the window of 6
        // holds a2 b2 c2 d2 a3 b3, and the newest 3 of a and of b add a1 and b1; c1 and d1 are in
        // neither and go.
        for (const char* row : {"a1", "b1", "c1", "d1", "a2", "b2", "c2", "d2", "a3", "b3"})
            ASSERT_TRUE(insert(conn, {{"k", std::string(1, row[0])}, {"n", row[1] - '0'}}).ok);
        const auto cut = cut_per_key(conn, "perfdata", c.max, "k", c.keys, c.per_key);
        ASSERT_TRUE(cut.ok) << c.name << ": " << cut.error;
        std::string kept;
        for (const auto& row : rows_of(conn, "SELECT k, n FROM perfdata ORDER BY rowid;"))
            kept += fmt::format("{}{}{}", kept.empty() ? "" : " ", row["k"].get<std::string>(), row["n"].get<int>());
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // rfind(..., 0) yielding 0 means that the error starts with this text. The rest of the
    // generated SQL is left open.
    EXPECT_EQ(cut_per_key(conn, "missing", 1, "k", {"a"}, 1).error.rfind("Query failed: DELETE FROM missing ", 0), 0u);
}

// Unlike cut_per_key(), there is no window over the whole table: a key's old rows survive however
// many rows other keys have added since.
TEST(Rows, CutEachKeepsEveryKeysNewestRows) {
    struct Case {
        const char* name;
        long long per_key;
        // The keys for which the callback answers false.
        std::vector<std::string> gone;
        const char* kept;
    };
    // Two runs that share a file each sample their own object: a and b
    // alternate, c was sampled long ago and d is gone for good.
    const Case cases[] = {
        {"each key its own newest rows, whoever added them", 2, {"d"}, "c1 a3 b3 a4 b4"},
        {"a key with fewer rows keeps them all", 5, {}, "a1 b1 c1 d1 a2 b2 a3 b3 a4 b4"},
        {"refused keys go whole", 3, {"a", "c", "d"}, "b2 b3 b4"},
        {"keys are values, never SQL", 1, {"a') OR ('1", "x'y"}, "c1 d1 a4 b4"},
    };
    for (const auto& c : cases) {
        harness::TempDir tmp;
        auto conn = open_db(tmp.path());
        ASSERT_TRUE(create_table(conn, "k TEXT, n INT").ok);
        // In the first case a and b keep their samples 3 and 4, c keeps c1 although it is old, and
        // d is refused; by row id that reads c1 a3 b3 a4 b4.
        for (const char* row : {"a1", "b1", "c1", "d1", "a2", "b2", "a3", "b3", "a4", "b4"})
            ASSERT_TRUE(insert(conn, {{"k", std::string(1, row[0])}, {"n", row[1] - '0'}}).ok);
        // This case needs a row that really has the odd text as its key. The key is refused, so
        // exactly this row must go: pasted into the SQL unquoted, the text would match other rows
        // too.
        if (std::string_view(c.name) == "keys are values, never SQL")
            ASSERT_TRUE(insert(conn, {{"k", "a') OR ('1"}, {"n", 9}}).ok);
        // Answers true for the keys to keep, that is, those not listed in gone.
        const auto cut = cut_each(conn, "perfdata", "k", c.per_key, [&](const std::string& key) {
            return std::find(c.gone.begin(), c.gone.end(), key) == c.gone.end();
        });
        ASSERT_TRUE(cut.ok) << c.name << ": " << cut.error;
        std::string kept;
        for (const auto& row : rows_of(conn, "SELECT k, n FROM perfdata ORDER BY rowid;"))
            kept += fmt::format("{}{}{}", kept.empty() ? "" : " ", row["k"].get<std::string>(), row["n"].get<int>());
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // The distinct keys are read before anything is deleted, so a missing table already fails at
    // that SELECT.
    EXPECT_EQ(cut_each(conn, "missing", "k", 1, [](const std::string&) { return true; }).error,
              "Query failed: SELECT DISTINCT k FROM missing;, Error: no such table: missing, Data: {}");
}

TEST(Rows, RegexpSearchesAnywhere) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // Without asking for it, SQL has no REGEXP.
    EXPECT_NE(select(conn, "SELECT 'abc' REGEXP 'b' AS r;").error.find("no such function: REGEXP"), std::string::npos);
    // The function belongs to this one connection and stays there, so the check for its absence
    // has to come before this call.
    ASSERT_TRUE(add_regexp(conn).ok);
    struct Case {
        const char* sql;
        json expected;
    };
    // SQLite turns "text REGEXP pattern" into REGEXP(pattern, text), hence the reversed order in
    // the case that calls the function by name. In '^caf.$' the dot has to match the two bytes of
    // the accented letter as one character.
    const Case cases[] = {
        {"SELECT 'abc' REGEXP 'b' AS r;", 1},
        {"SELECT 'abc' REGEXP '^b' AS r;", 0},
        {"SELECT 'ABC' REGEXP '(?i)b' AS r;", 1},
        {"SELECT 'ABC' REGEXP 'b' AS r;", 0},
        {"SELECT REGEXP('\\d+', 'port 8080') AS r;", 1},
        {"SELECT 'caf\xc3\xa9' REGEXP '^caf.$' AS r;", 1},
        {"SELECT NULL REGEXP 'b' AS r;", nullptr},
    };
    for (const auto& c : cases) {
        auto r = select(conn, c.sql, {}, true);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value["r"], c.expected) << c.sql;
    }
    ASSERT_TRUE(create_table(conn, "name TEXT").ok);
    // "veth9" contains "eth9" but does not start with it, so it shows that the anchor in the
    // pattern below holds.
    for (const char* name : {"eth0", "eth1", "lo", "wlan0", "veth9"}) ASSERT_TRUE(insert(conn, {{"name", name}}).ok);
    EXPECT_EQ(rows_of(conn, "SELECT name FROM perfdata WHERE name REGEXP '^(eth|wlan)\\d' ORDER BY name;"),
              json::parse(R"([{"name": "eth0"}, {"name": "eth1"}, {"name": "wlan0"}])"));
    // The pattern is compiled when the function is called for a row, so the error depends on the
    // table having rows. It travels from the function through SQLite into select()'s error text.
    auto bad = select(conn, "SELECT name FROM perfdata WHERE name REGEXP :re;", {{"re", "(unclosed"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_TRUE(bad.error.starts_with("Query failed: SELECT name FROM perfdata WHERE name REGEXP :re;, Error: `(unclosed` "
                                      "contains one or more errors: "))
        << bad.error;
}

// ---------------------------------------------------------------------------
// Several runs at once

// A fresh directory on tmpfs where there is one: the hundreds of commits below
// then cost no disk flushes, so that the test is about locking and not about
// the speed of the disk (a lock waited for longer than 5 seconds fails).
std::unique_ptr<harness::TempDir> memory_dir() {
    harness::EnvGuard env;
    // Creating a directory entry takes both write and search permission. The variable is set
    // before the TempDir is made, since it decides where that goes; without /dev/shm the usual
    // place is used.
    if (::access("/dev/shm", W_OK | X_OK) == 0) env.set("TMPDIR", "/dev/shm");
    return std::make_unique<harness::TempDir>();
}

// Twenty processes start together; each writes rows to one history table,
// committing each, and sets and reads cache entries in one cache file. They
// wait for each other's locks as long as a busy host may take to let a
// holder finish (the sanitizers and a loaded host can hold one for seconds):
// the test is about what is committed, not about how fast.
TEST(Concurrency, ParallelRunsLoseNoCommittedRow) {
    auto dir = memory_dir();
    const harness::TempDir& tmp = *dir;
    constexpr int WORKERS = 20, ROWS = 5;
    // Replaces the 5 second default: twenty processes queue for one write lock per file, and the
    // last in the queue waits for all the others.
    constexpr std::chrono::milliseconds WAIT{180'000};
    const std::string cache_file = lib::cache::DEFAULT_FILENAME;
    // An expiry of 1 lies one second after the start of 1970 and so has long passed, while 0 in
    // the next line stands for an entry that does not expire.
    ASSERT_TRUE(lib::cache::set("old", "gone", 1, tmp.path()));
    ASSERT_TRUE(lib::cache::set("forever", "stays", 0, tmp.path()));

    // A starting gate: nothing is written to the pipe, and the workers block in read() until every
    // writing end is closed. Each child therefore closes its own copy first, and the parent closes
    // the last one after all forks.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < WORKERS; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // From here to _exit the child avoids the EXPECT macros, whose failures would stay in its
        // own memory. It reports through a file of its own and its exit code instead.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);  // returns when the test closes the gate
            std::string report = tmp.path() + fmt::format("/report-{}", w);
            FILE* out = std::fopen(report.c_str(), "w");
            int failures = 0;
            auto failed = [&](const std::string& what) {
                std::fprintf(out, "error %s\n", what.c_str());
                ++failures;
            };
            for (int r = 0; r < ROWS; ++r) {
                // Opened anew in each round, as separate runs of a program would do, so opening
                // competes for the locks as well.
                auto conn = connect(tmp.path(), "history.db", WAIT);
                if (!conn.ok) {
                    failed(conn.error);
                    continue;
                }
                auto step = create_table(conn.value, "worker INT, seq INT, timestamp INT");
                if (step.ok) step = insert(conn.value, {{"worker", w}, {"seq", r}, {"timestamp", r}});
                // The limit is far above the 100 rows that can arise, so nothing is removed; the
                // DELETE merely joins the transaction.
                if (step.ok) step = cut(conn.value, "perfdata", 100000);
                lib::Result<json> seen;
                if (step.ok) seen = select(conn.value, "SELECT count(*) AS n FROM perfdata;");
                // On failure, continue destroys the connection, which discards the transaction and
                // frees the lock for the other workers.
                if (!step.ok || !seen.ok) {
                    failed(step.ok ? seen.error : step.error);
                    continue;
                }
                // A row is reported after its commit has succeeded, so the parent may insist on
                // finding every reported row.
                auto committed = commit(conn.value);
                if (committed.ok)
                    std::fprintf(out, "row %d\n", r);
                else
                    failed(committed.error);
                std::string key = fmt::format("worker-{}", w);
                if (!lib::cache::set(key, r, 0, tmp.path(), cache_file, WAIT)) failed("cache set " + key);
                // No other worker uses this key, so the value just set must come back, and it does
                // so as text: 3 is read as "3".
                if (lib::cache::get(key, tmp.path(), cache_file, WAIT) != std::to_string(r)) failed("cache get " + key);
                (void)lib::cache::get("old", tmp.path(), cache_file, WAIT);
                if (lib::cache::get("forever", tmp.path(), cache_file, WAIT) != "stays") failed("cache get forever");
            }
            // _exit does not flush stdio buffers, so without this the report could be lost.
            std::fclose(out);
            ::_exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Also catches a worker that was ended by a signal, which has no exit code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid << " status " << status;
    }

    // Opened once all workers have ended, so no connection is alive during a fork and the counts
    // no longer change.
    auto conn = open_db(tmp.path(), "history.db");
    for (int w = 0; w < WORKERS; ++w) {
        std::string report = harness::read_file(tmp.path() + fmt::format("/report-{}", w));
        EXPECT_EQ(report.find("error"), std::string::npos) << "worker " << w << ":\n" << report;
        for (int r = 0; r < ROWS; ++r) {
            if (report.find(fmt::format("row {}\n", r)) == std::string::npos) continue;
            // Exactly 1 is expected: 0 would be a lost commit, 2 a row written twice.
            auto found = select(conn, "SELECT count(*) AS n FROM perfdata WHERE worker = :w AND seq = :r;", {{"w", w}, {"r", r}});
            ASSERT_TRUE(found.ok) << found.error;
            EXPECT_EQ(found.value[0]["n"], 1) << "worker " << w << " row " << r;
        }
        // The last round stores ROWS - 1, which is 4.
        EXPECT_EQ(lib::cache::get(fmt::format("worker-{}", w), tmp.path()), std::to_string(ROWS - 1));
    }
    EXPECT_EQ(count_rows(tmp.path(), "perfdata", "history.db"), WORKERS * ROWS);
    EXPECT_EQ(lib::cache::get("forever", tmp.path()), "stays");
    EXPECT_EQ(lib::cache::get("old", tmp.path()), std::nullopt);

    EXPECT_EQ(rows_of(conn, "PRAGMA integrity_check;"), json::parse(R"([{"integrity_check": "ok"}])"));
    auto cache_db = connect(tmp.path(), lib::cache::DEFAULT_FILENAME);
    ASSERT_TRUE(cache_db.ok);
    EXPECT_EQ(rows_of(cache_db.value, "PRAGMA integrity_check;"), json::parse(R"([{"integrity_check": "ok"}])"));
    // One entry per worker plus "forever" makes 21, so the expired "old" must be gone from the
    // table and not merely be hidden from get().
    EXPECT_EQ(rows_of(cache_db.value, "SELECT count(*) AS n FROM cache;"), json::parse(fmt::format(R"([{{"n": {}}}])", WORKERS + 1)));
}

}  // namespace
