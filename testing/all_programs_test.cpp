// Conventions every built program keeps: --help and --version end with exit
// code 3 (the help with every default filled in), the version line has its
// fixed form, and an unknown option is refused with a message on stderr and
// exit code 3. Each case walks all programs in one test, a few at a time;
// a failure names the program. A program that holds several plugins runs the
// right one under whatever name it is started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "testing/run.hpp"

namespace {

// Calls check(program) for every built program, on a few threads.
void each_program(const std::function<void(const std::string&)>& check) {
    const std::vector<std::string> names = harness::programs();
    ASSERT_FALSE(names.empty());
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> threads;
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < n; ++i)
        threads.emplace_back([&] {
            for (std::size_t k = next++; k < names.size(); k = next++) check(names[k]);
        });
    for (auto& t : threads) t.join();
}

TEST(AllPrograms, HelpExitsThreeWithUsageOnStdout) {
    each_program([](const std::string& program) {
        for (const char* flag : {"--help", "-h"}) {
            auto r = harness::run_plugin(program, {flag});
            EXPECT_EQ(r.code, 3) << program << " " << flag;
            EXPECT_EQ(r.out.rfind("usage: " + program + " ", 0), 0u) << program << "\n" << r.out;
            EXPECT_NE(r.out.find("-V, --version"), std::string::npos) << program;
            // A placeholder such as "%(default)s" that the parser did not fill in.
            EXPECT_EQ(r.out.find("%("), std::string::npos) << program << "\n" << r.out;
            EXPECT_EQ(r.err, "") << program;
        }
    });
}

TEST(AllPrograms, VersionIsOneFixedLine) {
    each_program([](const std::string& program) {
        for (const char* flag : {"--version", "-V", "--vers"}) {
            auto r = harness::run_plugin(program, {flag});
            EXPECT_EQ(r.code, 3) << program << " " << flag;
            // diagcoding-probe's line has always read "by v<author>".
            const std::string head = program + ": v",
                              tail = std::string(" by ") + (program == "diagcoding-probe" ? "v" : "") +
                                     "Quorvane Monitoring Plugins\n";
            const bool shaped = r.out.size() == head.size() + 10 + tail.size() && r.out.starts_with(head) &&
                                r.out.ends_with(tail) &&
                                std::all_of(r.out.begin() + head.size(), r.out.begin() + head.size() + 10,
                                            [](char c) { return c >= '0' && c <= '9'; });
            EXPECT_TRUE(shaped) << program << " " << flag << "\n" << r.out;
        }
    });
}

TEST(AllPrograms, UnknownOptionIsRefused) {
    each_program([](const std::string& program) {
        auto r = harness::run_plugin(program, {"--no-such-option-anywhere"});
        EXPECT_EQ(r.code, 3) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_NE(r.err.find("usage: " + program), std::string::npos) << program << "\n" << r.err;
        // A program with required options names the missing ones first; that
        // refuses the command line just as well.
        const bool unrecognized =
            r.err.find("error: unrecognized arguments: --no-such-option-anywhere") != std::string::npos;
        const bool required =
            r.err.find("error: the following arguments are required: ") != std::string::npos;
        EXPECT_TRUE(unrecognized || required) << program << "\n" << r.err;
    });
}

// No program loads a library before it sends a request: not for its help or
// version, not for a command line it refuses. The HTTP client's OpenSSL and
// libcurl (and libsmbclient, and MariaDB's client) are loaded with dlopen
// when a request or a connect needs them. The dynamic loader names every
// library it maps, and what brought it, when LD_DEBUG=files is set.
TEST(AllPrograms, LoadsNoLibraryWithoutARequest) {
    each_program([](const std::string& program) {
        for (const char* arg : {"--help", "--version", "--no-such-option-anywhere"}) {
            auto r = harness::run_plugin(program, {arg}, {.env = {{"LD_DEBUG", "files"}}});
            EXPECT_EQ(r.err.find("dynamically loaded by"), std::string::npos) << program << " " << arg << "\n"
                                                                              << r.err;
            EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << program << " " << arg << "\n" << r.err;
        }
    });
}

