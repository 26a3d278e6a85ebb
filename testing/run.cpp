/*
 * Runs programs as child processes, or functions in this process or a fork, and hands back their
 * output and exit code for comparison through gtest expectations. run() is the core: it prepares
 * environment and arguments, forks, sets up the child and collects its output; run_plugin() only
 * resolves a program name for it, and the checks that take a program name go through run_plugin().
 * capture() and as_run() redirect this process's own descriptors 1 and 2 instead, so nothing else
 * in the process should print or capture meanwhile. Other helpers read help texts and the source
 * tree to tell tests what the programs offer.
 */
#include "testing/run.hpp"

#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "testing/env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // name afterwards.
    std::string base = fs::temp_directory_path().string() + "/qmp-test-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content, int mode) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    {
        // The inner block closes and so flushes the file before its mode is set. The chmod that
        // follows gives the exact mode, whatever the umask.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p.string();
}

const std::string& TempDir::copy_from(const std::string& from) const {
    fs::copy(from, path_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return path_;
}

std::string bin_dir() {
    const char* other = std::getenv("QMP_TEST_BIN_DIR");
    // A variable that is set but empty counts as not set.
    return other && *other ? other : QMP_BIN_DIR;
}

std::string bin_path(std::string_view program) { return bin_dir() + "/" + std::string(program); }

bool sanitized(std::string_view program) {
    return run("/usr/bin/ldd", {bin_path(program)}).out.find("libasan") != std::string::npos;
}

std::string source_dir() { return QMP_SOURCE_DIR; }

// Follows the link to the running executable, so the result does not depend on the current
// directory.
std::string beside_runner(std::string_view program) {
    return (fs::read_symlink("/proc/self/exe").parent_path() / program).string();
}

std::string fixture(std::string_view plugin, std::string_view name) {
    return source_dir() + "/plugins/" + std::string(plugin) + "/fixtures/" + std::string(name);
}

std::vector<std::string> canned(std::string_view plugin, std::string_view name, std::vector<std::string> more) {
    more.insert(more.begin(), {"--test", fixture(plugin, name) + ",,0"});
    return more;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> programs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_dir()))
        if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Workers draw indexes from one atomic counter, so each index goes to exactly one call, in no
// fixed order across threads. With n = 0 no call is made. fn must bear being called concurrently,
// and an exception that leaves it ends the whole process, since it would escape a thread.
void at_once(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned threads) {
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    // hardware_concurrency() may return 0 when the count is unknown; at least one worker is needed
    // or no call would be made.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (std::size_t k = next++; k < n; k = next++) fn(k);
        });
    for (auto& t : workers) t.join();
}

std::vector<std::pair<std::string, std::string>> helps() {
    std::vector<std::pair<std::string, std::string>> found;
    // All entries exist before the threads start, so the vector does not reallocate under them and
    // each call writes only its own element.
    for (std::string& name : programs()) found.emplace_back(std::move(name), "");
    at_once(found.size(), [&](std::size_t i) { found[i].second = run_plugin(found[i].first, {"--help"}).out; });
    return found;
}

// Looks at the characters on both sides of each hit, with the start and end of the text counting
// as blanks. Searching for "--warn" in "--warning --warn" rejects the first hit because "i"
// follows it, then accepts the second.
bool offers(const std::string& help, std::string_view option) {
    for (auto at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
        const char before = at ? help[at - 1] : ' ';
        const char after = at + option.size() < help.size() ? help[at + option.size()] : '\n';
        if ((before == ' ' || before == '\n') && (after == ' ' || after == '\n')) return true;
    }
    return false;
}

// Splits the text before the first blank line into words, dropping whatever is in brackets, nested
// ones too. "usage: p [-h] --url URL" becomes "usage:", "p", "--url", "URL" and gives the one pair
// "--url", "URL". Without a blank line the whole text is read.
std::vector<std::pair<std::string, std::string>> required_options(const std::string& help) {
    std::vector<std::string> words{""};
    int depth = 0;
    for (const char c : help.substr(0, help.find("\n\n"))) {
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (depth == 0 && c != ']' && c != ' ' && c != '\n')
            words.back() += c;
        else if (!words.back().empty())
            words.emplace_back();
    }
    std::vector<std::pair<std::string, std::string>> found;
    // Stops one short of the end because each option is paired with the word after it.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i].starts_with("-")) found.emplace_back(words[i], words[i + 1]);
    return found;
}

