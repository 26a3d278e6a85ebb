/*
 * Checks how a run's time bound is chosen and how a run ends when it passes, by comparing the
 * exact output and exit code of small plugin bodies. Bodies that end the run go through
 * harness::run_in_child, whose second argument is the run's QMP_RUN_TIMEOUT; the bounds derived
 * from --timeout are read within the test process through base::run. Code 3 is UNKNOWN, and 0
 * means the body reached its own base::oao(). The sleeps are chosen against two moments, the
 * deadline and WATCHDOG_GRACE (0.5 s) after it, so changing a bound or a nap can change which
 * mechanism a test exercises.
 */
#include "lib/cli/deadline.hpp"
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "testing/run.hpp"

namespace {

using namespace lib;

// Sleeps the full time without looking at the deadline, which lets a test overrun it. When a
// signal interrupts nanosleep, the rest is written back to ts and the loop sleeps on, so a signal
// whose handler returns does not shorten the nap.
void nap(double seconds) {
    // Splits whole seconds from nanoseconds, since tv_nsec must stay below 1e9: 0.35 becomes 0 s
    // and about 350000000 ns.
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

TEST(Deadline, NoneOutsideARun) {
    EXPECT_FALSE(deadline::active());
    EXPECT_TRUE(std::isinf(deadline::left()));
    // With no deadline the time left is infinite, so the caller's own 4 seconds is the shorter.
    EXPECT_EQ(deadline::bound(4), 4);
    EXPECT_FALSE(deadline::passed());
}

TEST(Deadline, TimeoutOptionGivesThreeTimesItForTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool fixed;
        double limit;
    };
    // The derived bound is 3 times the option with a floor of 10: 2 gives 6 and is raised to 10,
    // while 3.5 gives 10.5 and stays. MAX_SECONDS limits the option, not the product, so 86400
    // yields 259200. The last row keeps the fixed 50 although --timeout is given.
    const Case cases[] = {
        {"the default", {"plugin"}, false, 24},
        {"given", {"plugin", "--timeout", "5"}, false, 15},
        {"never below ten seconds", {"plugin", "--timeout=2"}, false, 10},
        {"a fraction", {"plugin", "--timeout=3.5"}, false, 10.5},
        {"the most it takes: a day", {"plugin", "--timeout", "86400"}, false, 259200},
        {"a time-out of one step only", {"plugin", "--timeout", "5"}, true, 50},
    };
    for (const auto& c : cases) {
        double seen_limit = 0, seen_bound = 0;
        std::vector<char*> argv;
        // A copy, because argv needs writable characters and the table is const. The pointers lead
        // into these strings, so args must not change while the run uses argv.
        std::vector<std::string> args = c.args;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto r = harness::capture([&] {
            base::run(
                [&](int argc, char** v) {
                    // The first row passes no --timeout, so its 24 comes from this default, 3
                    // times 8.
                    double timeout = 8;
                    argparse::Parser parser("d", "1");
                    parser.option({"--timeout"}, &timeout, "Network timeout in seconds.");
                    if (c.fixed) parser.keep_fixed_run_bound();
                    parser.parse(argc, v);
                    seen_limit = deadline::limit();
                    seen_bound = deadline::bound(timeout);
                },
                static_cast<int>(args.size()), argv.data());
        });
        // Both values start at 0, so a run that ended before reading them fails here.
        EXPECT_EQ(seen_limit, c.limit) << c.name;
        EXPECT_LT(seen_bound, c.limit) << c.name;
        EXPECT_FALSE(deadline::active()) << c.name << ": forgotten after the run";
    }
}

TEST(Deadline, HelpSaysWhatTimeoutBounds) {
    for (bool fixed : {false, true}) {
        double timeout = 3;
        argparse::Parser parser("d", "1");
        parser.option({"--timeout"}, &timeout, "Network timeout in seconds. Default: 3");
        if (fixed) parser.keep_fixed_run_bound();
        // Spaces and line breaks are dropped so that the comparison does not depend on where the
        // help text wraps.
        std::string help;
        for (char c : parser.format_help("p"))
            if (c != ' ' && c != '\n') help += c;
        EXPECT_NE(help.find(fixed ? "Default:3.Atmost86400seconds(aday).Thewholerunendsafter50seconds."
                                  : "Default:3.Atmost86400seconds(aday).Itappliestoeachrequestorreadonitsown;"
                                    "thewholerunendsafter3timesthis,atleastafter10seconds."),
                  std::string::npos)
            << parser.format_help("p");
    }
}

// A fixed bound that is no number of seconds above 0 and at most a day is
// reported, not put aside.
TEST(Deadline, ABadFixedBoundEndsTheRunNamingIt) {
    // 86401 is the first whole number above the limit. In the last pair the escape byte must come
    // out as the four visible characters \x1b, so that a bad value cannot send control codes to a
    // terminal.
    const std::pair<const char*, std::string> cases[] = {
        {"abc", "\"abc\""},   {"3s", "\"3s\""},         {"0", "\"0\""},         {"-5", "\"-5\""},
        {"nan", "\"nan\""},   {"1e308", "\"1e308\""},   {"86401", "\"86401\""}, {"\x1b[2J", "\"\\x1b[2J\""},
    };
    for (const auto& [value, shown] : cases) {
        // The body would print "ran" with code 0, so the expected message also shows that the run
        // ended before its body began.
        auto ended = harness::run_in_child([] { base::oao("ran"); }, value);
        EXPECT_EQ(ended.out, "QMP_RUN_TIMEOUT must be a number of seconds above 0 and at most 86400, not " + shown +
                                 ".\n")
            << value;
        EXPECT_EQ(ended.code, 3) << value;
    }
    // The upper limit itself is accepted, and a fraction is kept as given.
    for (const char* value : {"0.5", "86400", "3"}) {
        auto ended = harness::run_in_child([] { base::oao(fmt::format("{}", deadline::limit())); }, value);
        EXPECT_EQ(ended.out, std::string(value) + "\n");
        EXPECT_EQ(ended.code, 0) << value;
    }
}

TEST(Deadline, AWaitPastTheDeadlineEndsTheRunNamingIt) {
    // The fixed bound (here 0.2 s) is also the floor of the derived one.
    auto ended = harness::run_in_child(
        [] {
            // 3 times 0.1 gives 0.3, above the floor of 0.2. The nap to 0.35 passes that deadline
            // but stays well short of the watchdog at 0.8, so it is check() that ends the run.
            deadline::from_timeout(0.1);
            nap(0.35);
            deadline::check("the answer of http://127.0.0.1:9/x?token=abc");
            base::oao("not reached");
        },
        "0.2");
    EXPECT_EQ(ended.out,
              "The run was stopped after 0.3 seconds (3 times --timeout) while waiting for the answer of "
              "http://127.0.0.1:9/x?token=abc.\n");
    EXPECT_EQ(ended.code, 3);
}

TEST(Deadline, ANamedWaitEndsAtItsOwnLimitOrEndsTheRunAtTheDeadline) {
    struct Case {
        const char* name;
        double own;         // the wait's own limit
        const char* fixed;  // the run's bound
        std::string out;
        int code;
    };
    const Case cases[] = {
        {"its own limit first: the caller hears of it", 0.1, "5", "own limit\n", 0},
        {"the deadline first: the run ends naming the wait", 5, "0.2",
         "The run was stopped after 0.2 seconds while waiting for the answer of 127.0.0.1:9.\n", 3},
        {"no limit of its own", deadline::NO_LIMIT, "0.2",
         "The run was stopped after 0.2 seconds while waiting for the answer of 127.0.0.1:9.\n", 3},
    };
    for (const auto& c : cases) {
        auto ended = harness::run_in_child(
            [&] {
                // Nothing is written and both ends stay open: closing the write end would make
                // poll report a hang-up, which counts as ready.
                int fds[2];
                if (pipe(fds) != 0) base::oao("no pipe");
                const deadline::Wait wait("the answer of 127.0.0.1:9", c.own);
                if (!deadline::ready(fds[0], POLLIN, wait)) base::oao("own limit");
                base::oao("ready");
            },
            c.fixed);
        EXPECT_EQ(ended.out, c.out) << c.name;
        EXPECT_EQ(ended.code, c.code) << c.name;
    }
}

TEST(Deadline, AReadyDescriptorAndAShortSleepEndNothing) {
    auto ended = harness::run_in_child(
        [] {
            int fds[2];
            if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) base::oao("no pipe");
            const deadline::Wait wait("the answer of 127.0.0.1:9", 0.05);
            const bool readable = deadline::ready(fds[0], POLLIN, wait);
            deadline::sleep(0.05, "the next sample");
            base::oao(readable ? "ready" : "not ready");
        },
        "5");
    EXPECT_EQ(ended.out, "ready\n");
    EXPECT_EQ(ended.code, 0);
}

