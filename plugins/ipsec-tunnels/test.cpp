// Canned answers ("up": a site tunnel with an AEAD cipher and a road-warrior
// connection with two IKE SAs; "down": an SA without child SAs, one stuck in
// CONNECTING and a connection without any SA), and strongSwan's own charon
// started by the test in network namespaces, its connections loaded with
// swanctl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::TimedCase;

// Builds the three fields of --test: the fixture's path as prefix, an empty stderr file and the
// expected return code 0. The empty middle field has to stay, as the plugin counts three elements.
std::vector<std::string> canned(const char* prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--test", harness::fixture("ipsec-tunnels", prefix) + ",,0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The same conversion as the plugin's own, so expected and printed dates agree in form whatever
// the time zone of the machine.
std::string at(long long epoch) { return lib::time::epoch2iso(static_cast<double>(epoch)); }

// The order is that of the plugin's loops: for each IKE SA its age and rekey time, then five
// values for each child. The second roadwarrior SA has no rekey time, so its age of 120s is
// followed directly by the child's values, and the labels of that connection occur twice.
const std::string UP_PERFDATA =
    "|'home_established'=3600s;;;0; 'home_rekey-time'=7200s;;;0; 'home_net_bytes-in'=1536B;;;0; "
    "'home_net_bytes-out'=3145728B;;;0; 'home_net_install-time'=600s;;;0; 'home_net_life-time'=2400s;;;0; "
    "'home_net_rekey-time'=1800s;;;0; 'roadwarrior_established'=60s;;;0; 'roadwarrior_rekey-time'=5000s;;;0; "
    "'roadwarrior_rw_bytes-in'=0B;;;0; 'roadwarrior_rw_bytes-out'=0B;;;0; "
    "'roadwarrior_rw_install-time'=60s;;;0; 'roadwarrior_rw_life-time'=3300s;;;0; "
    "'roadwarrior_rw_rekey-time'=3000s;;;0; 'roadwarrior_established'=120s;;;0; "
    "'roadwarrior_rw_bytes-in'=2048B;;;0; 'roadwarrior_rw_bytes-out'=4096B;;;0; "
    "'roadwarrior_rw_install-time'=0s;;;0; 'roadwarrior_rw_life-time'=0s;;;0; "
    "'roadwarrior_rw_rekey-time'=0s;;;0;\n";

TEST(IpsecTunnels, JudgesCannedAnswers) {
    // The expected text is a function of `now`, since the dates in the table are offsets from the
    // moment of the run. The last member of each case is the exit code.
    const TimedCase cases[] = {
        {"every configured connection is up; two SAs of one connection count once", canned("up"),
         [](long long now) {
             // The dates fill the rows from left to right: rekeying of the IKE SA, rekeying and
             // expiry of the child. The third row has "None" in the first place and therefore
             // takes only two, which makes eight in all.
             return fmt::format(
                        "Everything is ok.\n\n"
                        "Conn.       ! State ! Re-Authentication   ! Child ! Mode:State       ! Re-Keying           ! "
                        "Expires             ! Rx     ! Tx     \n"
                        "------------+-------+---------------------+-------+------------------+---------------------+-"
                        "--------------------+--------+--------\n"
                        "home        ! EST   ! {} ! net   ! TUNNEL:INSTALLED ! {} ! {} ! 1.5KiB ! 3.0MiB \n"
                        "roadwarrior ! EST   ! {} ! rw    ! TUNNEL:INSTALLED ! {} ! {} ! 0.0B   ! 0.0B   \n"
                        "roadwarrior ! EST   ! None                ! rw    ! TUNNEL:INSTALLED ! {} ! {} ! 2.0KiB ! "
                        "4.0KiB",
                        at(now + 7200), at(now + 1800), at(now + 2400), at(now + 5000), at(now + 3000),
                        at(now + 3300), at(now), at(now)) +
                    UP_PERFDATA;
         },
         0},
        {"the long table: an AEAD cipher has no integrity algorithm, ids other than the address are shown",
         canned("up", {"--lengthy"}),
         [](long long now) {
             // The first row covers the joined traffic selectors and both cipher cells of an AEAD
             // cipher; its child has no DH group, so that cell ends in a slash. The dates are
             // five, five and four, as the last SA has no rekey time.
             return fmt::format(
                        "Everything is ok.\n\n"
                        "Conn.       ! State ! Established         ! Re-Authentication   ! IKE ! Local              "
                        "               ! Remote                                  ! Encryption/Integrity/Pseudo "
                        "Random/DH                     ! Child ! Mode:State       ! Local       ! Remote           "
                        "        ! Prot:Encryption/Integrity/DH                ! Installed           ! Re-Keying    "
                        "       ! Expires             ! Rx     ! Tx     \n"
                        "------------+-------+---------------------+---------------------+-----+-------------------"
                        "----------------+-----------------------------------------+-------------------------------"
                        "----------------------------+-------+------------------+-------------+-------------------"
                        "-------+---------------------------------------------+---------------------+-------------"
                        "--------+---------------------+--------+--------\n"
                        "home        ! EST   ! {} ! {} ! v2  ! 192.0.2.1:4500 (\"gw.example.net\") ! "
                        "198.51.100.2:4500                       ! AES_GCM_16-256/None/PRF_HMAC_SHA2_256/CURVE_25519  "
                        "       ! net   ! TUNNEL:INSTALLED ! 10.1.0.0/16 ! 10.2.0.0/16, 10.3.0.0/16 ! "
                        "ESP:AES_GCM_16-256/None/                    ! {} ! {} ! {} ! 1.5KiB ! 3.0MiB \n"
                        "roadwarrior ! EST   ! {} ! {} ! v2  ! 192.0.2.1:4500                    ! "
                        "203.0.113.9:61000 (\"alice@example.net\") ! "
                        "AES_CBC-128/HMAC_SHA2_256_128/PRF_HMAC_SHA2_256/MODP_2048 ! rw    ! TUNNEL:INSTALLED ! "
                        "0.0.0.0/0   ! 10.9.0.7/32              ! ESP:AES_CBC-128/HMAC_SHA2_256_128/MODP_2048 ! {} ! {} "
                        "! {} ! 0.0B   ! 0.0B   \n"
                        "roadwarrior ! EST   ! {} ! None                ! v2  ! 192.0.2.1:4500                    ! "
                        "203.0.113.10:4500 (\"bob@example.net\")   ! "
                        "AES_CBC-128/HMAC_SHA2_256_128/PRF_HMAC_SHA2_256/MODP_2048 ! rw    ! TUNNEL:INSTALLED ! "
                        "0.0.0.0/0   ! 10.9.0.8/32              ! ESP:AES_CBC-128/None/                       ! {} ! {} "
                        "! {} ! 2.0KiB ! 4.0KiB",
                        at(now - 3600), at(now + 7200), at(now - 600), at(now + 1800), at(now + 2400),
                        at(now - 60), at(now + 5000), at(now - 60), at(now + 3000), at(now + 3300),
                        at(now - 120), at(now), at(now), at(now)) +
                    UP_PERFDATA;
         },
         0},
        {"down: missing and connecting connections are named, an SA without children keeps its perfdata",
         canned("down"),
         [](long long) {
             // No date is needed because no table is printed: home has no child and lab is not
             // established. lab is named twice, first as configured but not active and then with
             // its state, while office, without any SA, appears only in the first sentence. The
             // one perfdata value comes from home, whose age is recorded before the child check.
             return std::string(
                 "One or more connections are configured but not active: lab, office [WARNING]. home not "
                 "connected at child level [WARNING]. lab is CONNECTING [WARNING].|'home_established'=30s;;;0;\n");
         },
         1},
        {"--always-ok", canned("down", {"--always-ok"}),
         [](long long) {
             // The judgement is the same as in the case before; only the mark in front of the
             // perfdata and the exit code differ.
             return std::string(
                 "One or more connections are configured but not active: lab, office [WARNING]. home not "
                 "connected at child level [WARNING]. lab is CONNECTING [WARNING]. (always ok)"
                 "|'home_established'=30s;;;0;\n");
         },
         0},
    };
    for (const auto& c : cases) harness::check_case("ipsec-tunnels", c);
}

TEST(IpsecTunnels, NothingConfiguredOrActive) {
    harness::TempDir dir;
    // Every call overwrites the same three files and returns the same arguments, so a case has to
    // run before the next call prepares its own answers.
    const auto answers = [&](const char* configured, const char* active, const char* sas) {
        dir.write("x-possible_connection_keys", configured);
        dir.write("x-active_connection_keys", active);
        dir.write("x-list_sas", sas);
        return std::vector<std::string>{"--test", dir.path() + "/x,,0"};
    };
    // All three lists are empty, so this also fixes the order of the plugin's first two tests:
    // UNKNOWN comes before the warning about active connections.
    harness::check_case("ipsec-tunnels", {"nothing configured", answers("[]", "[]", "[]"),
                                          "No connections configured.\n", 3});
    harness::check_case("ipsec-tunnels", {"no SA at all", answers(R"(["a"])", "[]", "[]"),
                                          "There are no active connections at all.\n", 1});
    // The answer is valid JSON but an object, and the message names the file by its suffix without
    // the dash.
    harness::check_case("ipsec-tunnels",
                        {"a canned answer that is no list", answers(R"({"a": 1})", "[]", "[]"),
                         "The canned answer \"possible_connection_keys\" is no JSON list.\n", 3});
    // The SA has no child SAs either, but its age is read first, so the exception ends the run
    // before that warning can arise. The type name in front of the message comes from the plugin's
    // run wrapper.
    harness::check_case("ipsec-tunnels",
                        {"a number that is none",
                         answers(R"(["a"])", R"(["a"])",
                                 R"([{"a": {"state": "ESTABLISHED", "established": "soon"}}])"),
                         "std::runtime_error: The IKE daemon sent \"soon\" for established, which is no number.\n",
                         3});
    // Nothing was ever bound at this path in the fresh directory, so connecting fails at once.
    harness::check_case("ipsec-tunnels", {"no daemon", {"--socket", dir.path() + "/charon.vici"},
                                          "Failed to connect to the VICI Socket.\n", 3});
}

// A VICI socket that takes each connection and sends it the start of an
// answer one byte every 100 ms, for as long as the reader stays.
class DrippingVici {
public:
    DrippingVici() : path_(dir_.path() + "/charon.vici") {
        // Close-on-exec keeps the plugin, which is started from this process, from inheriting the
        // listening socket.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above and at most size - 1 bytes are copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // Listening starts before the constructor returns, so a plugin started right afterwards
        // can connect even if the thread has not reached accept yet.
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            // Serves one connection at a time until accept fails, which is what the shutdown in
            // the destructor brings about.
            for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                // A packet of 4096 bytes, of which only a few ever come.
                const std::string start("\0\0\x10\0\x05", 5);
                for (std::size_t i = 0; !stop_; ++i) {
                    // After the five bytes of the start come fillers. At ten bytes a second the
                    // announced 4096 would take almost seven minutes, far beyond the deadline of
                    // one second.
                    const char byte = i < start.size() ? start[i] : 'x';
                    // MSG_NOSIGNAL turns a reader that has gone into an error return; a SIGPIPE
                    // would kill the test process. Any failed send ends this connection and the
                    // thread goes back to accept.
                    if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                ::close(conn);
            }
        });
    }
    ~DrippingVici() {
        // The order matters. The flag ends a dripping loop within one pause of 100 ms, and the
        // shutdown wakes a thread that is blocked in accept.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // The descriptor is closed only after the join, so the thread cannot call accept on a
        // number that has been given to another file in the meantime.
        thread_.join();
        ::close(fd_);
    }
    // The thread holds `this` and the object owns a descriptor, so a copy would close it twice.
    DrippingVici(const DrippingVici&) = delete;
    DrippingVici& operator=(const DrippingVici&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    // Declared before `path_`, which the constructor derives from it.
    harness::TempDir dir_;
    std::string path_;
    int fd_ = -1;
    // Written by the destroying thread and read by the serving one, hence atomic.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Each byte comes well within a read's own time-out: the run's deadline
// ends the exchange, naming what the run waited for.
TEST(IpsecTunnels, ADrippingSocketEndsAtTheDeadline) {
    // Lives until the case is over, so the socket keeps dripping for the whole run.
    const DrippingVici vici;
    harness::RunOptions options;
    // Shortens the plugin's overall deadline to one second, the time named in the expected
    // message.
    options.env = {{"QMP_RUN_TIMEOUT", "1"}};
    harness::check_case("ipsec-tunnels",
                        {"a byte every 100 ms", {"--socket", vici.path()},
                         "The run was stopped after 1 second while waiting for the answer of " + vici.path() + ".\n",
                         3},
                        options);
}

// strongSwan's IKE daemon in a network namespace of the test's, in a mount
// namespace of its own (a tmpfs over /run keeps its pid file apart from any
// other charon), its configuration and VICI socket in a temporary directory.
class Charon {
public:
    Charon(const std::string& netns, const std::string& connections) {
        socket_ = dir_.path() + "/charon.vici";
        // The text goes through fmt, so literal braces are doubled and the single pair takes the
        // socket's path.
        const std::string conf = dir_.write("strongswan.conf", fmt::format(R"(charon {{
  load_modular = no
  load = random nonce aes sha1 sha2 hmac gmp kdf pem pkcs1 x509 pubkey kernel-netlink socket-default vici
  install_routes = no
  retransmit_timeout = 30
  plugins {{
    vici {{
      socket = unix://{}
    }}
  }}
}}
)",
                                                                           socket_));
        // Written as it comes, without formatting, so the caller's text has single braces. The
        // daemon does not read it on its own; load() passes it to swanctl.
        swanctl_ = dir_.write("swanctl.conf", connections);
        // Each link of this chain replaces itself by the next with exec, so the process started
        // here ends up as charon itself. The namespace is entered first, because ip finds it by
        // name below /run, which the tmpfs then covers. The mount comes after unshare and so stays
        // invisible to the rest of the system.
        daemon_ = std::make_unique<harness::Background>(std::vector<std::string>{
            "/bin/sh", "-c", "echo started; exec \"$@\"", "sh", "/usr/sbin/ip", "netns", "exec", netns,
            "/usr/bin/env", "STRONGSWAN_CONF=" + conf, "/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t tmpfs qmp-run /run && exec /usr/lib/ipsec/charon"});
        struct stat st {};
        // The daemon creates its socket some time after its start. The wait is at most 200 times
        // 50 ms, that is ten seconds; if the socket does not appear, the next command that uses it
        // fails and shows so.
        for (int i = 0; i < 200 && ::stat(socket_.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    [[nodiscard]] const std::string& socket() const { return socket_; }
    // Loads the connections and secrets with swanctl.
    void load() const {
        // The file is named explicitly, so the connections of the machine's own swanctl setup stay
        // out of it, and --noprompt keeps the command from waiting for input.
        const auto run = harness::run("/usr/sbin/swanctl",
                                      {"--load-all", "--noprompt", "--file", swanctl_, "--uri", "unix://" + socket_});
        // ASSERT_EQ returns from the function it stands in, which is why load() is a void method
        // and not part of the constructor.
        ASSERT_EQ(run.code, 0) << run.out << run.err;
    }

private:
    // Members are destroyed in reverse order: `daemon_` goes first, while the directory with its
    // configuration and socket still exists.
    harness::TempDir dir_;
    std::string socket_;
    std::string swanctl_;
    std::unique_ptr<harness::Background> daemon_;
};

// A connection with one child "net" between 10.1.0.0/16 and 10.2.0.0/16
// (`near` the first of them on this side).
std::string connection(const char* name, const char* local, const char* remote, const char* local_id,
                       const char* remote_id, bool start, bool near = true) {
    // Two sides match only as mirror images, so one of them passes `near` as false and gets the
    // two networks swapped. With `start` loading the connection also initiates it; without, the
    // line stays empty and the connection waits for its peer. The braces of the configuration are
    // doubled for fmt.
    return fmt::format(R"(  {} {{
    local_addrs = {}
    remote_addrs = {}
    proposals = aes256-sha256-modp2048
    local {{
      auth = psk
      id = {}
    }}
    remote {{
      auth = psk
      id = {}
    }}
    children {{
      net {{
        local_ts = {}
        remote_ts = {}
        esp_proposals = aes256-sha256
        {}
      }}
    }}
  }}
)",
                       name, local, remote, local_id, remote_id, near ? "10.1.0.0/16" : "10.2.0.0/16",
                       near ? "10.2.0.0/16" : "10.1.0.0/16", start ? "start_action = start" : "");
}

