// sqldb-worker-reuse against the fixture's server (no thread pool): a good
// hit rate while the cache serves new connections, a disabled cache, and a
// bad hit rate after many connections that each needed a new thread.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
namespace db = lib::db_mysql;

// Moves a live server through a good hit rate, a disabled cache and a bad hit rate, and leaves the
// thread pool and the exact limit to canned servers. Both counters are running totals, so a state
// cannot simply be set: fx::drive opens connections until their ratio has moved far enough. Each
// phase of the live test builds on the cache size and the counters left by the one before.
constexpr const char* PERF =
    "|'sqldb_worker_reuse_size'={};;;0; 'sqldb_sessions'={}c;;;0; 'mysql_threads_created'={}c;;;0; "
    "'sqldb_worker_reuse_hit_rate'={}%;;;0;100\n";

// ASSERT_TRUE returns from this helper only, not from the test that drives it.
void connect_a_few() {
    for (int i = 0; i < 20; ++i) {
        // conn leaves scope on each turn; connections held open together would each occupy a
        // thread, and none could be reused.
        auto conn = db::connect({fx::file("client.cnf"), std::nullopt, 3});
        ASSERT_TRUE(conn.ok) << conn.error;
    }
}

// The complement of the plugin's hit rate, as a fraction: 0.3 here is 70 % there.
double created_share(fx::Admin& admin) {
    return static_cast<double>(admin.status("Threads_created")) /
           static_cast<double>(admin.status("Connections"));
}

TEST(SqldbWorkerReuse, JudgesTheThreadCache) {
    fx::Admin admin;
    fx::GlobalSettings settings(admin);
    settings.set("thread_cache_size", "8");
    // With eight threads cached, further connections add little to Threads_created. Below 0.3 the
    // hit rate is above 70 %, well clear of the 50 % limit.
    ASSERT_TRUE(fx::drive(
        connect_a_few, [&] { return created_share(admin) < 0.3; }, 1000));
    auto good = fx::check("sqldb-worker-reuse");
    EXPECT_PRED2(fx::like, good.out,
                 std::string("{}% thread cache hit rate ({} threads created / {} connections).") + PERF);
    // The pattern would accept any size, so the value is checked apart. The closing semicolon
    // keeps 8 from matching 80.
    EXPECT_NE(good.out.find("'sqldb_worker_reuse_size'=8;"), std::string::npos);
    EXPECT_EQ(good.code, 0);

    // A size of 0 is reported whatever the rate, which is still good at this point.
    admin.set_global("thread_cache_size", "0");
    auto off = fx::check("sqldb-worker-reuse");
    EXPECT_PRED2(
        fx::like, off.out,
        std::string("Thread cache is disabled [WARNING]. Set thread_cache_size to 4 as a starting value.") +
            PERF);
    EXPECT_NE(off.out.find("'sqldb_worker_reuse_size'=0;"), std::string::npos);
    EXPECT_EQ(off.code, 1);

    // Without a cache every connection starts a thread of its own.
    ASSERT_TRUE(fx::drive(
        connect_a_few, [&] { return created_share(admin) > 0.52; }, 1000));
    // The cache must be on again, or the plugin would report it as disabled instead of judging the
    // rate. Driving the share past 0.52 and not just 0.5 leaves room for the few connections made
    // from here on.
    admin.set_global("thread_cache_size", "1");
    auto bad = fx::check("sqldb-worker-reuse");
    EXPECT_PRED2(fx::like, bad.out,
                 std::string("{}% thread cache hit rate ({} threads created / {} connections) [WARNING]. "
                             "Set thread_cache_size > 1.") +
                     PERF);
    EXPECT_EQ(bad.code, 1);
}

}  // namespace

// The thread pool and the exact limits, from a CannedServer.
TEST(SqldbWorkerReuse, CannedServers) {
    // With 1000 connections, created is the share in tenths of a percent: 499 is 49.9 %.
    auto server = [](const char* pool, const char* cache, const char* created) {
        fx::Canned c;
        c.variables = {{"have_threadpool", pool}, {"thread_cache_size", cache}};
        c.status = {{"Connections", "1000"}, {"Threads_created", created}};
        return c;
    };
    auto perf = [](const char* cache, const char* created, const char* rate) {
        return fmt::format(
            "|'sqldb_worker_reuse_size'={};;;0; 'sqldb_sessions'=1000c;;;0; 'mysql_threads_created'={}c;;;0; "
            "'sqldb_worker_reuse_hit_rate'={}%;;;0;100\n",
            cache, created, rate);
    };
    // The first case would fail on both later checks, with a size of 0 and a rate of 10.0, and is
    // ok only because of the thread pool. The other two lie on either side of the limit, one
    // thread apart.
    fx::expect_canned(
        "sqldb-worker-reuse",
        {
            {"thread pool, whatever the cache", server("YES", "0", "900"),
             "Thread cache not used with thread pool enabled." + perf("0", "900", "10.0"), 0},
            {"exactly 50 % warns", server("NO", "8", "500"),
             "50.0% thread cache hit rate (500.0 threads created / 1.0K connections) [WARNING]. "
             "Set thread_cache_size > 8." +
                 perf("8", "500", "50.0"),
             1},
            {"50.1 % is ok", server("NO", "8", "499"),
             "50.1% thread cache hit rate (499.0 threads created / 1.0K connections)." +
                 perf("8", "499", "50.1"),
             0},
        });
}
