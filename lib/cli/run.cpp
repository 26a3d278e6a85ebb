#include "lib/cli/run.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lib/core/txt.hpp"

namespace lib::base {

namespace {

void write_out(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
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
        report += ": ";
        report += e.what();
    } catch (...) {
    }
    for (char& c : report)
        if (c == '<' || c == '>') c = '\'';
    return report;
}

[[noreturn]] void on_terminate() {
    std::string report = failure_report();
    if (report.empty()) report = "the program was terminated";
    write_out(report);
    write_out("\n");
    std::fflush(stdout);
    _exit(STATE_UNKNOWN);
}

}  // namespace

void exit(int code) { throw Exit{code}; }

void oao(std::string_view message, int state, std::string_view perfdata, bool always_ok) {
    std::string out(txt::strip(message));
    for (char& c : out)
        if (c == '|') c = '!';
    if (always_ok) out += " (always ok)";
    if (!perfdata.empty()) {
        out += '|';
        out += txt::strip(perfdata);
    }
    out += '\n';
    write_out(out);
    exit(always_ok ? STATE_OK : state);
}

void cu() {
    std::string report = failure_report();
    if (!report.empty()) {
        write_out(report);
        write_out("\n");
    }
    exit(STATE_UNKNOWN);
}

void cu(std::string_view message) {
    std::string report = failure_report();
    write_out(txt::strip(message));
    write_out("\n");
    if (!report.empty()) {
        write_out("\n");
        write_out(report);
        write_out("\n");
    }
    exit(STATE_UNKNOWN);
}

void detail::coe_fail(const std::string& error, int state) {
    write_out(error);
    write_out("\n");
    exit(state);
}

int detail::run(void (*call)(void*, int, char**), void* main_fn, int argc, char** argv) {
    std::set_terminate(on_terminate);
    int code = STATE_OK;
    try {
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
    std::fflush(stdout);
    return code;
}

}  // namespace lib::base
