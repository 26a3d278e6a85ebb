// The MariaDB server of the test fixture (testing/mariadb-fixture): its
// option files, an administrator session that brings the server into the
// states a test needs, and patterns for output whose counters move.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db_mysql.hpp"
#include "testing/run.hpp"

namespace harness::mariadb {

// The fixture's directory (QMP_MARIADB_DIR, set by ctest); throws without it.
[[nodiscard]] std::string dir();
// A file of the fixture's directory: "client.cnf", "admin.cnf", "port", ...
[[nodiscard]] std::string file(std::string_view name);

// Runs a database plugin with --defaults-file pointing at client.cnf and
// the further arguments.
[[nodiscard]] RunResult check(std::string_view plugin, const std::vector<std::string>& args = {});

// A session as root; every failing statement throws with its error text.
class Admin {
public:
    Admin();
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
// everything else stands for itself.
[[nodiscard]] bool like(const std::string& text, const std::string& pattern);

}  // namespace harness::mariadb
