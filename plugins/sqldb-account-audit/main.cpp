// sqldb-account-audit: accounts of a MySQL/MariaDB server without a user
// name, without a password, with their user name as password, or allowed
// from any host, and the SQL lines that would fix each of them. The lines
// that set a password show a placeholder, never a password.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Finds MySQL/MariaDB accounts without a user name, without a password, with the user name as password "
    "or allowed from any host.";

// Stands where the new password belongs in the printed SQL. The administrator has to replace it
// before running the line.
constexpr const char* PLACEHOLDER = "<new password>";

// quote() encloses and escapes both parts, so the result, such as 'app'@'%', can go straight into
// the printed SQL. The alias has to stay "user", because main_ reads the cell under that name.
constexpr const char* ACCOUNT = "concat(quote(user), \"@\", quote(host)) as user";
// Leaves out the servers' built-in accounts and also the empty name, so that anonymous accounts
// show up in their own section and not again among the password findings.
constexpr const char* NOT_EXCLUDED = "user not in (\"\", \"mariadb.sys\", \"mysql.sys\")";

// The password column of mysql.user as older and newer servers name it.
constexpr std::string_view PASSWORD_COLUMNS[] = {
    "password",
    "authentication_string",
    "IF(plugin = \"mysql_native_password\", authentication_string, password)",
};