std::vector<std::string> service_settings() {
    // The quotes in the pattern limit the matches to whole string literals; the group leaves them
    // out of the name.
    static const std::regex SETTING(R"re("(QMP_[A-Z0-9_]+_URL)")re");
    // The set drops names read in several places and puts the rest in order.
    std::set<std::string> names;
    for (const char* folder : {"/lib", "/plugins"})
        for (const auto& entry : fs::recursive_directory_iterator(source_dir() + folder)) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".hpp"))) continue;
            std::ifstream file(path);
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            for (std::sregex_iterator it(text.begin(), text.end(), SETTING), end; it != end; ++it)
                names.insert((*it)[1]);
        }
    return {names.begin(), names.end()};
}

namespace {

// Writes the text and the errno's description to stderr and ends the child;
// only calls that are safe between fork and exec.
[[noreturn]] void child_fail(const std::string& text, int error) {
    // strerrordesc_np gives a fixed, untranslated text, whereas strerror may load translations or
    // allocate, which is not allowed here.
    const char* reason = strerrordesc_np(error);
    (void)!::write(2, text.data(), text.size());
    (void)!::write(2, reason, std::strlen(reason));
    (void)!::write(2, "\n", 1);
    // _exit skips exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be written twice.
    _exit(125);
}

}  // namespace

