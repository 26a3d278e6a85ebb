/*
 * Runs the plugin as a program and compares its output and exit code. products() builds a listing
 * whose expiries are relative to the current time; the first test writes it to a temporary file
 * and hands it over through --test, so the judgement of expiry and lock state needs no network.
 * The second test starts a local HTTP server and points the plugin at it through the environment,
 * which covers the request itself: path, account query, bearer token and the text of a failure.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "hoster-vault-plans";
using nlohmann::ordered_json;

constexpr long long DAY = 86400;

// Expiries a number of days and 1.5 hours ahead, shown as "4D 1h" however
// long the run takes.
ordered_json products() {
    // One reading of the clock serves all three products. Product 12's 40 days are expected as "1M
    // 1W", because the output stops after two units: 30 + 7 days, with the other 3 dropped.
    // Product 11 has neither is_locked nor has_maintenance and is expected to show False for both.
    const long long now = std::time(nullptr);
    return {{"result", "success"},
            {"data",
             {{{"id", 11}, {"customer_name", "Office"}, {"tags", {{{"name", "prod"}}}},
               {"expired_at", now + 4 * DAY + 5400}, {"size", 1099511627776}, {"storage_reserved", 536870912000},
               {"nb_slots", 3}},
              {{"id", 12}, {"customer_name", "Lab"}, {"tags", {{{"name", "dev"}}, {{"name", "test"}}}},
               {"expired_at", now + 40 * DAY + 5400}, {"is_locked", true}, {"size", 1073741824},
               {"storage_reserved", 0}, {"nb_slots", 1}},
              {{"id", 13}, {"customer_name", "Archive"}, {"tags", ordered_json::array()},
               {"expired_at", now + 2 * DAY + 5400}, {"has_maintenance", false}, {"size", 2048},
               {"storage_reserved", 1024}, {"nb_slots", 0}}}}};
}

// Both cases share this text, since severity and thresholds change the judgement but not these
// metrics. They follow the order of the listing (11, 12, 13), while the table is sorted by tag.
const std::string PERFDATA =
    "|'11-busy'=0;;;0; '11-locked'=0;;;0; '11-maintenance'=0;;;0; '11-size'=1099511627776B;;;0; "
    "'11-storage_reserved'=536870912000B;;;0; '12-busy'=0;;;0; '12-locked'=1;;;0; '12-maintenance'=0;;;0; "
    "'12-size'=1073741824B;;;0; '12-storage_reserved'=0B;;;0; '13-busy'=0;;;0; '13-locked'=0;;;0; "
    "'13-maintenance'=0;;;0; '13-size'=2048B;;;0; '13-storage_reserved'=1024B;;;0;\n";

TEST(HosterVaultPlans, Products) {
    harness::TempDir tmp;
    const std::string canned = tmp.write("products.json", products().dump()) + ",,0";
    // In the second case "-c 1" moves the critical limit below product 13's 2 days, which turns it
    // into a warning. Exit code 2 then comes from the locked product 12 alone, through "--severity
    // crit".
    const harness::Case cases[] = {
        // Sorted by tag; 4 days left warn, 2 days are critical.
        {"defaults",
         {"--token", "t", "--account-id", "1", "--test", canned},
         "There are critical errors.\n\n"
         "ID ! Customer ! Tag       ! Size (alloc/avail) ! Dev ! Maint. ! Locked         ! Busy  ! Expires in       \n"
         "---+----------+-----------+--------------------+-----+--------+----------------+-------+------------------\n"
         "13 ! Archive  !           ! 1.0KiB / 2.0KiB    ! 0   ! False  ! False          ! False ! 2D 1h [CRITICAL] \n"
         "12 ! Lab      ! dev, test ! 0.0B / 1.0GiB      ! 1   ! False  ! True [WARNING] ! False ! 1M 1W            \n"
         "11 ! Office   ! prod      ! 500.0GiB / 1.0TiB  ! 3   ! False  ! False          ! False ! 4D 1h [WARNING]" +
             PERFDATA,
         2},
        {"locked is critical",
         {"--token", "t", "--account-id", "1", "--test", canned, "--severity", "crit", "-c", "1"},
         "There are critical errors.\n\n"
         "ID ! Customer ! Tag       ! Size (alloc/avail) ! Dev ! Maint. ! Locked          ! Busy  ! Expires in      \n"
         "---+----------+-----------+--------------------+-----+--------+-----------------+-------+-----------------\n"
         "13 ! Archive  !           ! 1.0KiB / 2.0KiB    ! 0   ! False  ! False           ! False ! 2D 1h [WARNING] \n"
         "12 ! Lab      ! dev, test ! 0.0B / 1.0GiB      ! 1   ! False  ! True [CRITICAL] ! False ! 1M 1W           \n"
         "11 ! Office   ! prod      ! 500.0GiB / 1.0TiB  ! 3   ! False  ! False           ! False ! 4D 1h [WARNING]" +
             PERFDATA,
         2},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    // Expiring in exactly three days (or a moment less) is critical.
    auto three = products();
    // Product 13 with its 2 days would give exit code 2 by itself, so the list is cut down to the
    // one product under test.
    three["data"] = {three["data"][0]};
    // The clock is read before the plugin starts, so the plugin sees 3 * 86400 = 259200 seconds
    // left, or slightly fewer.
    three["data"][0]["expired_at"] = std::time(nullptr) + 3 * DAY;
    auto r = harness::run_plugin(PLUGIN, {"--token", "t", "--account-id", "1", "--test",
                                          tmp.write("three.json", three.dump()) + ",,0"});
    EXPECT_EQ(r.code, 2) << r.out;

    // A product without an expiry has to end as unknown (3) with the missing field named, not pass
    // as a product that is fine.
    r = harness::run_plugin(PLUGIN, {"--token", "t", "--account-id", "1", "--test",
                                     tmp.write("no-expiry.json", R"({"result": "success", "data": [{"id": 1}]})") + ",,0"});
    EXPECT_EQ(r.out, "lib::jsonpath::Missing: missing \"expired_at\" in the answer\n");
    EXPECT_EQ(r.code, 3);
}

TEST(HosterVaultPlans, Requests) {
    // The one prepared answer is tied to path, account_id 42 and the token "good"; its empty
    // product list leads to the "No Swiss Backup product" message.
    harness::HttpServer api{{.extra = {
        {{"request", {{"path", "/1/swiss_backups"}, {"query", {{"account_id", "42"}}}}},
         {"auth", {{"bearer", "good"}}},
         {"answer", {{"json", {{"result", "success"}, {"data", ordered_json::array()}}}}}},
    }}};
    const harness::RunOptions options{.env = {{"QMP_HOSTER_API_URL", api.url("")}}};
    harness::check_case(PLUGIN, {"no products", {"--token", "good", "--account-id", "42"},
                                 "No Swiss Backup product found for account 42.\n", 3}, options);
    // Account 7 matches no prepared request, so the server answers 404. The expected text includes
    // the full URL, which shows that the account id reached the query.
    harness::check_case(PLUGIN, {"another account", {"--token", "good", "--account-id", "7"},
                                 "HTTP error \"404 Not Found\" while fetching " + api.url("/1/swiss_backups?account_id=7") + "\n", 3},
                        options);
}

}  // namespace
