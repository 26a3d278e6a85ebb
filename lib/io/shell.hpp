// Running local tools. shell_exec starts a command, alone or as a pipeline,
// with the caller's environment and LC_ALL=C, and hands back its standard
// output, standard error and return code; a tool that runs and fails is still
// a success here, judging its return code is the plugin's business.
//
// Three forms:
// - A command text without shell mode is a pipeline: it is split at every "|"
//   (also one inside quotes), each piece into words as a POSIX shell splits
//   them but without any expansion (lib::shlex), and each stage is
//   started directly, no shell in between. The first stage reads an empty
//   input, the standard error of all stages but the last is discarded, only
//   the last stage is waited for and reported, and a time-out kills them all.
// - A ready list of arguments is one stage whose words are the items exactly
//   as given: no splitting, no shell. Every command that carries option
//   values or other outside input takes this form, so that such a value is
//   always exactly one argument.
// - Shell mode: a command text runs as the script of "/bin/sh -c" when the
//   caller asks for it or gives an input text; the caller's time-out does not
//   apply.
//
// Every command keeps to the run's deadline (lib/cli/deadline.hpp), in every
// form and on every thread: the wait ends at the caller's time-out or at the
// deadline, whichever comes first. When the deadline is what ended the wait,
// the stages and what descends from them are killed by the run's rule of
// processes and the run ends UNKNOWN through deadline::end, naming the
// command by its programs alone ("the command "sshpass"", "the commands
// "systemctl", "grep"": arguments may hold secrets); on a thread other than
// the run's, the command fails with that text and the run ends with it once
// that thread comes back (deadline::halt).
//
// A command's processes follow the run's rule of processes, said once in
// lib/cli/deadline.hpp (what a run kills by how it ends, what it never
// signals). They stay in the run's process group and session and get
// descriptors 0, 1 and 2 alone. A command is done when its last stage has
// ended: its output is what the pipes hold then, whoever else holds them;
// the earlier stages are killed then, and what the command left behind is
// its own. A command cut short (its time-out, the deadline, its output
// past the bound) is killed with what descends from it, and its run is cut
// short. An exit status that cannot be read
// fails the command:
//   The exit status of the command "systemctl" could not be read.
//
// The output of the commands in flight, on every thread, is read to
// lib::disk::MAX_READ_BYTES (16 MiB) together, standard output and standard
// error alike, like a peer's answer: a command that takes it past that is
// killed and the run ends UNKNOWN:
//   The output of the command "journalctl" is larger than 16 MiB.
//   The output of the command "systemctl" and of the commands running beside
//   it is larger than 16 MiB.              (several at once wrote that much)
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::shell {

inline constexpr const char* VERSION = "2023112901";

// What the (last) process wrote and how it ended: its exit status, or the
// negative signal number when a signal ended it.
struct CommandResult {
    std::string out;
    std::string err;
    int retc = 0;
    bool operator==(const CommandResult&) const = default;
};

struct ExecOptions {
    // Laid over a copy of this process's environment; LC_ALL is "C" whatever
    // either says.
    std::vector<std::pair<std::string, std::string>> env;
    // Run a command text through /bin/sh. A list of arguments never goes
    // through a shell.
    bool shell = false;
    // Written to the command's standard input. For a command text a non-empty
    // input means shell mode.
    std::string stdin_text;
    // Working directory of the command; empty = the current one.
    std::string cwd;
    // The program a script's texts name (the deadline's, the output bound's)
    // in shell mode; empty = the script's first program, which for a script
    // that first sources a file (". venv/bin/activate && pip3 ...") is ".".
    std::string program;
    // Seconds the (last) stage may take; none = no limit of the caller's own
    // (the run's deadline still holds). Not in shell mode.
    std::optional<double> timeout;
};

// Runs a command text (a pipeline, or a shell script in shell mode). Fails
// with "OS Error ..." when a stage cannot be started (a missing program, a bad
// working directory), "Value Error ..." for a text that cannot be split
// (an open quote, a NUL byte), "Unknown error ..." for an empty stage and
// "Timeout after N seconds." when the caller's time-out expires before the
// run's deadline (every stage and what it started are killed). Outside a
// run, output beyond the bound fails with the text above.
[[nodiscard]] Result<CommandResult> shell_exec(std::string_view cmd, const ExecOptions& options = {});
// Runs a ready list of arguments as one stage; the first item is the program,
// looked up along the PATH of the command's environment unless it holds a "/".
[[nodiscard]] Result<CommandResult> shell_exec(const std::vector<std::string>& argv,
                                               const ExecOptions& options = {});
// So that shell_exec({"udevadm", "info", ...}) is a list of arguments.
[[nodiscard]] inline Result<CommandResult> shell_exec(std::initializer_list<std::string> argv,
                                                      const ExecOptions& options = {}) {
    return shell_exec(std::vector<std::string>(argv), options);
}

// The texts of the exit codes of the sshpass tool.
inline constexpr std::pair<int, std::string_view> RETC_SSHPASS[] = {
    {1, "Invalid command line argument"},
    {2, "Conflicting arguments given"},
    {3, "General runtime error"},
    {4, "Unrecognized response from ssh (parse error)"},
    {5, "Invalid/incorrect password"},
    {6, "Host public key is unknown. sshpass exits without confirming the new key."},
    {7, "IP public key changed. sshpass exits without confirming the new key."},
};

// The RETC_SSHPASS text of an exit code; none for a code not in the table.
[[nodiscard]] constexpr std::optional<std::string_view> sshpass_error(int retc) {
    for (const auto& [code, text] : RETC_SSHPASS)
        if (code == retc) return text;
    return std::nullopt;
}

}  // namespace lib::shell
