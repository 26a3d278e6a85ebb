// MySQL and MariaDB access for the database plugins, on MariaDB Connector/C
// (LIBRARY, loaded with dlopen when a run first connects, so that a run that
// does not connect, --help and --version among them, works without it):
// a connection opened from a MySQL client option file (host, port, socket,
// user and password come only from that file), statements with parameters
// escaped by the client library, rows as records keyed by column name, the
// maps of global variables, status values and storage engines; and the frame
// the database plugins share: their connection options, the reading of one
// run (connect, privilege probe, variables, status, close), the number forms
// of their messages and their performance data.
//
// A session never commits: autocommit is switched off right after
// connecting, and nothing in this module commits unless `commit` is called.
//
// Time: --timeout bounds the connect alone. Statements are bounded by the
// run's deadline (lib/cli/deadline.hpp): every read and write on the
// connection waits at most the time left at the connect, rounded up to the
// whole seconds the client library takes, and a statement cut by it ends the
// run UNKNOWN naming what it waited for ("the database server's answer to
// the warning query").
//
// Size: rows are read as they come (the client keeps no whole result set),
// and the answer to one statement may hold at most MAX_ROWS rows and
// MAX_BYTES in its cells; beyond either, the statement fails with "The
// database server sent more than 100000 rows for <purpose>." (or "more than
// 16 MiB"). A caller that needs less than the rows (a count, the first and
// last few, what a row tells) takes them one by one with `each_row`.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/globals.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/records.hpp"
#include "lib/core/result.hpp"

struct st_mysql;

namespace lib::argparse {
class Parser;
}

