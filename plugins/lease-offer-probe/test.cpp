// The probe runs in one namespace of a harness::NetnsPair and talks to a DHCP
// server in the other: a scripted responder (fixtures/responder.py) for
// crafted replies, and Debian's dnsmasq for the real exchange.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;
using harness::NetnsPair;

// The scripted server in namespace b, answering with one scenario.
class Responder {
public:
    Responder(const NetnsPair& net, const char* scenario)
        : log_(dir_.path() + "/received"),
          process_(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", net.b, "/usr/bin/python3",
                                            harness::fixture("lease-offer-probe", "responder.py"), "0.0.0.0",
                                            scenario, log_}) {}
    // The datagrams it received, in hex, one per line.
    [[nodiscard]] std::string received() const { return harness::read_file(log_); }

private:
    // The order of the three members matters. They are initialised as declared, so the log path
    // needs the directory first and the process needs the log path. Destruction runs the other way
    // round, so process_ goes before the directory it logs into.
    harness::TempDir dir_;
    std::string log_;
    harness::Background process_;
};

// Puts a run into namespace a, across the pair from the server in b. A plugin run without these
// options does not ask for that namespace and would not face the test's server.
harness::RunOptions in(const NetnsPair& net) {
    harness::RunOptions options;
    options.netns = net.a;
    return options;
}

const std::string OFFER =
    "DHCPOFFER: IP=192.0.2.50/255.255.255.0 Server ID=192.0.2.2 Broadcast Addr=192.0.2.255\n"
    "DHCPDISCOVER: MAC=aabbccddeeff Host=192.0.2.2 Network=None/None\n";
// Shared by the tests in which no usable offer arrives; each of them pairs it with exit code 1.
const std::string TIMEOUT = "Socket timeout. Possibly DHCP pool is exhausted, does not exist, or similar.\n";