// A plugin started under another name than its own: through a symbolic link
// of any name, a chain of relative links, another argv[0] (exec -a); the
// version line names it as started. A copy of the multi-call program under
// a name that is no plugin's runs the plugin named by its first argument.
TEST(MultiCall, RunsThePluginUnderAnotherName) {
    namespace fs = std::filesystem;
    harness::TempDir dir;
    fs::create_symlink(harness::bin_path("open-handles"), dir.path() + "/check_fd");
    fs::create_symlink(harness::bin_path("dummy"), dir.path() + "/a");
    fs::create_symlink("a", dir.path() + "/b");
    fs::copy_file(harness::bin_path("dummy"), dir.path() + "/check_mycheck");
    // The version line of a plugin, named `name`.
    auto version = [](const std::string& plugin, const std::string& name) {
        const std::string line = harness::run_plugin(plugin, {"--version"}).out;
        return name + line.substr(plugin.size());
    };
    struct Start {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Start> starts = {
        {"symbolic link", dir.path() + "/check_fd", {"--version"}, version("open-handles", "check_fd")},
        {"chain of relative links", dir.path() + "/b", {"--version"}, version("dummy", "b")},
        {"exec -a", "/bin/bash", {"-c", "exec -a check_foo \"$0\" --version", harness::bin_path("dummy")},
         version("dummy", "check_foo")},
        {"plugin as first argument", dir.path() + "/check_mycheck", {"dummy", "--version"}, version("dummy", "dummy")},
        {"a run through a link", dir.path() + "/check_fd", {"--help"}, ""},
    };
    for (const Start& s : starts) {
        const harness::RunResult r = harness::run(s.path, s.args);
        EXPECT_EQ(r.code, 3) << s.name;
        EXPECT_EQ(r.err, "") << s.name;
        if (s.out.empty())
            EXPECT_EQ(r.out.rfind("usage: check_fd [-h]", 0), 0u) << s.name << "\n" << r.out;
        else
            EXPECT_EQ(r.out, s.out) << s.name;
    }
    // The file decides before argv[0]: a link or an exec -a under the name of
    // another plugin of the same program runs the plugin of the file.
    fs::create_symlink(harness::bin_path("dummy"), dir.path() + "/filesystem-fill");
    const std::pair<const char*, std::vector<std::string>> others[] = {
        {"a link named as another plugin", {dir.path() + "/filesystem-fill", "--state", "ok", "--message", "hi"}},
        {"exec -a another plugin",
         {"/bin/bash", "-c", "exec -a filesystem-fill \"$0\" --state ok --message hi", harness::bin_path("dummy")}},
    };
    for (const auto& [name, start] : others) {
        const harness::RunResult r = harness::run(start.front(), {start.begin() + 1, start.end()});
        EXPECT_EQ(r.out, "hi\n") << name << "\n" << r.err;
        EXPECT_EQ(r.code, 0) << name;
    }
    // A plugin started under its own name takes "--entry" as an option of
    // its own, which it does not know: only the programs read entries.
    const harness::RunResult entry = harness::run(
        harness::bin_path("dummy"), {"--entry", "filesystem-fill", "x", "--state", "ok", "--message", "hi"});
    EXPECT_EQ(entry.out, "");
    EXPECT_EQ(entry.code, 3);
    EXPECT_TRUE(entry.err.starts_with("usage: dummy")) << entry.err;
}

// The options that take a file, a directory, a pattern or another place: a
// value with a line break in them never splits a program's output.
const std::regex PLACE_OPTION(
    "--[a-z-]*(path|file|log|dir|virtualenv|match|mount|config|socket|repo|links|identity)[a-z-]*");
const std::string PLACE_VALUE = "/x\nFORGED|'forged'=1";
const std::string PLACE_SHOWN = "/x\\nFORGED";

// The options of a help that take a value, as the help names them
// ("--path PATH", "-f FILENAME, --filename FILENAME").
std::set<std::string> valued_options(const std::string& help) {
    static const std::regex VALUED("(--[a-z0-9-]+) [A-Z{]");
    std::set<std::string> found;
    for (std::sregex_iterator it(help.begin(), help.end(), VALUED), end; it != end; ++it) found.insert((*it)[1]);
    return found;
}

// Every program that offers such an option runs with it set to a value
// with a line break and a "|", beside what its usage line requires (choices
// take their first, a host loopback, the rest "1"): with no tool on PATH
// (the command it would start is missing) and outside services at a closed
// port of loopback. Whatever text it ends with, the break shows as "\n" and
// no performance data starts inside the value.
TEST(AllPrograms, AnOptionValueWithALineBreakStaysOnItsLine) {
    harness::TempDir no_tools;
    harness::RunOptions options{.env = {{"QMP_RUN_TIMEOUT", "5"}, {"PATH", no_tools.path()}},
                                .unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}};
    for (const auto& name : harness::service_settings()) options.env.emplace_back(name, "http://127.0.0.1:9/");
    struct Run {
        std::string program;
        std::vector<std::string> args;
        harness::RunResult result;
    };
    std::vector<Run> runs;
    for (const auto& [program, help] : harness::helps()) {
        std::vector<std::string> required;
        for (const auto& [option, value] : harness::required_options(help)) {
            std::string given = option.find("host") != std::string::npos ? "127.0.0.1" : "1";
            if (value.starts_with("{")) given = value.substr(1, value.find_first_of(",}") - 1);
            required.insert(required.end(), {option, given});
        }
        if (harness::offers(help, "--timeout")) required.insert(required.end(), {"--timeout", "1"});
        for (const std::string& option : valued_options(help)) {
            if (!std::regex_match(option, PLACE_OPTION)) continue;
            std::vector<std::string> args = required;
            const auto given = std::find(args.begin(), args.end(), option);
            if (given != args.end())
                given[1] = PLACE_VALUE;
            else
                args.insert(args.end(), {option, PLACE_VALUE});
            runs.push_back({program, std::move(args), {}});
        }
    }
    ASSERT_GE(runs.size(), 60u) << "the sweep finds the options through the programs' help";
    harness::at_once(runs.size(), [&](std::size_t k) {
        runs[k].result = harness::run_plugin(runs[k].program, runs[k].args, options);
    });

    std::set<std::string> showing;
    for (const Run& run : runs) {
        const std::string& out = run.result.out;
        const std::string option = *std::find_if(run.args.rbegin(), run.args.rend(), [](const std::string& a) {
            return std::regex_match(a, PLACE_OPTION);
        });
        SCOPED_TRACE(run.program + " " + option);
        // The shell's own message names the activation script it cannot
        // read, as the shell writes it.
        if (run.program == "module-upgrades-pending" && option == "--virtualenv") continue;
        EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
        EXPECT_EQ(out.find("|'forged'"), std::string::npos) << out;
        if (out.find(PLACE_SHOWN) != std::string::npos) showing.insert(run.program);
    }
    // The value is in the texts of many of them (a file that cannot be read,
    // a command that is missing), shown as given.
    EXPECT_GE(showing.size(), 30u) << ::testing::PrintToString(showing);
}

