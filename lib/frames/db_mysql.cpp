#include "lib/frames/db_mysql.hpp"
#include "lib/core/numbers.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"
#include "lib/core/fd.hpp"
#include "lib/net/dynamic_library.hpp"
#include "lib/net/net.hpp"

namespace lib::db_mysql {

namespace {

using nlohmann::ordered_json;

// The client library's functions this module calls, looked up with dlsym
// when a run first connects: a run that never connects (--help, --version,
// a canned answer) needs no client library.
#define QMP_MYSQL_FUNCTIONS(X)   \
    X(mysql_init)                \
    X(mysql_options)             \
    X(mysql_real_connect)        \
    X(mysql_autocommit)          \
    X(mysql_commit)              \
    X(mysql_close)               \
    X(mysql_errno)               \
    X(mysql_error)               \
    X(mysql_real_escape_string)  \
    X(mysql_real_query)          \
    X(mysql_use_result)          \
    X(mysql_field_count)         \
    X(mysql_num_fields)          \
    X(mysql_fetch_fields)        \
    X(mysql_fetch_row)           \
    X(mysql_fetch_lengths)       \
    X(mysql_free_result)

struct Api {
    QMP_MYSQL_FUNCTIONS(QMP_DYNAMIC_POINTER)
};

std::string open_library(const char* library, Api& api) {
    dynamic_library::Opened opened(library, "MySQL client");
    QMP_MYSQL_FUNCTIONS(QMP_DYNAMIC_LOOKUP)
    return opened.error();
}

// The loaded library: set by the first connect that loads it. Every handle
// this module holds comes from it.
const Api* api = nullptr;

// The client library's text, which may quote the server's.
std::string error_of(MYSQL* handle) {
    return handle ? lib::txt::printable(api->mysql_error(handle)) : "no connection";
}

// An integer text of the server, whole and in range; none otherwise.
template <class T>
std::optional<T> integer_of(std::string_view text) {
    return base::to_integer<T>(text);
}

// A cell as its record value, by the column's type. Exact decimals stay
// exact: whole ones become integers where they fit, others keep the
// server's text ("7.50", "12345678901234567.89").
ordered_json cell(const MYSQL_FIELD& field, const char* data, unsigned long length) {
    if (!data) return nullptr;
    std::string_view text(data, length);
    switch (field.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            if (auto v = integer_of<long long>(text)) return *v;
            if (auto v = integer_of<unsigned long long>(text)) return *v;
            break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            try {
                return lib::base::to_float(text);
            } catch (const std::invalid_argument&) {
            }
            break;
        default:
            break;
    }
    return std::string(text);
}

// The statement with each %s replaced by the escaped literal of its
// parameter and %% by %.
Result<std::string> bind(MYSQL* handle, std::string_view sql, const Params& data) {
    std::string out;
    size_t used = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] != '%') {
            out += sql[i];
            continue;
        }
        const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
        ++i;
        if (next == '%') {
            out += '%';
            continue;
        }
        if (next != 's')
            return fail(fmt::format("a lone \"%\" at position {}: write \"%%\" for a percent sign", i - 1));
        if (used++ >= data.size()) continue;  // counted, reported below
        const ordered_json& value = data[used - 1];
        if (value.is_null()) {
            out += "NULL";
        } else if (value.is_boolean()) {
            out += value.get<bool>() ? "1" : "0";
        } else if (value.is_number()) {
            out += lib::txt::json2str(value);
        } else {
            std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            std::string escaped(text.size() * 2 + 1, '\0');
            escaped.resize(api->mysql_real_escape_string(handle, escaped.data(), text.data(),
                                                    static_cast<unsigned long>(text.size())));
            out += '\'';
            out += escaped;
            out += '\'';
        }
    }
    if (used != data.size())
        return fail(fmt::format("{} parameters for {} %s placeholders", data.size(), used));
    return ok(std::move(out));
}

// What a statement is for, as the texts about it name it.
std::string purpose_of(std::string_view purpose, std::string_view sql) {
    if (!purpose.empty()) return std::string(purpose);
    return fmt::format("the statement \"{}\"", lib::txt::printable(sql, 200));
}

std::string answer_to(std::string_view purpose) {
    return fmt::format("the database server's answer to {}", purpose);
}

