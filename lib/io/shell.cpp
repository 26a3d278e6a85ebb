#include "lib/io/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <mutex>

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

// The path glibc's execvp searches when the environment has no PATH.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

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

// Where a stage is: running, ended (unreaped, so its id stays its own), or
// gone, reaped elsewhere (an end of the run) or never ours to wait for
// (SIGCHLD ignored): its id may name another process by now.
enum class State { Running, Ended, Gone };

State state_of(pid_t pid) {
    siginfo_t info{};
    int r;
    do r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r != 0 && errno == EINTR);
    if (r != 0) return State::Gone;
    return info.si_pid == pid ? State::Ended : State::Running;
}

bool ended(pid_t pid) { return state_of(pid) != State::Running; }

// Kills a stage that still runs, its process group and every process it
// started (sshpass's ssh, a script's commands), also one that left the group.
// Each process is stopped before its children are read, so none can start
// another one unseen; then all are killed. `pid` must be unreaped.
void kill_stage(pid_t pid) {
    if (state_of(pid) == State::Gone) return;
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        if (kill(tree[i], SIGSTOP) != 0) continue;
        add_children(tree[i], tree);
    }
    deadline::kill_group(pid);
    for (pid_t p : tree) {
        // A descendant that leads a group of its own (it called setsid)
        // takes that group along; it is stopped, so its id is its own.
        if (p != pid && getpgid(p) == p) kill(-p, SIGKILL);
        kill(p, SIGKILL);
    }
}

// Ends a stage: kills what is left of its process group (a background
// child, a double-forked one), reaps it and takes it off the deadline's
// records; its exit status or 0.
int finish(pid_t pid) {
    if (state_of(pid) != State::Gone) deadline::kill_group(pid);
    int status = 0;
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    deadline::remove_child(pid);
    return r == pid ? status : 0;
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
    // A process group of its own, which ends whole with the command.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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

// The stages of pipelines whose start failed, left to end by themselves;
// each is ended (finish()) by a later command once it has, unless an end of
// the run has reaped it before.
std::mutex left_lock;
std::vector<pid_t>& left_running() {
    static std::vector<pid_t> pids;
    return pids;
}

void finish_left() {
    const std::lock_guard lock(left_lock);
    std::erase_if(left_running(), [](pid_t pid) {
        if (!deadline::has_child(pid)) return true;
        if (!ended(pid)) return false;
        (void)finish(pid);
        return true;
    });
}

// Waits until the last stage has ended, within `wait`: true when it has,
// false when the wait's limit (or the run's deadline) came first.
bool wait_for_end(pid_t pid, const deadline::Wait& wait) {
    if (ended(pid)) return true;
    // A descriptor that is readable once the process has ended.
    const fd::Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (exit_fd.open()) {
            if (!deadline::ready(exit_fd.get(), POLLIN, wait)) return false;
        } else {
            // No pidfd (a kernel before 5.3): short naps, the process having
            // closed its output already.
            if (!wait.go_on()) return false;
            deadline::sleep(std::min(0.005, wait.left()), wait.what());
        }
        if (ended(pid)) return true;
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

    const std::string waiting = waiting_for(stages);
    // The wait ends at the caller's time-out or at the run's deadline,
    // whichever comes first; the deadline bounds commands without a time-out
    // of their own too (shell mode included), on every thread.
    double own = deadline::NO_LIMIT;
    if (timeout) own = std::isnan(*timeout) ? 1e-9 : std::clamp(*timeout, 1e-9, 1e9);
    if (deadline::passed()) {
        deadline::halt(deadline::message(waiting));
        return fail(deadline::halted());
    }
    const deadline::Wait wait(waiting, own);

    finish_left();
    deadline::adopt_orphans();
    std::vector<pid_t> started;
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
        // Stages already started are left to end by themselves (the end of
        // the run kills what is left of them).
        if (err) {
            const std::lock_guard lock(left_lock);
            left_running().insert(left_running().end(), started.begin(), started.end());
            return fail(os_error(err, stage.label));
        }
        deadline::add_child(pid);
        started.push_back(pid);
        prev_r = std::move(next_r);
        if (i == 0) in_r.reset();
    }
    out_w.reset();
    err_w.reset();
    const pid_t last_pid = started.back();

    CommandResult result;
    bool stopped = false;   // by the time-out or the run's deadline
    bool too_much = false;  // the output went past disk::MAX_READ_BYTES
    {
        std::optional<SigpipeBlock> sigpipe;
        if (in_w.open()) {
            sigpipe.emplace();
            fcntl(in_w.get(), F_SETFL, fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
        }
        size_t written = 0;
        char buf[65536];
        while (!too_much && (out_r.open() || err_r.open() || in_w.open())) {
            if (!wait.go_on()) {
                stopped = true;
                break;
            }
            const double rest = wait.left();
            const int wait_ms =
                std::isfinite(rest) ? static_cast<int>(std::min(std::ceil(rest * 1000), 60'000.0)) : -1;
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
                if (r > 0) {
                    if (result.out.size() + result.err.size() + static_cast<size_t>(r) > disk::MAX_READ_BYTES) {
                        too_much = true;
                        break;
                    }
                    (owners[k] == &out_r ? result.out : result.err).append(buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    owners[k]->reset();
                }
            }
        }
    }

    if (!stopped && !too_much && !wait_for_end(last_pid, wait)) stopped = true;
    if (stopped || too_much) {
        for (pid_t pid : started) kill_stage(pid);
        for (pid_t pid : started) (void)finish(pid);
        if (too_much) {
            std::string text = fmt::format("The output of {} is larger than {}.", waiting, disk::MAX_READ_TEXT);
            deadline::halt(text);
            return fail(std::move(text));
        }
        // Off the run's thread, the deadline halted the run: the run's
        // thread ends it with that text.
        if (std::string halted = deadline::halted(); !halted.empty()) return fail(std::move(halted));
        return fail(fmt::format("Timeout after {} seconds.", *timeout));
    }
    // The last stage has ended: what is left of its group goes, and so do
    // the earlier stages, whose output nobody reads any more.
    const int status = finish(last_pid);
    started.pop_back();
    for (pid_t pid : started) (void)finish(pid);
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
