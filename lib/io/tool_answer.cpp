/*
 * Turns a command's return code and captured output into one phrase and, through the end_*
 * functions, hands that phrase to base::oao as a status line. A negative return code stands for a
 * signal in every phrase built here, so a result that came through a shell has to pass
 * unwrap_shell() before failed() or end_if_failed(), or a killed command reads as an ordinary exit
 * status.
 */
#include "lib/io/tool_answer.hpp"

#include <string.h>

#include <cctype>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"

namespace lib::tool_answer {

namespace {

std::string quoted(std::string_view text) {
    return fmt::format("\"{}\"", txt::printable(text, MAX_QUOTED_CHARS));
}

// The signal's text as the C library (and so the shell, under LC_ALL=C)
// writes it; empty for a number that is no signal.
std::string_view signal_text(int signal) {
    // strsignal() also makes up a text for a number that is no signal, so the null pointer from
    // sigabbrev_np() has to sort those out first.
    const char* abbrev = sigabbrev_np(signal);
    if (!abbrev) return {};
    const char* text = strsignal(signal);
    return text ? std::string_view(text) : std::string_view();
}

}  // namespace

std::string ending(int retc) {
    if (retc >= 0) return fmt::format("exit status {}", retc);
    const char* abbrev = sigabbrev_np(-retc);
    return abbrev ? fmt::format("signal {} (SIG{})", -retc, abbrev) : fmt::format("signal {}", -retc);
}

std::string failed(std::string_view command, const shell::CommandResult& result) {
    const std::string how = result.retc < 0 ? "was killed by " + ending(result.retc)
                                            : "failed with " + ending(result.retc);
    std::string_view wrote = txt::strip(result.err);
    if (wrote.empty()) wrote = txt::strip(result.out);
    if (wrote.empty()) return fmt::format("the command \"{}\" {} and wrote nothing", command, how);
    return fmt::format("the command \"{}\" {}: {}", command, how, quoted(wrote));
}

std::string unrecognised(std::string_view command, std::string_view output) {
    const std::string_view text = txt::strip(output);
    if (text.empty()) return fmt::format("the command \"{}\" returned nothing", command);
    return fmt::format("the command \"{}\" returned nothing we recognise: {}", command, quoted(text));
}

std::string sentence(std::string_view phrase) {
    std::string text(phrase);
    // toupper() is undefined for negative values, which a plain char holding a non-ASCII byte can
    // have.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.ends_with('.')) text += '.';
    return text;
}

shell::CommandResult unwrap_shell(shell::CommandResult result) {
    if (result.retc <= 128) return result;
    const int signal = result.retc - 128;
    const std::string_view text = signal_text(signal);
    if (text.empty()) return result;
    const std::string_view err = txt::rstrip(result.err);
    // npos + 1 wraps round to 0. The offset also holds in result.err, because rstrip() cuts only
    // the end.
    const std::size_t line_start = err.rfind('\n') + 1;  // 0 without a line break
    std::string_view last = err.substr(line_start);
    if (last.ends_with(" (core dumped)")) last.remove_suffix(std::string_view(" (core dumped)").size());
    // A tool may itself exit with 139, so only the matching text proves that signal 11 ended it.
    if (last != text) return result;
    // "oops\nAborted (core dumped)\n" with 134 gives line_start 5, leaving "oops\n" and -6. The
    // views into result.err must not be read after this.
    result.err.resize(line_start);
    result.retc = -signal;
    return result;
}

void end_if_failed(std::string_view command, const shell::CommandResult& result, int state) {
    if (result.retc != 0) base::oao(sentence(failed(command, result)), state);
}

void end_unrecognised(std::string_view command, std::string_view output, int state) {
    base::oao(sentence(unrecognised(command, output)), state);
}

}  // namespace lib::tool_answer
