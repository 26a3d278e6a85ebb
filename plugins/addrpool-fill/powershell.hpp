// Runs one PowerShell command on the local host: the program `powershell`
// with the two arguments "-Command" and the command text, no shell between,
// no time-out. The WinRM runner (lib::winrm) answers with the same record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::powershell {

inline constexpr const char* VERSION = "2023112901";

// How a PowerShell run ended: its exit status and both output streams as
// text (bytes that are no UTF-8 kept as they came). `args` is the argument
// list the local runner started; the remote runner leaves it empty.
struct PsRunResult {
    int retc = 0;
    std::string stdout_text;
    std::string stderr_text;
    std::vector<std::string> args;
};

// The text as a PowerShell string literal that is taken verbatim: between
// single quotes, with every character PowerShell reads as a single quote
// doubled (the ASCII one and U+2018 to U+201B, any of which would end the
// literal), so no value can close it and go on as code.
[[nodiscard]] std::string quote(std::string_view text);

// The argument list run_ps starts for `command`.
[[nodiscard]] std::vector<std::string> ps_args(const std::string& command);

// Runs `command` and waits for it. The error text says why nothing came
// back (the program cannot be started).
[[nodiscard]] Result<PsRunResult> run_ps(const std::string& command);

}  // namespace lib::powershell
