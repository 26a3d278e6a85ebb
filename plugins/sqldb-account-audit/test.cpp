// sqldb-account-audit against the fixture's server: an anonymous account, an
// account without password and a locked one, user names as passwords in
// three spellings, and an account allowed from any host; the fix lines carry
// a placeholder, never a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/txt.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

// Creates the accounts and drops them when it goes.
struct Accounts {
    fx::Admin& admin;
    std::vector<std::string> names;
    void create(const std::string& account, const std::string& rest = {}) {
        admin.exec("create user " + account + rest);
        names.push_back(account);
    }
    ~Accounts() {
        for (const auto& a : names) {
            try {
                admin.exec("drop user " + a);
            } catch (const std::exception&) {
            }
        }
    }
};

TEST(SqldbAccountAudit, FindsAndFixesWeakAccounts) {
    check_case(fx::check("sqldb-account-audit"), Case{"the fixture's accounts", {}, "Everyhing is ok.\n", 0});

    fx::Admin admin;
    Accounts accounts{admin, {}};
    accounts.create("''@'localhost'");
    accounts.create("'qmp_nopw'@'localhost'");
    accounts.create("'qmp_locked'@'localhost'", " account lock");
    accounts.create("'qmp_same'@'localhost'", " identified by 'qmp_same'");
    accounts.create("'qmp_upper'@'localhost'", " identified by 'QMP_UPPER'");
    accounts.create("'qmp_cap'@'localhost'", " identified by 'Qmp_cap'");
    accounts.create("'qmp_other'@'localhost'", " identified by 'qmp_other2'");
    accounts.create("'app'@'%'", " identified by 'secret-app'");

    const std::string body =
        "\n\nRemove anonymous users:\n* DROP USER ''@'localhost';\n\n"
        "Set user passwords:\n* SET PASSWORD FOR 'qmp_nopw'@'localhost' = PASSWORD(\"<new password>\");\n\n"
        "Change user passwords:\n"
        "* SET PASSWORD FOR 'qmp_same'@'localhost' = PASSWORD(\"<new password>\");\n"
        "* SET PASSWORD FOR 'qmp_upper'@'localhost' = PASSWORD(\"<new password>\");\n"
        "* SET PASSWORD FOR 'qmp_cap'@'localhost' = PASSWORD(\"<new password>\");\n\n"
        "Restrict users:\n* RENAME USER 'app'@'%' TO 'app'@'LimitedIPRangeOrLocalhost';\n";
    const std::vector<Case> cases = {
        {"warn",
         {},
         "1 anonymous user account [WARNING]. 1 user without password [WARNING]. 3 users with username as password "
         "[WARNING]. 1 account without hostname restriction [WARNING]. " + body,
         1},
        {"crit",
         {"--severity", "crit"},
         "1 anonymous user account [CRITICAL]. 1 user without password [CRITICAL]. 3 users with username as "
         "password [CRITICAL]. 1 account without hostname restriction [CRITICAL]. " + body,
         2},
    };
    for (const auto& c : cases) check_case(fx::check("sqldb-account-audit", c.args), c);
}

// Since MariaDB 10.4 an account's login lives in mysql.global_priv. One whose
// entry lacks the "plugin" key logs in with the native password, one that
// lacks "authentication_string" has none (mariadb-install-db
// --auth-root-authentication-method=normal makes its root accounts so).
TEST(SqldbAccountAudit, AbsentPrivilegeKeysMeanNoPassword) {
    fx::Admin admin;
    Accounts accounts{admin, {}};
    const auto entry = [&](const std::string& user, const std::string& priv) {
        admin.exec("insert into mysql.global_priv (Host, User, Priv) values ('localhost', %s, %s)", {user, priv});
        accounts.names.push_back("'" + user + "'@'localhost'");
    };
    entry("qmp_bare", R"({"access": 0})");
    entry("qmp_plugin_only", R"({"access": 0, "plugin": "mysql_native_password"})");
    entry("qmp_empty_only", R"({"access": 0, "authentication_string": ""})");
    // A password hash without a plugin key, and another plugin without one.
    entry("qmp_hash_only",
          R"({"access": 0, "authentication_string": "*6C8989366EAF75BB670AD8EA7A7FC1176A95CEF4"})");
    entry("qmp_socket", R"({"access": 0, "plugin": "unix_socket"})");
    admin.commit();
    admin.exec("flush privileges");

    // The accounts come in the server's order.
    const auto r = fx::check("sqldb-account-audit");
    const std::string head = "3 users without password [WARNING]. \n\nSet user passwords:\n";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    std::vector<std::string> lines;
    for (auto line : lib::txt::split_lines(std::string_view(r.out).substr(std::min(head.size(), r.out.size()))))
        if (!line.empty()) lines.emplace_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "* SET PASSWORD FOR 'qmp_bare'@'localhost' = PASSWORD(\"<new password>\");",
                         "* SET PASSWORD FOR 'qmp_empty_only'@'localhost' = PASSWORD(\"<new password>\");",
                         "* SET PASSWORD FOR 'qmp_plugin_only'@'localhost' = PASSWORD(\"<new password>\");",
                     }));
    EXPECT_EQ(r.code, 1);
}

TEST(SqldbAccountAudit, RefusesAnUnknownSeverity) {
    const auto r = fx::check("sqldb-account-audit", {"--severity", "info"});
    EXPECT_EQ(r.code, 3);
}

}  // namespace
