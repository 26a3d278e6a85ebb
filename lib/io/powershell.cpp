/*
 * Runs a PowerShell command through the argument-list form of shell_exec, so no shell parses its
 * text.
 */
#include "lib/io/powershell.hpp"

#include "lib/io/shell.hpp"

namespace lib::powershell {

std::vector<std::string> ps_args(const std::string& command) { return {"powershell", "-Command", command}; }

Result<PsRunResult> run_ps(const std::string& command) {
    auto args = ps_args(command);
    auto run = shell::shell_exec(args);
    if (!run.ok) return fail(std::move(run.error));
    // A non-zero exit code still gives an ok result.
    return ok(PsRunResult{run.value.retc, std::move(run.value.out), std::move(run.value.err), std::move(args)});
}

}  // namespace lib::powershell
