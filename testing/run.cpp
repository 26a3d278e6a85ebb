#include "testing/run.hpp"

#include "lib/base.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string base = fs::temp_directory_path().string() + "/qmp-test-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content, int mode) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    {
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

std::string bin_path(std::string_view program) { return std::string(QMP_BIN_DIR) + "/" + std::string(program); }

std::string fixture(std::string_view plugin, std::string_view name) {
    return std::string(QMP_SOURCE_DIR) + "/plugins/" + std::string(plugin) + "/fixtures/" + std::string(name);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> programs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(QMP_BIN_DIR))
        if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

RunResult run(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        std::string key(kv.substr(0, kv.find('=')));
        bool drop = key == "TMPDIR" || std::find(options.unset.begin(), options.unset.end(), key) != options.unset.end();
        for (const auto& [k, v] : options.env)
            if (k == key) drop = true;
        if (!drop) env.emplace_back(kv);
    }
    std::unique_ptr<TempDir> own_tmp;
    std::string tmpdir = options.tmpdir;
    if (tmpdir.empty()) {
        own_tmp = std::make_unique<TempDir>();
        tmpdir = own_tmp->path();
    }
    env.push_back("TMPDIR=" + tmpdir);
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

    std::vector<char*> argv, envp;
    std::string name = fs::path(path).filename().string();
    argv.push_back(name.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    size_t written = 0;
    int in_fd = in[1];
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Captured capture(const std::function<void()>& fn) {
    Captured result;
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    try {
        fn();
    } catch (const lib::base::Exit& e) {
        result.code = e.code;
    } catch (...) {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fclose(tmp);
        throw;
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) result.out.append(buf, n);
    std::fclose(tmp);
    return result;
}

RunResult run_plugin(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
    return run(bin_path(program), args, options);
}

RunResult run_plugin_unshared(std::string_view program, const std::string& setup,
                              const std::vector<std::string>& args, const RunOptions& options,
                              const std::vector<std::string>& unshare_flags) {
    std::vector<std::string> argv = unshare_flags;
    for (std::string word : {"-m", "--propagation", "private", "/bin/sh", "-ec"}) argv.push_back(word);
    argv.push_back(setup + "\nexec \"$0\" \"$@\"");
    argv.push_back(bin_path(program));
    argv.insert(argv.end(), args.begin(), args.end());
    return run("/usr/bin/unshare", argv, options);
}

void check_case(std::string_view program, const Case& c, const RunOptions& options) {
    auto r = run_plugin(program, c.args, options);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
}

}  // namespace harness
