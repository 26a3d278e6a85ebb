// Canned pip answers, the arguments a fake pip3 is given, the shell line of
// --virtualenv, and the real pip in a virtual environment made by the test
// (make-venv.py) with an old and a new wheel of a package of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Has to stay equal to the plugin's CANNED_COMMAND, which is what a --test run reports as its
// command.
const std::string COMMAND = "Executed command: `pip3 list --outdated --format=json`";
// Each column is as wide as its longest cell, here "requests" for the first. The last row is
// expected without the padding blank of the rows above it, because the performance data follows it
// directly.
const std::string TWO_TABLE =
    "Package  ! Version ! Latest ! Type  \n"
    "---------+---------+--------+-------\n"
    "requests ! 2.28.1  ! 2.31.0 ! wheel \n"
    "urllib3  ! 1.26.12 ! 2.1.0  ! wheel";

// A pip answer with `count` records named p0, p1 and so on. The comma goes before every record but
// the first, so packages(2) holds p0 and p1 and packages(0) is "[]". Doubled braces are fmt's way
// of writing a literal one.
std::string packages(int count) {
    std::string json = "[";
    for (int i = 0; i < count; ++i)
        json += fmt::format("{}{{\"name\": \"p{}\", \"version\": \"1\", \"latest_version\": \"2\", \"latest_filetype\": \"sdist\"}}",
                            i ? ", " : "", i);
    return json + "]";
}

// The two fixtures stay below the default thresholds. The generated lists go past them: 12 is over
// the warning of 10, and 500 would be over the critical 100 as well.
TEST(ModuleUpgradesPending, CannedAnswers) {
    harness::TempDir tmp;
    const auto none = harness::fixture("module-upgrades-pending", "none.json");
    const auto two = harness::fixture("module-upgrades-pending", "two.json");
    const auto twelve = tmp.write("twelve.json", packages(12));
    const auto many = tmp.write("many.json", packages(500));
    // The names p0 to p11 are shorter than "Package", so here the headings set the widths, except
    // that "sdist" is one character wider than "Type".
    const std::string twelve_table_start = "\n\nPackage ! Version ! Latest ! Type  \n";

    // The value of --test has three parts: the output, as a file or as the text itself, then the
    // error text, then the return code. So two + ",,0" is the fixture's list from a pip that
    // succeeded without a word.
    const Case cases[] = {
        {"nothing outdated", {"--test", none + ",,0"},
         "Not running in a venv. Everyhing is ok. " + COMMAND + "|'pip_outdated_packages'=0;10;100;0;\n", 0},
        {"two outdated", {"--test", two + ",,0"},
         "Not running in a venv. Everyhing is ok. 2 outdated packages. " + COMMAND + "\n\n" + TWO_TABLE +
             "|'pip_outdated_packages'=2;10;100;0;\n",
         0},
        {"two outdated, pip complains", {"--test", two + ",WARNING: something,0"},
         "Not running in a venv. pip is complaining about something or about itself, but most of the packages are up to "
         "date. 2 outdated packages. " +
             COMMAND + "\n\n" + TWO_TABLE + "|'pip_outdated_packages'=2;10;100;0;\n",
         0},
        {"none outdated, pip complains", {"--test", none + ",WARNING: something,0"},
         "Not running in a venv. pip is complaining about something or about itself, but packages are up to date. " +
             COMMAND + "|'pip_outdated_packages'=0;10;100;0;\n",
         0},
        {"over the warning, pip complains", {"--test", two + ",WARNING: something,0", "-w", "2"},
         "Not running in a venv. pip is complaining about something or about itself, plus 2 outdated packages "
         "[WARNING]. " +
             COMMAND + "\n\n" + TWO_TABLE + "|'pip_outdated_packages'=2;2;100;0;\n",
         1},
        {"not JSON", {"--test", "Traceback,,0"}, "Failed to parse JSON.\n", 3},
        {"not a list", {"--test", "{\"a\": 1},,0"}, "Failed to parse JSON.\n", 3},
        {"pip fails", {"--test", ",ERROR: No matching distribution,1"}, "ERROR: No matching distribution\n", 3},
    };
    for (const auto& c : cases) harness::check_case("module-upgrades-pending", c);

    // With both thresholds set to "none" even 500 packages are OK, and the performance data leaves
    // the two fields empty. Only the start and the end are compared, as the table of 500 rows lies
    // between them.
    const auto unlimited = harness::run_plugin("module-upgrades-pending", {"--test", many + ",,0", "-w", "none", "-c", "none"});
    EXPECT_EQ(unlimited.code, 0);
    EXPECT_TRUE(unlimited.out.starts_with("Not running in a venv. Everyhing is ok. 500 outdated packages. " + COMMAND))
        << unlimited.out.substr(0, 200);
    EXPECT_TRUE(unlimited.out.ends_with("|'pip_outdated_packages'=500;;;0;\n")) << unlimited.out.substr(unlimited.out.size() - 100);

    // 12 reaches the default warning of 10: the state now stands behind the count, and "ok" is
    // gone from the message.
    const auto warned = harness::run_plugin("module-upgrades-pending", {"--test", twelve + ",,0"});
    EXPECT_EQ(warned.code, 1);
    EXPECT_TRUE(warned.out.starts_with("Not running in a venv. 12 outdated packages [WARNING]. " + COMMAND + twelve_table_start))
        << warned.out.substr(0, 300);
}

