/*
 * Runs the plugin as a program, first on a prepared listing and then against a local TLS server.
 * slot() and listing() build data that reaches each usage judgement, and the first test compares
 * the complete table, metrics and exit code. The second test follows the two-step fetch of
 * products and slots, and checks that the server is accepted with --insecure and refused without
 * it.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "hoster-vault-slots";
using nlohmann::ordered_json;

// Is long long because 10 * GIB, the size of slot 80, does not fit into 32 bits.
constexpr long long GIB = 1073741824;

// The last check lies 5400 seconds back and is expected as "1h 30m ago"; seconds are not shown, so
// a run of less than a minute does not change the text. No "locked" field is set, which the plugin
// takes as False.
ordered_json slot(int id, const char* user, const char* name, const char* type, long long used, long long size) {
    return {{"id", id},          {"username", user}, {"customer_name", name}, {"connection_type", type},
            {"storage_used", used}, {"size", size},  {"usage_last_check", std::time(nullptr) - 5400}};
}

// 90% used warns, 95% is critical, an empty slot warns, and a slot of no
// size that holds data counts as full.
ordered_json listing() {
    // The one slot that carries the lock field. It is also empty, so it warns twice: for its lock
    // and for holding no data.
    auto locked = slot(71, "sb71", "Server B", "s3", 0, GIB);
    locked["locked"] = true;
    return ordered_json::array(
        {{{"result", "success"},
          {"product_customer_name", "Office"},
          {"product_tags", {{{"name", "prod"}}}},
          {"data",
           {slot(70, "sb70", "Server A", "swift", 966367641, GIB), locked,
            slot(72, "sb72", "Server C", "ftp", 1020054733, GIB), slot(73, "sb73", "Server D", "ftp", 512, 0)}}},
         {{"result", "success"},
          {"product_customer_name", "Lab"},
          {"product_tags", {{{"name", "dev"}}}},
          {"data", {slot(80, "sb80", "Laptop", "swift", GIB, 10 * GIB)}}}});
}

TEST(HosterVaultSlots, Slots) {
    harness::TempDir tmp;
    const std::string canned = tmp.write("slots.json", listing().dump()) + ",,0";
    // Slots 72 and 73 are critical and decide exit code 2. Slot 73 holds 512 bytes with a size of
    // 0 and is expected at 100.0% without a division by zero. Slot 80 comes first in the table
    // because "dev" sorts before "prod", but last in the metrics, which keep the order of the
    // listing.
    harness::check_case(
        PLUGIN,
        {"every case of usage",
         {"--token", "t", "--account-id", "1", "--test", canned},
         "There are critical errors.\n\n"
         "ID ! Customer ! Tag  ! User ! Name     ! Type  ! Locked         ! Usage Upd. ! Used              ! Used %            \n"
         "---+----------+------+------+----------+-------+----------------+------------+-------------------+-------------------\n"
         "80 ! Lab      ! dev  ! sb80 ! Laptop   ! swift ! False          ! 1h 30m ago ! 1.0GiB / 10.0GiB  ! 10.0%             \n"
         "70 ! Office   ! prod ! sb70 ! Server A ! swift ! False          ! 1h 30m ago ! 921.6MiB / 1.0GiB ! 90.0% [WARNING]   \n"
         "71 ! Office   ! prod ! sb71 ! Server B ! s3    ! True [WARNING] ! 1h 30m ago ! 0.0B / 1.0GiB     ! 0% [WARNING]      \n"
         "72 ! Office   ! prod ! sb72 ! Server C ! ftp   ! False          ! 1h 30m ago ! 972.8MiB / 1.0GiB ! 95.0% [CRITICAL]  \n"
         "73 ! Office   ! prod ! sb73 ! Server D ! ftp   ! False          ! 1h 30m ago ! 512.0B / 0.0B     ! 100.0% [CRITICAL]"
         "|'70-locked'=0;;;0; '70-percent'=90.0%;90;95;0;100 '70-total'=1073741824B;;;0;1073741824 "
         "'70-usage'=966367641B;;;0;1073741824 '71-locked'=1;;;0; '71-percent'=0%;90;95;0;100 "
         "'71-total'=1073741824B;;;0;1073741824 '71-usage'=0B;;;0;1073741824 '72-locked'=0;;;0; "
         "'72-percent'=95.0%;90;95;0;100 '72-total'=1073741824B;;;0;1073741824 '72-usage'=1020054733B;;;0;1073741824 "
         "'73-locked'=0;;;0; '73-percent'=100.0%;90;95;0;100 '73-total'=0B;;;0;0 '73-usage'=512B;;;0;0 "
         "'80-locked'=0;;;0; '80-percent'=10.0%;90;95;0;100 '80-total'=10737418240B;;;0;10737418240 "
         "'80-usage'=1073741824B;;;0;10737418240\n",
         2});
}

// The listing asks for the products and then each product's slots, with the
// token, --insecure and the time-out on every request.
TEST(HosterVaultSlots, Requests) {
    // The id 5 in the first answer has to reappear in the path of the second request. Both entries
    // ask for the bearer token, so it must be sent each time.
    harness::HttpServer api{{.extra = {
        {{"request", {{"path", "/1/swiss_backups"}, {"query", {{"account_id", "42"}}}}},
         {"auth", {{"bearer", "good"}}},
         {"answer", {{"json", {{"result", "success"},
                               {"data", {{{"id", 5}, {"customer_name", "Office"}, {"tags", {{{"name", "prod"}}}}}}}}}}}},
        {{"request", {{"path", "/1/swiss_backups/5/slots"}}},
         {"auth", {{"bearer", "good"}}},
         {"answer", {{"json", {{"result", "success"}, {"data", ordered_json::array()}}}}}},
    }, .tls = true}};
    const harness::RunOptions options{.env = {{"QMP_HOSTER_API_URL", api.url("")}}};
    // The product exists but its slot list is empty, so the message speaks of a slot and not of a
    // product.
    harness::check_case(PLUGIN, {"no slots", {"--token", "good", "--account-id", "42", "--insecure", "--timeout", "4"},
                                 "No Swiss Backup slot found for account 42.\n", 3},
                        options);
    // One request for the product list and one for the slots of product 5. Counted before the next
    // run, which uses the same server.
    EXPECT_EQ(api.requests().size(), 2u);
    // The same call without --insecure has to fail while connecting to the TLS server.
    auto r = harness::run_plugin(PLUGIN, {"--token", "good", "--account-id", "42", "--timeout", "4"}, options);
    EXPECT_EQ(r.code, 3);
    // rfind() from position 0 tests for a prefix, so the rest of the error text is left open.
    EXPECT_EQ(r.out.rfind("URL error", 0), 0u) << r.out;
}

}  // namespace
