// The PBX plugins against a stand-in of the PBX's monitoring module: a
// loopback TCP server that answers every connection with a fixed text and
// closes it, as the module does, and counts the connections. The plugins of
// one PBX share its answer through the cache in the temporary directory.
//
// At the end, the whole-run deadline of the plugins that talk to a peer over
// a socket or a command rather than HTTP: a PBX that trickles its answer,
// an HSM whose sshd takes the login and then stalls.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <condition_variable>
#include <ctime>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/ssh.hpp"

namespace {

// A listening socket on a free port of 127.0.0.1, and that port.
int listen_on_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
    return fd;
}

// Answers each connection on 127.0.0.1 with the current answer after the
// delay (a PBX that takes its time; release() ends every delay at once),
// then closes it.
class Pbx {
public:
    explicit Pbx(std::string answer, std::chrono::milliseconds delay = {})
        : answer_(std::move(answer)), delay_(delay) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Pbx() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Pbx(const Pbx&) = delete;
    Pbx& operator=(const Pbx&) = delete;

    [[nodiscard]] std::string port() const { return std::to_string(port_); }
    // The connections the PBX has taken, counted once it has taken every
    // connection made before the call (every delay ends): a run that
    // connected just before it ended is counted even when the PBX has not
    // come to it yet. It makes a connection of its own to know, which is not
    // counted.
    [[nodiscard]] int connections() {
        release();
        ++markers_;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot connect to the PBX stand-in");
        }
        // The PBX takes connections one by one, in order: once this one is
        // answered and closed, every earlier one has been taken.
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
        return connections_ - markers_;
    }
    void answer(std::string text) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(text);
    }
    // Waits until a connection has come in.
    void await_connection() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return connections_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void serve() {
        for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            std::string text;
            {
                std::unique_lock lock(mutex_);
                ++connections_;
                changed_.notify_all();
                changed_.wait_for(lock, delay_, [this] { return released_; });
                text = answer_;
            }
            for (std::string_view rest = text; !rest.empty();) {
                ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<size_t>(n));
            }
            ::close(conn);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_ = 0;
    int markers_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::string answer_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

const char* const PLUGINS[] = {"pbx-health", "pbx-jvm-heap", "pbx-backups",  "pbx-dbpool",
                               "pbx-lines",  "pbx-users",    "pbx-endpoints"};

// A whole answer of the module, with a backup from two and a half hours ago.
std::string full_answer() {
    const long long started_ms = (::time(nullptr) - 9000) * 1000;
    return fmt::format(
        "<<<check_mk>>>\nVersion: 2.0.0\n"
        "<<<starface>>>\nappliance_type \"Compact\"\nstarface_version 8.0.0.11\nraid_diagnosis HEALTHY\n"
        "sip_status_localhost OK\nonline_phones 21\nknown_phones 24\n"
        "<<<starface_java>>>\njava_heap_memory 429496729/536870912\njava_non_heap_memory 67108864/-1\n"
        "<<<starface_backups>>>\nnas01 {} successful\n"
        "<<<starface_database>>>\nopened_connections 12\nclosed_connections 10\nactive_connections 2\n"
        "idle_connections 5\n"
        "<<<starface_channels>>>\n30 max calls\nSIP/100-00000001\nSIP/101-00000002\n"
        "<<<starface_accounts>>>\ntotal_accounts 25/0\nadmin_accounts 2\nactive_accounts 20\n"
        "available_accounts 18\nringing_accounts 1\nunavailable_accounts 2\n"
        "<<<starface_peers>>>\n12 sip peers [Monitored: 10 online, 1 offline Unmonitored: 1 online, 0 offline]\n",
        started_ms);
}

harness::RunResult at(const Pbx& pbx, const std::string& plugin, const std::string& tmpdir,
                      std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"-H", "127.0.0.1", "--port", pbx.port()});
    return harness::run_plugin(plugin, more, {.tmpdir = tmpdir});
}