TEST(ModuleUpgradesPending, PipArguments) {
    harness::FakeTools tools;
    // The reply is given whatever the arguments are. They are recorded and compared further down,
    // so a wrong one shows up there and not as a missing answer.
    tools.replies("pip3", {{.out = "[]", .any = true}});
    const std::vector<std::string> args = {
        "--exclude", "setuptools", "--exclude", "pip", "--extra-index-url", "https://a.example/simple",
        "--find-links", "/srv/wheels dir", "--index-url", "https://i.example/simple", "--local", "--no-index",
        "--not-required", "--pre", "--user"};
    harness::check_case("module-upgrades-pending",
                        {"every option",
                         args,
                         "Not running in a venv. Everyhing is ok. Executed command: `pip3 list --outdated --format=json "
                         "--exclude=setuptools --exclude=pip --extra-index-url=https://a.example/simple "
                         "--find-links=/srv/wheels dir --index-url=https://i.example/simple --local --no-index "
                         "--not-required --pre --user`|'pip_outdated_packages'=0;10;100;0;\n",
                         0},
                        tools.options());
    // The message cannot prove where one argument ends, since it shows "/srv/wheels dir" without
    // quotes. The recorded call can: the value has to be a single element together with its
    // option.
    EXPECT_EQ(tools.calls("pip3").at(0).args,
              (std::vector<std::string>{"list", "--outdated", "--format=json", "--exclude=setuptools", "--exclude=pip",
                                        "--extra-index-url=https://a.example/simple", "--find-links=/srv/wheels dir",
                                        "--index-url=https://i.example/simple", "--local", "--no-index",
                                        "--not-required", "--pre", "--user"}));

    // No reply is set up for pip3 here, and the case only works if the host's own pip3 is out of
    // reach too. The error of starting the command then becomes the plugin's whole answer, with
    // state UNKNOWN.
    harness::FakeTools none;
    harness::check_case("module-upgrades-pending",
                        {"no pip3", {}, "OS Error \"2 No such file or directory\" calling command \"pip3 list --outdated --format=json\"\n", 3},
                        none.options(true));

    // A failing pip's text of several lines keeps them, each line harmless.
    harness::FakeTools failing;
    // The "|" has to come out as "!", because in a plugin's output a pipe starts the performance
    // data.
    failing.replies("pip3", {{.err = "ERROR: Could not fetch the index\nERROR: No matching | distribution\n",
                              .code = 1, .any = true}});
    harness::check_case("module-upgrades-pending",
                        {"pip fails with two lines", {},
                         "ERROR: Could not fetch the index\nERROR: No matching ! distribution\n", 3},
                        failing.options());
}

TEST(ModuleUpgradesPending, VirtualenvValuesStayWords) {
    harness::TempDir dir;
    harness::FakeTools tools;
    tools.replies("pip3", {{.out = "[]", .any = true}});
    // An activation script in a folder whose name a shell would run.
    const auto activate = dir.write("$(touch INJECTED) it's/activate", "export PIP_ACTIVATED=yes\n");
    auto options = tools.options();
    // The plugin runs inside the test's directory, so a "touch INJECTED" that did get executed
    // would leave its file just where the check below looks for it.
    options.cwd = dir.path();
    // Inside single quotes a shell expands nothing. The apostrophe of "it's" cannot stand there,
    // so the quoting is closed, the apostrophe is added in double quotes, and the quoting is
    // opened again. Words without special characters, such as "list", stay bare. The "venv" part
    // of the message shows the path as it was given.
    harness::check_case(
        "module-upgrades-pending",
        {"quoted", {"--virtualenv", activate, "--find-links", "; touch INJECTED"},
         fmt::format("venv {}. Everyhing is ok. Executed command: `. '{}/$(touch INJECTED) it'\"'\"'s/activate' && pip3 "
                     "list --outdated --format=json '--find-links=; touch INJECTED'`|'pip_outdated_packages'=0;10;100;0;\n",
                     activate, dir.path()),
         0},
        options);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/INJECTED"));
    const auto calls = tools.calls("pip3");
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].args.back(), "--find-links=; touch INJECTED");
    // The variable exported by the script reached pip3, which proves that the script was sourced
    // in the shell that started pip3 and not run as a child of it.
    EXPECT_EQ(calls[0].env.at("PIP_ACTIVATED"), "yes");

    // "return" outside a function is valid here because the script is sourced. Its code of 1 makes
    // the shell line fail, and its error text becomes the plugin's answer.
    const auto broken = dir.write("broken/activate", "echo 'activate: no such environment' >&2; return 1\n");
    harness::check_case("module-upgrades-pending",
                        {"the activation fails", {"--virtualenv", broken}, "activate: no such environment\n", 3}, options);
    // The same fake tools are still in use, so the one call is that of the first case: the failed
    // activation kept pip3 from starting.
    EXPECT_EQ(tools.calls("pip3").size(), 1U);
}