// The child's environment is this process's, less what is unset or set anew. Failures before the
// fork throw; later ones in the child show up as an exit code: 125 for a failed setup step, 126
// for the working directory, 127 when the program cannot be executed. The call returns once both
// output streams have ended and the child is reaped.
RunResult run(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        std::string key(kv.substr(0, kv.find('=')));
        // Inherited values that are set again below are dropped first: with two entries of one
        // name, a program would usually see the earlier one.
        bool drop = key == "TMPDIR" || (key == "TZ" && !options.tz.empty()) ||
                    std::find(options.unset.begin(), options.unset.end(), key) != options.unset.end();
        for (const auto& [k, v] : options.env)
            if (k == key) drop = true;
        if (!drop) env.emplace_back(kv);
    }
    // Lives until this function returns, so the directory is removed only after the child has been
    // reaped.
    std::unique_ptr<TempDir> own_tmp;
    std::string tmpdir = options.tmpdir;
    if (tmpdir.empty()) {
        own_tmp = std::make_unique<TempDir>();
        tmpdir = own_tmp->path();
    }
    env.push_back("TMPDIR=" + tmpdir);
    if (!options.tz.empty()) env.push_back("TZ=" + options.tz);
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

    // A setup runs in a shell that then becomes the program.
    std::string program = path;
    std::vector<std::string> arguments{fs::path(path).filename().string()};
    if (!options.setup.empty()) {
        program = "/bin/sh";
        // The shell takes the path as $0 and the arguments as "$@", so neither needs quoting. exec
        // keeps the process id, so signals and the exit status still concern the program itself.
        arguments = {"sh", "-ec", options.setup + "\nexec \"$0\" \"$@\"", path};
    }
    arguments.insert(arguments.end(), args.begin(), args.end());
    // These arrays point into the strings of arguments and env, which must not change from here
    // until the child has called execve.
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Everything the child needs is made before the fork.
    const bool own_mounts = !options.binds.empty() || !options.setup.empty() || !options.netns.empty();
    const std::string netns_path = "/run/netns/" + options.netns;
    const std::string cgroup_error = "cannot join the cgroup " + options.cgroup + ": ";
    const std::string netns_error = "cannot enter the network namespace " + options.netns + ": ";
    std::vector<std::string> bind_errors;
    for (const auto& b : options.binds) bind_errors.push_back("cannot bind " + b.source + " over " + b.target + ": ");

    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the program, and out of children that other threads
    // fork at the same time. A stray copy of a write end would hold back the end of file that its
    // reader waits for. The copies dup2 makes in the child do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        if (options.own_session) setsid();
        if (!options.cgroup.empty()) {
            const int fd = ::open(options.cgroup.c_str(), O_WRONLY | O_CLOEXEC);
            // Writing "0" to cgroup.procs moves the writing process itself; doing so before execve
            // means the program starts inside the group.
            if (fd < 0 || ::write(fd, "0", 1) != 1) child_fail(cgroup_error, errno);
            ::close(fd);
        }
        if (options.cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(options.cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) child_fail("cannot bind to the processor: ", errno);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.netns.empty()) {
            int fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) child_fail(netns_error, errno);
        }
        if (own_mounts) {
            // The new namespace begins as a copy whose mounts may still be shared with the host's;
            // making them private keeps the binds below from spreading there.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                child_fail("cannot make a mount namespace: ", errno);
            // A sysfs mount shows the network namespace of the process that mounts it, so /sys is
            // mounted anew, and only after setns.
            if (!options.netns.empty() &&
                (::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0))
                child_fail(netns_error, errno);
            // Binds are made in the order given, so a later one can lie inside the target of an
            // earlier one.
            for (size_t i = 0; i < options.binds.size(); ++i)
                if (::mount(options.binds[i].source.c_str(), options.binds[i].target.c_str(), nullptr,
                            MS_BIND | MS_REC, nullptr) != 0)
                    child_fail(bind_errors[i], errno);
        }
        // Comes after the binds, so the working directory may lie within a bound tree.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with out[1] or err[1] still open here,
    // the reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program may end without reading its input; the write then fails with EPIPE instead of
    // killing the test runner. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    std::thread outside;
    if (options.while_running) outside = std::thread(options.while_running, pid);

    RunResult result;
    size_t written = 0;
    int in_fd = in[1];
    // With no text the pipe is closed at once, so the program reads end of file instead of
    // waiting.
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    // Ends when both streams reach end of file. A process the program leaves behind with its
    // standard output or error open therefore keeps this loop waiting, even after the program
    // itself has ended.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write gives up the input only; output is still collected, since a
                // program may rightly stop reading early.
                if (w < 0 || written == options.stdin_text.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out[0]) out_open = false;
                else err_open = false;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    // Joined before waitpid: until it is reaped, the ended child keeps its process id, so a signal
    // sent by that thread cannot hit an unrelated process that got the same number.
    if (outside.joinable()) outside.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult within_one_second(const std::function<RunResult(long long now)>& run,
                            const std::function<std::optional<long long>()>& second_used) {
    RunResult result;
    // If run is called at second 100 and the time used is 101, it is called again with a fresh
    // second; a time of 100 or none ends the loop. After 30 attempts the last result is returned
    // even though it crossed a second.
    for (int attempt = 0; attempt < 30; ++attempt) {
        const long long now = ::time(nullptr);
        result = run(now);
        const std::optional<long long> used = second_used ? second_used() : ::time(nullptr);
        if (!used || *used <= now) break;
    }
    return result;
}

// Redirects the descriptors, not just the C streams, so direct writes and the output of child
// processes are caught too. Temporary files need no reader while fn runs, so long output cannot
// block it.
RunResult capture(const std::function<void()>& fn) {
    RunResult result;
    // Text still buffered from before would otherwise land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!out || !err) throw std::runtime_error("tmpfile failed");
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    // Flushes before switching back, so that what fn left in the buffers goes to the files and not
    // to the real output.
    auto restore = [&] {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    };
    try {
        fn();
    } catch (const lib::base::Exit& e) {
        // An Exit supplies the code; other exceptions are passed on to the caller once the
        // descriptors are restored.
        result.code = e.code;
    } catch (...) {
        restore();
        std::fclose(out);
        std::fclose(err);
        throw;
    }
    restore();
    for (auto [file, text] : {std::pair{out, &result.out}, std::pair{err, &result.err}}) {
        // The redirected descriptors share the file's offset, which stands at the end after the
        // writes.
        std::rewind(file);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
        std::fclose(file);
    }
    return result;
}

