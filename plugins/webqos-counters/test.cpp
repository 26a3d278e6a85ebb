/*
 * Runs the webqos-counters plugin and compares its complete output and its exit code. Canned pages
 * passed through --test cover the well-formed lines first and then the lines that must be refused
 * with a reason. The last test queries a real Apache with mod_qos, whose port is known only at run
 * time, so its expected table is put together from that port. The cases share no state apart from
 * the plugin name and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testing/apache.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "webqos-counters";

TEST(WebqosCounters, Limits) {
    // The form is "stdout,stderr,expected exit code": the stored page stands for standard output,
    // standard error is empty and the exit code is 0.
    const std::string limits = harness::fixture(PLUGIN, "limits.txt") + ",,0";
    // One row for each shape of line: no configured value (QS_AllConn), a ";" inside the pattern
    // ("[^/api;v2/]"), empty brackets (QS_SrvMaxConn) and a ": " inside the pattern ("[^/x: y]").
    // The last row has no padding, because the perfdata or the "(always ok)" note follows
    // directly.
    const std::string table =
        "Everything is ok.\n\n"
        "Type ! Host             ! Port ! Key                     ! ReqPttrn         ! Configured ! Current \n"
        "-----+------------------+------+-------------------------+------------------+------------+---------\n"
        "base ! web1.example.com ! 0    ! QS_AllConn              ! Global           ! None       ! 12      \n"
        "base ! web1.example.com ! 0    ! QS_LocRequestLimit      ! [/limited]       ! 5          ! 2       \n"
        "base ! web1.example.com ! 0    ! QS_LocKBytesPerSecLimit ! [/download]      ! 200        ! 150     \n"
        "base ! web1.example.com ! 0    ! QS_LocRequestLimitMatch ! [^/api;v2/]      ! 3          ! 1       \n"
        "base ! web1.example.com ! 0    ! QS_EventRequestLimit    ! [var=(QS_Event)] ! 4          ! 0       \n"
        "base ! web1.example.com ! 0    ! QS_SrvMaxConn           ! []               ! 100        ! 12      \n"
        "virt ! shop.example.com ! 443  ! QS_LocRequestLimit      ! [/reports]       ! 7          ! 0       \n"
        "virt ! shop.example.com ! 443  ! QS_LocRequestLimitMatch ! [^/x: y]         ! 3          ! 1";
    // The unit KB appears only where the key holds "KBytes". The "=" of "[var=(QS_Event)]" is
    // shown as "_" in the label, while the table keeps it. The last value of an item is the
    // configured limit, and it is empty for QS_AllConn, which has none.
    const std::string perfdata =
        "|'QS_AllConn_Global'=12;;;0; 'QS_LocRequestLimit_[/limited]'=2;;;0;5 "
        "'QS_LocKBytesPerSecLimit_[/download]'=150KB;;;0;200 'QS_LocRequestLimitMatch_[^/api;v2/]'=1;;;0;3 "
        "'QS_EventRequestLimit_[var_(QS_Event)]'=0;;;0;4 'QS_SrvMaxConn_[]'=12;;;0;100 "
        "'QS_LocRequestLimit_[/reports]'=0;;;0;7 'QS_LocRequestLimitMatch_[^/x: y]'=1;;;0;3\n";
    // Besides the full page, the cases cover a page that holds only the system load, which must
    // end with exit code 3, and a line whose fifth field has no bracket: there "100" is the
    // configured value and the pattern cell and the end of the label stay empty.
    const harness::Case cases[] = {
        {"every kind of line", {"--test", limits}, table + perfdata, 0},
        {"always ok", {"--test", limits, "--always-ok"}, table + " (always ok)" + perfdata, 0},
        {"only the system load", {"--test", "b;system.load: 0.52\n,,0"},
         "The mod_qos status page lists no limits.\n", 3},
        // A configured part without a pattern is all configured value.
        {"no pattern",
         {"--test", "v;shop.example.com;443;QS_SrvMaxConn;100: 3,,0"},
         "Everything is ok.\n\n"
         "Type ! Host             ! Port ! Key           ! ReqPttrn ! Configured ! Current \n"
         "-----+------------------+------+---------------+----------+------------+---------\n"
         "virt ! shop.example.com ! 443  ! QS_SrvMaxConn !          ! 100        ! 3|'QS_SrvMaxConn_'=3;;;0;100\n",
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(WebqosCounters, MalformedPages) {
    // Pairs a page with the reason expected in the report. The lines fail at different steps: an
    // empty page and a line of three fields at the field count, the other two at the search for ":
    // ", once in the fourth field and once in the fifth, where a colon without a space is not
    // enough.
    const std::pair<const char*, std::string> cases[] = {
        {"", "std::invalid_argument: the line \"\" has fewer than 4 fields separated by \";\""},
        {"b;web1.example.com;0",
         "std::invalid_argument: the line \"b;web1.example.com;0\" has fewer than 4 fields separated by \";\""},
        {"b;web1.example.com;0;QS_AllConn 12",
         "std::invalid_argument: no \": \" in \"QS_AllConn 12\" of the line \"b;web1.example.com;0;QS_AllConn 12\""},
        {"b;web1.example.com;0;QS_SrvMaxConn;100[]:12",
         "std::invalid_argument: no \": \" in \"100[]:12\" of the line \"b;web1.example.com;0;QS_SrvMaxConn;100[]:12\""},
    };
    for (const auto& [page, report] : cases) {
        auto r = harness::run_plugin(PLUGIN, {"--test", std::string(page) + ",,0"});
        // The general message comes first, then a blank line and the reason with its exception
        // type.
        EXPECT_EQ(r.out, "Malformed mod_qos status info.\n\n" + report + "\n");
        EXPECT_EQ(r.code, 3) << page;
    }
    // Without --test the URL itself is checked: one that lacks its scheme gets a message of its
    // own and exit code 3.
    auto r = harness::run_plugin(PLUGIN, {"-u", "localhost/qos-status"});
    EXPECT_EQ(r.out, "--url parameter has to start with \"http://\" or https://\".\n");
    EXPECT_EQ(r.code, 3);
}

// testing/apache/qos.conf: four limits of the main server and one more in a
// virtual host, which inherits the main server's. The only connection is the
// plugin's own.
TEST(WebqosCountersRealApache, RealServer) {
    // The port of this server goes into the expected rows, so the text cannot be a constant as in
    // the tests above.
    const auto& apache = harness::apache();
    const std::string port = std::to_string(apache.port);
    // The port column is as wide as the port, at least as wide as "Port".
    auto cell = [&](std::string_view text) { return fmt::format("{:<{}}", text, std::max<std::size_t>(4, port.size())); };
    // Rows of the main server show port 0, those of the virtual host the real port. With a port of
    // five digits both cells are padded to 5, with four digits or fewer to 4, the length of the
    // heading.
    const std::string base = "base ! localhost           ! " + cell("0") + " ! ";
    const std::string virt = "virt ! qos-vhost.localhost ! " + cell(port) + " ! ";
    // The heading and the rule of dashes use the same cell width as the rows. The location limits
    // of the main server appear a second time under the virtual host, after its own "[/reports]"
    // limit, because the virtual host inherits them. The counters for connections stand at 1 for
    // the plugin's own request, the others at 0.
    const harness::Case c = {
        "limits of a real mod_qos",
        {"--url", apache.url("/qos-status")},
        "Everything is ok.\n\n"
        "Type ! Host                ! " + cell("Port") + " ! Key                     ! ReqPttrn    ! Configured ! Current \n"
        "-----+---------------------+-" + std::string(cell("").size(), '-') +
            "-+-------------------------+-------------+------------+---------\n" +
            base + "QS_AllConn              ! Global      ! None       ! 1       \n" +
            base + "QS_LocRequestLimit      ! [/limited]  ! 5          ! 0       \n" +
            base + "QS_LocKBytesPerSecLimit ! [/download] ! 200        ! 0       \n" +
            base + "QS_LocRequestLimitMatch ! [^/api;v2/] ! 3          ! 0       \n" +
            base + "QS_SrvMaxConn           ! []          ! 100        ! 1       \n" +
            virt + "QS_LocRequestLimit      ! [/reports]  ! 7          ! 0       \n" +
            virt + "QS_LocRequestLimit      ! [/limited]  ! 5          ! 0       \n" +
            virt + "QS_LocKBytesPerSecLimit ! [/download] ! 200        ! 0       \n" +
            virt + "QS_LocRequestLimitMatch ! [^/api;v2/] ! 3          ! 0"
            "|'QS_AllConn_Global'=1;;;0; 'QS_LocRequestLimit_[/limited]'=0;;;0;5 "
            "'QS_LocKBytesPerSecLimit_[/download]'=0KB;;;0;200 'QS_LocRequestLimitMatch_[^/api;v2/]'=0;;;0;3 "
            "'QS_SrvMaxConn_[]'=1;;;0;100 'QS_LocRequestLimit_[/reports]'=0;;;0;7 "
            "'QS_LocRequestLimit_[/limited]'=0;;;0;5 'QS_LocKBytesPerSecLimit_[/download]'=0KB;;;0;200 "
            "'QS_LocRequestLimitMatch_[^/api;v2/]'=0;;;0;3\n",
        0};
    harness::check_case(PLUGIN, c);
}

}  // namespace