// Over several descriptors too, one that is ready when the wait's own
// limit has passed counts as ready, not as a time-out.
TEST(Deadline, ReadyOverSeveralDescriptorsCountsWhatIsReadyAtTheLimit) {
    auto ended = harness::run_in_child(
        [] {
            int quiet[2], talking[2];
            if (pipe(quiet) != 0 || pipe(talking) != 0 || write(talking[1], "x", 1) != 1) base::oao("no pipe");
            // The limit has passed before ready() is called, which must still look at the
            // descriptors once instead of reporting a time-out straight away.
            const deadline::Wait wait("the answer of 127.0.0.1:9", 1e-9);
            nap(0.01);
            pollfd fds[] = {{quiet[0], POLLIN, 0}, {talking[0], POLLIN, 0}};
            const int ready = deadline::ready(fds, wait);
            const deadline::Wait over("the answer of 127.0.0.1:9", 1e-9);
            nap(0.01);
            pollfd none[] = {{quiet[0], POLLIN, 0}};
            // Expected "1 0 true 0": one descriptor ready, no events on the quiet one, exactly
            // POLLIN on the other, and then 0 for the quiet one alone.
            base::oao(fmt::format("{} {} {} {}", ready, fds[0].revents, fds[1].revents == POLLIN,
                                  deadline::ready(none, over)));
        },
        "5");
    EXPECT_EQ(ended.out, "1 0 true 0\n");
    EXPECT_EQ(ended.code, 0);
}

