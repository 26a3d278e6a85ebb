// Test helpers shared by all tests: run a built program as a user would, with
// its own temporary directory and time zone, optionally with files bound over
// fixed paths or inside a network namespace, and make throw-away directories
// and files.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// A directory created for one test and removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes `content` to path()/name (creating directories) and returns its path.
    std::string write(std::string_view name, std::string_view content, int mode = 0644) const;
    // Copies everything in the directory `from` into path() and returns path().
    const std::string& copy_from(const std::string& from) const;

private:
    std::string path_;
};

// A file or directory bound over a path (which must exist) for one run.
struct Bind {
    std::string source;
    std::string target;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this environment
    std::vector<std::string> unset;                         // removed from the environment
    std::string tmpdir;  // TMPDIR for the run; a fresh directory when empty
    std::string stdin_text;
    std::string cwd;
    // TZ for the run (a POSIX rule needs no zone files); empty: this process's.
    std::string tz = "UTC0";
    // Bound over their targets in a mount namespace of the run's own (which
    // needs root): seen by that run alone, gone with it.
    std::vector<Bind> binds;
    // Shell commands run with "set -e" in that mount namespace after the
    // binds, before the program: mounts they make (tmpfs, loop images) are
    // the run's alone and vanish with it, also when the test fails; loop
    // devices are freed with them. A failing setup ends the run with its
    // exit code and message.
    std::string setup;
    // The network namespace to run in (see netns.hpp); /sys then shows its
    // interfaces.
    std::string netns;
    // The program leads a session and process group of its own, as
    // monitoring cores start their checks (setsid), so a test can end it
    // the way a core does: a signal to its process group.
    bool own_session = false;
    // Runs bound to this processor (and so does all it starts), as
    // `taskset -c` would; -1: wherever the test runs.
    int cpu = -1;
    // The cgroup.procs file of a cgroup the run joins before the program
    // starts (MemoryCgroup::procs(), testing/cgroup.hpp): the program and
    // all it starts are held to its bounds.
    std::string cgroup;
    // Called on a thread of its own once the program has started, with its
    // process id (with own_session, also its process group's): a test ends
    // the run from outside, as a core does. It must return by itself; the
    // program is reaped only after it has.
    std::function<void(int pid)> while_running;
};

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;  // exit code, or 128 + signal; capture(): -1 when fn returned
};

// The directory of the programs under test: the build's bin/, or the one
// QMP_TEST_BIN_DIR names (the shipped Release build, say).
[[nodiscard]] std::string bin_dir();
// The path of a built program.
[[nodiscard]] std::string bin_path(std::string_view program);
// Whether the built program runs under AddressSanitizer (the programs of
// the sanitized test build): what memory it takes says nothing of the
// program as it ships.
[[nodiscard]] bool sanitized(std::string_view program);
// The root of the source tree (fixtures, test scripts).
[[nodiscard]] std::string source_dir();
// The path of a helper program built next to the running test runner.
[[nodiscard]] std::string beside_runner(std::string_view program);
// The path of a file under plugins/<plugin>/fixtures/.
[[nodiscard]] std::string fixture(std::string_view plugin, std::string_view name);
// The arguments "--test <fixture>,,0" (the fixture of the plugin as its
// canned standard output, no standard error, return code 0), then `more`.
[[nodiscard]] std::vector<std::string> canned(std::string_view plugin, std::string_view name,
                                              std::vector<std::string> more = {});
// Runs a program given by path with arguments (argv[0] is its file name).
[[nodiscard]] RunResult run(const std::string& path, const std::vector<std::string>& args,
                            const RunOptions& options = {});
// Runs the built plugin `program`.
[[nodiscard]] RunResult run_plugin(std::string_view program, const std::vector<std::string>& args,
                                   const RunOptions& options = {});