TEST(LeaseOfferProbe, JudgesScriptedReplies) {
    const NetnsPair net;
    const std::vector<std::string> to_b{"-H", NetnsPair::B_V4, "--mac", "aa:bb:cc:dd:ee:ff", "--timeout", "3"};
    // Copies to_b and appends, so the shared arguments stay unchanged for the next case. A case
    // that adds its own --timeout therefore passes the option twice, 3 first and then 1.
    const auto with = [&](std::vector<std::string> more) {
        auto args = to_b;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct {
        const char* scenario;
        Case expected;
    } cases[] = {
        {"offer", {"an offer", to_b, OFFER, 0}},
        {"wrong-xid-first", {"the reply of another exchange is passed over", to_b, OFFER, 0}},
        {"zero",
         {"an offer of 0.0.0.0 warns", to_b,
          "DHCPOFFER: IP=0.0.0.0/255.255.255.0 [WARNING] Server ID=192.0.2.2 Broadcast Addr=192.0.2.255\n"
          "DHCPDISCOVER: MAC=aabbccddeeff Host=192.0.2.2 Network=None/None\n",
          1}},
        {"zero",
         {"--always-ok", with({"--always-ok"}),
          "DHCPOFFER: IP=0.0.0.0/255.255.255.0 [WARNING] Server ID=192.0.2.2 Broadcast Addr=192.0.2.255\n"
          "DHCPDISCOVER: MAC=aabbccddeeff Host=192.0.2.2 Network=None/None (always ok)\n",
          0}},
        {"inside",
         {"option bytes inside other options are no options", to_b,
          "DHCPOFFER: IP=192.0.2.50/255.255.255.128 Server ID=192.0.2.2 Broadcast Addr=192.0.2.127\n"
          "DHCPDISCOVER: MAC=aabbccddeeff Host=192.0.2.2 Network=None/None\n",
          0}},
        {"cut-short",
         {"an option running past the datagram is not read", to_b,
          "DHCPOFFER: IP=192.0.2.50/None Server ID=192.0.2.2 Broadcast Addr=None\n"
          "DHCPDISCOVER: MAC=aabbccddeeff Host=192.0.2.2 Network=None/None\n",
          0}},
        {"short",
         {"a short datagram and one without the cookie are no offer", with({"--timeout", "1"}), TIMEOUT, 1}},
        {"short", {"the time-out is not made OK by --always-ok", with({"--timeout", "1", "--always-ok"}), TIMEOUT, 1}},
    };
    for (const auto& c : cases) {
        // The scenario is fixed when the responder starts, so each case needs its own. It is
        // destroyed at the end of the iteration, before the next one starts in the same namespace.
        const Responder responder(net, c.scenario);
        harness::check_case("lease-offer-probe", c.expected, in(net));
    }
}

// Replies of other exchanges that keep coming do not prolong the wait: the
// run ends with the time-out instead of being killed by `timeout`.
TEST(LeaseOfferProbe, OneDeadlineForTheWholeWait) {
    const NetnsPair net;
    const Responder responder(net, "flood");
    // The outer bound of 20 seconds is far above the plugin's own --timeout of 1. If the flood
    // kept the plugin waiting, `timeout` would end it with its exit code 124, and the check for 1
    // below would fail.
    const auto run = harness::run("/usr/bin/timeout",
                                  {"20", harness::bin_path("lease-offer-probe"), "-H", NetnsPair::B_V4, "--timeout", "1"},
                                  in(net));
    // The run has already finished, so this form of the check takes its result, and the argument
    // list of the case stays empty.
    harness::check_case(run, {"flood", {}, TIMEOUT, 1});
}

TEST(LeaseOfferProbe, SendsTheDiscoverDatagram) {
    const NetnsPair net;
    // One responder serves all runs of this test, so its log grows from run to run. The loop below
    // has to cut out the part that belongs to the current run.
    const Responder responder(net, "offer");
    const struct {
        std::vector<std::string> args;
        std::string datagram;
        std::string discover_line;
    } cases[] = {
        {{"--mac", "0x1a2b3c", "--subnet-mask", "255.255.255.248", "--subnet-selection", "192.168.122.0"},
         "010106" "00" "XXXXXXXX" "0000" "8000" "00000000" "00000000" "00000000" "00000000"
         "0000001a2b3c" + std::string(20, '0') + std::string(128, '0') + std::string(256, '0') +
             "63825363" "350101" "3d060000001a2b3c" "0104fffffff8" "7604c0a87a00" "000000ff",
         "DHCPDISCOVER: MAC=0000001a2b3c Host=192.0.2.2 Network=192.168.122.0/255.255.255.248"},
        {{"--mac", "AA:BB:CC:DD:EE:FF"},
         "010106" "00" "XXXXXXXX" "0000" "8000" "00000000" "00000000" "00000000" "00000000"
         "aabbccddeeff" + std::string(20, '0') + std::string(128, '0') + std::string(256, '0') +
             "63825363" "350101" "3d06aabbccddeeff" "000000ff",
         "DHCPDISCOVER: MAC=AABBCCDDEEFF Host=192.0.2.2 Network=None/None"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-H", NetnsPair::B_V4, "--timeout", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Remembers the length of the log before the run, so that substr(before) below yields only
        // what this run added.
        const auto before = responder.received().size();
        const auto run = harness::run_plugin("lease-offer-probe", args, in(net));
        EXPECT_EQ(run.code, 0) << run.out;
        // The leading newline demands that another line comes first, and the trailing one that
        // nothing follows on the same line.
        EXPECT_NE(run.out.find("\n" + c.discover_line + "\n"), std::string::npos) << run.out;
        std::string sent = responder.received().substr(before);
        // The extra 1 is the newline that ends each logged datagram. A second datagram from the
        // same run would make the text longer and fail here. This is an ASSERT because the
        // replace() below needs the text to reach past its position 8.
        ASSERT_EQ(sent.size(), c.datagram.size() + 1) << sent;
        // Six and two hex digits come before the id, so it starts at offset 8; its four bytes take
        // eight digits. The placeholder has the same length, which leaves all later positions
        // unchanged.
        sent.replace(8, 8, "XXXXXXXX");  // the random transaction id
        EXPECT_EQ(sent, c.datagram + "\n");
    }

    // The random MAC is shown as "rand"; without --mac the host's own is sent.
    const auto random = harness::run_plugin("lease-offer-probe", {"-H", NetnsPair::B_V4, "--mac", "random"}, in(net));
    EXPECT_NE(random.out.find("\nDHCPDISCOVER: MAC=rand Host="), std::string::npos) << random.out;
    const auto link = harness::run("/usr/sbin/ip", {"-n", net.a, "-o", "link", "show", NetnsPair::INTERFACE});
    const auto ether = link.out.find("link/ether ");
    // Must stop the test on failure: npos + 11 would wrap round to 10, and the loop below would
    // take unrelated characters for the address.
    ASSERT_NE(ether, std::string::npos) << link.out;
    std::string own;
    // "link/ether " is 11 characters long and the address after it 17: six pairs of digits and
    // five colons. Without the colons, 12 digits remain, the form in which both the output and the
    // log show a MAC.
    for (const char c : link.out.substr(ether + 11, 17))
        if (c != ':') own += c;
    const auto host = harness::run_plugin("lease-offer-probe", {"-H", NetnsPair::B_V4}, in(net));
    EXPECT_NE(host.out.find("\nDHCPDISCOVER: MAC=" + own + " Host="), std::string::npos) << host.out;
    // Searches the whole log instead of one run's part. The MAC has to be followed directly by the
    // end of the datagram, so no subnet groups may stand between them.
    EXPECT_NE(responder.received().find("3d06" + own + "000000ff\n"), std::string::npos);
}

TEST(LeaseOfferProbe, RefusesWhatItCannotSend) {
    const NetnsPair net;
    const Case cases[] = {
        {"subnet mask", {"--subnet-mask", "255.255.255"}, "Invaild subnet mask \"255.255.255\"\n", 3},
        {"subnet selection", {"--subnet-selection", "net"}, "Invaild subnet selection \"net\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("lease-offer-probe", c, in(net));

    // Values that can never work are usage errors naming the option.
    const struct {
        // These cases differ from the two above in where the message goes: standard output stays
        // empty, and the error line is looked for in standard error. The MAC is quoted without its
        // colons, so 'aa:bb:cc:dd:ee:gg' appears as 'aabbccddeegg'.
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"--mac", "aa:bb:cc:dd:ee:gg"},
         "argument --mac: the MAC address 'aabbccddeegg' holds no 12 hexadecimal digits"},
        {{"-H", "dhcp server"}, "argument -H/--hostname: 'dhcp server' is no IPv4 address or host name"},
        {{"-H", ""}, "argument -H/--hostname: '' is no IPv4 address or host name"},
        {{"-H", "a..b"}, "argument -H/--hostname: 'a..b' is no IPv4 address or host name"},
    };
    for (const auto& c : refused) {
        const auto run = harness::run_plugin("lease-offer-probe", c.args, in(net));
        EXPECT_EQ(run.out, "") << c.error;
        // The newline in front requires the error to start a line of its own after some other
        // text, so it cannot be the first line of standard error.
        EXPECT_NE(run.err.find("\nlease-offer-probe: error: " + c.error + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.code, 3) << c.error;
    }

    // A name that does not resolve (no name server in the namespace) says so.
    const auto name = harness::run_plugin("lease-offer-probe", {"-H", "no-such-host.invalid"}, in(net));
    // rfind() with position 0 can match only at the very start, which makes this a test for a
    // prefix. The reason after the colon is left open.
    EXPECT_EQ(name.out.rfind("The host name \"no-such-host.invalid\" does not resolve: ", 0), 0u) << name.out;
    EXPECT_EQ(name.code, 3);

    // Port 68 taken, and no privilege to bind it.
    const harness::Background holder(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", net.a, "/usr/bin/python3", "-c",
        "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('0.0.0.0', 68))\n"
        "print('bound', flush=True)\ntime.sleep(60)"});
    // The holder lives to the end of the test and sleeps for 60 seconds after binding, so the port
    // is still taken in namespace a during this run.
    harness::check_case("lease-offer-probe", {"port in use", {}, "OS error \"98 Address already in use\"\n", 3}, in(net));
    // This run is not given in(net), so the holder in namespace a plays no part, and the error is
    // 13 rather than 98. User and group 65534 without supplementary groups lack the privilege that
    // a port below 1024 needs.
    const auto unprivileged =
        harness::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          harness::bin_path("lease-offer-probe")});
    harness::check_case(unprivileged, {"no privilege", {}, "Permission error \"13 Permission denied\"\n", 3});
}

