// Canned listings of Postfix, Exim and others, and a real Postfix started by
// the test (postfix.sh in a PID namespace of its own, so nothing of it
// outlives the test) with mails to an unresolvable domain in its queue.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// Checks the mta-queue plugin's printed text and exit code against three sources of a queue:
// listings handed over with --test, a mailq played by FakeTools, and a running Postfix. The first
// two feed the plugin canned output. For the third, the class Postfix starts a server, waits until
// it reports ready, and hands out the environment that leads the plugin to it. Where no thresholds
// are given, the expected performance data reads count;2;250;0, so the warning starts at 2 mails
// and the critical state at 250.
const std::string POSTFIX_TWO =
    "-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
    "8BD82A7424E     273 Tue Dec 15 09:08:25  root@test.localdomain\n"
    "                                                          (deferred transport)\n"
    "                                         user@nowhere.invalid\n\n"
    "-- 3 Kbytes in 2 Requests.\n";

// The value of --test has three fields parted by commas: the output of mailq as a text or as the
// path of a file holding it, its error text, and its exit code.
TEST(MtaQueue, CountsTheQueue) {
    harness::TempDir tmp;
    // The listing names a single mail while its last line speaks of 2 requests. The expected count
    // of 2 thus shows that the closing line decides, not the entries.
    const auto two = tmp.write("two", POSTFIX_TWO);
    const auto one = tmp.write("one", "-Queue ID- ...\nABC 120 ...\n\n-- 5 Kbytes in 1 Request.\n");
    // Without a closing line the lines are counted, less one: three lines give 2 mails.
    const auto plain = tmp.write("plain", "mail one\nmail two\nmail three\n");
    // A count equal to a limit already reaches it: 2 mails against a warning of 2 end with 1, and
    // "-w 5 -c 2" ends with 2 although the warning is not reached. An error text alone raises an
    // empty queue to 1, while 300 mails keep their 2 beside it.
    const Case cases[] = {
        {"empty", {"--test", "Mail queue is empty,,0"}, "Mail queue is empty.|'mta-queue'=0;2;250;0;\n", 0},
        {"nothing at all", {"--test", ",,0"}, "Mail queue is empty.|'mta-queue'=0;2;250;0;\n", 0},
        {"exim's none", {"--test", "0 mails to deliver,,0"}, "Mail queue is empty.|'mta-queue'=0;2;250;0;\n", 0},
        {"one request", {"--test", one + ",,0"}, "1 mail to deliver.|'mta-queue'=1;2;250;0;\n", 0},
        {"two requests", {"--test", two + ",,0"}, "2 mails to deliver.|'mta-queue'=2;2;250;0;\n", 1},
        {"own thresholds", {"--test", two + ",,0", "-w", "5", "-c", "2"},
         "2 mails to deliver.|'mta-queue'=2;5;2;0;\n", 2},
        {"always ok", {"--test", two + ",,0", "--always-ok"},
         "2 mails to deliver. (always ok)|'mta-queue'=2;2;250;0;\n", 0},
        {"mails to deliver", {"--test", "300 mails to deliver,,0"},
         "300 mails to deliver.|'mta-queue'=300;2;250;0;\n", 2},
        {"lines counted", {"--test", plain + ",,0"}, "2 mails to deliver.|'mta-queue'=2;2;250;0;\n", 1},
        {"an error and an empty queue", {"--test", ",mailq: cannot open queue,1"},
         "mailq: cannot open queue. Mail queue is empty.|'mta-queue'=0;2;250;0;\n", 1},
        {"an error and a full queue", {"--test", "300 mails to deliver,warning: slow,0"},
         "warning: slow. 300 mails to deliver.|'mta-queue'=300;2;250;0;\n", 2},
        {"a count that is no number", {"--test", "many mails to deliver,,0"},
         "std::runtime_error: The mail queue's count is no number: \"many\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("mta-queue", c);

    // No reply is set for mailq, so the run must end with 3 and must not pass for an empty queue.
    harness::FakeTools none;
    harness::check_case("mta-queue",
                        {"no mailq", {}, "OS Error \"2 No such file or directory\" calling command \"mailq\"\n", 3},
                        none.options(true));

    // An error note of several lines: its first line opens the status line,
    // the others follow on lines of their own.
    harness::FakeTools failing;
    // The second line holds a "|", which would start the performance data too early; the expected
    // text has "!" in its place.
    failing.replies("mailq", {{.err = "postqueue: warning: Mail system is down\n"
                                      "postqueue: fatal: Cannot connect | to the service\n",
                               .code = 69}});
    harness::check_case("mta-queue",
                        {"an error note of two lines", {},
                         "postqueue: warning: Mail system is down. Mail queue is empty.\n"
                         "postqueue: fatal: Cannot connect ! to the service|'mta-queue'=0;2;250;0;\n",
                         1},
                        failing.options());
}

// A Postfix of the test's own with `mails` mails in its queue; gone with
// the object, also when the test dies.
class Postfix {
public:
    // With --fork the shell is the first process of the new namespace, and its end takes the
    // others along; --kill-child has it signalled when unshare itself dies.
    explicit Postfix(int mails)
        : open_(chmod(dir_.path().c_str(), 0755)),  // Postfix's own user walks into its queue
          server_({"/usr/bin/unshare", "--pid", "--fork", "--kill-child=SIGTERM", "/bin/sh",
                   harness::fixture("mta-queue", "postfix.sh"), dir_.path() + "/postfix", std::to_string(mails)}) {
        // Reading the first line holds the checks back until the script has its queue ready.
        // EXPECT_EQ does not stop the test, so a failed start shows up in the later checks as
        // well.
        EXPECT_EQ(server_.first_line(), "ready");
    }
    // MAIL_CONFIG makes Postfix's tools use this instance's configuration instead of the host's.
    // The options are of use only while the object lives.
    [[nodiscard]] harness::RunOptions options() const {
        return {.env = {{"MAIL_CONFIG", dir_.path() + "/postfix/conf"}}};
    }

private:
    // The order of these members matters: they are initialised from top to bottom, so the
    // directory exists and is opened up before the script starts, and destroyed in reverse, so the
    // server goes before its directory.
    harness::TempDir dir_;
    int open_;
    harness::Background server_;
};

TEST(MtaQueue, RealPostfix) {
    {
        // The inner block ends this Postfix before the next one starts.
        const Postfix empty(0);
        harness::check_case("mta-queue", {"empty queue", {}, "Mail queue is empty.|'mta-queue'=0;2;250;0;\n", 0},
                            empty.options());
    }
    const Postfix three(3);
    harness::check_case("mta-queue", {"three deferred mails", {}, "3 mails to deliver.|'mta-queue'=3;2;250;0;\n", 1},
                        three.options());
    // The same three mails lie under a warning of 4, so the state falls back to 0.
    harness::check_case("mta-queue",
                        {"three deferred mails, own thresholds", {"-w", "4", "-c", "10"},
                         "3 mails to deliver.|'mta-queue'=3;4;10;0;\n", 0},
                        three.options());
}

}  // namespace
