// The canned-output hook behind the --test option of the plugins that have one:
// instead of running a command or sending a request, a plugin takes standard output,
// standard error and return code from files or texts named on the command
// line, and its parsing code runs unchanged on them.
//
//     if (!args.TEST) result = coe(shell_exec(...));
//     else result = lib::canned::output(*args.TEST);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/core/result.hpp"

#include "lib/io/shell.hpp"

namespace lib::canned {

inline constexpr const char* VERSION = "2023112901";

// The help text of the --test option (a csv-typed option).
inline constexpr const char* HELP =
    "For unit tests. Needs \"path-to-stdout-file,path-to-stderr-file,expected-retc\".";

// The three items of a --test value: standard output, standard error, return
// code. Each of the first two is the content of the file it names or, when
// it names no existing file, the text itself; an empty return code is 0.
// Throws std::invalid_argument unless there are exactly three items and the
// third is empty or a decimal integer, and std::runtime_error (with the
// reader's text) for a named file that cannot be read.
[[nodiscard]] shell::CommandResult output(const std::vector<std::string>& canned);

// The canned output when a --test value is given, else what the command, a
// ready list of arguments, gives when it runs (lib::shell::shell_exec): the
// one start of plugins that read a local tool's output.
[[nodiscard]] Result<shell::CommandResult> output_or_run(
    const std::optional<std::vector<std::string>>& canned, const std::vector<std::string>& argv);

}  // namespace lib::canned