// A name server that never answers holds the lookup of --hostname no
// longer than --timeout, nor past the run's deadline, which then names it.
TEST(LeaseOfferProbe, ASilentNameServerKeepsToTheTimeoutAndTheDeadline) {
    // The two limits swap places between the cases: 30 against 2 seconds, then 1 against 20. The
    // smaller one has to end the wait, and the message shows which one did. Both cases exit with
    // 3.
    const struct {
        const char* name;
        const char* run_bound;
        const char* timeout;
        std::string out;
    } cases[] = {
        {"its own time-out comes first", "30", "2",
         fmt::format("The host name \"{}\" was not resolved within 2 seconds.\n", harness::SILENT_NAME)},
        {"the run's deadline comes first", "1", "20",
         fmt::format("The run was stopped after 1 second while waiting for the lookup of {}.\n",
                     harness::SILENT_NAME)},
    };
    for (const auto& c : cases)
        harness::check_case(harness::run_plugin_with_silent_name_server(
                                "lease-offer-probe", {"-H", harness::SILENT_NAME, "--timeout", c.timeout}, c.run_bound),
                            {c.name, {}, c.out, 3});
}

// Debian's dnsmasq serving namespace b's side of the pair; the probe
// broadcasts from namespace a, whose default route leads into the pair.
class Dnsmasq {
public:
    // The process is started in the body, not in the initialiser list, because the lease file has
    // to be written first: dnsmasq reads its leases at start. The word "sh" after the script
    // becomes $0, and the rest becomes "$@". `exec` replaces the shell by the command, and 2>&1
    // sends the log to standard output. An empty configuration file and --port=0 keep the
    // machine's own settings and the DNS service out of the test.
    Dnsmasq(const NetnsPair& net, const std::string& range, const std::string& leases) {
        const std::string lease_file = dir_.write("leases", leases);
        // dnsmasq logs "started" to stderr once it listens.
        process_ = std::make_unique<harness::Background>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/sbin/ip", "netns", "exec", net.b, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--port=0", "--log-facility=-", "--user=root", "--group=root", "--interface=" + std::string(NetnsPair::INTERFACE),
            "--bind-interfaces", "--dhcp-range=" + range, "--dhcp-leasefile=" + lease_file,
            "--pid-file=" + dir_.path() + "/pid", "--dhcp-host=02:00:00:00:00:01,192.0.2.55",
            "--dhcp-host=02:00:00:00:00:99,ignore"});
    }

