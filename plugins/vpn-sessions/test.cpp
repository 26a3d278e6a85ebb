// Status files of an OpenVPN server in its three formats ("version-1",
// "version-2", "version-3" list the same two clients; "version-2-openvpn-2.3"
// lacks the IPv6 column), one without clients, and files that are none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

using harness::Case;

std::vector<std::string> canned(const char* name, std::vector<std::string> more = {}) {
    return harness::canned("vpn-sessions", name, std::move(more));
}

const std::string TABLE =
    "\n\nCommon Name ! External IP  ! Internal IP ! Connected since     \n"
    "------------+--------------+-------------+---------------------\n"
    "alice       ! 198.51.100.7 ! 10.8.0.6    ! 2026-12-15 11:00:00 \n"
    "bob         ! 2001:db8::7  ! 10.8.0.10   ! 2026-12-15 11:30:00";

TEST(VpnSessions, CountsClientsOfEveryFormat) {
    const Case cases[] = {
        {"version 1", canned("version-1"), "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;;;0;\n", 0},
        {"version 2", canned("version-2"), "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;;;0;\n", 0},
        {"version 3 (tabs)", canned("version-3"), "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;;;0;\n",
         0},
        {"columns found by the header", canned("version-2-openvpn-2.3"),
         "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;;;0;\n", 0},
        {"warning at the threshold", canned("version-2", {"-w", "2"}),
         "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;2;;0;\n", 1},
        {"critical at the threshold", canned("version-1", {"-w", "1", "-c", "2"}),
         "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;1;2;0;\n", 2},
        {"below the thresholds", canned("version-3", {"-w", "3", "-c", "4"}),
         "2 users connected to OpenVPN Server." + TABLE + "|'clients'=2;3;4;0;\n", 0},
        {"no clients", canned("no-clients"), "0 users connected to OpenVPN Server.|'clients'=0;;;0;\n", 0},
        {"one client, by --filename", {"--filename", harness::fixture("vpn-sessions", "version-2-one")},
         "1 user connected to OpenVPN Server.\n\n"
         "Common Name ! External IP ! Internal IP ! Connected since     \n"
         "------------+-------------+-------------+---------------------\n"
         "carol       ! 203.0.113.5 ! 10.8.0.14   ! 2026-12-15 09:15:00|'clients'=1;;;0;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("vpn-sessions", c);
}

TEST(VpnSessions, FilesWithoutAClientList) {
    const Case cases[] = {
        {"missing file", {"--filename", "/nonexistent/openvpn-status.log"},
         "Failed to read file /nonexistent/openvpn-status.log.\n", 3},
        {"no known format", {"--test", "Updated,now\nsomething else\n,,0"},
         "The canned output holds no OpenVPN client list (status-version 1, 2 or 3).\n", 3},
        {"empty", {"--test", ",,0"}, "The canned output holds no OpenVPN client list (status-version 1, 2 or 3).\n",
         3},
        {"a client line too short", {"--test", "CLIENT_LIST,alice,198.51.100.7:1194\n,,0"},
         "std::runtime_error: The client line \"CLIENT_LIST,alice,198.51.100.7:1194\" has 3 fields instead of at "
         "least 8.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("vpn-sessions", c);
}

}  // namespace
