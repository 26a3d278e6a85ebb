// The MariaDB server of the test fixture (testing/mariadb-fixture): its
// option files, an administrator session that brings the server into the
// states a test needs, and patterns for output whose counters move.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <string_view>
#include <vector>

#include "lib/frames/db_mysql.hpp"
#include "testing/run.hpp"

namespace harness::mariadb {

// The fixture's directory (QMP_MARIADB_DIR, set by ctest); throws without it.
[[nodiscard]] std::string dir();
// A file of the fixture's directory: "client.cnf", "admin.cnf", "port", ...
[[nodiscard]] std::string file(std::string_view name);

// Runs a database plugin with --defaults-file pointing at client.cnf and
// the further arguments.
[[nodiscard]] RunResult check(std::string_view plugin, const std::vector<std::string>& args = {},
                              const RunOptions& options = {});

// A session as root; every failing statement throws with its error text.
class Admin {
public:
    Admin();
    // The same through the option file `cnf` (an Instance's admin.cnf).
    explicit Admin(const std::string& cnf);
    // Runs one statement (with parameters as lib::db_mysql::select takes them).
    lib::db_mysql::Rows exec(std::string_view sql, const lib::db_mysql::Params& data = {});
    void commit();
    // A global status value or variable as a number, or its text.
    [[nodiscard]] long long status(std::string_view name);
    [[nodiscard]] std::string variable(std::string_view name);
    // SET GLOBAL name = value (value written as it stands).
    void set_global(std::string_view name, std::string_view value);
    lib::db_mysql::Connection& connection() { return conn_; }

private:
    lib::db_mysql::Connection conn_;
};

// A further server for one test, started by testing/mariadb-fixture in a
// directory of its own, with the same accounts and option files as the
// suite's server. `log_error` replaces the fixture's absolute log-error
// setting (an empty text: none at all). Stopped and removed when it goes.
class Instance {
public:
    explicit Instance(std::optional<std::string> log_error = std::nullopt);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // A file of its directory: "client.cnf", "admin.cnf", "port", ...
    [[nodiscard]] std::string file(std::string_view name) const;
    // The directory the server keeps its data, logs and option files in.
    [[nodiscard]] std::string dir() const;
    // Ends the server; its directory stays until the Instance goes.
    void stop();

private:
    TempDir tmp_;
    std::string link_;
    bool running_ = false;
};

// Creates a database for the test and drops it when it goes out of scope.
class Scratch {
public:
    Scratch(Admin& admin, std::string name);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    Admin& admin_;
    std::string name_;
};

// Sets global variables and puts their old values back when it goes.
class GlobalSettings {
public:
    explicit GlobalSettings(Admin& admin) : admin_(admin) {}
    ~GlobalSettings();
    GlobalSettings(const GlobalSettings&) = delete;
    GlobalSettings& operator=(const GlobalSettings&) = delete;
    void set(std::string_view name, std::string_view value);

private:
    Admin& admin_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Calls step until done() holds, at most `limit` times; false if it never did.
bool drive(const std::function<void()>& step, const std::function<bool()>& done, int limit);

// Whether text matches pattern, in which "{}" stands for one number as the
// plugins print them (digits, a fraction, a unit such as K, KiB or B) and
// "{t}" for a duration as seconds2human writes it ("7m 41s", "1D 1h", or
// nothing), and everything else stands for itself.
[[nodiscard]] bool like(const std::string& text, const std::string& pattern);

// What a CannedServer answers: the server version, global variables and
// status values (asked for by name), "show engines", and single rows for
// statements that contain a given text.
struct Canned {
    std::string version = "8.0.36";
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::pair<std::string, std::string>> status;
    std::vector<std::pair<std::string, std::string>> engines = {{"InnoDB", "DEFAULT"}, {"MyISAM", "YES"}};
    std::vector<std::pair<std::string, nlohmann::ordered_json>> rows;
    // Takes the login, then never answers again: a server that hangs.
    bool silent = false;
};

// A stand-in for the servers this machine cannot run (MySQL, older MariaDB
// releases): it speaks just enough of the client protocol on a loopback port
// to answer the plugins' statements from canned values, one connection at a
// time, and accepts any login. Other statements get a syntax error.
class CannedServer {
public:
    explicit CannedServer(Canned canned);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;
    // An option file whose [client] group points at the server.
    [[nodiscard]] const std::string& cnf() const { return cnf_; }

private:
    void serve();
    void session(int fd);

    Canned canned_;
    TempDir dir_;
    std::string cnf_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs a database plugin against a CannedServer (with the run's options,
// such as a QMP_TEST_ROOT for the host's figures).
[[nodiscard]] RunResult check_canned(std::string_view plugin, const Canned& canned,
                                     const std::vector<std::string>& args = {}, const RunOptions& options = {});

// A run against a CannedServer and the output and exit code it must give.
struct CannedCase {
    const char* name;
    Canned canned;
    std::string out;
    int code;
};
// Runs the plugin on each case and checks output and exit code.
void expect_canned(std::string_view plugin, const std::vector<CannedCase>& cases, const RunOptions& options = {});

}  // namespace harness::mariadb
