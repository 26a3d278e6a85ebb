#include "lib/io/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <limits>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/fd.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/shlex.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

extern char** environ;

namespace lib::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The path glibc's execvp searches when the environment has no PATH.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

// The run's deadline belongs to the thread that runs the plugin. A command
// started from another thread (a plugin that probes in parallel) keeps to
// its caller's time-out alone and stays out of the deadline's records,
// which are not made for threads; the watchdog still ends the run.
bool on_main_thread() { return gettid() == getpid(); }

// Earlier stages of finished pipelines that were still running; reaped
// without waiting whenever a later command starts, so none stays a zombie.
// Each stays registered with the run's deadline until it is reaped.
std::vector<pid_t>& unreaped() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_finished() {
    std::erase_if(unreaped(), [](pid_t pid) {
        int status = 0;
        pid_t r;
        do r = waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r != 0 && on_main_thread()) deadline::remove_child(pid);
        return r != 0;
    });
}

// The children of a process, from the children file of each of its threads.
void add_children(pid_t pid, std::vector<pid_t>& into) {
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        auto list = disk::read_bytes(fmt::format("{}/{}/children", tasks, entry->d_name));
        if (!list.ok) continue;
        std::string_view rest = list.value;
        while (!rest.empty()) {
            const std::size_t blank = rest.find(' ');
            if (auto child = base::to_integer<pid_t>(rest.substr(0, blank)); child && *child > 0)
                into.push_back(*child);
            rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        }
    }
    closedir(dir);
}

// Kills a stage and every process it started (sshpass's ssh, a script's
// commands), which would otherwise live on without it. Each process is
// stopped before its children are read, so none can start another one
// unseen; then all are killed.
void kill_tree(pid_t pid) {
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        if (kill(tree[i], SIGSTOP) != 0) continue;
        add_children(tree[i], tree);
    }
    for (pid_t p : tree) kill(p, SIGKILL);
}

using fd::Fd;

// A close-on-exec pipe whose ends are never 0, 1 or 2, so that laying them
// onto a child's standard streams cannot clobber one another. 0 or errno.
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int& fd : fds) {
        if (fd >= 3) continue;
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            for (int other : fds)
                if (other >= 0) ::close(other);
            return err;
        }
    }
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return 0;
}

std::string os_error(int err, std::string_view label) {
    return fmt::format("OS Error \"{} {}\" calling command \"{}\"", err, std::strerror(err), label);
}

std::string value_error(std::string_view message, std::string_view label) {
    return fmt::format("Value Error \"{}\" calling command \"{}\"", message, label);
}

std::string unknown_error(std::string_view message, std::string_view label) {
    return fmt::format("Unknown error \"{}\" while calling command \"{}\"", message, label);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct Stage {
    std::vector<std::string> argv;
    std::string label;        // the command as error texts name it
    bool search_path = true;  // look the program up along PATH
    std::string program;      // its program's file name, for the deadline's message
};

// A program's file name without its directory.
std::string file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the run waits for while the stages run, for the deadline's message:
// the programs alone, never their arguments (they may hold secrets):
// the command "ssh", the commands "systemctl", "grep".
std::string waiting_for(const std::vector<Stage>& stages) {
    std::string programs;
    for (const Stage& stage : stages) {
        if (!programs.empty()) programs += ", ";
        programs += fmt::format("\"{}\"", stage.program.empty() ? file_name(stage.argv.front()) : stage.program);
    }
    return fmt::format("the command{} {}", stages.size() == 1 ? "" : "s", programs);
}

// The environment of every command: this process's, the caller's variables
// over it, and LC_ALL=C over both. Empty on success, else the bad entry's
// problem.
std::string build_env(const ExecOptions& options, std::vector<std::string>& env) {
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value)) return "embedded null byte";
        if (name.empty() || name.find('=') != std::string::npos)
            return "illegal environment variable name";
    }
    auto overridden = [&](std::string_view name) {
        if (name == "LC_ALL") return true;
        for (const auto& entry : options.env)
            if (entry.first == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        if (!overridden(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
    }
    for (size_t i = 0; i < options.env.size(); ++i) {
        const auto& [name, value] = options.env[i];
        // A name given twice: the later value counts.
        bool later = std::any_of(options.env.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 options.env.end(), [&](const auto& e) { return e.first == name; });
        if (name != "LC_ALL" && !later) env.push_back(name + "=" + value);
    }
    env.emplace_back("LC_ALL=C");
    return {};
}

// Finds a program as execvp would, along `path_var`. 0 or errno.
int find_program(const std::string& name, std::string_view path_var, std::string& found) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        found = name;
        return 0;
    }
    bool denied = false;
    size_t start = 0;
    for (;;) {
        size_t end = path_var.find(':', start);
        std::string_view dir = path_var.substr(start, end == std::string_view::npos ? end : end - start);
        std::string candidate = dir.empty() ? name : fmt::format("{}/{}", dir, name);
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
                found = std::move(candidate);
                return 0;
            }
            denied = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return denied ? EACCES : ENOENT;
}