// A SIGTERM or SIGINT (a core ending the check) ends the run as its
// deadline would: one line naming the signal and what the run waited for.
TEST(Deadline, ASignalEndsTheRunNamingItAndTheWait) {
    struct Case {
        int signal;
        bool waiting;
        std::string out;
    };
    const Case cases[] = {
        {SIGTERM, true, "The run was stopped by SIGTERM while waiting for the answer of https://host/?token=x.\n"},
        {SIGINT, true, "The run was stopped by SIGINT while waiting for the answer of https://host/?token=x.\n"},
        {SIGTERM, false, "The run was stopped by SIGTERM.\n"},
    };
    for (const auto& c : cases) {
        auto ended = harness::run_in_child(
            [&] {
                // The optional keeps the label alive past the if, up to the signal; left empty, it
                // gives the message without a named wait.
                std::optional<deadline::Label> label;
                if (c.waiting) label.emplace("the answer of https://host/?token=x");
                // The handler runs before raise() returns and ends the process. The 30 second
                // bound is far off, so the deadline cannot be what ended the run.
                raise(c.signal);
                nap(5);
                base::oao("not reached");
            },
            "30");
        EXPECT_EQ(ended.out, c.out) << c.signal;
        EXPECT_EQ(ended.code, 3) << c.signal;
    }
    // Outside a run a signal is as it was.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Deadline, ASleepPastTheDeadlineEndsTheRunNamingIt) {
    auto ended = harness::run_in_child(
        [] {
            // The sleep is cut to the 0.2 seconds left, not the 30 asked for.
            deadline::sleep(30, "the next sample");
            base::oao("not reached");
        },
        "0.2");
    EXPECT_EQ(ended.out, "The run was stopped after 0.2 seconds while waiting for the next sample.\n");
    EXPECT_EQ(ended.code, 3);
}

// The pipe is made before the run starts, so the process id written inside the run can be read
// here after the run is gone.
TEST(Deadline, TheWatchdogEndsARunThatDoesNotNoticeAndItsChildren) {
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    auto ended = harness::run_in_child(
        [&] {
            pid_t child = fork();
            if (child == 0) {
                execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                // Reached only if exec fails; _exit leaves without running the exit handlers or
                // flushing the buffers copied from the parent.
                _exit(127);
            }
            // Registration is what lets the end of the run find and kill this process, as the test
            // forks it without the command runner.
            deadline::add_child(child);
            (void)!write(pid_pipe[1], &child, sizeof child);
            deadline::Label waiting("the command \"sleep\"");
            // The loop makes no call that could notice the deadline, so only the watchdog's signal
            // can end it, about 0.7 seconds in; the message still names the bound of 0.2. The
            // volatile counter keeps the compiler from removing the loop.
            for (volatile unsigned long i = 0;; ++i) {
            }
        },
        "0.2");
    EXPECT_EQ(ended.out, "The run was stopped after 0.2 seconds while waiting for the command \"sleep\".\n");
    EXPECT_EQ(ended.code, 3);
    pid_t child = 0;
    ASSERT_EQ(read(pid_pipe[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    // The killed child is gone or a zombie waiting for its reaper.
    for (int i = 0; i < 100; ++i) {
        // In this file the state letter follows the command name in parentheses, so ") Z " marks a
        // zombie; a file that cannot be read means the process is gone. The kill may take a moment
        // to show, hence up to 100 looks 0.02 seconds apart, about 2 seconds in all.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) break;
        if (line.find(") Z ") != std::string::npos) break;
        ASSERT_LT(i, 99) << "the child still runs: " << line;
        nap(0.02);
    }
}

TEST(Deadline, ALocalRunPastTheFixedBoundIsEndedToo) {
    auto ended = harness::run_in_child(
        [] {
            // nap() never asks for the time left, so the watchdog ends the run at about 0.6
            // seconds, well before the 2 are over. No label is set, so the message names no wait.
            nap(2);
            base::oao("done");
        },
        "0.1");
    EXPECT_EQ(ended.out, "The run was stopped after 0.1 seconds.\n");
    EXPECT_EQ(ended.code, 3);
}

TEST(Deadline, ARunThatEndsInTimeIsNotInterruptedLater) {
    auto ended = harness::run_in_child(
        [] {
            // Half of the bound, so the run prints its own line and leaves with its own code.
            nap(0.05);
            base::oao("done");
        },
        "0.1");
    EXPECT_EQ(ended.out, "done\n");
    EXPECT_EQ(ended.code, 0);
}

}  // namespace
