// The fixtures are node files of libvirt's built-in test driver: the real
// virsh reads them through LIBVIRT_DEFAULT_URI=test:///<file>, one machine per
// <test:runstate> (1 running, 2 idle, 3 paused, 4 in shutdown, 5 shut off,
// 6 crashed, 7 pmsuspended, 0 no state); no daemon and no KVM are needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

harness::RunOptions node(const std::string& fixture) {
    return {.env = {{"LIBVIRT_DEFAULT_URI",
                     "test://" + harness::fixture("hypervisor-guests", fixture + ".xml")}}};
}

// The parameters follow the order of the plugin's counters, not that of its summary line. All
// seven metrics are expected even at 0, while the summary leaves out states without a machine.
std::string perfdata(int running, int idle, int paused, int in_shutdown, int shut_off, int crashed,
                     int pmsuspended) {
    return "'vm_running'=" + std::to_string(running) + ";;;0; 'vm_idle'=" + std::to_string(idle) +
           ";;;0; 'vm_paused'=" + std::to_string(paused) +
           ";;;0; 'vm_in_shutdown'=" + std::to_string(in_shutdown) +
           ";;;0; 'vm_shut_off'=" + std::to_string(shut_off) +
           ";;;0; 'vm_crashed'=" + std::to_string(crashed) +
           ";;;0; 'vm_pmsuspended'=" + std::to_string(pmsuspended) + ";;;0;\n";
}

// The worst counted state decides the exit code: one crashed machine gives 2, a paused one 1, and
// running or shut off machines 0.
TEST(HypervisorGuests, JudgesTheStatesOfTheMachines) {
    // The fixture stands beside the case because it reaches the plugin through the environment and
    // not through an argument. That way one fixture can serve several cases, as
    // "shut-off-and-paused" does with and without --always-ok.
    struct NodeCase {
        const char* fixture;
        Case c;
    };
    // "web one" checks that the state is read from the end of the line: "one running" is no known
    // pair, so only "running" is the state and the rest is the name. "no state" appears in the
    // table but has no counter, so it is missing from the summary and leaves the exit code at 0.
    // The last row has no padding before the "|", although the table pads the others.
    const NodeCase cases[] = {
        {"all-states",
         {"every state, a name with a blank",
          {},
          "VMs: 2 running, 1 shut_off, 1 in_shutdown, 1 idle (WARN), 1 paused (WARN), "
          "1 pmsuspended (WARN), 1 crashed (CRIT)\n"
          "\n"
          "ID ! VM Name   ! State       \n"
          "---+-----------+-------------\n"
          "1  ! web one   ! running     \n"
          "2  ! db        ! running     \n"
          "3  ! build     ! idle        \n"
          "4  ! staging   ! paused      \n"
          "5  ! mail      ! in_shutdown \n"
          "6  ! legacy    ! crashed     \n"
          "7  ! laptop-vm ! pmsuspended \n"
          "-  ! backup    ! shut_off|" +
              perfdata(2, 1, 1, 1, 1, 1, 1),
          2}},
        {"shut-off-and-paused",
         {"one shut off, one paused",
          {},
          "VMs: 1 shut_off, 1 paused (WARN)\n"
          "\n"
          "ID ! VM Name ! State    \n"
          "---+---------+----------\n"
          "1  ! staging ! paused   \n"
          "-  ! backup  ! shut_off|" +
              perfdata(0, 0, 1, 0, 1, 0, 0),
          1}},
        {"running-and-shut-off",
         {"running and shut off are fine",
          {},
          "VMs: 1 running, 1 shut_off\n"
          "\n"
          "ID ! VM Name ! State    \n"
          "---+---------+----------\n"
          "1  ! web     ! running  \n"
          "-  ! archive ! shut_off|" +
              perfdata(1, 0, 0, 0, 1, 0, 0),
          0}},
        {"no-state",
         {"a state of two words that is not counted",
          {},
          "VMs: 1 running\n"
          "\n"
          "ID ! VM Name ! State    \n"
          "---+---------+----------\n"
          "1  ! new     ! no state \n"
          "2  ! web     ! running|" +
              perfdata(1, 0, 0, 0, 0, 0, 0),
          0}},
        {"empty", {"no machines", {}, "No VMs running.|" + perfdata(0, 0, 0, 0, 0, 0, 0), 0}},
        {"shut-off-and-paused",
         {"always ok",
          {"--always-ok"},
          "VMs: 1 shut_off, 1 paused (WARN)\n"
          "\n"
          "ID ! VM Name ! State    \n"
          "---+---------+----------\n"
          "1  ! staging ! paused   \n"
          "-  ! backup  ! shut_off (always ok)|" +
              perfdata(0, 0, 1, 0, 1, 0, 0),
          0}},
    };
    for (const auto& [fixture, c] : cases) harness::check_case("hypervisor-guests", c, node(fixture));
}

