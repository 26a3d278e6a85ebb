#include "lib/cli/run.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <exception>
#include <vector>

#include "lib/cli/deadline.hpp"
#include "lib/core/txt.hpp"

namespace lib::base {

namespace {

// The registry of the run's secrets, longest first.
struct Secrets {
    bool active = false;
    std::vector<std::string> values;
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

void write_out(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

// Every text a run prints passes here, on every exit: outside text in it (a
// server's reason phrase, a tool's error, a name from an answer) can neither
// show a secret of the run, start performance data nor drive a terminal.
// Each "|" becomes "!", control characters other than line breaks and tabs
// are written visibly as txt::printable writes them ("\x1b", "\u2028"), a
// carriage return before a line break is dropped. With one_line (the performance data, which already
// stands behind the "|"), line breaks are written visibly too and a "|"
// stays.
std::string output_text(std::string_view raw, bool one_line = false) {
    const std::string hidden = hide_secrets(raw);
    const std::string_view text = hidden;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(one_line ? "\t" : "\n\t", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (end < text.size() && text[end] == '\n' && piece.ends_with('\r')) piece.remove_suffix(1);
        if (piece.find_first_of("|\r\n\x7f\xc2\xe2") == std::string_view::npos &&
            std::none_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            out += piece;
        else
            out += txt::printable(piece, std::string::npos);
        if (end == text.size()) break;
        out += text[end];
        start = end + 1;
    }
    if (!one_line)
        for (char& c : out)
            if (c == '|') c = '!';
    return out;
}

// Writes the run's output, then ends the run's processes by how the run
// ended (lib/cli/deadline.hpp): the line goes out before any kill. The
// write is bounded: a SIGTERM while it blocks (a reader that stopped
// reading), or the run's bound passing, ends the process with the run's
// code. A run that a thread of its own halted (lib::deadline::halt) prints
// that thread's text instead and ends UNKNOWN: what it was about to print
// rests on work that was given up.
void emit(std::string_view text, int& code) {
    std::string halted = deadline::halted();
    if (!halted.empty()) code = STATE_UNKNOWN;
    deadline::last_write(code);
    write_out(halted.empty() ? text : output_text(halted) + "\n");
    std::fflush(stdout);
    deadline::finish(code);
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable) ? readable : name;
    std::free(readable);
    return out;
}

// The report of the failure being handled: its type and its text, with "<"
// and ">" turned into "'" so that web front ends show it as text. Empty when
// no failure is being handled.
std::string failure_report() {
    std::exception_ptr current = std::current_exception();
    if (!current) return {};
    std::type_info* type = abi::__cxa_current_exception_type();
    std::string report = type ? demangle(type->name()) : "unknown failure";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        // The text often quotes outside data (a value that is no number, a
        // field of an answer): it stays on the report's one line.
        report += ": ";
        report += txt::printable(e.what(), std::string::npos);
    } catch (...) {
    }
    for (char& c : report)
        if (c == '<' || c == '>') c = '\'';
    return report;
}

[[noreturn]] void on_terminate() {
    std::string report = failure_report();
    if (report.empty()) report = "the program was terminated";
    int code = STATE_UNKNOWN;
    emit(output_text(report) + "\n", code);
    std::fflush(stdout);
    _exit(code);
}

}  // namespace

void exit(int code) { throw Exit{code}; }

void add_secret(std::string_view value) {
    Secrets& s = secrets();
    if (!s.active || value.size() < MIN_SECRET_LENGTH) return;
    if (std::find(s.values.begin(), s.values.end(), value) != s.values.end()) return;
    const auto shorter =
        std::find_if(s.values.begin(), s.values.end(), [&](const std::string& v) { return v.size() < value.size(); });
    s.values.emplace(shorter, value);
}

std::string hide_secrets(std::string_view text) {
    std::string out(text);
    const std::string_view mask = SECRET_MASK;
    for (const std::string& secret : secrets().values)
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + mask.size()))
            out.replace(at, secret.size(), mask);
    return out;
}

void oao(std::string_view message, int state, std::string_view perfdata, bool always_ok) {
    std::string out = output_text(txt::strip(message));
    if (always_ok) out += " (always ok)";
    if (!perfdata.empty()) {
        out += '|';
        out += output_text(txt::strip(perfdata), true);
    }
    out += '\n';
    int code = always_ok ? STATE_OK : state;
    emit(out, code);
    exit(code);
}

void cu() {
    std::string report = failure_report();
    int code = STATE_UNKNOWN;
    emit(report.empty() ? std::string() : output_text(report) + "\n", code);
    exit(code);
}

void cu(std::string_view message) {
    std::string report = failure_report();
    std::string out = output_text(txt::strip(message)) + "\n";
    if (!report.empty()) out += "\n" + output_text(report) + "\n";
    int code = STATE_UNKNOWN;
    emit(out, code);
    exit(code);
}

void detail::coe_fail(const std::string& error, int state) {
    emit(output_text(error) + "\n", state);
    exit(state);
}

int detail::run(void (*call)(void*, int, char**), void* main_fn, int argc, char** argv) {
    std::set_terminate(on_terminate);
    secrets() = Secrets{.active = true};
    int code = STATE_OK;
    try {
        deadline::start();
        call(main_fn, argc, argv);
    } catch (const Exit& e) {
        code = e.code;
    } catch (...) {
        try {
            cu();
        } catch (const Exit& e) {
            code = e.code;
        }
    }
    deadline::last_write(code);
    std::fflush(stdout);
    deadline::finish(code);
    secrets() = Secrets{};
    return code;
}

}  // namespace lib::base
