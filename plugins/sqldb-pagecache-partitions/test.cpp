// sqldb-pagecache-partitions against the fixture's server: MariaDB 10.6 and
// later have no innodb_buffer_pool_instances, so nothing is judged.
#include <gtest/gtest.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

TEST(SqldbPagecachePartitions, ServerWithoutInstanceSetting) {
    fx::Admin admin;
    ASSERT_TRUE(admin.exec("show global variables like 'innodb_buffer_pool_instances'").empty());
    for (bool always_ok : {false, true}) {
        auto r = fx::check("sqldb-pagecache-partitions",
                           always_ok ? std::vector<std::string>{"--always-ok"} : std::vector<std::string>{});
        EXPECT_EQ(r.out, "Everything is ok (although nothing checked).\n");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