// The seven plugins started at once with an empty temporary directory: the
// first to miss the cache fetches while the others wait for it, so the PBX
// sees one connection, and each plugin says what it says about the same
// answer given by --test. Later runs come from the cache alone.
TEST(PbxPrograms, SevenAtOnceShareOneConnection) {
    harness::TempDir canned, tmp;
    const std::string answer = full_answer();
    const std::string file = canned.write("answer", answer);
    std::vector<harness::RunResult> expected;
    for (const char* plugin : PLUGINS)
        expected.push_back(harness::run_plugin(plugin, {"--test", file + ",,0"}));

    Pbx pbx(answer, std::chrono::milliseconds(300));
    std::latch start(std::size(PLUGINS));
    std::vector<std::future<harness::RunResult>> runs;
    for (const char* plugin : PLUGINS)
        runs.push_back(std::async(std::launch::async, [&, plugin] {
            start.arrive_and_wait();
            return at(pbx, plugin, tmp.path());
        }));
    for (std::size_t i = 0; i < std::size(PLUGINS); ++i) {
        SCOPED_TRACE(PLUGINS[i]);
        const auto r = runs[i].get();
        EXPECT_EQ(r.out, expected[i].out);
        EXPECT_EQ(r.code, expected[i].code);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(pbx.connections(), 1);

    for (std::size_t i = 0; i < std::size(PLUGINS); ++i)
        EXPECT_EQ(at(pbx, PLUGINS[i], tmp.path()).out, expected[i].out) << PLUGINS[i];
    EXPECT_EQ(pbx.connections(), 1);
}

// A run that misses the cache while a sibling fetches waits for the
// sibling's answer, but within its own --timeout: a sibling that gets the
// answer in time gives a hit; one that is still fetching when the waiting
// run's --timeout is over ends that run UNKNOWN with the lock message, and
// the run never asks the PBX itself. Either way the PBX sees one connection.
// The sibling keeps to a --timeout far beyond the test, so it holds the
// lock for as long as the PBX keeps it waiting, however late a loaded
// machine starts the waiting run.
TEST(PbxPrograms, WaitingForASiblingKeepsToTheTimeout) {
    using namespace std::chrono_literals;
    harness::TempDir canned;
    const std::string answer = full_answer();
    const std::string file = canned.write("answer", answer);
    const auto expected = harness::run_plugin("pbx-lines", {"--test", file + ",,0"});
    struct Case {
        const char* name;
        std::chrono::milliseconds pbx_delay;  // or until the test releases it
        const char* timeout;                  // of the waiting run
        bool hit;
    };
    const Case cases[] = {
        {"the sibling's answer comes in time", 1s, "30", true},
        {"the sibling takes longer", 1h, "2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        Pbx pbx(answer, c.pbx_delay);
        auto sibling =
            std::async(std::launch::async, [&] { return at(pbx, "pbx-health", tmp.path(), {"--timeout", "3600"}); });
        pbx.await_connection();

        const auto start = std::chrono::steady_clock::now();
        const auto r = at(pbx, "pbx-lines", tmp.path(), {"--timeout", c.timeout});
        // Far beyond the waits (1 s, 2 s) and far below the PBX's hour: a
        // bound for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        if (c.hit) {
            EXPECT_EQ(r.out, expected.out);
            EXPECT_EQ(r.code, expected.code);
        } else {
            // The lock was busy for the whole wait.
            EXPECT_EQ(sibling.wait_for(0s), std::future_status::timeout);
            EXPECT_EQ(r.out, fmt::format("Timed out waiting for another run to release the lock on "
                                         "{}/quorvane-monitoring-plugins-starface.db.\n",
                                         tmp.path()));
            EXPECT_EQ(r.code, 3);
        }
        EXPECT_EQ(r.err, "");
        pbx.release();
        const auto sibling_run = sibling.get();
        EXPECT_EQ(sibling_run.code, 0) << sibling_run.out;
        EXPECT_EQ(pbx.connections(), 1);
    }
}

// Two PBXs behind one address on different ports keep their own answers,
// and a run over IPv6 never takes the answer fetched over IPv4.
TEST(PbxPrograms, CacheKeyedOnHostPortAndFamily) {
    harness::TempDir tmp;
    Pbx first("<<<starface_channels>>>\n30 max calls\nSIP/1\n");
    Pbx second("<<<starface_channels>>>\n2 max calls\nDAHDI/1\nDAHDI/2\n");
    const std::string first_out =
        "3.3% call usage (1/30). Current channels: 1x SIP|'used_percent'=3.3%;80;90;0;100 'max_calls'=30;;;0; "
        "'channel_dahdi'=0;;;0;30 'channel_sip'=1;;;0;30 'channel_other'=0;;;0;30\n";
    const std::string second_out =
        "100.0% call usage (2/2) [CRITICAL]. Current channels: 2x DAHDI|'used_percent'=100.0%;80;90;0;100 "
        "'max_calls'=2;;;0; 'channel_dahdi'=2;;;0;2 'channel_sip'=0;;;0;2 'channel_other'=0;;;0;2\n";
    EXPECT_EQ(at(first, "pbx-lines", tmp.path()).out, first_out);
    EXPECT_EQ(at(second, "pbx-lines", tmp.path()).out, second_out);
    EXPECT_EQ(at(first, "pbx-lines", tmp.path()).out, first_out);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 1);

    const auto v6 = at(first, "pbx-lines", tmp.path(), {"--ipv6"});
    EXPECT_EQ(v6.out, "Could not open socket.\n");
    EXPECT_EQ(v6.code, 3);
}