// Starts one process with its standard streams laid onto the given
// descriptors (-1: /dev/null). 0 or errno.
int spawn(const std::string& path, const std::vector<std::string>& argv, char* const* envp, int in_fd,
          int out_fd, int err_fd, const std::string& cwd, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd < 0)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd < 0)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // A tool expects the default SIGPIPE, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int wait_status_to_retc(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 0;
}

// 0 when the process ended (status set), -1 when the deadline came first.
int wait_for(pid_t pid, int& status, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pid_t r = waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) {  // not our child any more (SIGCHLD ignored)
            status = 0;
            return 0;
        }
        if (r == 0) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return -1;
            // Only reached when the process closed its output and goes on
            // running; a short nap is cheap here.
            auto nap = std::min<Clock::duration>(left, std::chrono::milliseconds(5));
            timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count())};
            nanosleep(&ts, nullptr);
        }
    }
}

// Blocks SIGPIPE while the runner writes a command's input, so a command
// that ends without reading it cannot kill the plugin; a SIGPIPE raised by
// those writes is taken back before the old mask returns.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

Result<CommandResult> run(const std::vector<Stage>& stages, const ExecOptions& options,
                          std::optional<double> timeout) {
    reap_finished();

    std::vector<std::string> env;
    if (std::string bad = build_env(options, env); !bad.empty())
        return fail(value_error(bad, stages.front().label));
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    std::string_view path_var = DEFAULT_PATH;
    for (auto& e : env) {
        envp.push_back(e.data());
        if (e.starts_with("PATH=")) path_var = std::string_view(e).substr(5);
    }
    envp.push_back(nullptr);

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    int err = make_pipe(out_r, out_w);
    if (!err) err = make_pipe(err_r, err_w);
    if (!err && !options.stdin_text.empty()) err = make_pipe(in_r, in_w);
    if (err) return fail(os_error(err, stages.front().label));

    const bool main_thread = on_main_thread();
    std::vector<pid_t> started;
    auto leave_started = [&] { unreaped().insert(unreaped().end(), started.begin(), started.end()); };
    Fd prev_r;  // the output of the stage before, the input of the next one
    for (size_t i = 0; i < stages.size(); ++i) {
        const Stage& stage = stages[i];
        const bool last = i + 1 == stages.size();
        Fd next_r, next_w;
        std::string program = stage.argv.front();
        if (!last) err = make_pipe(next_r, next_w);
        if (!err && stage.search_path) err = find_program(stage.argv.front(), path_var, program);
        pid_t pid = -1;
        if (!err)
            err = spawn(program, stage.argv, envp.data(), i == 0 ? in_r.get() : prev_r.get(),
                        last ? out_w.get() : next_w.get(), last ? err_w.get() : -1, options.cwd, pid);
        if (err) {
            leave_started();
            return fail(os_error(err, stage.label));
        }
        if (main_thread) deadline::add_child(pid);
        started.push_back(pid);
        prev_r = std::move(next_r);
        if (i == 0) in_r.reset();
    }
    out_w.reset();
    err_w.reset();
    const pid_t last_pid = started.back();

    // The wait ends at the caller's time-out or at the run's deadline,
    // whichever comes first; the deadline bounds commands without a time-out
    // of their own too (shell mode included).
    const double left = main_thread ? deadline::left() : std::numeric_limits<double>::infinity();
    double seconds = left;
    bool own_limit = false;
    if (timeout) {
        // Beyond a few decades a time-out is no limit in practice, and the
        // clock arithmetic must not overflow.
        const double own = std::isnan(*timeout) ? 0.0 : std::clamp(*timeout, 0.0, 1e9);
        own_limit = own <= left;
        if (own_limit) seconds = own;
    }
    std::optional<Clock::time_point> deadline;
    if (std::isfinite(seconds))
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(seconds, 1e9)));
    const std::string waiting = waiting_for(stages);
    std::optional<deadline::Waiting> named;
    if (main_thread) named.emplace(waiting);

    CommandResult result;
    bool timed_out = false;
    {
        std::optional<SigpipeBlock> sigpipe;
        if (in_w.open()) {
            sigpipe.emplace();
            fcntl(in_w.get(), F_SETFL, fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
        }
        size_t written = 0;
        char buf[65536];
        while (out_r.open() || err_r.open() || in_w.open()) {
            int wait_ms = -1;
            if (deadline) {
                auto rest = *deadline - Clock::now();
                if (rest <= Clock::duration::zero()) {
                    timed_out = true;
                    break;
                }
                wait_ms = static_cast<int>(std::min<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(rest).count(), 60'000));
            }
            pollfd fds[3];
            Fd* owners[3];
            int n = 0;
            for (Fd* fd : {&out_r, &err_r})
                if (fd->open()) {
                    owners[n] = fd;
                    fds[n++] = {fd->get(), POLLIN, 0};
                }
            if (in_w.open()) {
                owners[n] = &in_w;
                fds[n++] = {in_w.get(), POLLOUT, 0};
            }
            int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int k = 0; k < n; ++k) {
                if (!fds[k].revents) continue;
                if (owners[k] == &in_w) {
                    const std::string& text = options.stdin_text;
                    ssize_t w = ::write(in_w.get(), text.data() + written, text.size() - written);
                    if (w > 0) written += static_cast<size_t>(w);
                    bool again = w < 0 && (errno == EINTR || errno == EAGAIN);
                    if ((w < 0 && !again) || written == text.size()) in_w.reset();
                    continue;
                }
                ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
                if (r > 0)
                    (owners[k] == &out_r ? result.out : result.err).append(buf, static_cast<size_t>(r));
                else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                    owners[k]->reset();
            }
        }
    }

    int status = 0;
    if (!timed_out && wait_for(last_pid, status, deadline) != 0) timed_out = true;
    if (timed_out && !own_limit) {
        // The run's deadline: every stage goes, with what it started.
        for (pid_t pid : started) kill_tree(pid);
        for (pid_t pid : started) {
            (void)wait_for(pid, status, std::nullopt);
            deadline::remove_child(pid);
        }
        named.reset();
        deadline::end(waiting);
    }
    if (timed_out) {
        kill_tree(last_pid);
        (void)wait_for(last_pid, status, std::nullopt);
    }
    if (main_thread) deadline::remove_child(last_pid);
    started.pop_back();
    for (pid_t pid : started) {
        int s = 0;
        pid_t r;
        do r = waitpid(pid, &s, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0)
            unreaped().push_back(pid);
        else if (main_thread)
            deadline::remove_child(pid);
    }
    if (timed_out) return fail(fmt::format("Timeout after {} seconds.", *timeout));
    result.retc = wait_status_to_retc(status);
    return ok(std::move(result));
}

}  // namespace

