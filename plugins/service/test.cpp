// The program runs on Windows only; here it must say so. Its judgement is
// tested on lists of service records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/service/judge.hpp"
#include "testing/run.hpp"

namespace {

using service::Service;

// "dhcp" finds two of these names in different case and with different statuses, so one pattern
// can give a count of 0, 1 or 2 depending on the expected statuses. The records keep this order in
// the tables.
const std::vector<Service> SERVICES = {
    {"wuauserv", "Windows Update", "stopped", "manual"},
    {"Spooler", "Print Spooler", "running", "automatic"},
    {"DHCPServer", "DHCP Server", "running", "automatic"},
    {"Dhcp", "DHCP Client", "paused", "automatic"},
    {"W32Time", "Windows Time (wuauserv helper)", "running", "automatic"},
};

TEST(Service, EndsUnknownOffWindows) {
    harness::check_case("service", {"linux", {"--service", "wuauserv"}, "This check runs only on Windows.\n", 3});
}

TEST(Service, JudgesTheMatchingServices) {
    struct Row {
        const char* name;
        std::string pattern;
        std::vector<std::string> statuses;
        std::optional<std::string> warn, crit;
        int state;
        std::string message;
    };
    // The text has the two line breaks that part it from the sentence before it, so it can be
    // appended to either form of the message.
    const std::string wuauserv_table =
        "\n\nService Name ! Display Name   ! Status  ! Startup \n"
        "-------------+----------------+---------+---------\n"
        "wuauserv     ! Windows Update ! stopped ! manual  \n";
    const std::string dhcp_table =
        "\n\nService Name ! Display Name ! Status  ! Startup   \n"
        "-------------+--------------+---------+-----------\n"
        "DHCPServer   ! DHCP Server  ! running ! automatic \n"
        "Dhcp         ! DHCP Client  ! paused  ! automatic \n";
    // For "dhcp" with "running" the count is 1: outside the critical range "2:", which needs at
    // least 2, and inside the warning range "1:". The plain range "2" means 0 to 2, so the count
    // of 1 for "stopped" or "paused" is fine there. Without a range, even a count of 0 is OK.
    const Row rows[] = {
        // The display name of W32Time mentions wuauserv: only names count.
        {"the only match stopped", "wuauserv", {"running"}, "1:", std::nullopt, 1,
         "0 services named \"wuauserv\" with status \"running\" found, but expected \"1:\" [WARNING]." +
             wuauserv_table},
        {"stopped is expected", "WUAUSERV", {"stopped"}, "1:", std::nullopt, 0, "Everything is ok." + wuauserv_table},
        {"critical range first", "dhcp", {"running"}, "1:", "2:", 2,
         "1 service named \"dhcp\" with status \"running\" found, but expected \"2:\" [CRITICAL]." + dhcp_table},
        {"any expected status counts", "^dhcp", {"running", "paused"}, "2:", "2:", 0, "Everything is ok." + dhcp_table},
        {"several statuses in the text", "^dhcp", {"stopped", "paused"}, "2", std::nullopt, 0,
         "Everything is ok." + dhcp_table},
        {"no range at all", "dhcp", {"stopped"}, std::nullopt, std::nullopt, 0, "Everything is ok." + dhcp_table},
        {"several statuses violated", "^dhcp", {"stopped", "start_pending"}, "1:", std::nullopt, 1,
         "0 services named \"^dhcp\" with status \"stopped\" or \"start_pending\" found, but expected \"1:\" "
         "[WARNING]." +
             dhcp_table},
        {"nothing matches", "nosuch", {"running"}, "1:", std::nullopt, 3, "Service \"nosuch\" not found"},
        {"invalid pattern", "dhcp(", {"running"}, "1:", std::nullopt, 3,
         "Invalid regex \"dhcp(\": missing closing parenthesis"},
    };
    for (const auto& row : rows) {
        const auto verdict = service::judge(SERVICES, row.pattern, row.statuses, row.warn, row.crit);
        // State and text are compared without stopping at a failure, so one run shows every
        // failing row by its name.
        EXPECT_EQ(verdict.state, row.state) << row.name;
        EXPECT_EQ(verdict.message, row.message) << row.name;
    }
    // The range starts above its end, so it cannot be judged and the result is UNKNOWN. Its
    // wording comes from the range parser, so the test asks just that there is some.
    const auto malformed = service::judge(SERVICES, "dhcp", {"running"}, "5:1", std::nullopt);
    EXPECT_EQ(malformed.state, 3);
    EXPECT_FALSE(malformed.message.empty());
}

}  // namespace