// An empty answer is reported and not kept: the next run asks again.
TEST(PbxPrograms, EmptyAnswerIsNotCached) {
    harness::TempDir tmp;
    Pbx pbx("");
    const auto empty = at(pbx, "pbx-dbpool", tmp.path());
    EXPECT_EQ(empty.out, fmt::format("Got no valuable response from 127.0.0.1:{}.\n", pbx.port()));
    EXPECT_EQ(empty.code, 3);

    pbx.answer("<<<starface_database>>>\nactive_connections 2\n");
    const auto answered = at(pbx, "pbx-users", tmp.path());
    EXPECT_EQ(answered.out, "The PBX's answer has no section \"starface_accounts\".\n");
    EXPECT_EQ(at(pbx, "pbx-dbpool", tmp.path()).out, "Connections: 2.0 active|'active_connections'=2;;;0;\n");
    EXPECT_EQ(pbx.connections(), 2);
}

TEST(PbxPrograms, CacheExpireZeroAsksEveryTime) {
    harness::TempDir tmp;
    Pbx pbx("<<<starface_database>>>\nactive_connections 2\n");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(at(pbx, "pbx-dbpool", tmp.path(), {"--cache-expire", "0"}).out,
                  "Connections: 2.0 active|'active_connections'=2;;;0;\n");
    EXPECT_EQ(pbx.connections(), 2);
}

TEST(PbxPrograms, FetchFailuresEndUnknown) {
    harness::TempDir tmp;
    harness::SilentPort silent;
    const harness::RefusingPort nobody;
    struct Case {
        const char* name;
        int port;
        std::vector<std::string> more;
        std::string out;
    };
    const Case cases[] = {
        {"nobody listens", nobody.port(), {}, "Could not open socket.\n"},
        {"the PBX never answers", silent.port(), {"--timeout", "1"}, "Socket timed out.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-H", "127.0.0.1", "--port", std::to_string(c.port), "--always-ok"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = harness::run_plugin("pbx-health", args, {.tmpdir = tmp.path()});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 3);
    }
}