// Runs one statement and hands each row to `take` as it arrives, without
// keeping the result set; once `take` says it wants no more, the rest is
// only counted. The number of rows, or the failure.
Result<std::size_t> stream(MYSQL* handle, std::string_view sql, const Params& data, std::string_view purpose,
                           const std::function<bool(ordered_json&&)>& take) {
    auto query_failed = [&](const std::string& error) {
        return fail(fmt::format("Query failed: {}, Error: {}, Data: {}", sql, error,
                                lib::txt::json2str(ordered_json(data))));
    };
    if (!handle) return query_failed("no connection");
    std::string statement(sql);
    if (!data.empty()) {
        auto bound = bind(handle, sql, data);
        if (!bound.ok) return query_failed(bound.error);
        statement = std::move(bound.value);
    }
    const std::string what = purpose_of(purpose, sql);
    // The library's read time-out is the time left at the connect: a call
    // that fails past the run's deadline ends the run, naming this.
    const lib::deadline::Wait wait(answer_to(what));
    if (api->mysql_real_query(handle, statement.data(), static_cast<unsigned long>(statement.size())) != 0) {
        wait.end_if_run_over();
        return query_failed(error_of(handle));
    }
    MYSQL_RES* result = api->mysql_use_result(handle);
    if (!result) {
        wait.end_if_run_over();
        if (api->mysql_field_count(handle) != 0) return query_failed(error_of(handle));
        return ok(std::size_t{0});
    }
    const unsigned columns = api->mysql_num_fields(result);
    const MYSQL_FIELD* fields = api->mysql_fetch_fields(result);
    std::size_t rows = 0, bytes = 0;
    bool wanted = true;
    std::string too_much;
    while (MYSQL_ROW row = api->mysql_fetch_row(result)) {
        const unsigned long* lengths = api->mysql_fetch_lengths(result);
        ++rows;
        for (unsigned i = 0; i < columns; ++i) bytes += lengths[i];
        if (rows > MAX_ROWS || bytes > MAX_BYTES) {
            too_much = rows > MAX_ROWS ? fmt::format("{} rows", MAX_ROWS) : std::string(MAX_BYTES_TEXT);
            break;
        }
        if (!wanted) continue;
        ordered_json record = ordered_json::object();
        for (unsigned i = 0; i < columns; ++i)
            record[std::string(fields[i].name, fields[i].name_length)] = cell(fields[i], row[i], lengths[i]);
        wanted = take(std::move(record));
    }
    const bool failed = too_much.empty() && api->mysql_errno(handle) != 0;
    const std::string error = failed ? error_of(handle) : std::string();
    api->mysql_free_result(result);  // reads what is left of the answer
    if (!too_much.empty())
        return fail(fmt::format("The database server sent more than {} for {}.", too_much, what));
    if (failed) {
        wait.end_if_run_over();
        return query_failed(error);
    }
    return ok(rows);
}

Result<Rows> run(MYSQL* handle, std::string_view sql, const Params& data, bool first_only,
                 std::string_view purpose) {
    Rows rows;
    auto done = stream(handle, sql, data, purpose, [&](ordered_json&& record) {
        rows.push_back(std::move(record));
        return !first_only;
    });
    if (!done.ok) return fail(std::move(done.error));
    return ok(std::move(rows));
}

// "the server did not report "a"" (or ""a" or "b"" for a value known by
// several names).
[[noreturn]] void missing(std::initializer_list<std::string_view> names) {
    std::string listed;
    for (const auto name : names) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : " or ", name);
    throw std::runtime_error(fmt::format("the server did not report {}", listed));
}

[[noreturn]] void missing(std::string_view name) { missing({name}); }

const ordered_json& value_of(const VarMap& map, std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) missing(name);
    return it->second;
}

std::string text_of(const ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : lib::txt::json2str(value);
}

long long int_of(const ordered_json& value, std::string_view name) {
    if (value.is_number_integer()) return value.get<long long>();
    return to_int(text_of(value), name);
}

}  // namespace

namespace {

// How much longer than the connect time-out a connect may take before the
// run gives up on it.
constexpr double CONNECT_GRACE = 0.5;

// A connect on a thread of its own; the handle belongs to whoever holds the
// attempt last (a caller that stops waiting leaves it to the thread).
struct Attempt {
    const Api* lib = nullptr;  // the thread's own: `api` is set again by each connect
    MYSQL* handle = nullptr;
    std::mutex mutex;
    bool connected = false;
    ~Attempt() {
        if (handle) lib->mysql_close(handle);
    }
};

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close(*this);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(*this); }

