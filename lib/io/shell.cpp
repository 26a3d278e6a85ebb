#include "lib/io/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/fd.hpp"
#include "lib/core/shlex.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

extern char** environ;

namespace lib::shell {

namespace {

// The path glibc's execvp searches when the environment has no PATH.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

// Where a stage is: running, ended (unreaped, so its id stays its own), or
// gone, reaped by an end of the run: its id may name another process by now.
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

// The error texts name the command as written, its control characters
// written visibly.
std::string os_error(int err, std::string_view label) {
    return fmt::format("OS Error \"{} {}\" calling command \"{}\"", err, std::strerror(err),
                       txt::printable_whole(label));
}

std::string value_error(std::string_view message, std::string_view label) {
    return fmt::format("Value Error \"{}\" calling command \"{}\"", message, txt::printable_whole(label));
}

std::string unknown_error(std::string_view message, std::string_view label) {
    return fmt::format("Unknown error \"{}\" while calling command \"{}\"", message, txt::printable_whole(label));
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
        programs += fmt::format("\"{}\"", txt::printable_whole(stage.program.empty() ? file_name(stage.argv.front())
                                                                                    : stage.program));
    }
    return fmt::format("the command{} {}", stages.size() == 1 ? "" : "s", programs);
}

// The environment of every command: this process's, the caller's variables
// over it, and LC_ALL=C and the run's marks (deadline::mark_entry(): those
// of the runs above, which the process inherited, and its own) over both.
// Empty on success, else the bad entry's problem.
std::string build_env(const ExecOptions& options, std::vector<std::string>& env) {
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value)) return "embedded null byte";
        if (name.empty() || name.find('=') != std::string::npos)
            return "illegal environment variable name";
    }
    const std::string_view mark = deadline::mark_entry();
    auto overridden = [&](std::string_view name) {
        if (name == "LC_ALL" || (!mark.empty() && name == deadline::MARK_ENV)) return true;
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
        if (name != "LC_ALL" && !(!mark.empty() && name == deadline::MARK_ENV) && !later)
            env.push_back(name + "=" + value);
    }
    env.emplace_back("LC_ALL=C");
    if (!mark.empty()) env.emplace_back(mark);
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

// What a new process needs between its start and the program's: it runs in
// this process's memory (as vfork does) until exec, so it only reads this
// and writes `error`.
struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    int streams[3];   // laid onto 0, 1 and 2; -1: /dev/null
    const char* cwd;  // nullptr: this process's
    pid_t parent;
    volatile int error;  // errno of the step that failed before exec, else 0
};