RunResult run_with_sys_class(std::string_view program, std::string_view device_class,
                             const std::map<std::string, std::string>& files, const std::vector<std::string>& args) {
    TempDir classes;
    const std::string folder(device_class);
    // Creates the class folder even when there are no files, so the program finds an empty class
    // and not a missing one.
    classes.write(folder + "/.keep", "");
    for (const auto& [path, content] : files) classes.write(folder + "/" + path, content + "\n");
    return run_plugin(program, args, {.binds = {{classes.path(), "/sys/class"}}});
}

// The code is taken from what lib::base::run returns, because capture() itself reports -1 when the
// function it calls returns normally.
RunResult as_run(const std::function<void()>& main_fn, const char* run_bound) {
    EnvGuard env;
    env.set(lib::deadline::FIXED_ENV, run_bound);
    int code = -1;
    auto r = capture([&] {
        char prog[] = "plugin";
        char* argv[] = {prog, nullptr};
        code = lib::base::run([&](int, char**) { main_fn(); }, 1, argv);
    });
    r.code = code;
    return r;
}

// Only standard output is caught; standard error still goes to this process's own.
RunResult run_in_child(const std::function<void()>& main_fn, const char* run_bound) {
    // The fork copies unwritten buffers, and the child could then write the same text a second
    // time, into the caught output.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    if (!out) throw std::runtime_error("tmpfile failed");
    const pid_t pid = fork();
    if (pid < 0) {
        std::fclose(out);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(fileno(out), 1);
        if (run_bound) setenv(lib::deadline::FIXED_ENV, run_bound, 1);
        char prog[] = "plugin";
        char* argv[] = {prog, nullptr};
        // Leaves by _exit so the child neither returns into the test nor runs the test runner's
        // exit handlers.
        _exit(lib::base::run([&](int, char**) { main_fn(); }, 1, argv));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) r.out.append(buf, n);
    std::fclose(out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult run_plugin(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
    return run(bin_path(program), args, options);
}

// EXPECT rather than ASSERT, so a failure still reports the other two comparisons.
void check_case(const RunResult& run, const Case& c) {
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.code, c.code) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
}

void check_usage_error(const RunResult& run, std::string_view program, std::string_view error) {
    EXPECT_EQ(run.code, 3) << error;
    EXPECT_EQ(run.out, "") << error;
    EXPECT_TRUE(run.err.starts_with("usage: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(std::string(program) + ": error: " + std::string(error) + "\n")) << run.err;
}

void check_cut_line(const std::string& line, const std::string& whole, std::size_t at_least) {
    EXPECT_TRUE(lib::txt::is_utf8(line)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.ends_with("....\n")) << line;
    // The length taken off below is that of "....\n", 5 bytes; on a shorter line the subtraction
    // would wrap around. For "disk s....\n" the kept text is "disk s".
    if (!line.ends_with("....\n")) return;
    const std::string kept = line.substr(0, line.size() - 5);
    EXPECT_TRUE(whole.starts_with(kept)) << line;
    EXPECT_GT(kept.size(), at_least) << line;
}

void check_case(std::string_view program, const Case& c, const RunOptions& options) {
    check_case(run_plugin(program, c.args, options), c);
}

// Reads the clock before and after the run and tries each second in between: a start of 100 and an
// end of 102 allow the texts for 100, 101 and 102. If none fits, the text for the last second
// remains and the final check reports the difference.
void check_case(std::string_view program, const TimedCase& c, const RunOptions& options) {
    const long long start = lib::time::now();
    const RunResult run = run_plugin(program, c.args, options);
    const long long end = lib::time::now();
    EnvGuard zone;
    // c.out computes in this process, so it needs the zone that the program ran in.
    if (!options.tz.empty()) zone.set("TZ", options.tz);
    std::string expected;
    for (long long now = start; now <= end; ++now) {
        expected = c.out(now);
        if (run.out == expected) break;
    }
    check_case(run, Case{c.name, c.args, expected, c.code});
}

}  // namespace harness
