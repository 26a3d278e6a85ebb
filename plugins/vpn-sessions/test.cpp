// Status files written by a real OpenVPN server with a real client, and
// status files of an OpenVPN server in its three formats ("version-1",
// "version-2", "version-3" list the same two clients; "version-2-openvpn-2.3"
// lacks the IPv6 column), one without clients, and files that are none.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// Builds the arguments that feed a stored status file of this plugin to --test; further options go
// into more.
std::vector<std::string> canned(const char* name, std::vector<std::string> more = {}) {
    return harness::canned("vpn-sessions", name, std::move(more));
}

// The table shared by the cases with two clients. It begins with the blank line that separates it
// from the message. Cells are padded to the widest entry of their column, except at the very end,
// where the perfdata follows directly.
const std::string TABLE =
    "\n\nCommon Name ! External IP  ! Internal IP ! Connected since     \n"
    "------------+--------------+-------------+---------------------\n"
    "alice       ! 198.51.100.7 ! 10.8.0.6    ! 2026-12-15 11:00:00 \n"
    "bob         ! 2001:db8::7  ! 10.8.0.10   ! 2026-12-15 11:30:00";

TEST(VpnSessions, CountsClientsOfEveryFormat) {
    // Each case holds a name, the arguments, the exact standard output and the exit code. The same
    // TABLE is expected for every format, so a parser that left a port on an address or missed a
    // route in version 1 would fail here. The threshold cases use a count of 2 against limits of 1
    // to 4, which covers equal, above and below.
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
    const harness::TempDir dir;
    // Has an "Updated," line as version 1 does, but not the title line, and the title is what
    // makes the format known.
    const std::string unknown = dir.write("unknown", "Updated,now\nsomething else\n");
    // Begins like a version 2 client line but has 3 fields where the default column positions need
    // 8, so the plugin must report the line instead of reading past its end.
    const std::string short_line = dir.write("short", "CLIENT_LIST,alice,198.51.100.7:1194\n");
    const Case cases[] = {
        {"missing file", {"--filename", "/nonexistent/openvpn-status.log"},
         "Failed to read file /nonexistent/openvpn-status.log.\n", 3},
        {"no known format", {"--filename", unknown},
         unknown + " holds no OpenVPN client list (status-version 1, 2 or 3).\n", 3},
        {"empty", {"--test", ",,0"}, "The canned output holds no OpenVPN client list (status-version 1, 2 or 3).\n",
         3},
        {"a client line too short", {"--test", short_line + ",,0"},
         "std::runtime_error: The client line \"CLIENT_LIST,alice,198.51.100.7:1194\" has 3 fields instead of at "
         "least 8.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("vpn-sessions", c);
}

// Real OpenVPN servers in namespace b of a pair, one per status format, each
// with one client ("alice") connected from namespace a; certificates are
// self-signed and pinned by their fingerprints.
TEST(VpnSessions, RealOpenvpnServer) {
    const harness::NetnsPair net;
    const harness::TempDir dir;
    // Creates a key and a self-signed certificate named after its owner in the temporary directory
    // and returns the SHA-256 fingerprint. openssl prints "<label>=<hex pairs>" and a newline; the
    // substring runs from behind the "=" up to that newline.
    const auto fingerprint = [&](const std::string& name) {
        const auto made = harness::run(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-days", "2", "-subj", "/CN=" + name, "-keyout", dir.path() + "/" + name + ".key",
                                 "-out", dir.path() + "/" + name + ".crt"});
        EXPECT_EQ(made.code, 0) << made.err;
        auto print = harness::run("/usr/bin/openssl", {"x509", "-in", dir.path() + "/" + name + ".crt", "-noout",
                                                       "-fingerprint", "-sha256"})
                         .out;
        return print.substr(print.find('=') + 1, print.find('\n') - print.find('=') - 1);
    };
    // Both fingerprints are needed before a daemon starts, because each side is given the other's
    // on its command line.
    const std::string server_print = fingerprint("server");
    const std::string client_print = fingerprint("alice");
    const auto openvpn = [&](const std::string& ns, std::vector<std::string> args) {
        // The word "sh" fills $0, so "$@" begins with /usr/sbin/ip. The shell prints one line and
        // then replaces itself through exec, with the output of the daemon discarded. --cd lets
        // the certificate, key and status files be named relative to the temporary directory.
        std::vector<std::string> argv{"/bin/sh", "-c", "echo started; exec \"$@\" >/dev/null 2>&1", "sh", "/usr/sbin/ip",
                                      "netns", "exec", ns, "/usr/sbin/openvpn", "--dev", "tun", "--proto", "udp",
                                      "--verb", "1", "--cd", dir.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<harness::Background>(argv);
    };
    // Declared after net and dir and therefore destroyed before them, so the handles of the
    // daemons go before the directory and the namespaces these work in.
    std::vector<std::unique_ptr<harness::Background>> daemons;
    for (int version = 1; version <= 3; ++version) {
        const std::string port = std::to_string(1193 + version);
        daemons.push_back(openvpn(net.b, {"--server", fmt::format("10.{}.0.0", 7 + version), "255.255.255.0", "--local",
                                          harness::NetnsPair::B_V4, "--port", port, "--cert", "server.crt", "--key",
                                          "server.key", "--dh", "none", "--peer-fingerprint", client_print, "--status",
                                          fmt::format("status-{}", version), "1", "--status-version",
                                          std::to_string(version)}));
        daemons.push_back(openvpn(net.a, {"--client", "--remote", harness::NetnsPair::B_V4, port, "--cert", "alice.crt",
                                          "--key", "alice.key", "--peer-fingerprint", server_print}));
    }
    for (int version = 1; version <= 3; ++version) {
        const std::string status = fmt::format("{}/status-{}", dir.path(), version);
        // Ends just before the connection time, which differs from run to run. The address is
        // padded to 11 characters, the width of "Internal IP".
        const std::string head =
            "1 user connected to OpenVPN Server.\n\n"
            "Common Name ! External IP ! Internal IP ! Connected since     \n"
            "------------+-------------+-------------+---------------------\n" +
            fmt::format("alice       ! 192.0.2.1   ! {:<11} ! ", fmt::format("10.{}.0.6", 7 + version));
        // The server lists the client as soon as it connects, before the
        // handshake names it ("UNDEF") and gives it an address.
        harness::RunResult run;
        // Polls until the expected start appears, with at most 300 pauses of 100 ms, about 30
        // seconds, plus the time of the plugin runs. The last result is kept for the checks below,
        // so a timeout shows what the plugin printed.
        for (int i = 0; i < 300; ++i) {
            run = harness::run_plugin("vpn-sessions", {"--filename", status});
            if (run.out.starts_with(head)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Compares only as much as head covers; substr from 0 also accepts an output shorter than
        // that.
        EXPECT_EQ(run.out.substr(0, head.size()), head) << "version " << version << ":\n" << run.out;
        EXPECT_TRUE(run.out.ends_with("|'clients'=1;;;0;\n")) << run.out;
        EXPECT_EQ(run.code, 0);
    }
}

}  // namespace