// Runs the built plugin with a tree of its own bound over /sys/class: the
// folder `device_class` ("hwmon", "power_supply") with `files` below it, by
// their paths, each holding its text and a line break.
[[nodiscard]] RunResult run_with_sys_class(std::string_view program, std::string_view device_class,
                                           const std::map<std::string, std::string>& files,
                                           const std::vector<std::string>& args = {});
// One run of a plugin and what it must give: the whole standard output and
// the exit code.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int code;
};
// Checks a run's standard output and exit code byte for byte against the
// case and that it wrote nothing to stderr; a failure names the case. The
// case's arguments are not looked at: the run is already done.
void check_case(const RunResult& run, const Case& c);
// Checks a run that the option parser refused: exit code 3, nothing on
// standard output, and standard error (the usage first) ending with the
// line "<program>: error: <error>".
void check_usage_error(const RunResult& run, std::string_view program, std::string_view error);
// Checks the status line of a run whose text was cut to fit: one line of
// UTF-8 ending "...." (the cut text's "..." and the sentence's period),
// whose text before that is the start of `whole`, the line uncut, and
// longer than `at_least` bytes.
void check_cut_line(const std::string& line, const std::string& whole, std::size_t at_least);
// Runs the built plugin with the case's arguments and checks the run.
void check_case(std::string_view program, const Case& c, const RunOptions& options = {});
// A case whose output holds ages measured from the run's clock: `out(now)`
// is the whole standard output of a run at epoch second `now`, computed in
// the run's time zone (RunOptions::tz). The run passes when its output is
// that of any second between its start and its end.
struct TimedCase {
    const char* name;
    std::vector<std::string> args;
    std::function<std::string(long long now)> out;
    int code;
};
void check_case(std::string_view program, const TimedCase& c, const RunOptions& options = {});
// The names of all built programs, sorted.
[[nodiscard]] std::vector<std::string> programs();
// Calls fn(0) to fn(n - 1), on as many threads as the host has cores, or on
// `threads` where given (calls that mostly wait: runs that a test signals).
void at_once(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned threads = 0);
// The --help of every built program, by name (programs() order).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> helps();
// Whether a program's help offers the option (as a word of its own).
[[nodiscard]] bool offers(const std::string& help, std::string_view option);
// The options a program's usage line requires (the words outside brackets
// before its first blank line), each with the word after it: its metavar
// or its choices "{a,b}".
[[nodiscard]] std::vector<std::pair<std::string, std::string>> required_options(const std::string& help);
// The settings that name outside services ("QMP_..._URL"), as the sources
// read them.
[[nodiscard]] std::vector<std::string> service_settings();
// Calls run with the epoch second it starts in, again (at most 30 times)
// while the program worked in a later second, and gives the last result: a
// test that seeds state relative to "now" sees the program run in that very
// second. `second_used` tells the second the program took as its time (say,
// from what it stored), none when it took none; without it, the second in
// which run returned counts.
[[nodiscard]] RunResult within_one_second(const std::function<RunResult(long long now)>& run,
                                          const std::function<std::optional<long long>()>& second_used = {});
// Calls fn in this process and catches what it writes to stdout and stderr
// and the exit code it ends the run with through lib::base (oao, coe, cu,
// the parser); the code is -1 when fn returns.
RunResult capture(const std::function<void()>& fn);
// What `main_fn` prints and the code the run ends with when it runs as a
// plugin's main through the run skeleton (lib::base::run), in this process,
// with the run's fixed bound `run_bound` in seconds (as $QMP_RUN_TIMEOUT
// gives it): how a test sees the run's deadline end a library call.
RunResult as_run(const std::function<void()>& main_fn, const char* run_bound = "50");
// The same in a child process, which the watchdog may end: what it printed to
// standard output and its exit code (or 128 + signal), read once it has
// ended, so a process it left behind cannot hold the test. Without
// `run_bound` the run takes the fixed bound of its environment.
RunResult run_in_child(const std::function<void()>& main_fn, const char* run_bound = nullptr);

// A file's whole content.
[[nodiscard]] std::string read_file(const std::string& path);

}  // namespace harness