namespace lib::db_mysql {

inline constexpr const char* VERSION = "2023112901";

// The client library, by the name its package installs.
inline constexpr const char* LIBRARY = "libmariadb.so.3";

// What `connect` opens: the option file, its group and the connect time-out.
struct mysql_connection {
    std::optional<std::string> defaults_file;   // none: no option file is read
    std::optional<std::string> defaults_group;  // none: "client"
    std::optional<long long> timeout;           // seconds; none: 3
};

// An open connection; closed by `close` or when it goes out of scope.
class Connection {
public:
    Connection() = default;
    explicit Connection(st_mysql* handle) : handle_(handle) {}
    Connection(Connection&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] st_mysql* handle() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != nullptr; }
    // Gives up the handle without closing it.
    [[nodiscard]] st_mysql* release() {
        st_mysql* handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    st_mysql* handle_ = nullptr;
};

// Rows of a result: records mapping each column name (aliases included, case
// kept) to its value: integers for integer columns and for exact decimals
// without a fraction (sums); other exact decimals as the server writes them,
// as text ("7.50"), so that no digit is lost; doubles for floating-point
// columns; texts for everything else; null for SQL NULL.
using Rows = lib::base::TableRows;
// Parameters of a statement: texts, numbers, true/false and null.
using Params = std::vector<nlohmann::ordered_json>;
// Global variables or status values by name; values as the server sends them.
using VarMap = std::map<std::string, nlohmann::ordered_json, std::less<>>;
// "have_<engine>" to "YES", "NO" or "DISABLED".
using EngineMap = std::map<std::string, std::string, std::less<>>;

// Asks `select` for the first row only.
struct FetchOne {};
inline constexpr FetchOne FETCHONE{};

// The bounds of one statement's answer.
inline constexpr std::size_t MAX_ROWS = 100'000;
inline constexpr std::size_t MAX_BYTES = std::size_t{16} << 20;
inline constexpr const char* MAX_BYTES_TEXT = "16 MiB";

// Opens a connection with the option file, group and time-out of `conn`, then
// switches autocommit off. Fails with "Connecting to DB failed, Error: ...",
// or, when the client library cannot be loaded, with "The MySQL client
// library "libmariadb.so.3" could not be loaded: <reason>".
[[nodiscard]] Result<Connection> connect(const mysql_connection& conn);

// Runs "select version() as version;"; the row ({"version": ...}) or the text
// that the account probably lacks the right to run SELECT statements.
[[nodiscard]] Result<nlohmann::ordered_json> check_select_privileges(Connection& conn);

// Runs one statement. With parameters, every %s of `sql` is replaced, in
// order, by the matching parameter as an escaped SQL literal, and %% stands
// for a literal percent sign; without parameters `sql` is sent unchanged.
// A statement without a result set gives no rows. Failures read
// "Query failed: <sql>, Error: <error>, Data: <parameters>". `purpose` names
// what the statement is for in the texts of the bounds and the deadline
// ("the list of schemas"); empty: the statement itself.
[[nodiscard]] Result<Rows> select(Connection& conn, std::string_view sql, const Params& data = {},
                                  std::string_view purpose = {});
// The same, giving the first row, or null when there is none (the rest of
// the answer is read and counted against the bounds, but not kept).
[[nodiscard]] Result<nlohmann::ordered_json> select(Connection& conn, std::string_view sql,
                                                    const Params& data, FetchOne, std::string_view purpose = {});
// The same, handing each row to `take` as it arrives and keeping none:
// the number of rows.
[[nodiscard]] Result<std::size_t> each_row(Connection& conn, std::string_view sql, const Params& data,
                                           std::string_view purpose,
                                           const std::function<void(nlohmann::ordered_json&&)>& take);

// Whether a failed statement was refused by the server ("Query failed: ..."),
// so that a caller may try another form of it; an answer beyond the bounds
// is no such failure.
[[nodiscard]] bool refused(std::string_view error);

// A name as an SQL identifier: in backticks, every backtick inside doubled,
// for the statements that cannot take a name as a parameter.
[[nodiscard]] std::string quote_identifier(std::string_view name);

// Commits the open transaction; fails with "Error: <error>".
[[nodiscard]] Result<std::nullptr_t> commit(Connection& conn);

// Closes the connection, ignoring every failure; always true.
bool close(Connection& conn);

// The rows of "show global variables|status" as one map (Variable_name to
// Value); any other row has all its columns copied under their own names.
// Later rows win.
[[nodiscard]] VarMap lod2dict(const Rows& rows);

// The engine map of "show engines": "have_" and the lower-cased engine name
// ("federated" and "blackhole" with "_engine" appended, "berkeleydb" as
// "bdb") to its Support value, DEFAULT read as YES.
[[nodiscard]] Result<EngineMap> get_engines(Connection& conn);
// The key and value that one row of "show engines" gives.
[[nodiscard]] std::pair<std::string, std::string> engine_entry(std::string_view engine,
                                                               std::string_view support);

// "show global <what> where variable_name like '<name>' or ...;" for the
// names as the server spells them; `what` is "variables" or "status". The
// names are the plugins' own fixed texts: they are not escaped.
[[nodiscard]] std::string show_statement(std::string_view what, std::span<const std::string_view> names);
// The named global variables or status values as a map; a name the server
// does not know is missing from it.
[[nodiscard]] Result<VarMap> get_vars(Connection& conn, std::span<const std::string_view> names);
[[nodiscard]] Result<VarMap> get_status(Connection& conn, std::span<const std::string_view> names);
// The same with the names written in place: get_vars(conn, {"a", "b"}).
[[nodiscard]] inline std::string show_statement(std::string_view what,
                                                std::initializer_list<std::string_view> names) {
    return show_statement(what, std::span(names.begin(), names.size()));
}
[[nodiscard]] inline Result<VarMap> get_vars(Connection& conn,
                                             std::initializer_list<std::string_view> names) {
    return get_vars(conn, std::span(names.begin(), names.size()));
}
[[nodiscard]] inline Result<VarMap> get_status(Connection& conn,
                                               std::initializer_list<std::string_view> names) {
    return get_status(conn, std::span(names.begin(), names.size()));
}

// ---------------------------------------------------------------------------
// Values the rules read. The accessors that need a value throw
// std::runtime_error naming it when the server did not report it or when it
// does not read as a number, so the run ends UNKNOWN through the catch-all.

// The value's text as received; none when the server did not report it.
[[nodiscard]] std::optional<std::string> find(const VarMap& map, std::string_view name);
// The value's text; none also when it is empty.
[[nodiscard]] std::optional<std::string> find_nonempty(const VarMap& map, std::string_view name);
[[nodiscard]] std::string need(const VarMap& map, std::string_view name);
[[nodiscard]] long long need_int(const VarMap& map, std::string_view name);
// The text of the value `name` read as a whole number.
[[nodiscard]] long long to_int(std::string_view text, std::string_view name);
[[nodiscard]] double need_float(const VarMap& map, std::string_view name);
// A cell of a row as text (numbers in their plain form), empty when the
// column is missing or NULL; and as a number, 0 when missing, NULL or not a
// number.
[[nodiscard]] std::string cell_text(const nlohmann::ordered_json& row, std::string_view column);
[[nodiscard]] double cell_number(const nlohmann::ordered_json& row, std::string_view column);
// A whole number from a record such as the first row of a count.
[[nodiscard]] long long need_int(const nlohmann::ordered_json& row, std::string_view name);
// The cell of the first of `columns` that the row has (NULL too), for a
// column that servers name differently by release ("Seconds_Behind_Master",
// "Seconds_Behind_Source"); a row with none of them throws naming them all.
[[nodiscard]] const nlohmann::ordered_json& need_cell(const nlohmann::ordered_json& row,
                                                      std::initializer_list<std::string_view> columns);

// ---------------------------------------------------------------------------
// The frame of the database plugins

inline constexpr const char* DEFAULT_DEFAULTS_FILE = "/var/spool/icinga2/.my.cnf";
inline constexpr const char* DEFAULT_DEFAULTS_GROUP = "client";
inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr bool DEFAULT_ALWAYS_OK = false;

// The options every database plugin has; plugins with more options derive
// their options struct from it.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string DEFAULTS_FILE = DEFAULT_DEFAULTS_FILE;
    std::string DEFAULTS_GROUP = DEFAULT_DEFAULTS_GROUP;
    long long TIMEOUT = DEFAULT_TIMEOUT;
};