// The new process, up to exec. It shares this process's memory and has all
// signals blocked; only system calls. No handler of this process may run
// in it (the signal handlers would write this process's message and kill
// its commands), so every caught signal goes back to its default before
// the mask is cleared, and so do SIGPIPE and SIGCHLD, which a tool expects
// at their defaults. It gets descriptors 0, 1 and 2 and nothing else (a
// library's socket without close-on-exec, a database session, stays
// here), and dies with the thread that started it (a parent-death signal),
// so a SIGKILL to the plugin alone takes its commands along.
__attribute__((no_sanitize_address, no_sanitize_undefined)) int launch(void* arg) {
    Launch* l = static_cast<Launch*>(arg);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0) continue;
        if (now.sa_handler == SIG_DFL || (now.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGCHLD)) continue;
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigaction(sig, &defaults, nullptr);
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != l->parent) {
        l->error = ESRCH;
        _exit(127);
    }
    for (int i = 0; i < 3; ++i) {
        int fd = l->streams[i];
        if (fd < 0) {
            fd = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) {
                l->error = errno;
                _exit(127);
            }
        }
        if (fd != i && dup2(fd, i) < 0) {
            l->error = errno;
            _exit(127);
        }
    }
    if (l->cwd && chdir(l->cwd) != 0) {
        l->error = errno;
        _exit(127);
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        rlimit limit{};
        const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                               : 1 << 16;
        for (rlim_t fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(l->path, l->argv, l->envp);
    l->error = errno;
    _exit(127);
}

// Starts one process with its standard streams laid onto the given
// descriptors (-1: /dev/null), holding deadline::hold_commands(); it is
// registered with the deadline at once. 0 or errno.
int spawn(const std::string& path, const std::vector<std::string>& argv, char* const* envp, int in_fd,
          int out_fd, int err_fd, const std::string& cwd, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Launch l{path.c_str(), args.data(), envp, {in_fd, out_fd, err_fd}, cwd.empty() ? nullptr : cwd.c_str(),
             getpid(), 0};
    // The new process starts with every signal blocked, so that no handler
    // runs in it before it has set them to their defaults.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    alignas(64) char stack[64 * 1024];
    pid = clone(launch, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    int err = pid < 0 ? errno : l.error;
    if (pid > 0 && err != 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    if (pid > 0) deadline::add_child(pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

int wait_status_to_retc(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 0;
}

// The stages of pipelines whose start failed, left to end by themselves;
// each is reaped by a later command once it has ended, unless an end of the
// run has reaped it before.
std::mutex unfinished_lock;
std::vector<pid_t>& unfinished_stages() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_unfinished() {
    const std::lock_guard lock(unfinished_lock);
    std::erase_if(unfinished_stages(), [](pid_t pid) {
        if (!deadline::has_child(pid)) return true;
        if (!ended(pid)) return false;
        const auto hold = deadline::hold_commands();
        (void)deadline::reap_child(pid);
        return true;
    });
}

// Waits until the last stage has ended, within `wait`: true when it has,
// false when the wait's limit (or the run's deadline) came first. `exit_fd`
// is the stage's pidfd, readable once it has ended.
bool wait_for_end(pid_t pid, const Fd& exit_fd, const deadline::Wait& wait) {
    for (;;) {
        if (ended(pid)) return true;
        if (exit_fd.open()) {
            if (!deadline::ready(exit_fd.get(), POLLIN, wait)) return false;
        } else {
            // No pidfd (a kernel before 5.3): short naps.
            if (!wait.time_left_or_end()) return false;
            deadline::sleep(std::min(0.005, wait.left()), wait.what());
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

// The output of the commands in flight, on every thread, is read to one
// bound together (disk::MAX_READ_BYTES), so a run that runs several tools
// at once stays within it whatever they write. Each command holds its share
// until it has ended.
std::atomic<std::size_t> output_in_flight{0};

class OutputShare {
public:
    OutputShare() = default;
    OutputShare(const OutputShare&) = delete;
    OutputShare& operator=(const OutputShare&) = delete;
    ~OutputShare() { output_in_flight -= taken_; }
    // Takes `bytes` more, unless that is past the bound; then `alone` says
    // whether this command's own output is past it.
    [[nodiscard]] bool take(std::size_t bytes) {
        if (output_in_flight.fetch_add(bytes) + bytes <= disk::MAX_READ_BYTES) {
            taken_ += bytes;
            return true;
        }
        output_in_flight -= bytes;
        alone = taken_ + bytes > disk::MAX_READ_BYTES;
        return false;
    }
    bool alone = false;

private:
    std::size_t taken_ = 0;
};

// The standard output and error of the last stage, read into a result
// within the run's output bound.
struct Streams {
    Fd out, err;
    CommandResult result;
    OutputShare share;
    bool too_much = false;

    // Reads what one stream has ready; false once the bound is reached.
    bool read_from(Fd& fd) {
        char buf[65536];
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
            if (!share.take(static_cast<std::size_t>(r))) {
                too_much = true;
                return false;
            }
            (&fd == &out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
        return true;
    }

    // Reads what the pipes hold now, without waiting for a writer: a daemon
    // that started a session of its own may hold them open for good. What
    // is there when it begins is read (a pipe holds at most a megabyte), so
    // a writer that goes on cannot keep it; nobody else reads these ends,
    // so no read of it blocks.
    void drain() {
        for (Fd* fd : {&out, &err}) {
            int held = 0;
            if (!fd->open() || ioctl(fd->get(), FIONREAD, &held) != 0) continue;
            const std::size_t before = result.out.size() + result.err.size();
            while (fd->open() && result.out.size() + result.err.size() - before < static_cast<std::size_t>(held))
                if (!read_from(*fd)) break;
        }
    }
};

Result<CommandResult> run(const std::vector<Stage>& stages, const ExecOptions& options,
                          std::optional<double> timeout) {
    deadline::prepare_commands();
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

    Streams streams;
    Fd out_w, err_w, in_r, in_w;
    int err = make_pipe(streams.out, out_w);
    if (!err) err = make_pipe(streams.err, err_w);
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

    reap_unfinished();
    std::vector<pid_t> started;
    Fd exit_fd;  // the last stage's pidfd, readable once it has ended
    const Stage* failed = nullptr;
    {
        const auto hold = deadline::hold_commands();
        Fd prev_r;  // the output of the stage before, the input of the next one
        for (size_t i = 0; i < stages.size() && !failed; ++i) {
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
                failed = &stage;
                break;
            }
            started.push_back(pid);
            prev_r = std::move(next_r);
            if (i == 0) in_r.reset();
        }
        if (!failed) exit_fd = Fd(static_cast<int>(syscall(SYS_pidfd_open, started.back(), 0)));
    }
    // Stages already started are left to end by themselves (the end of the
    // run kills what is left of them).
    if (failed) {
        const std::lock_guard lock(unfinished_lock);
        unfinished_stages().insert(unfinished_stages().end(), started.begin(), started.end());
        return fail(os_error(err, failed->label));
    }
    out_w.reset();
    err_w.reset();
    const pid_t last_pid = started.back();

    bool stopped = false;  // by the time-out or the run's deadline
    bool ended = false;    // the last stage has ended
    {
        std::optional<SigpipeBlock> sigpipe;
        if (in_w.open()) {
            sigpipe.emplace();
            fcntl(in_w.get(), F_SETFL, fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
        }
        size_t written = 0;
        while (!streams.too_much && !ended && (streams.out.open() || streams.err.open() || in_w.open())) {
            pollfd fds[4];
            Fd* owners[4];
            int n = 0;
            for (Fd* fd : {&streams.out, &streams.err})
                if (fd->open()) {
                    owners[n] = fd;
                    fds[n++] = {fd->get(), POLLIN, 0};
                }
            if (in_w.open()) {
                owners[n] = &in_w;
                fds[n++] = {in_w.get(), POLLOUT, 0};
            }
            if (exit_fd.open()) {
                owners[n] = &exit_fd;
                fds[n++] = {exit_fd.get(), POLLIN, 0};
            }
            if (deadline::ready(std::span(fds, static_cast<std::size_t>(n)), wait) == 0) {
                stopped = true;
                break;
            }
            for (int k = 0; k < n && !streams.too_much; ++k) {
                if (!fds[k].revents) continue;
                if (owners[k] == &exit_fd) {
                    ended = true;
                } else if (owners[k] == &in_w) {
                    const std::string& text = options.stdin_text;
                    ssize_t w = ::write(in_w.get(), text.data() + written, text.size() - written);
                    if (w > 0) written += static_cast<size_t>(w);
                    bool again = w < 0 && (errno == EINTR || errno == EAGAIN);
                    if ((w < 0 && !again) || written == text.size()) in_w.reset();
                } else {
                    (void)streams.read_from(*owners[k]);
                }
            }
        }
    }

    if (!stopped && !streams.too_much && !ended) {
        if (wait_for_end(last_pid, exit_fd, wait))
            ended = true;
        else
            stopped = true;
    }
    if (ended && !streams.too_much) {
        // The last stage has ended: the earlier ones go, whose output nobody
        // reads any more; what the command left behind is its own. Then
        // what the pipes hold is read.
        {
            const auto hold = deadline::hold_commands();
            for (pid_t pid : started)
                if (pid != last_pid) deadline::kill_command(pid);
        }
        streams.drain();
    }
    if (stopped || streams.too_much) {
        {
            const auto hold = deadline::hold_commands();
            for (pid_t pid : started) deadline::kill_command(pid);
            for (pid_t pid : started) (void)deadline::reap_child(pid);
            deadline::cut_short();
        }
        if (streams.too_much) {
            std::string text =
                streams.share.alone
                    ? fmt::format("The output of {} is larger than {}.", waiting, disk::MAX_READ_TEXT)
                    : fmt::format("The output of {} and of the commands running beside it is larger than {}.",
                                  waiting, disk::MAX_READ_TEXT);
            deadline::halt(text);
            return fail(std::move(text));
        }
        // Off the run's thread, the deadline halted the run: the run's
        // thread ends it with that text.
        if (std::string halted = deadline::halted(); !halted.empty()) return fail(std::move(halted));
        return fail(fmt::format("Timeout after {} seconds.", *timeout));
    }
    std::optional<int> status;
    {
        const auto hold = deadline::hold_commands();
        status = deadline::reap_child(last_pid);
        for (pid_t pid : started)
            if (pid != last_pid) (void)deadline::reap_child(pid);
    }
    // A status that cannot be read is no success: an end of the run took
    // the command.
    if (!status) {
        if (std::string halted = deadline::halted(); !halted.empty()) return fail(std::move(halted));
        return fail(fmt::format("The exit status of {} could not be read.", waiting));
    }
    streams.result.retc = wait_status_to_retc(*status);
    return ok(std::move(streams.result));
}

}  // namespace

Result<CommandResult> shell_exec(std::string_view cmd, const ExecOptions& options) {
    if (options.shell || !options.stdin_text.empty()) {
        std::string script(cmd);
        if (has_nul(script)) return fail(value_error("embedded null byte", script));
        // The deadline's message names the script's first program (never a
        // variable set in front of it: its value may be a secret).
        std::string program = options.program.empty() ? "sh" : options.program;
        if (auto words = shlex::split(script); options.program.empty() && words.ok) {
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