// Adds to the shared connection options the one state that all findings of a run get.
struct Options : db::Options {
    std::string SEVERITY = "warn";
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    lib::severity::add_option(parser, o.SEVERITY, "Severity of every finding. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

// The rows of the first variant of the statement that the server accepts;
// none when it accepts none.
std::optional<db::Rows> first_working(db::Connection& conn, std::string_view format, std::string_view purpose) {
    for (const auto column : PASSWORD_COLUMNS) {
        // The statement's {0}, {1} and {2} become the account expression, the exclusions and the
        // password column being tried.
        auto rows = db::select(conn, fmt::format(fmt::runtime(format), ACCOUNT, NOT_EXCLUDED, column), {}, purpose);
        // Only an error that db::refused recognises moves on to the next column. Any other failure
        // goes to coe at once, as another column name would not help. If all the variants are
        // refused the caller gets no value, which is different from an empty result.
        if (rows.ok || !db::refused(rows.error)) return coe(std::move(rows));
    }
    return std::nullopt;
}

constexpr const char* WITHOUT_PASSWORD = "the accounts without password";

// In mysql.global_priv an account without a "plugin" key logs in with the
// native password, and one without an "authentication_string" key has none.
std::optional<db::Rows> without_password(db::Connection& conn) {
    // An account without the "account_locked" key makes json_contains return NULL, and "not NULL"
    // would drop its row. The coalesce to false keeps it; locked accounts are filtered out.
    auto rows = db::select(conn,
                           fmt::format("select {} from mysql.global_priv where {} "
                                       "and coalesce(json_value(priv, \"$.plugin\"), \"mysql_native_password\") "
                                       "= \"mysql_native_password\" "
                                       "and coalesce(json_value(priv, \"$.authentication_string\"), \"\") = \"\" "
                                       "and not coalesce(json_contains(priv, 'true', \"$.account_locked\"), false);",
                                       ACCOUNT, NOT_EXCLUDED),
                           {}, WITHOUT_PASSWORD);
    // Falls through to mysql.user only when the server refuses the statement, as one without
    // mysql.global_priv does. An empty result counts as an answer and is returned.
    if (rows.ok || !db::refused(rows.error)) return coe(std::move(rows));
    return first_working(conn,
                         "select {0} from mysql.user where {1} and ({2} = \"\" or {2} is null) "
                         "/*!50501 and plugin not in (\"auth_socket\", \"unix_socket\", \"win_socket\", "
                         "\"auth_pam_compat\") */ "
                         "/*!80000 and account_locked = \"N\" and password_expired = \"N\" */;",
                         WITHOUT_PASSWORD);
}

std::optional<db::Rows> name_as_password(db::Connection& conn) {
    // Hashes three spellings of the name and compares each with the stored hash: for qmp_cap these
    // are qmp_cap, QMP_CAP and Qmp_cap. Other variations, such as qmp_other2 for qmp_other, are
    // not found. The statement needs the server's password() function; where every variant is
    // refused, main_ leaves the section out.
    return first_working(conn,
                         "select {0} from mysql.user where {1} and ("
                         "cast({2} as binary) = password(user) "
                         "or cast({2} as binary) = password(upper(user)) "
                         "or cast({2} as binary) = password(concat(upper(left(user, 1)), substring(user, 2))));",
                         "the accounts with the user name as password");
}

std::string set_password(const std::string& account) {
    // The account arrives already quoted by ACCOUNT and must not be quoted again.
    return fmt::format("* SET PASSWORD FOR {} = PASSWORD(\"{}\");\n", account, PLACEHOLDER);
}

// The account with its any-host part replaced by a name to restrict it to.
std::string restricted(const std::string& account) {
    // Searches from the end because the host comes last: in '%'@'%' only the second part is
    // replaced, not the user name. The 3 added below is the length of '%' with its quotes, so
    // 'app'@'%' becomes 'app'@'LimitedIPRangeOrLocalhost'.
    const auto at = account.rfind("'%'");
    if (at == std::string::npos) return account;
    return account.substr(0, at) + "'LimitedIPRangeOrLocalhost'" + account.substr(at + 3);
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    const int severity = lib::severity::state(o.SEVERITY);
    const std::string marker = lib::base::state2str(severity, true, " ");
    db::Connection conn = db::open(o);

    int state = lib::base::STATE_OK;
    std::string header, body;
    // Adds one finding to both halves of the output: a sentence with the count to the header, and
    // a title with one SQL line per account to the body. An empty result adds nothing and leaves
    // the state alone. Assigning the state is enough, since all findings share one severity.
    const auto section = [&](const db::Rows& rows, std::string_view head, std::string_view title,
                             std::string (*line)(const std::string&)) {
        if (rows.empty()) return;
        state = severity;
        header += fmt::format(fmt::runtime(head), rows.size(), marker);
        body += title;
        for (const auto& row : rows) body += line(db::cell_text(row, "user"));
    };
    const auto count_of = [](const db::Rows& rows) { return static_cast<long long>(rows.size()); };

    const db::Rows anonymous =
        coe(db::select(conn, fmt::format("select {} from mysql.user where trim(user) = \"\" or user is null;", ACCOUNT),
                       {}, "the anonymous accounts"));
    // The head is formatted twice. Here the noun is filled in and the doubled braces shrink to "{}
    // anonymous user account{}. "; section then puts in the count and the marker, giving "1
    // anonymous user account [WARNING]. ".
    section(anonymous, fmt::format("{{}} anonymous user {}{{}}. ", lib::txt::pluralize("account", count_of(anonymous))),
            "\nRemove anonymous users:\n", [](const std::string& a) { return fmt::format("* DROP USER {};\n", a); });

    // No value means that the server accepted none of the statements; the section is then skipped
    // rather than shown as a finding.
    if (const auto rows = without_password(conn))
        section(*rows, fmt::format("{{}} {} without password{{}}. ", lib::txt::pluralize("user", count_of(*rows))),
                "\nSet user passwords:\n", set_password);
    if (const auto rows = name_as_password(conn))
        section(*rows,
                fmt::format("{{}} {} with username as password{{}}. ", lib::txt::pluralize("user", count_of(*rows))),
                "\nChange user passwords:\n", set_password);

    // This statement does not use NOT_EXCLUDED, so an account can appear here and in an earlier
    // section too, for example an anonymous one allowed from any host.
    const db::Rows any_host =
        coe(db::select(conn, fmt::format("select {} from mysql.user where host = \"%\";", ACCOUNT), {},
                       "the accounts allowed from any host"));
    section(any_host,
            fmt::format("{{}} {} without hostname restriction{{}}. ",
                        lib::txt::pluralize("account", count_of(any_host))),
            "\nRestrict users:\n",
            [](const std::string& a) { return fmt::format("* RENAME USER {} TO {};\n", a, restricted(a)); });
    db::close(conn);

    const std::string msg = header + "\n" + body;
    // With no findings msg is only the newline between header and body, so stripping it leaves
    // nothing.
    if (lib::txt::strip(msg).empty()) lib::base::oao("Everyhing is ok.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    lib::base::oao(msg, state, {}, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