// Adds --always-ok (unless always_ok is false), --defaults-file,
// --defaults-group and --timeout to the parser.
void add_options(lib::argparse::Parser& parser, Options& options, bool always_ok = true);
// Parses a command line that has exactly the common options.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version);
[[nodiscard]] mysql_connection connection_of(const Options& options);

// Connects and runs the privilege probe; either failure ends the run UNKNOWN.
[[nodiscard]] Connection open(const Options& options);

// A rule's outcome: the overall state, the message and the performance data.
struct Verdict {
    int state = lib::base::STATE_OK;
    std::string message;
    std::string perfdata;
    // Raises the state to WARN and returns its marker, " [WARNING]" (or
    // with another text in front of it).
    std::string warn(std::string_view prefix = " ");
    // The advice that ends a warning: raises the state to WARN and returns
    // " [WARNING]. Set <setting> <relation> <value>." (relation ">", "to", ...).
    std::string advise(std::string_view setting, std::string_view relation, std::string_view value);
};

// One performance-data item of a database plugin: every item gets min 0;
// percentages ("%") also max 100.
struct Perf {
    std::string_view label;
    lib::base::Value value;
    std::string_view unit = {};
    lib::base::Value warn = {};
};
[[nodiscard]] std::string perfdata(const std::vector<Perf>& items);

// What a rule plugin reads in one run, in this order: the engine it needs
// (its "have_" key and its name in messages), the variables, the status
// values, and one further statement whose first row it keeps.
struct Reads {
    std::string_view engine_key;   // "have_innodb"; empty: no engine needed
    std::string_view engine_name;  // "InnoDB"
    std::span<const std::string_view> variables;
    std::span<const std::string_view> status;
    std::string_view query;  // empty: none
};

struct Reading {
    VarMap vars;
    VarMap status;
    nlohmann::ordered_json row;  // first row of the query; null without one
};

// One run's reading: opens the connection (ending UNKNOWN on failure), reads
// what `reads` names, closes. A needed engine that the server does not list
// ends the run UNKNOWN with "<name> Storage Engine not available.", one it
// lists but not as YES with "<name> Storage Engine is disabled.".
[[nodiscard]] Reading read(const Options& options, const Reads& reads);
// Ends the run UNKNOWN when the engine map lacks the engine or has it disabled.
void require_engine(const EngineMap& engines, std::string_view key, std::string_view name);

// Prints the verdict and ends the run (oao with the verdict's state).
[[noreturn]] void conclude(const Verdict& verdict, const Options& options);

// A rule plugin with exactly the common options: its description and
// version, what it reads, and how it judges the reading (the judgement may
// also end the run itself).
struct Rule {
    const char* description;
    const char* version;
    Reads reads;
    Verdict (*judge)(const Reading&);
};

// The program entry of a rule plugin: parses the command line, reads, judges
// and prints, inside the catch-all of lib::base::run.
int run_rule(const Rule& rule, int argc, char** argv);

}  // namespace lib::db_mysql