// Where a value with a line break shows, it shows whole, its break written
// "\n"; a value without one shows byte for byte as given.
TEST(AllPrograms, AnOptionValueShowsPrintable) {
    harness::TempDir no_tools;
    const harness::RunOptions options{.env = {{"PATH", no_tools.path()}}};
    const std::string value = "/x\nFORGED";
    const std::string plain = "/no/such/place";
    struct ShownCase {
        const char* program;
        std::vector<std::string> args;  // the value follows
        std::string out;                // "{}" for the value as shown
        int code;
    };
    const ShownCase cases[] = {
        {"jdk-eol", {"--path"}, "Java `{}` not found.\n", 3},
        {"sqldb-sessions",
         {"--defaults-file"},
         "Connecting to DB failed, Error: Cannot read the option file \"{}\": No such file or directory\n",
         3},
        {"structured-report",
         {"--filename"},
         "I/O error \"No such file or directory\" while opening or reading {}\n",
         3},
        {"filesystem-entries",
         {"--mount"},
         "Something seems to be wrong with the input parameter\n\nCannot read the file-system statistics of {}: No "
         "such file or directory\n",
         3},
        {"sqldb-errorlog",
         {"--server-log"},
         "Logging seems to be configured, but `{}` does not seem to be an existing regular file. Check the path and "
         "file permissions, or provide the `--server-log` parameter.\n",
         1},
        {"snaprepo-latest",
         {"--repo"},
         "OS Error \"2 No such file or directory\" calling command \"restic --json --repo={} --latest=3 "
         "--group-by=host,paths snapshots\"\n",
         3},
    };
    for (const ShownCase& c : cases)
        for (const auto& [given, shown] : {std::pair{value, std::string("/x\\nFORGED")}, std::pair{plain, plain}}) {
            std::vector<std::string> args = c.args;
            args.push_back(given);
            const harness::RunResult r = harness::run_plugin(c.program, args, options);
            std::string out = c.out;
            out.replace(out.find("{}"), 2, shown);
            EXPECT_EQ(r.out, out) << c.program << " " << shown;
            EXPECT_EQ(r.code, c.code) << c.program << " " << shown;
        }
}

TEST(MultiCall, ACopyUnderNoPluginsNameSaysHowToStartIt) {
    harness::TempDir dir;
    std::filesystem::copy_file(harness::bin_path("dummy"), dir.path() + "/check_mycheck");
    const harness::RunResult r = harness::run(dir.path() + "/check_mycheck", {"--state", "ok", "--message", "hi"});
    EXPECT_EQ(r.out,
              "check_mycheck is no plugin's name: start a plugin under its name or a link to it, or as "
              "\"check_mycheck <plugin> [options]\"\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 3);
}

}  // namespace
