// tabular-query: loads a CSV file (local, over HTTP(S) or from an SMB share)
// into an SQLite table and judges the results of a warning and a critical
// query against Nagios ranges.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/csv.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/smb.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;

using json = nlohmann::ordered_json;
using lib::base::coe;
using lib::base::cu;

constexpr const char* VERSION = "2024060301";
constexpr const char* DESCRIPTION =
    "Loads a CSV file into an SQLite table and runs a warning and/or a critical SELECT query against "
    "it. A query's value is the single cell it returns, or else its number of rows; it is judged "
    "against a Nagios range.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CHUNKSIZE = 1000;
constexpr const char* DEFAULT_DELIMITER = ",";
constexpr const char* DEFAULT_QUOTECHAR = "\"";
constexpr bool DEFAULT_SKIP_HEADER = false;
constexpr long long DEFAULT_TIMEOUT = 3;

// Start of the names of the database and the CSV copy in the temporary directory. The tests build
// the same names by hand.
constexpr const char* FILE_PREFIX = "quorvane-monitoring-plugins-tabular-query-";
// Results of up to twice this many rows are shown whole. listing() spells the number out in its
// text, so both must change together.
constexpr std::size_t SHOWN_AT_EACH_END = 5;

// An optional member tells an option not given from an empty one, which matters for NEWLINE, whose
// empty text has a meaning of its own. COLUMNS_QUERY is plain because the parser requires it.
struct Options {
    api::Connection net{.TIMEOUT = DEFAULT_TIMEOUT};
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CHUNKSIZE = DEFAULT_CHUNKSIZE;
    std::string COLUMNS_QUERY;
    std::optional<std::string> CRIT;
    std::optional<std::string> CRITICAL_QUERY;
    std::string DELIMITER = DEFAULT_DELIMITER;
    std::optional<std::string> FILENAME;
    std::optional<std::string> NEWLINE;
    std::optional<std::string> PASSWORD;
    std::string QUOTECHAR = DEFAULT_QUOTECHAR;
    bool SKIP_HEADER = DEFAULT_SKIP_HEADER;
    std::optional<std::string> URL;
    std::optional<std::string> USERNAME;
    std::optional<std::string> WARN;
    std::optional<std::string> WARNING_QUERY;
};

// The parser gets the addresses of o's members and fills them in parse(), so o must stay in place
// until then. The shared connection options are added at three places, which keeps the
// registrations in alphabetical order.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--chunksize"}, &o.CHUNKSIZE,
                  fmt::format("Number of CSV rows imported between two commits. Default: {}", DEFAULT_CHUNKSIZE));
    parser
        .option({"--columns-query"}, &o.COLUMNS_QUERY,
                "Column definitions of the table \"data\" in SQL, for example "
                "\"col1 INTEGER PRIMARY KEY, col2 TEXT NOT NULL\".")
        .required();
    parser.option({"-c", "--critical"}, &o.CRIT, "Set the critical threshold (a Nagios range) for the value of "
                  "the critical query. Default: none", lib::args::RANGE_OR_NONE);
    parser.option({"--critical-query"}, &o.CRITICAL_QUERY, "SELECT statement run for the critical judgement.");
    parser.option({"--delimiter"}, &o.DELIMITER,
                  fmt::format("CSV field delimiter. Default: {}", DEFAULT_DELIMITER));
    parser.option({"--filename"}, &o.FILENAME, "Path to a local CSV file. Excludes -u / --url.");
    api::add_options(parser, o.net, {{api::Field::Insecure}});
    parser.option({"--newline"}, &o.NEWLINE,
                  "Line ends of the CSV file: not given, any of \\n, \\r and \\r\\n ends a line; an empty "
                  "text, the same, but line ends inside quoted fields are kept as they are; any other "
                  "text, only that text ends a line.");
    api::add_options(parser, o.net, {{api::Field::NoProxy}});
    parser.option({"--password"}, &o.PASSWORD, "SMB password, or the password of HTTP Basic authentication.");
    parser.option({"--quotechar"}, &o.QUOTECHAR,
                  fmt::format("CSV quote character. Default: {}", DEFAULT_QUOTECHAR));
    parser.flag({"--skip-header"}, &o.SKIP_HEADER, "Skip the first row of the CSV file.");
    api::add_options(parser, o.net, {{api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.option({"-u", "--url"}, &o.URL,
                  "URL of the CSV file, beginning with \"http://\", \"https://\" or \"smb://\". Excludes "
                  "--filename.");
    parser.option({"--username"}, &o.USERNAME, "SMB user, or the user of HTTP Basic authentication.");
    parser.option({"-w", "--warning"}, &o.WARN, "Set the warning threshold (a Nagios range) for the value of "
                  "the warning query. Default: none", lib::args::RANGE_OR_NONE);
    parser.option({"--warning-query"}, &o.WARNING_QUERY, "SELECT statement run for the warning judgement.");
    parser.parse(argc, argv);
    // A query of blanks is no query.
    for (auto* query : {&o.WARNING_QUERY, &o.CRITICAL_QUERY})
        if (*query && lib::txt::strip(**query).empty()) query->reset();
    return o;
}

// Runs on the same source and queries share the database and the CSV copy.
// Each holds this lock on the database file from writing the copy until its
// queries are done, so that it loads the table alone and judges exactly the
// rows it loaded. The lock is flock(2), which SQLite's own record locks do
// not touch; it is released when the object goes, after the database
// connection is closed (closing a descriptor of the file earlier would drop
// SQLite's locks).
class RunLock {
public:
    // There is no O_CREAT, so the database file must exist already, and O_NOFOLLOW makes a
    // symbolic link at its name an error. O_CLOEXEC keeps the descriptor, and with it the lock,
    // out of programs this one might start.
    explicit RunLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
        if (fd_ < 0)
            cu(fmt::format("I/O error \"{}\" while opening {}", std::strerror(errno), lib::txt::printable(path)));
        const lib::deadline::Label waiting(
            fmt::format("another run to release the lock on {}", lib::txt::printable(path)));
        // flock blocks while another run holds the lock. A signal may interrupt it with EINTR,
        // which is no failure, so the call is made again.
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR)
                cu(fmt::format("I/O error \"{}\" while locking {}", std::strerror(errno), lib::txt::printable(path)));
    }
    ~RunLock() { ::close(fd_); }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    int fd_;
};

