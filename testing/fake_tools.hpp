// Stand-ins for command-line tools whose hardware or service is missing here
// (smartctl, ipmitool, systemctl, ...): a folder of small scripts that a run
// finds first on PATH. Every call is logged before the script runs: its
// arguments and the environment it was given, so a test can check that a
// secret went through the environment and never through the arguments.
//
// A tool is one of:
// - replies(): answers chosen by the exact arguments (stdout, stderr, exit
//   code); a call with other arguments fails with exit code 127 and says so
//   on stderr;
// - script(): a shell script of the test's own;
// - install(): the executable files of a folder, plugins/<name>/fixtures/bin/
//   by convention, each run in place, so it finds its fixtures beside itself
//   ("${0%/*}/../<file>").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/run.hpp"

namespace harness {

// One answer of a tool: for exactly these arguments (or any, with `any`),
// print `out` (or the file `out_file`) and `err`, and exit with `code`.
struct Reply {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code = 0;
    std::string out_file;
    bool any = false;
};

// One call of a tool, as the log holds it.
struct ToolCall {
    std::string tool;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

class FakeTools {
public:
    FakeTools();

    // bin/<name> answers by its arguments: the first reply that fits.
    const FakeTools& replies(std::string_view name, const std::vector<Reply>& replies) const;
    // bin/<name> runs the shell script `body` ("#!/bin/sh" is added).
    const FakeTools& script(std::string_view name, std::string_view body) const;
    // Every executable file in `folder` becomes a tool of its name.
    const FakeTools& install(const std::string& folder) const;
    // bin/<name> is the system's sleep under that name (no log); gives its
    // path. A process started by that path shows it in its command line, so
    // a test finds what a run left behind (running()).
    [[nodiscard]] std::string sleeper(std::string_view name) const;

    // The folder the tools are in.
    [[nodiscard]] std::string bin() const;
    // A PATH with the tools first, then this process's PATH and the sbin
    // folders; with `only`, the tools alone.
    [[nodiscard]] std::string path(bool only = false) const;
    // RunOptions whose PATH is path(only).
    [[nodiscard]] RunOptions options(bool only = false) const;
    // Every call so far, in order; or those of one tool.
    [[nodiscard]] std::vector<ToolCall> calls() const;
    [[nodiscard]] std::vector<ToolCall> calls(std::string_view tool) const;

private:
    void wrap(std::string_view name, const std::string& program) const;
    TempDir dir_;
};

// The processes whose command line holds `text`, waiting up to `grace`
// seconds for them to end (a killed process may take a moment); a zombie
// counts as ended.
[[nodiscard]] std::vector<int> running(std::string_view text, double grace = 0);
// The same once at least `count` of them run, waiting up to `bound` seconds
// for them to start (a process started in the background, a daemon on its
// way, on a busy host); fewer when the bound has passed.
[[nodiscard]] std::vector<int> running_at_least(std::string_view text, std::size_t count, double bound = 60);
// The processes whose command line holds `text`, looked up every 20 ms
// until `done` says yes of them or `seconds` have passed; the last list.
[[nodiscard]] std::vector<int> running_until(std::string_view text, double seconds,
                                             const std::function<bool(const std::vector<int>&)>& done);

}  // namespace harness