Result<Connection> connect(const mysql_connection& conn) {
    auto failed = [](const std::string& error) {
        return fail(fmt::format("Connecting to DB failed, Error: {}", error));
    };
    // The client library passes over an option file it cannot read and would
    // then connect with its built-in defaults, to whatever server listens on
    // the default socket; and it would wait forever on a FIFO.
    if (conn.defaults_file) {
        auto readable = lib::disk::read_bytes(*conn.defaults_file);
        if (!readable.ok)
            return failed(fmt::format("Cannot read the option file \"{}\": {}",
                                      lib::txt::printable_whole(*conn.defaults_file), readable.error));
    }
    auto loaded = dynamic_library::load<Api>(LIBRARY, open_library);
    if (!loaded.ok) return fail(std::move(loaded.error));
    api = loaded.value;
    MYSQL* handle = api->mysql_init(nullptr);
    if (!handle) return failed("out of memory");
    Connection connection(handle);
    if (conn.defaults_file) {
        api->mysql_options(handle, MYSQL_READ_DEFAULT_FILE, conn.defaults_file->c_str());
        api->mysql_options(handle, MYSQL_READ_DEFAULT_GROUP, conn.defaults_group.value_or("client").c_str());
    }
    // The time-out bounds the connect alone. Statements take what they take,
    // up to the run's deadline: every read and write waits at most the time
    // left then, rounded up to the whole seconds the client library takes,
    // so a server that takes the login and then never answers ends the run
    // at its deadline too. Outside a run there is no deadline and no limit.
    const double left = lib::deadline::left();
    const auto whole = [](double seconds) {
        return seconds > 0xFFFFFF ? 0xFFFFFFu : std::max(1u, static_cast<unsigned>(std::ceil(seconds)));
    };
    const long long seconds = conn.timeout.value_or(DEFAULT_TIMEOUT);
    if (seconds > 0) {
        unsigned timeout = whole(std::min(static_cast<double>(seconds), left));
        api->mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    if (std::isfinite(left)) {
        unsigned timeout = whole(left);
        api->mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
        api->mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    }
    api->mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The library looks the server's name up itself, with no time-out of
    // its own: the connect runs on a thread of its own, waited for within
    // the connect time-out (and a moment more, so that the library's own
    // time-outs, which name the address, come first) and the run's deadline.
    const lib::deadline::Wait wait("the connection to the database server", seconds > 0 ? static_cast<double>(seconds) + CONNECT_GRACE : 0);
    auto attempt = std::make_shared<Attempt>();
    attempt->lib = api;
    attempt->handle = connection.release();
    const auto connect_on = [](Attempt& a) {
        const bool connected = a.lib->mysql_real_connect(a.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        const std::lock_guard lock(a.mutex);
        a.connected = connected;
    };
    const lib::fd::Fd done(lib::net::run_detached([attempt, connect_on] { connect_on(*attempt); }));
    if (!done.open())
        connect_on(*attempt);
    else if (!lib::deadline::ready(done.get(), POLLIN, wait))
        return failed(fmt::format("No connection within {} {}", seconds, lib::txt::pluralize("second", seconds)));
    bool connected = false;
    {
        const std::lock_guard lock(attempt->mutex);
        connection = Connection(std::exchange(attempt->handle, nullptr));
        connected = attempt->connected;
    }
    if (!connected) {
        wait.end_if_run_over();
        return failed(error_of(handle));
    }
    if (api->mysql_autocommit(handle, 0) != 0) {
        wait.end_if_run_over();
        return failed(error_of(handle));
    }
    return ok(std::move(connection));
}

Result<ordered_json> check_select_privileges(Connection& conn) {
    auto row = select(conn, "select version() as version;", {}, FETCHONE, "the privilege probe");
    if (!row.ok || row.value.is_null())
        return fail("You probably did not get enough privileges for running SELECT statements.");
    return row;
}

Result<Rows> select(Connection& conn, std::string_view sql, const Params& data, std::string_view purpose) {
    return run(conn.handle(), sql, data, false, purpose);
}

Result<ordered_json> select(Connection& conn, std::string_view sql, const Params& data, FetchOne,
                            std::string_view purpose) {
    auto rows = run(conn.handle(), sql, data, true, purpose);
    if (!rows.ok) return fail(std::move(rows.error));
    return ok(rows.value.empty() ? ordered_json(nullptr) : std::move(rows.value.front()));
}

Result<std::size_t> each_row(Connection& conn, std::string_view sql, const Params& data, std::string_view purpose,
                             const std::function<void(ordered_json&&)>& take) {
    return stream(conn.handle(), sql, data, purpose, [&take](ordered_json&& row) {
        take(std::move(row));
        return true;
    });
}

Result<std::nullptr_t> commit(Connection& conn) {
    if (!conn.handle() || api->mysql_commit(conn.handle()) != 0)
        return fail(fmt::format("Error: {}", error_of(conn.handle())));
    return ok(nullptr);
}

bool close(Connection& conn) {
    if (MYSQL* handle = conn.release()) api->mysql_close(handle);
    return true;
}

VarMap lod2dict(const Rows& rows) {
    VarMap map;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto name = row.find("Variable_name");
        auto value = row.find("Value");
        if (name != row.end() && value != row.end()) {
            map[text_of(*name)] = *value;
        } else {
            for (const auto& [key, v] : row.items()) map[key] = v;
        }
    }
    return map;
}

std::pair<std::string, std::string> engine_entry(std::string_view engine, std::string_view support) {
    std::string name = lib::txt::lower(engine);
    if (name == "federated" || name == "blackhole") name += "_engine";
    if (name == "berkeleydb") name = "bdb";
    return {"have_" + name, support == "DEFAULT" ? std::string("YES") : std::string(support)};
}

Result<EngineMap> get_engines(Connection& conn) {
    auto rows = select(conn, "show engines", {}, "the storage engines");
    if (!rows.ok) return fail(std::move(rows.error));
    EngineMap engines;
    for (const auto& row : rows.value) {
        auto engine = row.find("Engine");
        auto support = row.find("Support");
        if (engine == row.end() || support == row.end()) continue;
        auto [key, value] = engine_entry(text_of(*engine), text_of(*support));
        engines[key] = value;
    }
    return ok(std::move(engines));
}

std::string show_statement(std::string_view what, std::span<const std::string_view> names) {
    std::string sql = fmt::format("show global {}", what);
    for (size_t i = 0; i < names.size(); ++i)
        sql += fmt::format("{}variable_name like '{}'", i == 0 ? " where " : " or ", names[i]);
    return sql + ";";
}

Result<VarMap> get_vars(Connection& conn, std::span<const std::string_view> names) {
    auto rows = select(conn, show_statement("variables", names), {}, "the global variables");
    if (!rows.ok) return fail(std::move(rows.error));
    return ok(lod2dict(rows.value));
}

Result<VarMap> get_status(Connection& conn, std::span<const std::string_view> names) {
    auto rows = select(conn, show_statement("status", names), {}, "the global status values");
    if (!rows.ok) return fail(std::move(rows.error));
    return ok(lod2dict(rows.value));
}

std::optional<std::string> find(const VarMap& map, std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return text_of(it->second);
}

std::optional<std::string> find_nonempty(const VarMap& map, std::string_view name) {
    auto text = find(map, name);
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::string need(const VarMap& map, std::string_view name) { return text_of(value_of(map, name)); }

long long need_int(const VarMap& map, std::string_view name) { return int_of(value_of(map, name), name); }

long long to_int(std::string_view text, std::string_view name) {
    if (auto v = integer_of<long long>(lib::txt::strip(text))) return *v;
    throw std::runtime_error(fmt::format("\"{}\" is not a whole number: \"{}\"", name, lib::txt::printable(text)));
}

double need_float(const VarMap& map, std::string_view name) {
    const ordered_json& value = value_of(map, name);
    if (value.is_number()) return value.get<double>();
    std::string text = text_of(value);
    try {
        return lib::base::to_float(text);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(fmt::format("\"{}\" is not a number: \"{}\"", name, lib::txt::printable(text)));
    }
}

long long need_int(const ordered_json& row, std::string_view name) {
    if (!row.is_object() || !row.contains(name)) missing(name);
    return int_of(row.at(name), name);
}

const ordered_json& need_cell(const ordered_json& row, std::initializer_list<std::string_view> columns) {
    if (row.is_object())
        for (const auto column : columns)
            if (const auto it = row.find(column); it != row.end()) return *it;
    missing(columns);
}

void add_options(lib::argparse::Parser& parser, Options& options, bool always_ok) {
    if (always_ok) parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.option({"--defaults-file"}, &options.DEFAULTS_FILE,
                  fmt::format("MySQL/MariaDB client option file with user, password and host, "
                              "port or socket. Default: {}",
                              DEFAULT_DEFAULTS_FILE));
    parser.option({"--defaults-group"}, &options.DEFAULTS_GROUP,
                  fmt::format("Group of the option file to read. Default: {}", DEFAULT_DEFAULTS_GROUP));
    parser.option({"--timeout"}, &options.TIMEOUT,
                  fmt::format("Connect timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
    // Statements are bounded by the run, not by the connect time-out: an
    // audit of a large server may take far longer than a connect.
    parser.keep_fixed_run_bound();
}

Options parse_args(int argc, char** argv, const char* description, const char* version) {
    Options options;
    lib::argparse::Parser parser(description, version);
    add_options(parser, options);
    parser.parse(argc, argv);
    return options;
}

mysql_connection connection_of(const Options& options) {
    return {options.DEFAULTS_FILE, options.DEFAULTS_GROUP, options.TIMEOUT};
}

Connection open(const Options& options) {
    Connection conn = lib::base::coe(connect(connection_of(options)));
    (void)lib::base::coe(check_select_privileges(conn));
    return conn;
}

void require_engine(const EngineMap& engines, std::string_view key, std::string_view name) {
    auto it = engines.find(key);
    if (it == engines.end() || it->second.empty())
        lib::base::cu(fmt::format("{} Storage Engine not available.", name));
    if (it->second != "YES") lib::base::cu(fmt::format("{} Storage Engine is disabled.", name));
}

Reading read(const Options& options, const Reads& reads) {
    Connection conn = open(options);
    Reading reading;
    if (!reads.engine_key.empty()) {
        // Ending the run here closes the connection on the way out.
        require_engine(lib::base::coe(get_engines(conn)), reads.engine_key, reads.engine_name);
    }
    if (!reads.variables.empty()) reading.vars = lib::base::coe(get_vars(conn, reads.variables));
    if (!reads.status.empty()) reading.status = lib::base::coe(get_status(conn, reads.status));
    if (!reads.query.empty())
        reading.row = lib::base::coe(select(conn, reads.query, {}, FETCHONE, "the rule's statement"));
    close(conn);
    return reading;
}

std::string Verdict::warn(std::string_view prefix) {
    state = lib::base::get_worst(state, lib::base::STATE_WARN);
    return lib::base::state2str(lib::base::STATE_WARN, true, prefix);
}

std::string Verdict::advise(std::string_view setting, std::string_view relation, std::string_view value) {
    return fmt::format("{}. Set {} {} {}.", warn(), setting, relation, value);
}

std::string perfdata(const std::vector<Perf>& items) {
    std::string out;
    for (const auto& item : items) {
        const bool pct = item.unit == "%";
        out += lib::base::get_perfdata(item.label, item.value, item.unit, item.warn, {}, 0,
                                       pct ? lib::base::Value(100) : lib::base::Value());
    }
    return out;
}

void conclude(const Verdict& verdict, const Options& options) {
    lib::base::oao(verdict.message, verdict.state, verdict.perfdata, options.ALWAYS_OK);
}

int run_rule(const Rule& rule, int argc, char** argv) {
    return lib::base::run(
        [&rule](int c, char** v) {
            const Options options = parse_args(c, v, rule.description, rule.version);
            conclude(rule.judge(read(options, rule.reads)), options);
        },
        argc, argv);
}

std::string cell_text(const nlohmann::ordered_json& row, std::string_view column) {
    if (!row.is_object()) return {};
    const auto it = row.find(column);
    if (it == row.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

double cell_number(const nlohmann::ordered_json& row, std::string_view column) {
    if (!row.is_object()) return 0;
    const auto it = row.find(column);
    if (it == row.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return 0;
    try {
        return lib::base::Value(it->get<std::string>()).to_double();
    } catch (const std::exception&) {
        return 0;
    }
}

bool refused(std::string_view error) { return error.starts_with("Query failed: "); }

std::string quote_identifier(std::string_view name) {
    std::string out = "`";
    for (const char c : name) {
        out += c;
        if (c == '`') out += '`';
    }
    return out + "`";
}

}  // namespace lib::db_mysql
