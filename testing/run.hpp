// Test helpers shared by all tests: run a built program as a user would, with
// its own temporary directory, and make throw-away directories and files.
#pragma once

#include <functional>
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

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this environment
    std::vector<std::string> unset;                         // removed from the environment
    std::string tmpdir;  // TMPDIR for the run; a fresh directory when empty
    std::string stdin_text;
    std::string cwd;
};

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;  // exit code, or 128 + signal
};

// The path of a built program.
[[nodiscard]] std::string bin_path(std::string_view program);
// The path of a file under plugins/<plugin>/fixtures/.
[[nodiscard]] std::string fixture(std::string_view plugin, std::string_view name);
// Runs a program given by path with arguments (argv[0] is its file name).
[[nodiscard]] RunResult run(const std::string& path, const std::vector<std::string>& args,
                            const RunOptions& options = {});
// Runs the built plugin `program`.
[[nodiscard]] RunResult run_plugin(std::string_view program, const std::vector<std::string>& args,
                                   const RunOptions& options = {});
// Runs the built plugin `program` in a mount namespace of its own (unshare
// -m, which needs root) after the shell commands `setup` ran there with
// "set -e". Mounts that setup makes are seen by that run alone and vanish
// with the namespace, also when the test fails; loop devices are freed with
// them. A failing setup ends the run with its exit code and message.
// `unshare_flags` asks unshare(1) for further namespaces: "-u" (host name),
// "-n" (network: only a loopback interface, down), "-p" "--fork"
// "--mount-proc" (processes: helpers the setup starts in the background end
// with the run).
[[nodiscard]] RunResult run_plugin_unshared(std::string_view program, const std::string& setup,
                                            const std::vector<std::string>& args,
                                            const RunOptions& options = {},
                                            const std::vector<std::string>& unshare_flags = {});
// One run of a plugin and what it must give: the whole standard output and
// the exit code.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int code;
};
// Runs the built plugin with the case's arguments and checks its standard
// output and exit code byte for byte and that it wrote nothing to stderr;
// a failure names the case.
void check_case(std::string_view program, const Case& c, const RunOptions& options = {});
// The names of all built programs, sorted.
[[nodiscard]] std::vector<std::string> programs();
struct Captured {
    std::string out;
    int code = -1;  // the code the run ended with, -1 when fn returned
};
// Calls fn in this process and catches what it prints to stdout and the exit
// code it ends the run with through lib::base (oao, coe, cu, the parser).
Captured capture(const std::function<void()>& fn);

// A file's whole content.
[[nodiscard]] std::string read_file(const std::string& path);

}  // namespace harness
