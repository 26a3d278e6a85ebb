#include "testing/fake_tools.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace harness {

namespace {

namespace fs = std::filesystem;

// The text as one word for the shell, in single quotes.
std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = text.find('\0', start)) != std::string::npos) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string read_file(const fs::path& path) {
    std::string text;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(file, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(file);
    }
    return text;
}

// The command line of the process whose /proc folder is `proc`; empty for
// a kernel thread and for a process that ends or has ended. A process in
// the middle of an exec shows an empty command line for a moment too: it
// is read again until it shows one or ends.
std::string command_line(const fs::path& proc) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string line = read_file(proc / "cmdline");
        if (!line.empty()) return line;
        // After the command's name in parentheses: the state, then the
        // flags as the sixth field after it.
        const std::string stat = read_file(proc / "stat");
        const std::size_t at = stat.rfind(')');
        if (at == std::string::npos || at + 2 >= stat.size()) return {};
        const char state = stat[at + 2];
        if (state == 'Z' || state == 'X') return {};
        std::size_t field = at + 2;
        for (int i = 0; i < 6 && field != std::string::npos; ++i) field = stat.find(' ', field + 1);
        constexpr unsigned long KERNEL_THREAD = 0x00200000;
        if (field == std::string::npos || (std::strtoul(stat.c_str() + field + 1, nullptr, 10) & KERNEL_THREAD))
            return {};
        const timespec nap{0, 1'000'000};
        nanosleep(&nap, nullptr);
    }
    return {};
}

}  // namespace

FakeTools::FakeTools() {
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/log");
}

std::string FakeTools::bin() const { return dir_.path() + "/bin"; }

// bin/<name> logs the call (a numbered folder per call: tool, cmdline and
// environ as the kernel holds them) and becomes `program`. Only absolute
// paths: the run's PATH may hold nothing but the tools. The number is
// looked for from the count of calls so far (a glob, no process), so a run
// that calls a tool hundreds of times does not start a mkdir per earlier call.
void FakeTools::wrap(std::string_view name, const std::string& program) const {
    const std::string log = shell_word(dir_.path() + "/log");
    dir_.write("bin/" + std::string(name),
               "#!/bin/sh\n"
               "count() { if [ -e \"$1\" ]; then n=$#; else n=0; fi; }\n"
               "count " + log + "/*\n"
               "n=$((n + 1))\n"
               "while ! /bin/mkdir " + log + "/$n 2>/dev/null; do n=$((n + 1)); done\n"
               "printf %s " + shell_word(name) + " > " + log + "/$n/tool\n"
               "/bin/cat /proc/$$/cmdline > " + log + "/$n/cmdline\n"
               "/bin/cat /proc/$$/environ > " + log + "/$n/environ\n"
               "exec " + shell_word(program) + " \"$@\"\n",
               0755);
}

const FakeTools& FakeTools::replies(std::string_view name, const std::vector<Reply>& replies) const {
    const std::string folder = "replies/" + std::string(name) + "/";
    std::string body = "#!/bin/sh\n";
    for (size_t i = 0; i < replies.size(); ++i) {
        const Reply& r = replies[i];
        std::string test = "true";
        if (!r.any) {
            test = "[ $# -eq " + std::to_string(r.args.size()) + " ]";
            for (size_t a = 0; a < r.args.size(); ++a)
                test += " && [ \"${" + std::to_string(a + 1) + "}\" = " + shell_word(r.args[a]) + " ]";
        }
        const std::string out = r.out_file.empty() ? dir_.write(folder + std::to_string(i) + ".out", r.out) : r.out_file;
        const std::string err = dir_.write(folder + std::to_string(i) + ".err", r.err);
        body += "if " + test + "; then\n    /bin/cat " + shell_word(out) + "\n    /bin/cat " + shell_word(err) +
                " >&2\n    exit " + std::to_string(r.code) + "\nfi\n";
    }
    body += "printf 'fake " + std::string(name) + ": no reply for the arguments:' >&2\n"
            "printf \" '%s'\" \"$@\" >&2\n"
            "echo >&2\n"
            "exit 127\n";
    wrap(name, dir_.write("impl/" + std::string(name), body, 0755));
    return *this;
}

const FakeTools& FakeTools::script(std::string_view name, std::string_view body) const {
    wrap(name, dir_.write("impl/" + std::string(name), "#!/bin/sh\n" + std::string(body), 0755));
    return *this;
}

const FakeTools& FakeTools::install(const std::string& folder) const {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0)
            wrap(entry.path().filename().string(), fs::absolute(entry.path()).string());
    return *this;
}

std::string FakeTools::sleeper(std::string_view name) const {
    const std::string path = bin() + "/" + std::string(name);
    fs::create_symlink("/usr/bin/sleep", path);
    return path;
}

std::string FakeTools::path(bool only) const {
    if (only) return bin();
    const char* inherited = std::getenv("PATH");
    return bin() + ":" + (inherited ? inherited : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

RunOptions FakeTools::options(bool only) const { return {.env = {{"PATH", path(only)}}}; }

std::vector<ToolCall> FakeTools::calls() const {
    std::vector<std::pair<int, ToolCall>> numbered;
    for (const auto& entry : fs::directory_iterator(dir_.path() + "/log")) {
        const std::string d = entry.path().string();
        ToolCall call{read_file(d + "/tool"), {}, {}};
        auto argv = split_nul(read_file(d + "/cmdline"));
        // The kernel ran the script as "/bin/sh <script> <arguments>".
        if (argv.size() >= 2) call.args.assign(argv.begin() + 2, argv.end());
        for (const auto& kv : split_nul(read_file(d + "/environ"))) {
            const auto eq = kv.find('=');
            call.env.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        }
        numbered.emplace_back(std::stoi(entry.path().filename().string()), std::move(call));
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ToolCall> out;
    for (auto& [_, call] : numbered) out.push_back(std::move(call));
    return out;
}

std::vector<ToolCall> FakeTools::calls(std::string_view tool) const {
    std::vector<ToolCall> out;
    for (auto& call : calls())
        if (call.tool == tool) out.push_back(std::move(call));
    return out;
}

namespace {

// The processes whose command line holds `text` now.
std::vector<int> processes_with(std::string_view text) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: its command line is then
        // empty, or the read fails.
        if (command_line(entry.path()).find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

std::vector<int> running_until(std::string_view text, double seconds,
                               const std::function<bool(const std::vector<int>&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<int> found = processes_with(text);
        if (done(found) || std::chrono::steady_clock::now() >= until) return found;
        const timespec nap{0, 20'000'000};
        nanosleep(&nap, nullptr);
    }
}

std::vector<int> running(std::string_view text, double grace) {
    return running_until(text, grace, [](const std::vector<int>& found) { return found.empty(); });
}

std::vector<int> running_at_least(std::string_view text, std::size_t count, double bound) {
    return running_until(text, bound, [count](const std::vector<int>& found) { return found.size() >= count; });
}

}  // namespace harness
