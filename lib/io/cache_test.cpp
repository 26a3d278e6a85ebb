#include "lib/io/cache.hpp"
#include "lib/cli/deadline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "lib/io/db_sqlite.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
using lib::cache::DEFAULT_FILENAME;
using lib::cache::get;
using lib::cache::get_entry;
using lib::cache::get_or_make;
using lib::cache::Made;
using lib::cache::set;

constexpr uid_t NOBODY = 65534;

// The entries of the cache file, oldest first, read past the cache's checks.
json entries(const std::string& dir, const std::string& name = DEFAULT_FILENAME) {
    auto conn = lib::db_sqlite::connect(dir, name);
    EXPECT_TRUE(conn.ok) << conn.error;
    auto rows = lib::db_sqlite::select(conn.value, "SELECT key, value, timestamp FROM cache ORDER BY rowid;");
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.value;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Cache, SetAndGet) {
    harness::TempDir tmp;
    const auto& dir = tmp.path();
    EXPECT_EQ(get("missing", dir), std::nullopt) << "a new file has no table yet";
    long long later = lib::time::now() + 3600;

    EXPECT_TRUE(set("session", "token-1", later, dir));
    EXPECT_TRUE(set("session", "token-2", later + 60, dir));  // replaces
    EXPECT_TRUE(set("answer", 42, 0, dir));
    EXPECT_TRUE(set("ratio", 2.5, 0, dir));
    EXPECT_EQ(get("session", dir), "token-2");
    EXPECT_EQ(get("answer", dir), "42");
    EXPECT_EQ(get("ratio", dir), "2.5");
    EXPECT_EQ(get("Session", dir), std::nullopt);
    EXPECT_EQ(get_entry("session", dir), json({{"key", "session"}, {"value", "token-2"}, {"timestamp", later + 60}}));

    EXPECT_FALSE(set("absent", std::nullopt, 0, dir)) << "NOT NULL";
    EXPECT_EQ(get("absent", dir), std::nullopt);
    EXPECT_EQ(entries(dir), json::parse(fmt::format(R"([
        {{"key": "session", "value": "token-2", "timestamp": {}}},
        {{"key": "answer", "value": "42", "timestamp": 0}},
        {{"key": "ratio", "value": "2.5", "timestamp": 0}}])",
                                                   later + 60)));

    // Own files elsewhere, by path and name.
    EXPECT_TRUE(set("k", "v", 0, dir, "quorvane-lib-version.db"));
    EXPECT_EQ(get("k", dir, "quorvane-lib-version.db"), "v");
    EXPECT_EQ(get("k", dir), std::nullopt);
}

TEST(Cache, ExpiredEntriesGoButNeverThoseWithoutExpiry) {
    harness::TempDir tmp;
    const auto& dir = tmp.path();
    long long now = lib::time::now();
    ASSERT_TRUE(set("forever", "a", 0, dir));
    ASSERT_TRUE(set("now", "b", now, dir));  // expired from this very second
    ASSERT_TRUE(set("past", "c", now - 100, dir));
    ASSERT_TRUE(set("future", "d", now + 3600, dir));

    EXPECT_EQ(get("forever", dir), "a");
    EXPECT_EQ(entries(dir).size(), 4u) << "reading a live entry removes nothing";
    EXPECT_EQ(get("now", dir), std::nullopt);
    EXPECT_EQ(entries(dir), json::parse(fmt::format(R"([
        {{"key": "forever", "value": "a", "timestamp": 0}},
        {{"key": "future", "value": "d", "timestamp": {}}}])",
                                                   now + 3600)));
    EXPECT_EQ(get("forever", dir), "a");
    EXPECT_EQ(get("future", dir), "d");
}

// Another program may write an expiry as a float the epoch seconds cannot
// hold: such an entry counts as expired; a float in range counts as usual.
TEST(Cache, ExpiriesBeyondTheRangeCountAsExpired) {
    harness::TempDir tmp;
    const auto& dir = tmp.path();
    const double later = static_cast<double>(lib::time::now()) + 3600.5;
    for (const auto& [key, expiry] : std::vector<std::pair<std::string, double>>{
             {"huge", 1e300}, {"beyond", 9.3e18}, {"below", -1e300}, {"later", later}}) {
        ASSERT_TRUE(set(key, "v", 1, dir));
        auto conn = lib::db_sqlite::connect(dir, DEFAULT_FILENAME);
        ASSERT_TRUE(conn.ok) << conn.error;
        ASSERT_TRUE(lib::db_sqlite::select(conn.value, "UPDATE cache SET timestamp = :t WHERE key = :k;",
                                           {{"t", expiry}, {"k", key}})
                        .ok);
        ASSERT_TRUE(lib::db_sqlite::commit(conn.value).ok);
    }
    for (const char* key : {"huge", "beyond", "below"}) EXPECT_EQ(get(key, dir), std::nullopt) << key;
    EXPECT_EQ(get("later", dir), "v");
}