// Both daemons load this same text, as a pre-shared key must be equal on both sides. The two ids
// have to match those given to connection().
const char* SECRETS = R"(secrets {
  ike-site {
    id-a = a.test
    id-b = b.test
    secret = "only a test key"
  }
}
)";

// Runs the plugin against the daemon until its output holds `wanted`, at
// most 20 seconds.
harness::RunResult run_until(const Charon& charon, const std::string& wanted) {
    // Kept outside the loop so that the last output is returned even if `wanted` never came; the
    // caller's expectations then fail with the real text at hand.
    harness::RunResult run;
    for (int i = 0; i < 200; ++i) {
        run = harness::run_plugin("ipsec-tunnels", {"--socket", charon.socket()});
        if (run.out.find(wanted) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return run;
}

// Whether the kernel takes ESP states (a kernel without the ESP module
// refuses them: "Protocol not supported"); tried in a namespace of the test.
bool kernel_has_esp(const std::string& netns) {
    // The keys have the lengths these algorithms take: 32 hex digits are 16 bytes for AES-128, 64
    // are 32 bytes for HMAC-SHA-256. A wrong length would be refused as well and look like a
    // missing module.
    const std::vector<std::string> state{"-n", netns, "xfrm", "state", "add", "src", "192.0.2.1", "dst", "192.0.2.2",
                                         "proto", "esp", "spi", "0x100", "enc", "cbc(aes)",
                                         "0x" + std::string(32, '1'), "auth", "hmac(sha256)", "0x" + std::string(64, '2')};
    return harness::run("/usr/sbin/ip", state).code == 0;
}

TEST(IpsecTunnels, RealCharonPeerAbsent) {
    // Declared before the daemon, so the namespaces outlast it.
    harness::NetnsPair net;
    // Two connections to addresses without a host: "absent" starts by itself when loaded and gets
    // an IKE SA that cannot complete, "idle" does not start and has no SA at all.
    Charon charon(net.a, "connections {\n" + connection("absent", "192.0.2.1", "192.0.2.99", "a.test", "b.test", true) +
                             connection("idle", "192.0.2.1", "192.0.2.98", "a.test", "b.test", false) + "}\n" +
                             SECRETS);
    // The daemon is up but has been given no connections yet, which checks the empty answer of a
    // real socket; it has to run before load().
    harness::check_case("ipsec-tunnels", {"nothing loaded yet", {"--socket", charon.socket()},
                                          "No connections configured.\n", 3});
    charon.load();
    // The attempt shows up in the daemon's list a little after loading, hence the polling.
    const auto run = run_until(charon, "CONNECTING");
    // This judges the output already at hand, so the case has no arguments. "absent" occurs in
    // both sentences, "idle" only in the first.
    harness::check_case(run, {"a connection to an absent peer stays CONNECTING", {},
                              "One or more connections are configured but not active: absent, idle [WARNING]. "
                              "absent is CONNECTING [WARNING].\n",
                              1});
}

TEST(IpsecTunnels, RealCharonEstablished) {
    harness::NetnsPair net;
    // This side passes false for `start`, so it only answers, and false for `near`, so its
    // networks mirror the initiator's.
    Charon responder(net.b, "connections {\n" +
                                connection("site", harness::NetnsPair::B_V4, harness::NetnsPair::A_V4, "b.test",
                                           "a.test", false, false) +
                                "}\n" + SECRETS);
    // The responder must know its connection before the initiator loads, since that load sends the
    // first message.
    responder.load();
    Charon initiator(net.a, "connections {\n" +
                                connection("site", harness::NetnsPair::A_V4, harness::NetnsPair::B_V4, "a.test",
                                           "b.test", true) +
                                "}\n" + SECRETS);
    initiator.load();
    // Without ESP in the kernel no child SA can be installed, so the test then checks the warning
    // at child level instead of leaving the plugin unchecked.
    if (!kernel_has_esp(net.a)) {
        // The IKE SA comes up; the kernel refuses the child SAs' ESP states.
        for (const Charon* charon : {&initiator, &responder}) {
            // The word occurs in the perfdata label "site_established", which is written only for
            // an established SA, so finding it means the IKE SA is up.
            const auto run = run_until(*charon, "established");
            EXPECT_EQ(run.out.substr(0, run.out.find('|')), "site not connected at child level [WARNING].") << run.out;
            EXPECT_NE(run.out.find("|'site_established'="), std::string::npos) << run.out;
            // The rekey time follows the age directly. The figures themselves change from run to
            // run, so only the fixed text around them is compared.
            EXPECT_NE(run.out.find("s;;;0; 'site_rekey-time'="), std::string::npos) << run.out;
            EXPECT_EQ(run.code, 1);
        }
        return;
    }
    for (const Charon* charon : {&initiator, &responder}) {
        // The OK text appears only once the child SA is there too; an IKE SA without it still
        // gives the warning.
        const auto run = run_until(*charon, "Everything is ok.");
        // Only the first line is compared, as the table with its changing dates follows. The
        // assertion stops the test here, because the checks below need that table.
        ASSERT_EQ(run.out.substr(0, run.out.find('\n')), "Everything is ok.") << run.out;
        EXPECT_EQ(run.code, 0);
        // Two blanks follow the name because the column is as wide as its heading "Conn.", five
        // characters to the four of "site".
        EXPECT_NE(run.out.find("\nsite  ! EST   ! "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(" ! net   ! TUNNEL:INSTALLED ! "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("|'site_established'="), std::string::npos) << run.out;
        // The test sends nothing through the tunnel, so the counter is exactly 0.
        EXPECT_NE(run.out.find("'site_net_bytes-in'=0B;;;0; "), std::string::npos) << run.out;
    }
    // Asked on the initiator alone, since the expected text has a.test as the local and b.test as
    // the remote end. The ids are shown because they differ from the addresses, and the ESP cell
    // ends in a slash as the child has no DH group.
    const auto lengthy = harness::run_plugin("ipsec-tunnels", {"--socket", initiator.socket(), "--lengthy"});
    EXPECT_NE(lengthy.out.find(" ! v2  ! 192.0.2.1:4500 (\"a.test\") ! 192.0.2.2:4500 (\"b.test\") ! "
                               "AES_CBC-256/HMAC_SHA2_256_128/PRF_HMAC_SHA2_256/MODP_2048 ! net   ! "
                               "TUNNEL:INSTALLED ! 10.1.0.0/16 ! 10.2.0.0/16 ! ESP:AES_CBC-256/HMAC_SHA2_256_128/ ! "),
              std::string::npos)
        << lengthy.out;
}

}  // namespace