TEST(HypervisorGuests, VirshFailures) {
    // An empty directory serves both failures: as the place of a node file that does not exist,
    // and as a PATH on which no virsh can be found.
    const harness::TempDir empty;
    struct Failure {
        const char* name;
        harness::RunOptions options;
        std::string out;
        int code;
    };
    const Failure cases[] = {
        {"virsh reports an error: its lines, WARN, also with --always-ok",
         {.env = {{"LIBVIRT_DEFAULT_URI", "test://" + empty.path() + "/missing.xml"}}},
         "I/O warning : failed to load external entity \"" + empty.path() +
             "/missing.xml\"\n"
             "error: failed to connect to the hypervisor\n"
             "error: XML error: failed to parse xml document '" +
             empty.path() + "/missing.xml'\n",
         1},
        {"no virsh",
         {.env = {{"PATH", empty.path()}, {"LIBVIRT_DEFAULT_URI", "test:///default"}}},
         "OS Error \"2 No such file or directory\" calling command \"virsh list --all\"\n",
         3},
    };
    // Each case runs with --always-ok to show that the option does not hide a failed virsh call:
    // the exit codes stay 1 and 3.
    for (const auto& c : cases)
        harness::check_case("hypervisor-guests", {c.name, {"--always-ok"}, c.out, c.code}, c.options);
}

// A virsh first on PATH that answers whatever it is asked.
harness::RunOptions fake_virsh(const harness::FakeTools& tools, const harness::Reply& reply) {
    // The reply is copied because the parameter is const and the copy needs its "any" flag set.
    harness::Reply any = reply;
    any.any = true;
    tools.replies("virsh", {any});
    return tools.options();
}

TEST(HypervisorGuests, UnexpectedAnswers) {
    // One set of tools per case, so that the prepared replies do not mix.
    const harness::FakeTools silent, short_line, two_lines;
    // The "|" in the error text is expected as "!", because a monitoring system reads whatever
    // follows a "|" as performance data.
    harness::check_case("hypervisor-guests",
                        {"an error text of two lines keeps them, each line harmless",
                         {},
                         "error: failed to connect to the hypervisor\nerror: no socket ! at /run/libvirt\n",
                         1},
                        fake_virsh(two_lines, {.err = "error: failed to connect to the hypervisor\n"
                                                      "error: no socket | at /run/libvirt\n",
                                               .code = 1}));
    // With nothing on stderr the plugin has no text to pass on, so the exit status alone marks the
    // failure and the message is made from it.
    harness::check_case("hypervisor-guests",
                        {"a failure without a text names the return code",
                         {"--always-ok"},
                         "The command \"virsh\" failed with exit status 4 and wrote nothing.\n",
                         1},
                        fake_virsh(silent, {.code = 4}));
    // "1    web" has two words, but an Id, a name and a one-word state need at least three, so the
    // plugin ends as unknown (3) instead of taking "web" for a state. The header and divider are
    // needed in the reply, as the plugin checks the first line and skips the first two.
    harness::check_case("hypervisor-guests",
                        {"a VM line without a state",
                         {},
                         "Unable to read the virsh line \"1    web\": a VM line needs an Id, a name and a "
                         "state.\n",
                         3},
                        fake_virsh(short_line, {.out = " Id   Name   State\n-----------\n 1    web\n"}));
}

// virsh without a connection asks the calling user's own session, which is
// empty for the monitoring user: the plugin asks the system instance unless
// the environment names another one.
TEST(HypervisorGuests, AsksTheSystemInstanceUnlessTheEnvironmentNamesOne) {
    // Shared by all cases, so the recorded calls may include those of earlier cases; the check
    // below therefore looks at the last one.
    const harness::FakeTools tools;
    const std::string ok = "No VMs running.|" + perfdata(0, 0, 0, 0, 0, 0, 0);
    struct UriCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        // The arguments virsh is expected to receive, without the program name.
        std::vector<std::string> args;
    };
    // An empty variable is expected to act like an unset one, since the plugin also tests the
    // first character of the value.
    const UriCase cases[] = {
        {"without LIBVIRT_DEFAULT_URI", {}, {"--connect", "qemu:///system", "list", "--all"}},
        {"with an empty LIBVIRT_DEFAULT_URI", {{"LIBVIRT_DEFAULT_URI", ""}},
         {"--connect", "qemu:///system", "list", "--all"}},
        {"with LIBVIRT_DEFAULT_URI", {{"LIBVIRT_DEFAULT_URI", "qemu:///session"}}, {"list", "--all"}},
    };
    for (const auto& c : cases) {
        // A header and divider without machines are a valid answer, so each case ends with "No VMs
        // running." and exit code 0 and differs just in how virsh was called.
        auto options = fake_virsh(tools, {.out = " Id   Name   State\n--------------------\n\n"});
        // Appended to the options of the fake tool instead of replacing them, so its own settings
        // stay in force.
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        // Removes a value that the environment of the test run may carry, which would otherwise
        // select the wrong command.
        if (c.env.empty()) options.unset = {"LIBVIRT_DEFAULT_URI"};
        harness::check_case("hypervisor-guests", {c.name, {}, ok, 0}, options);
        const auto calls = tools.calls("virsh");
        // Stops the test here if virsh was not called, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(calls.empty()) << c.name;
        EXPECT_EQ(calls.back().args, c.args) << c.name;
    }
}

}  // namespace
