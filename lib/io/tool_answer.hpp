// What a plugin says when a local tool's answer is of no use: the tool
// failed (a return code other than 0, or a signal ended it), or it answered
// nothing the plugin recognises. Each text names the command and what it
// returned, printable and shortened, so the status line is never empty and
// a failed tool is never read as "all is well":
//   the command "mailq" failed with exit status 1 and wrote nothing
//   the command "mailq" was killed by signal 11 (SIGSEGV) and wrote nothing
//   the command "podman" failed with exit status 125: "Error: no such object"
//   the command "redis-cli" returned nothing
//   the command "podman" returned nothing we recognise: "<html>502 Bad Gateway</html>"
// The phrases fit into a plugin's own message; sentence() and the end_*
// functions make a status line of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/globals.hpp"

#include "lib/io/shell.hpp"

namespace lib::tool_answer {

inline constexpr const char* VERSION = "2026121701";

// The most characters of a tool's text a phrase quotes.
inline constexpr std::size_t MAX_QUOTED_CHARS = 200;

// How a command ended, by its return code (shell::CommandResult::retc):
// "exit status 1", "signal 11 (SIGSEGV)".
[[nodiscard]] std::string ending(int retc);

// A command whose return code is not 0, and what it wrote: its standard
// error, else its standard output, stripped, printable and shortened.
[[nodiscard]] std::string failed(std::string_view command, const shell::CommandResult& result);

// A tool's output in which the plugin found nothing it reads.
[[nodiscard]] std::string unrecognised(std::string_view command, std::string_view output);

// A phrase as a status line: the first letter upper-case, a full stop at
// the end unless it ends in one already.
[[nodiscard]] std::string sentence(std::string_view phrase);

// A command run through /bin/sh that a signal ended: the shell exits with
// 128 + the signal and writes the signal's text as its last line of
// standard error ("Segmentation fault", "Killed (core dumped)"). Such a
// result comes back as the command's own: the negative signal number and
// the standard error without that line. Any other result stays as it is.
[[nodiscard]] shell::CommandResult unwrap_shell(shell::CommandResult result);

// Ends the run with sentence(failed(...)) and `state` unless the return
// code is 0.
void end_if_failed(std::string_view command, const shell::CommandResult& result,
                   int state = base::STATE_UNKNOWN);
// Ends the run with sentence(unrecognised(...)) and `state`.
[[noreturn]] void end_unrecognised(std::string_view command, std::string_view output,
                                   int state = base::STATE_UNKNOWN);

}  // namespace lib::tool_answer