Result<CommandResult> shell_exec(std::string_view cmd, const ExecOptions& options) {
    if (options.shell || !options.stdin_text.empty()) {
        std::string script(cmd);
        if (has_nul(script)) return fail(value_error("embedded null byte", script));
        // The deadline's message names the script's first program (never a
        // variable set in front of it: its value may be a secret).
        std::string program = "sh";
        if (auto words = shlex::split(script); words.ok) {
            const auto found = std::find_if(words.value.begin(), words.value.end(), [](const std::string& w) {
                return w.find('=') == std::string::npos;
            });
            if (found != words.value.end())
                program = file_name(found->substr(0, found->find_first_of(";&|<>()`$")));
        }
        return run({Stage{{"/bin/sh", "-c", script}, script, false, std::move(program)}}, options, std::nullopt);
    }
    std::vector<Stage> stages;
    size_t start = 0;
    for (;;) {
        size_t end = cmd.find('|', start);
        std::string_view piece = cmd.substr(start, end == std::string_view::npos ? end : end - start);
        if (has_nul(piece)) return fail(value_error("embedded null byte", piece));
        auto words = shlex::split(txt::strip(piece));
        if (!words.ok) return fail(value_error(words.error, piece));
        if (words.value.empty()) return fail(unknown_error("empty command", piece));
        stages.push_back(Stage{std::move(words.value), std::string(piece)});
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return run(stages, options, options.timeout);
}

Result<CommandResult> shell_exec(const std::vector<std::string>& argv, const ExecOptions& options) {
    std::string label;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) label += ' ';
        label += argv[i];
    }
    if (argv.empty()) return fail(unknown_error("empty command", label));
    for (const auto& item : argv)
        if (has_nul(item)) return fail(value_error("embedded null byte", label));
    return run({Stage{argv, label}}, options, options.timeout);
}

}  // namespace lib::shell