private:
    // Declared before process_, so the directory with the lease and pid files outlives the server
    // that uses them.
    harness::TempDir dir_;
    std::unique_ptr<harness::Background> process_;
};

TEST(LeaseOfferProbe, RealDnsmasq) {
    const NetnsPair net;
    ASSERT_EQ(harness::run("/usr/sbin/ip", {"-n", net.a, "route", "add", "default", "dev", NetnsPair::INTERFACE}).code, 0);
    {
        const Dnsmasq dnsmasq(net, "192.0.2.50,192.0.2.59,255.255.255.0,1h", "");
        const Case cases[] = {
            {"an offer", {"--mac", "02:00:00:00:00:01", "--timeout", "5"},
             "DHCPOFFER: IP=192.0.2.55/255.255.255.0 Server ID=192.0.2.2 Broadcast Addr=192.0.2.255\n"
             "DHCPDISCOVER: MAC=020000000001 Host=Broadcast Network=None/None\n",
             0},
            {"an ignored client gets no offer", {"--mac", "02:00:00:00:00:99", "--timeout", "1"}, TIMEOUT, 1},
        };
        for (const auto& c : cases) harness::check_case("lease-offer-probe", c, in(net));
    }
    // A range of one address, leased to another client for a day.
    const Dnsmasq exhausted(net, "192.0.2.60,192.0.2.60,255.255.255.0,1h",
                            fmt::format("{} 02:00:00:00:00:02 192.0.2.60 other *\n", ::time(nullptr) + 86400));
    // The client ending in :03 is neither the holder of the lease nor named in a --dhcp-host
    // entry. The lease runs for another 86400 seconds (24 * 60 * 60), so it cannot expire during
    // the run and free the only address.
    harness::check_case("lease-offer-probe",
                        {"an exhausted range", {"--mac", "02:00:00:00:00:03", "--timeout", "2"}, TIMEOUT, 1}, in(net));
}

}  // namespace