TEST(Cache, NewFileIsTheOwnersOnly) {
    harness::TempDir tmp;
    mode_t old_mask = ::umask(0);
    (void)get("k", tmp.path());  // a get alone creates the file
    ::umask(old_mask);
    std::string file = tmp.path() + "/" + DEFAULT_FILENAME;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(set("k", "v", 0, tmp.path()));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(get("k", tmp.path()), "v");
}

TEST(Cache, DefaultFileInTheTemporaryDirectory) {
    harness::TempDir tmp;
    auto stored = harness::run(harness::beside_runner("sqlite_worker"), {"cache-set", "session", "s3cret"}, {.tmpdir = tmp.path()});
    EXPECT_EQ(stored.out, "true\n") << stored.err;
    auto read = harness::run(harness::beside_runner("sqlite_worker"), {"cache-get", "session"}, {.tmpdir = tmp.path()});
    EXPECT_EQ(read.out, "s3cret\n") << read.err;
    EXPECT_EQ(mode_of(tmp.path() + "/quorvane-monitoring-plugins-cache.db"), 0600u);
}

// A file under the cache's name that someone else could read or change is
// not used: the cache is empty and stores nothing, and the file stays as it
// was.
TEST(Cache, PlantedFilesAreNotUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: this user
    };
    const Case cases[] = {
        {"readable by others", 0644, 0},
        {"writable by the group", 0620, 0},
        {"another user's", 0600, NOBODY},
        {"another user's, open to all", 0666, NOBODY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        ASSERT_TRUE(set("session", "planted", 0, tmp.path(), "made.db"));
        std::string file = tmp.path() + "/" + DEFAULT_FILENAME;
        ASSERT_EQ(::rename((tmp.path() + "/made.db").c_str(), file.c_str()), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.owner != 0) {
            if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        }
        std::string before = harness::read_file(file);

        EXPECT_EQ(get("session", tmp.path()), std::nullopt);
        EXPECT_FALSE(set("session", "secret", 0, tmp.path()));
        EXPECT_FALSE(set("other", "secret", 0, tmp.path()));
        EXPECT_EQ(harness::read_file(file), before);
        EXPECT_EQ(mode_of(file), c.mode);
        EXPECT_NE(::access((file + "-journal").c_str(), F_OK), 0);
    }
}

