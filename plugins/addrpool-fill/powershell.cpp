/*
 * Builds PowerShell literals and starts the local program, passing its exit status and output
 * streams on in one record.
 */
#include "plugins/addrpool-fill/powershell.hpp"

#include "lib/io/shell.hpp"

namespace lib::powershell {

std::string quote(std::string_view text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
        const bool curly = text.substr(i, 2) == "\xe2\x80" && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                           static_cast<unsigned char>(text[i + 2]) <= 0x9b;
        // A curly quote takes three bytes and is copied and doubled as a whole, since doubling
        // single bytes would break the UTF-8. Other bytes pass one at a time.
        const std::size_t length = curly ? 3 : 1;
        const std::string_view character = text.substr(i, length);
        out += character;
        if (curly || character == "'") out += character;
        // The loop's own increment supplies the last byte of the step.
        i += length - 1;
    }
    return out + "'";
}

std::vector<std::string> ps_args(const std::string& command) { return {"powershell", "-Command", command}; }

Result<PsRunResult> run_ps(const std::string& command) {
    auto args = ps_args(command);
    auto run = shell::shell_exec(args);
    // Only a run that gave no result fails here; a non-zero exit status travels in retc.
    if (!run.ok) return fail(std::move(run.error));
    return ok(PsRunResult{run.value.retc, std::move(run.value.out), std::move(run.value.err), std::move(args)});
}

}  // namespace lib::powershell
