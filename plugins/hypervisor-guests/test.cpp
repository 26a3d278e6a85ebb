// The fixtures are node files of libvirt's built-in test driver: the real
// virsh reads them through LIBVIRT_DEFAULT_URI=test:///<file>, one machine per
// <test:runstate> (1 running, 2 idle, 3 paused, 4 in shutdown, 5 shut off,
// 6 crashed, 7 pmsuspended, 0 no state); no daemon and no KVM are needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

using harness::Case;

harness::RunOptions node(const std::string& fixture) {
    return {.env = {{"LIBVIRT_DEFAULT_URI",
                     "test://" + harness::fixture("hypervisor-guests", fixture + ".xml")}}};
}

std::string perfdata(int running, int idle, int paused, int in_shutdown, int shut_off, int crashed,
                     int pmsuspended) {
    return "'vm_running'=" + std::to_string(running) + ";;;0; 'vm_idle'=" + std::to_string(idle) +
           ";;;0; 'vm_paused'=" + std::to_string(paused) +
           ";;;0; 'vm_in_shutdown'=" + std::to_string(in_shutdown) +
           ";;;0; 'vm_shut_off'=" + std::to_string(shut_off) +
           ";;;0; 'vm_crashed'=" + std::to_string(crashed) +
           ";;;0; 'vm_pmsuspended'=" + std::to_string(pmsuspended) + ";;;0;\n";
}

TEST(HypervisorGuests, JudgesTheStatesOfTheMachines) {
    struct NodeCase {
        const char* fixture;
        Case c;
    };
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
    const harness::TempDir empty;
    struct Failure {
        const char* name;
        harness::RunOptions options;
        std::string out;
        int code;
    };
    const Failure cases[] = {
        {"virsh reports an error: its text, WARN, also with --always-ok",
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
    for (const auto& c : cases) {
        const auto r = harness::run_plugin("hypervisor-guests", {"--always-ok"}, c.options);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

// A virsh first on PATH that runs `script` and logs its arguments.
struct FakeVirsh {
    harness::TempDir bin;
    explicit FakeVirsh(const std::string& script) {
        bin.write("virsh", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/argv\"\n" + script, 0755);
    }
    [[nodiscard]] std::string path() const {
        const char* path = std::getenv("PATH");
        return bin.path() + ":" + (path ? path : "/usr/bin:/bin");
    }
    [[nodiscard]] std::string argv() const { return harness::read_file(bin.path() + "/argv"); }
};

TEST(HypervisorGuests, UnexpectedAnswers) {
    const Case cases[] = {
        {"a failure without a text names the return code",
         {"--always-ok"},
         "virsh list --all ended with return code 4.\n",
         1},
        {"a VM line without a state",
         {},
         "Unable to read the virsh line \"1    web\": a VM line needs an Id, a name and a "
         "state.\n",
         3},
    };
    const FakeVirsh silent("exit 4\n");
    harness::check_case("hypervisor-guests", cases[0], {.env = {{"PATH", silent.path()}}});
    const FakeVirsh short_line("printf ' Id   Name   State\\n-----------\\n 1    web\\n'\n");
    harness::check_case("hypervisor-guests", cases[1], {.env = {{"PATH", short_line.path()}}});
}

// virsh without a connection asks the calling user's own session, which is
// empty for the monitoring user: the plugin asks the system instance unless
// the environment names another one.
TEST(HypervisorGuests, AsksTheSystemInstanceUnlessTheEnvironmentNamesOne) {
    const FakeVirsh virsh("printf ' Id   Name   State\\n--------------------\\n\\n'\n");
    const std::string ok = "No VMs running.|" + perfdata(0, 0, 0, 0, 0, 0, 0);

    harness::check_case("hypervisor-guests", {"without LIBVIRT_DEFAULT_URI", {}, ok, 0},
                        {.env = {{"PATH", virsh.path()}}, .unset = {"LIBVIRT_DEFAULT_URI"}});
    harness::check_case("hypervisor-guests", {"with an empty LIBVIRT_DEFAULT_URI", {}, ok, 0},
                        {.env = {{"PATH", virsh.path()}, {"LIBVIRT_DEFAULT_URI", ""}}});
    harness::check_case("hypervisor-guests", {"with LIBVIRT_DEFAULT_URI", {}, ok, 0},
                        {.env = {{"PATH", virsh.path()}, {"LIBVIRT_DEFAULT_URI", "qemu:///session"}}});
    EXPECT_EQ(virsh.argv(),
              "--connect qemu:///system list --all\n"
              "--connect qemu:///system list --all\n"
              "list --all\n");
}

}  // namespace