TEST(Cache, SymbolicLinksAreNotFollowed) {
    harness::TempDir tmp;
    std::string target = tmp.write("target", "", 0600);
    std::string missing = tmp.path() + "/missing";
    ASSERT_EQ(::symlink(target.c_str(), (tmp.path() + "/to-file.db").c_str()), 0);
    ASSERT_EQ(::symlink(missing.c_str(), (tmp.path() + "/to-nothing.db").c_str()), 0);
    for (const char* name : {"to-file.db", "to-nothing.db"}) {
        EXPECT_FALSE(set("session", "secret", 0, tmp.path(), name)) << name;
        EXPECT_EQ(get("session", tmp.path(), name), std::nullopt) << name;
    }
    EXPECT_EQ(harness::read_file(target), "");
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

// The journal holds the old pages of a write, secrets included: a journal
// name planted by someone else stops the write instead of receiving them.
TEST(Cache, PlantedJournalsAreNotUsed) {
    harness::TempDir tmp;
    ASSERT_TRUE(set("session", "old-secret", 0, tmp.path()));
    std::string journal = tmp.path() + "/" + DEFAULT_FILENAME + "-journal";
    std::string target = tmp.write("target", "", 0666);

    ASSERT_EQ(::symlink(target.c_str(), journal.c_str()), 0);
    EXPECT_FALSE(set("session", "new-secret", 0, tmp.path()));
    EXPECT_EQ(harness::read_file(target), "");
    ASSERT_EQ(::unlink(journal.c_str()), 0);

    tmp.write(DEFAULT_FILENAME + std::string("-journal"), "", 0666);
    EXPECT_FALSE(set("session", "new-secret", 0, tmp.path()));
    EXPECT_EQ(harness::read_file(journal), "");
    ASSERT_EQ(::unlink(journal.c_str()), 0);

    // A second name of another file of ours, which the journal (the old
    // secret in it) would be written into.
    const std::string own = tmp.write("own", "", 0600);
    ASSERT_EQ(::link(own.c_str(), journal.c_str()), 0);
    EXPECT_FALSE(set("session", "new-secret", 0, tmp.path()));
    EXPECT_EQ(harness::read_file(own), "");
    ASSERT_EQ(::unlink(journal.c_str()), 0);

    EXPECT_EQ(get("session", tmp.path()), "old-secret");
    EXPECT_TRUE(set("session", "new-secret", 0, tmp.path()));
    EXPECT_EQ(get("session", tmp.path()), "new-secret");
}

// One connection for several keys: a missing key and a cache that cannot be
// used are told apart, and the writes of a step land together or not at all.
TEST(Cache, OpenReadWrite) {
    harness::TempDir tmp;
    const auto& dir = tmp.path();
    {
        auto conn = lib::cache::open(dir);
        ASSERT_TRUE(conn.ok) << conn.error;
        auto missing = lib::cache::read(conn.value, "uptime");
        ASSERT_TRUE(missing.ok) << missing.error;
        EXPECT_EQ(missing.value, std::nullopt);
        ASSERT_TRUE(lib::cache::write(conn.value, "uptime", 1000).ok);
        ASSERT_TRUE(lib::cache::write(conn.value, "duration", 2.5).ok);
        EXPECT_EQ(lib::cache::read(conn.value, "uptime").value, "1000") << "the connection sees its own writes";
        EXPECT_EQ(get("uptime", dir), std::nullopt) << "nothing lands before the commit";
        ASSERT_TRUE(lib::db_sqlite::commit(conn.value).ok);
    }
    EXPECT_EQ(get("uptime", dir), "1000");
    EXPECT_EQ(get("duration", dir), "2.5");
    {
        auto conn = lib::cache::open(dir);
        ASSERT_TRUE(conn.ok) << conn.error;
        ASSERT_TRUE(lib::cache::write(conn.value, "uptime", 1060).ok);
        EXPECT_FALSE(lib::cache::write(conn.value, "absent", std::nullopt).ok);
    }  // closed without commit
    EXPECT_EQ(get("uptime", dir), "1000");

    long long now = lib::time::now();
    ASSERT_TRUE(set("expired", "x", now - 1, dir));
    auto conn = lib::cache::open(dir);
    ASSERT_TRUE(conn.ok) << conn.error;
    auto expired = lib::cache::read(conn.value, "expired");
    ASSERT_TRUE(expired.ok) << expired.error;
    EXPECT_EQ(expired.value, std::nullopt);

    tmp.write("broken.db", "not a database\n", 0600);
    auto broken = lib::cache::open(dir, "broken.db");
    EXPECT_FALSE(broken.ok);
    const std::string broken_file = dir + "/broken.db";
    EXPECT_EQ(broken.error, "Connecting to DB " + broken_file + " failed, Error: " + broken_file + " is not a database");
    tmp.write("open.db", "", 0644);
    auto open_to_all = lib::cache::open(dir, "open.db");
    EXPECT_FALSE(open_to_all.ok);
    EXPECT_TRUE(open_to_all.error.starts_with("Connecting to DB " + dir + "/open.db failed, Error: "))
        << open_to_all.error;
}

// A stored figure read back as a whole number; what is no number counts as
// never stored, so the caller starts afresh instead of failing.
TEST(Cache, ReadNumber) {
    harness::TempDir tmp;
    auto conn = lib::cache::open(tmp.path());
    ASSERT_TRUE(conn.ok) << conn.error;
    const std::pair<const char*, lib::base::Value> stored[] = {
        {"whole", 10485760}, {"fraction", 2.9}, {"exponent", "1.5e7"}, {"negative", -3},
        {"word", "many"},    {"inf", "inf"},    {"huge", "1e300"},     {"trailing", "12 MB"},
    };
    for (const auto& [key, value] : stored) ASSERT_TRUE(lib::cache::write(conn.value, key, value).ok) << key;
    const std::pair<const char*, std::optional<long long>> expected[] = {
        {"whole", 10485760}, {"fraction", 2},         {"exponent", 15000000},  {"negative", -3},
        {"word", std::nullopt}, {"inf", std::nullopt}, {"huge", std::nullopt}, {"trailing", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(lib::cache::read_number(conn.value, key), value) << key;
}

// get_or_make with a minute to spare: its value, or its error text.
std::string made_or_error(std::string_view key, const std::function<Made()>& make, const std::string& dir) {
    const lib::deadline::Wait wait("the value", 60);
    auto made = get_or_make(key, make, wait, dir);
    return made.ok ? made.value : "error: " + made.error;
}

// get_or_make: a hit never makes; a miss makes once and stores with the
// expiry made; a make that fails stores nothing and leaves the file usable;
// a cache that cannot be used still gives the made value.
TEST(Cache, GetOrMake) {
    harness::TempDir tmp;
    const auto& dir = tmp.path();
    const long long later = lib::time::now() + 3600;
    int made = 0;
    auto make = [&made, later](std::string value) {
        return [&made, later, value] {
            ++made;
            return Made{value, later};
        };
    };

    EXPECT_EQ(made_or_error("answer", make("first"), dir), "first");
    EXPECT_EQ(made_or_error("answer", make("second"), dir), "first");
    EXPECT_EQ(made, 1);
    EXPECT_EQ(get_entry("answer", dir), json({{"key", "answer"}, {"value", "first"}, {"timestamp", later}}));

    ASSERT_TRUE(set("answer", "stale", lib::time::now() - 1, dir));
    EXPECT_EQ(made_or_error("answer", make("fresh"), dir), "fresh");
    EXPECT_EQ(get("answer", dir), "fresh");

    EXPECT_THROW((void)made_or_error("other", [&]() -> Made { throw std::runtime_error("no answer"); }, dir),
                 std::runtime_error);
    EXPECT_EQ(get("other", dir), std::nullopt);
    EXPECT_EQ(made_or_error("other", make("later"), dir), "later");
    EXPECT_EQ(get("other", dir), "later");

    // Another name in the same file is another entry.
    EXPECT_EQ(made_or_error("Answer", make("upper"), dir), "upper");
    EXPECT_EQ(get("answer", dir), "fresh");

    std::string file = dir + "/" + DEFAULT_FILENAME;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    made = 0;
    EXPECT_EQ(made_or_error("answer", make("unstored"), dir), "unstored");
    EXPECT_EQ(made_or_error("answer", make("unstored"), dir), "unstored");
    EXPECT_EQ(made, 2);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(get("answer", dir), "fresh");
}

// A sibling run that misses "answer" and makes it: it holds the file's
// write lock until it is released or its hold is over, then stores its
// value, or stores nothing when it has none (its request failed).
class Sibling {
public:
    Sibling(const std::string& dir, std::optional<std::string> value, std::chrono::milliseconds hold)
        : released_(release_.get_future()) {
        auto has_lock = started_.get_future();
        thread_ = std::thread([this, dir, value, hold] {
            try {
                const lib::deadline::Wait wait("the sibling's value", 60);
                (void)get_or_make(
                    "answer",
                    [&]() -> Made {
                        started_.set_value();
                        released_.wait_for(hold);
                        if (!value) throw std::runtime_error("no answer");
                        return Made{*value, lib::time::now() + 3600};
                    },
                    wait, dir);
            } catch (const std::runtime_error&) {
            }
        });
        has_lock.wait();
    }
    ~Sibling() { finish(); }
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;

    void finish() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> started_, release_;
    std::shared_future<void> released_;
    std::thread thread_;
};

// A run that misses while a sibling makes the value waits for it, but no
// longer than its own deadline: the sibling's value is a hit; a sibling that
// fails leaves the making to this run, within what is left; a sibling that
// outlasts the deadline ends it with a time-out, without a request of its own.
TEST(Cache, GetOrMakeWaitsForASiblingUntilTheDeadline) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<std::string> sibling_value;
        std::chrono::milliseconds hold, budget;
        std::string result;
        int made;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"the sibling stores its value", "theirs", 300ms, 60s, "theirs", 0, "theirs"},
        {"the sibling's request fails", std::nullopt, 300ms, 60s, "mine", 1, "mine"},
        {"the sibling outlasts the deadline", "theirs", 60s, 300ms,
         "error: Timed out waiting for another run to release the lock on {}/" + std::string(DEFAULT_FILENAME) + ".",
         0, "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        int made = 0;
        Sibling sibling(tmp.path(), c.sibling_value, c.hold);
        const auto start = std::chrono::steady_clock::now();
        const lib::deadline::Wait wait("the value", std::chrono::duration<double>(c.budget).count());
        auto result = get_or_make(
            "answer",
            [&made] {
                ++made;
                return Made{"mine", lib::time::now() + 3600};
            },
            wait, tmp.path());
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.budget + 3s);
        EXPECT_EQ(result.ok ? result.value : "error: " + result.error, fmt::format(fmt::runtime(c.result), tmp.path()));
        EXPECT_EQ(made, c.made);
        sibling.finish();
        EXPECT_EQ(get("answer", tmp.path()), c.stored);
    }
}

}  // namespace