// An answer that takes longer than a whole second less than --timeout is
// still taken: the time left of --timeout is not cut to whole seconds.
TEST(PbxPrograms, AnAnswerWithinTheTimeoutIsTaken) {
    using namespace std::chrono_literals;
    harness::TempDir canned;
    const std::string answer = full_answer();
    const auto expected = harness::run_plugin("pbx-lines", {"--test", canned.write("answer", answer) + ",,0"});
    struct Case {
        const char* name;
        std::string timeout;
        std::string out;
    };
    const Case cases[] = {
        {"1.5 s of 2", "2", expected.out},
        {"1.5 s of 1", "1", "Socket timed out.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp;
        Pbx pbx(answer, 1500ms);
        const auto r = at(pbx, "pbx-lines", tmp.path(), {"--timeout", c.timeout});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// A PBX that answers every connection (each in a thread of its own) with one
// byte every 200 ms, for as long as the reader stays.
class TricklingPbx {
public:
    TricklingPbx() {
        fd_ = listen_on_loopback(port_);
        acceptor_ = std::thread([this] {
            for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard lock(mutex_);
                senders_.emplace_back([this, conn] {
                    const std::string text = "<<<starface>>>\nappliance_type \"Compact\"\n";
                    for (std::size_t i = 0; !stop_; ++i) {
                        if (::send(conn, &text[i % text.size()], 1, MSG_NOSIGNAL) != 1) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                    ::close(conn);
                });
            }
        });
    }
    ~TricklingPbx() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& sender : senders_) sender.join();
        ::close(fd_);
    }
    TricklingPbx(const TricklingPbx&) = delete;
    TricklingPbx& operator=(const TricklingPbx&) = delete;
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::thread> senders_;
    std::thread acceptor_;
};

// The live processes whose command line holds `word`.
std::vector<std::string> live_processes_with(const std::string& word) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) continue;
        std::ifstream cmdline_file("/proc/" + pid + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(word) != std::string::npos) found.push_back(pid + ": " + cmdline);
    }
    if (proc) ::closedir(proc);
    return found;
}

// Every run of the plugins that talk to a peer without HTTP ends at the
// run's deadline, three times --timeout, whatever the peer does in between:
// each read of a trickling PBX comes in time, and an HSM's sshd that takes
// the login and then stalls is waited for through ssh and sshpass, which
// have no limit of their own there. The run names what it waited for, and
// the processes it started are gone with it.
TEST(NetworkPrograms, EveryRunEndsAtItsDeadline) {
    using namespace std::chrono_literals;
    TricklingPbx pbx;
    harness::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Stalls for as long as its sshd session lasts.
    const std::string stall =
        dir.write("stall", "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n", 0755);
    harness::Sshd sshd({.users = {"pseoperator"}, .password = "s3cret pw", .force_command = stall});
    dir.write("config", fmt::format("Host stall.test\n  HostName 127.0.0.1\n  Port {}\n", sshd.port()));
    harness::RunOptions ssh_client;
    ssh_client.setup = fmt::format(
        "mount -t tmpfs tmpfs /root; mkdir -m 700 /root/.ssh; cp {}/config /root/.ssh/config; cp {} "
        "/root/.ssh/known_hosts",
        dir.path(), sshd.known_hosts());

    struct Case {
        std::string program;
        std::vector<std::string> args;
        harness::RunOptions options;
        std::string out;
    };
    const std::string pbx_port = std::to_string(pbx.port());
    const std::string trickled = fmt::format(
        "The run was stopped after 3 seconds (3 times --timeout) while waiting for the answer of 127.0.0.1:{}.\n",
        pbx_port);
    std::vector<Case> cases;
    // The fixed bound is set to the run's bound here: it is also the least a
    // bound from --timeout may be (ten seconds otherwise).
    harness::RunOptions pbx_run;
    pbx_run.env = {{"QMP_RUN_TIMEOUT", "3"}};
    ssh_client.env = {{"QMP_RUN_TIMEOUT", "9"}};
    for (const char* plugin : PLUGINS)
        cases.push_back({plugin, {"-H", "127.0.0.1", "--port", pbx_port, "--timeout", "1"}, pbx_run, trickled});
    cases.push_back({"crypto-appliance-health",
                     {"-H", "stall.test", "-p", "s3cret pw", "--timeout", "3"},
                     ssh_client,
                     "The run was stopped after 9 seconds (3 times --timeout) while waiting for the command "
                     "\"sshpass\".\n"});

    std::vector<std::future<std::pair<harness::RunResult, std::chrono::steady_clock::duration>>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&c] {
            const auto start = std::chrono::steady_clock::now();
            auto r = harness::run_plugin(c.program, c.args, c.options);
            return std::pair{r, std::chrono::steady_clock::now() - start};
        }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].program);
        const auto [r, took] = runs[i].get();
        EXPECT_EQ(r.out, cases[i].out);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(took, 30s);
    }
    // ssh and sshpass ended with the run (a moment for their reaper).
    for (int i = 0; i < 100 && !live_processes_with("pseoperator@stall.test").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live_processes_with("pseoperator@stall.test"), std::vector<std::string>{});
}

}  // namespace