// The CSV text behind the URL.
std::string download(const Options& args) {
    const std::string& url = *args.URL;
    if (coe(lib::url::source_protocol(url)) == "smb") {
        auto file = coe(lib::smb::open_file(url.substr(6), args.USERNAME.value_or(""),
                                            args.PASSWORD.value_or(""), args.net.TIMEOUT));
        return coe(file.read_all());
    }
    lib::url::FetchOptions fetch = api::fetch_options(args.net);
    // Basic authentication needs both parts; with only a user or only a password, no header is
    // added.
    if (args.USERNAME && args.PASSWORD) fetch.header.push_back(lib::url::basic_auth(*args.USERNAME, *args.PASSWORD));
    return coe(lib::url::fetch(url, fetch));
}

bool reads_as_number(const std::string& text) {
    try {
        (void)lib::base::to_float(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The defaults are the full result of a query that is not given or returns no rows: value 0, OK
// and no table.
struct Judged {
    lib::base::Value value = 0LL;
    int state = lib::base::STATE_OK;
    lib::base::TableRows rows;
    bool shortened = false;
};

// Runs one query and judges its value. A single cell is the value itself, so a count(*) of 12
// gives 12; other shapes give the number of rows, so one row of two columns gives 1. A lone cell
// holding text such as "a" ends the run with an error, though two such rows would count as 2.
Judged judge(lib::db_sqlite::Connection& db, const std::optional<std::string>& query,
             const std::optional<std::string>& range, bool critical, const char* which) {
    Judged j;
    if (!query) return j;
    json result = coe(lib::db_sqlite::select(db, *query));
    // Returns before the range is looked at: a range of 1: would raise an alarm at 0, yet no rows
    // is OK.
    if (result.empty()) return j;
    if (result.size() == 1 && result[0].size() == 1) {
        const json& cell = result[0].front();
        // Integers are taken first because is_number() is true for them too and would turn them
        // into doubles. Text that reads as a number stays text in the value.
        if (cell.is_number_integer()) j.value = cell.get<long long>();
        else if (cell.is_number()) j.value = cell.get<double>();
        else if (cell.is_string() && reads_as_number(cell.get<std::string>())) j.value = cell.get<std::string>();
        else
            throw std::runtime_error(fmt::format("The {} query returned {}, which is no number to judge.", which,
                                                 lib::txt::printable(lib::txt::json2str(cell))));
    } else {
        j.value = static_cast<long long>(result.size());
    }
    // From 11 rows on, the two parts cannot overlap and the subtraction cannot fall below zero. Of
    // 12 rows, indexes 0 to 4 and 7 to 11 are kept; the value set above is still 12.
    if (result.size() > 2 * SHOWN_AT_EACH_END) {
        j.shortened = true;
        for (std::size_t i = 0; i < SHOWN_AT_EACH_END; ++i) j.rows.push_back(result[i]);
        for (std::size_t i = result.size() - SHOWN_AT_EACH_END; i < result.size(); ++i) j.rows.push_back(result[i]);
    } else {
        for (auto& row : result) j.rows.push_back(std::move(row));
    }
    const lib::base::Value threshold = range;
    // The range fills only the slot of its own severity, so a warning query gives WARNING at
    // worst: 12 with -w 10 lies outside 0 to 10 and gives WARNING, while 12 with -c 10 gives
    // CRITICAL.
    j.state = critical ? lib::base::get_state(j.value, {}, threshold, "range")
                       : lib::base::get_state(j.value, threshold, {}, "range");
    return j;
}

// The noun follows the value, not the rows: a single cell of 7 reads "7 results", and 1 reads "1
// result". An OK state adds nothing at the end.
std::string phrase(const Judged& j, const std::string& query, const char* which) {
    return fmt::format("{} {} from {} query `{}`{}", j.value.text(),
                       lib::txt::pluralize("result", j.value.to_double()), which, query,
                       lib::base::state2str(j.state, true, " "));
}

std::string listing(Judged& j) {
    std::string text;
    if (j.shortened) text += "\nAttention: Table below is truncated, showing the 5 first and the 5 last items.\n";
    // front() needs at least one row. Its keys, in their order, serve both as the columns to show
    // and as their headings.
    if (!j.rows.empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : j.rows.front().items()) keys.push_back(key);
        text += "\n" + lib::base::get_table(j.rows, keys, keys);
    }
    return text;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    if (!args.WARNING_QUERY && !args.CRITICAL_QUERY) cu("Nothing to check, no queries provided.");
    if (args.FILENAME && args.URL)
        cu("The --filename and -u / --url parameter are mutually exclusive. Please only use one.");
    if (!args.FILENAME && !args.URL) cu("Nothing to read, give --filename or -u / --url.");

    const std::string source = args.FILENAME ? *args.FILENAME : *args.URL;
    // Only the source and the two queries go into the key, so runs that differ just in ranges or
    // CSV settings share one database and take turns.
    const std::string key =
        lib::db_sqlite::sha1sum(source + args.WARNING_QUERY.value_or("") + args.CRITICAL_QUERY.value_or(""));

    std::optional<std::string> text;
    // Downloading comes before the database is opened and locked, so a slow server does not keep
    // other runs waiting for the lock, and a failed download creates no database.
    if (args.URL) text = download(args);

    const std::string db_file = fmt::format("{}{}.db", FILE_PREFIX, key);
    std::optional<RunLock> lock;  // outlives db
    auto db = coe(lib::db_sqlite::connect("", db_file));
    // connect() has to come first, since RunLock opens the file without creating it. The path must
    // be that of the file connect() opened, or the lock would guard something else.
    lock.emplace(fmt::format("{}/{}", lib::disk::get_tmpdir(), db_file));

    std::string csv_file;
    if (args.FILENAME) {
        csv_file = *args.FILENAME;
    } else {
        // The copy carries the same key as the database, so the lock on the database covers it too
        // and no other run replaces it during the import. A local file is read where it is.
        csv_file = fmt::format("{}/{}{}.csv", lib::disk::get_tmpdir(), FILE_PREFIX, key);
        coe(lib::disk::replace_file(csv_file, *text));
    }

    // Rows are committed in chunks: with the default of 1000, a file of 3000 rows is partly loaded
    // between commits, visible to other connections. Hence the lock is held from before this call
    // until the queries are done.
    coe(lib::csv::import_csv(db, csv_file, lib::csv::DEFAULT_CSV_TABLE, args.COLUMNS_QUERY,
                             {.skip_header = args.SKIP_HEADER,
                              .delimiter = args.DELIMITER,
                              .quotechar = args.QUOTECHAR,
                              .chunksize = args.CHUNKSIZE,
                              .newline = args.NEWLINE}));

    Judged warn = judge(db, args.WARNING_QUERY, args.WARN, false, "warning");
    Judged crit = judge(db, args.CRITICAL_QUERY, args.CRIT, true, "critical");
    db.close();
    // A query not given counts as OK here and cannot hide the other's state; WARNING and CRITICAL
    // together give CRITICAL.
    const int state = lib::base::get_worst(warn.state, crit.state);

    std::string msg;
    if (args.WARNING_QUERY) msg += phrase(warn, *args.WARNING_QUERY, "warning");
    if (args.WARNING_QUERY && args.CRITICAL_QUERY) msg += " and ";
    if (args.CRITICAL_QUERY) msg += phrase(crit, *args.CRITICAL_QUERY, "critical");
    msg += "\n";
    msg += listing(warn);
    msg += listing(crit);

    // Both names are reported even if only one query is given; the other's value is then 0.
    const std::string perfdata =
        lib::base::get_perfdata("cnt_warn", warn.value) + lib::base::get_perfdata("cnt_crit", crit.value);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