// The shell line of --virtualenv sources the script first: the texts of the
// run's bounds name pip3, the command the line is for, not the shell's ".".
TEST(ModuleUpgradesPending, TheBoundsOfAVirtualenvRunNamePip) {
    harness::TempDir dir;
    const auto activate = dir.write("venv/bin/activate", "true\n");
    // Each case must hit just one bound. A sleep of 30 seconds is cut off by a timeout of 1, while
    // the 50 seconds leave "yes" ample time to write more than 16 MiB. With "exec" the stub turns
    // into that program itself, so no shell is left waiting on a child.
    const struct {
        const char* name;
        const char* pip3;
        const char* timeout;
        std::string out;
    } cases[] = {
        {"the deadline", "exec sleep 30\n", "1",
         "The run was stopped after 1 second while waiting for the command \"pip3\".\n"},
        {"the output bound", "exec yes\n", "50", "The output of the command \"pip3\" is larger than 16 MiB.\n"},
    };
    for (const auto& c : cases) {
        harness::FakeTools tools;
        tools.script("pip3", c.pip3);
        auto options = tools.options();
        options.env.emplace_back("QMP_RUN_TIMEOUT", c.timeout);
        harness::check_case("module-upgrades-pending", {c.name, {"--virtualenv", activate}, c.out, 3}, options);
    }
}

TEST(ModuleUpgradesPending, RealPipInAVirtualenv) {
    harness::TempDir dir;
    // Through env, so that Python sees its full path as argv[0] and bases
    // the environment on /usr/bin/python3 rather than on what PATH finds.
    const auto made = harness::run(
        "/usr/bin/env", {"/usr/bin/python3", harness::fixture("module-upgrades-pending", "make-venv.py"), dir.path()});
    // Everything below needs the finished environment and the wheels, so the test stops here and
    // shows the script's error output.
    ASSERT_EQ(made.out, "ready\n") << made.err;
    const std::string activate = dir.path() + "/venv/bin/activate";
    const std::string wheels = dir.path() + "/wheels";
    // Settings of the host must not change pip's answer, so its configuration files and the
    // variables for indexes and links are shut out. The version check is off because its notice
    // goes to the error output and would turn "ok" into "pip is complaining".
    harness::RunOptions options{.env = {{"PIP_CONFIG_FILE", "/dev/null"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                                .unset = {"PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "VIRTUAL_ENV"}};
    // --find-links stands before --no-index although the case gives them the other way round: the
    // plugin has its own fixed order. The paths are written bare, which holds as long as the
    // temporary directory's name needs no quoting.
    const std::string shell_line = fmt::format(". {} && pip3 list --outdated --format=json --find-links={} --no-index", activate, wheels);
    harness::check_case("module-upgrades-pending",
                        {"the newer wheel offered",
                         {"--virtualenv", activate, "--no-index", "--find-links", wheels},
                         fmt::format("venv {}. Everyhing is ok. 1 outdated package. Executed command: `{}`\n\n"
                                     "Package   ! Version ! Latest ! Type  \n"
                                     "----------+---------+--------+-------\n"
                                     "qmp-probe ! 1.0     ! 2.0    ! wheel|'pip_outdated_packages'=1;10;100;0;\n",
                                     activate, shell_line),
                         0},
                        options);
    // With a warning at 1 the single outdated package would alert, so an OK with a count of 0
    // shows that the exclusion really reached pip.
    harness::check_case("module-upgrades-pending",
                        {"excluded", {"--virtualenv", activate, "--no-index", "--find-links", wheels, "--exclude", "qmp-probe", "-w", "1"},
                         fmt::format("venv {}. Everyhing is ok. Executed command: `. {} && pip3 list --outdated "
                                     "--format=json --exclude=qmp-probe --find-links={} --no-index`|'pip_outdated_packages'=0;1;100;0;\n",
                                     activate, activate, wheels),
                         0},
                        options);
}

}  // namespace
