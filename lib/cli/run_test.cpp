/*
 * Runs the exits oao, coe and cu, and the entry run(), and compares the text they print and the
 * code they end with. An exit is made inside a callable given to harness::capture, which hands
 * back the output and the code. Tables of cases share one loop, and the case's name is attached to
 * a failed comparison. The tests of run() sit one level deeper: run() catches Exit itself and
 * returns the code, so the code is compared inside the captured callable. Secrets have to be
 * registered inside a run, because run() activates the registry at its start and empties it at its
 * end.
 */
#include "lib/cli/run.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "testing/run.hpp"

namespace {

using namespace lib::base;

// One call of oao: its four arguments, then the expected output and exit code. The code is kept
// apart from state because always_ok ends with 0 whatever the state is.
struct OaoCase {
    const char* name;
    std::string message;
    int state;
    std::string perfdata;
    bool always_ok;
    std::string out;
    int code;
};

TEST(Oao, PrintsTheStatusLineAndExits) {
    // Blank perfdata is tested for emptiness before it is stripped, so the "|" is still written
    // with nothing behind it. The message is stripped before " (always ok)" is appended, so the
    // suffix lands on the last line of a table and not on a line of its own.
    const OaoCase cases[] = {
        {"pipe becomes bang", "a|b", 1, "", false, "a!b\n", 1},
        {"perfdata behind the last line", "sum\n\nrow 1\nrow 2\n", 2, "'a'=1;;;; 'b'=2;;;; ", false,
         "sum\n\nrow 1\nrow 2|'a'=1;;;; 'b'=2;;;;\n", 2},
        {"blank perfdata is not empty", "msg", 0, "   ", false, "msg|\n", 0},
        {"always ok", "broken", 2, "", true, "broken (always ok)\n", 0},
        {"always ok behind a table", "sum\n\ntable\n", 2, "'x'=1;;;; ", true,
         "sum\n\ntable (always ok)|'x'=1;;;;\n", 0},
        {"message stripped", " \t\nhello \n", 3, "", false, "hello\n", 3},
        {"empty message", "", 0, "", false, "\n", 0},
    };
    for (const auto& c : cases) {
        auto r = harness::capture([&] { oao(c.message, c.state, c.perfdata, c.always_ok); });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

TEST(Coe, ReturnsTheValueOrPrintsTheErrorAndExits) {
    // A successful coe returns without throwing Exit; the captured code is then -1, which no
    // plugin state uses.
    auto ok = harness::capture([] { EXPECT_EQ(coe(lib::ok(std::string("v"))), "v"); });
    EXPECT_EQ(ok.code, -1);
    EXPECT_EQ(ok.out, "");

    // No state is given, so the default STATE_UNKNOWN decides the code, 3.
    auto failed = harness::capture([] { (void)coe(lib::Result<int>(lib::fail("cannot read x"))); });
    EXPECT_EQ(failed.out, "cannot read x\n");
    EXPECT_EQ(failed.code, 3);

    auto crit = harness::capture([] { (void)coe(lib::Result<int>(lib::fail("gone")), STATE_CRIT); });
    EXPECT_EQ(crit.code, 2);
}

// Outside text reaches the output only through the exits, and on every one
// of them it can neither start performance data nor drive a terminal.
TEST(Exits, OutsideTextForgesNoPerfdataOnAnyExit) {
    // The exit is stored as a callable, since the cases go through different functions with
    // different arguments.
    struct Case {
        const char* name;
        std::function<void()> exit_with;
        std::string out;
    };
    // Message text is split at line breaks and tabs, and a piece goes through txt::printable only
    // if it holds a suspicious byte. So "\r\n" comes out as "\n", while \xff and \xfe, which are
    // not among those bytes, are copied as they are. In perfdata a line break is no split point
    // and is written as "\n" in two visible characters.
    const Case cases[] = {
        {"a reason phrase through coe", [] { (void)coe(lib::Result<int>(lib::fail("HTTP error \"400 Bad | 'forged'=99;1;1\""))); },
         "HTTP error \"400 Bad ! 'forged'=99;1;1\"\n"},
        {"a message of cu", [] { cu("Got state \"x|'y'=1\""); }, "Got state \"x!'y'=1\"\n"},
        {"control characters written visibly", [] { oao("name \x1b[31mred\u2028next\x7f", STATE_WARN); },
         "name \\x1b[31mred\\u2028next\\x7f\n"},
        {"a multi-line tool error keeps its lines, each printable",
         [] { (void)coe(lib::Result<int>(lib::fail("first line\r\nsecond | line\r\nthird\x07"))); },
         "first line\nsecond ! line\nthird\\x07\n"},
        {"perfdata stays one line", [] { oao("ok", STATE_OK, "'a\u2028b'=1;;;; 'c\nd'=2;;;; "); },
         "ok|'a\\u2028b'=1;;;; 'c\\nd'=2;;;;\n"},
        {"tabs and invalid UTF-8 pass", [] { oao("a\tb \xff\xfe", STATE_OK); }, "a\tb \xff\xfe\n"},
        {"a failure's report stays one line",
         [] {
             // cu() must be called while the handler is active, since the report is built from
             // std::current_exception(). The line break inside the text is escaped when the report
             // is built, before the output is split into lines; the "|" is replaced after that.
             try {
                 throw std::invalid_argument("could not convert string to float: '1\n2|x'");
             } catch (...) {
                 cu();
             }
         },
         "std::invalid_argument: could not convert string to float: '1\\n2!x'\n"},
    };
    for (const auto& c : cases) {
        auto r = harness::capture(c.exit_with);
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(Cu, PrintsMessageAndTheReportOfTheFailureBeingHandled) {
    auto plain = harness::capture([] { cu(" just this \n"); });
    EXPECT_EQ(plain.out, "just this\n");
    EXPECT_EQ(plain.code, 3);

    // With neither a message nor a failure, not even a line break is printed.
    auto silent = harness::capture([] { cu(); });
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.code, 3);

    auto handled = harness::capture([] {
        try {
            throw std::out_of_range("map<int, int>::at");
        } catch (...) {
            cu("Lookup failed");
        }
    });
    // The angle brackets of the exception's text arrive as single quotes, and an empty line parts
    // the message from the report.
    EXPECT_EQ(handled.out, "Lookup failed\n\nstd::out_of_range: map'int, int'::at\n");
    EXPECT_EQ(handled.code, 3);
}

// Leaves through the catch-all of run(), which calls cu() inside its handler and takes the code
// from the Exit that cu() throws.
void throws_in_main(int, char**) { throw std::invalid_argument("bad <value>"); }
void ends_warn(int, char**) { oao("careful", STATE_WARN); }
// Returns without any exit, so run() keeps its initial code STATE_OK and prints nothing.
void returns(int, char**) {}

TEST(Run, CatchAllTurnsAnyFailureIntoUnknown) {
    // The argument vector is built as main receives it: writable characters and a null pointer at
    // the end.
    char prog[] = "x";
    char* argv[] = {prog, nullptr};
    auto failed = harness::capture([&] { EXPECT_EQ(run(throws_in_main, 1, argv), 3); });
    EXPECT_EQ(failed.out, "std::invalid_argument: bad 'value'\n");
    auto warn = harness::capture([&] { EXPECT_EQ(run(ends_warn, 1, argv), 1); });
    EXPECT_EQ(warn.out, "careful\n");
    auto quiet = harness::capture([&] { EXPECT_EQ(run(returns, 1, argv), 0); });
    EXPECT_EQ(quiet.out, "");
}

TEST(Run, TakesAFrameWithItsRow) {
    char prog[] = "x";
    char* argv[] = {prog, nullptr};
    const std::string row = "row of this plugin";
    auto framed = harness::capture([&] {
        // The lambda captures row by reference, which is sound because run() calls it before
        // returning. The printed 1 is the argc handed through.
        EXPECT_EQ(run([&row](int argc, char**) { oao(row + " " + std::to_string(argc), STATE_CRIT); }, 1, argv), 2);
    });
    EXPECT_EQ(framed.out, "row of this plugin 1\n");
}

// The run's secrets are masked in everything it prints, on every exit, the
// longer first; values too short to be told from ordinary words are not
// kept, and nothing is kept past the run.
TEST(Run, SecretsAreMaskedOnEveryExit) {
    struct Case {
        const char* name;
        std::function<void()> exit_with;
        std::string out;
    };
    // The shorter token is registered before the longer one that contains it. Without the ordering
    // by length, "tok-123456-long" would come out as "********-long". The secret with a "|" shows
    // that masking happens before "|" becomes "!", as it would not be found afterwards. "short"
    // has 5 characters, one below MIN_SECRET_LENGTH, and stays readable.
    const auto registered = [] {
        add_secret("tok-123456");
        add_secret("tok-123456-long");
        add_secret("p|ss word");
        add_secret("short");
    };
    const Case cases[] = {
        {"oao, message and perfdata",
         [] { oao("token tok-123456-long and tok-123456, short", STATE_OK, "'tok-123456'=1;;;; "); },
         "token ******** and ********, short|'********'=1;;;;\n"},
        {"coe", [] { (void)coe(lib::Result<int>(lib::fail("echo: p|ss word"))); }, "echo: ********\n"},
        {"cu with the failure's report",
         [] {
             // Both parts of the output carry a secret: the message given to cu and the text of
             // the failure being handled.
             try {
                 throw std::runtime_error("key tok-123456");
             } catch (...) {
                 cu("Failed: p|ss word");
             }
         },
         "Failed: ********\n\nstd::runtime_error: key ********\n"},
        {"the catch-all", [] { throw std::invalid_argument("tok-123456-long"); }, "std::invalid_argument: ********\n"},
    };
    char prog[] = "x";
    char* argv[] = {prog, nullptr};
    for (const auto& c : cases) {
        auto r = harness::capture([&] {
            (void)run([&](int, char**) {
                // Registration is repeated for each case, because the end of the previous run
                // emptied the registry.
                registered();
                c.exit_with();
            }, 1, argv);
        });
        EXPECT_EQ(r.out, c.out) << c.name;
    }
    // After the last run the registry is empty, so the text comes back unchanged.
    EXPECT_EQ(hide_secrets("tok-123456"), "tok-123456");
    // Outside a run the registry is inactive and add_secret drops the value, which the next line
    // confirms.
    add_secret("tok-123456");
    EXPECT_EQ(hide_secrets("tok-123456"), "tok-123456");
}

}  // namespace
