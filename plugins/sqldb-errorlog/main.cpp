// sqldb-errorlog: counts the error, warning, start and shutdown lines of a
// MySQL/MariaDB server's error log: a file, the journal of a unit or the log
// of a container. The server tells where its log is; every run keeps that
// location in a cache, so that a run while the server is down still finds it.
// A run that finds no location says why: the connection's error, and the
// cache's when the cache could not be read.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;
using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_WARN;

// Finds the log, reads it, sorts its lines into four classes and turns each class into a message
// part, a state and a performance value. The location comes from --server-log, else from the
// server, else from the cache when the server cannot be reached; if the server is reached but
// names none, or the cache holds none, usual file names are tried. main_ then stores the location
// before reading anything, so that also a run that fails later leaves it for the next. The prefix
// of the location selects the reader: a container tool, journalctl or the file itself. Calls to cu
// and oao end the run, and the code after them relies on that.
constexpr const char* VERSION = "2024031201";
constexpr const char* DESCRIPTION =
    "Counts the errors, warnings, starts and shutdowns in the error log of a MySQL/MariaDB server: a file, "
    "a systemd unit's journal or a container's log.";

// Reading and storing must name the same file, otherwise a stored location is not found again.
constexpr const char* CACHE_FILE = "quorvane-monitoring-plugins-sqldb-errorlog.db";
// A text because it goes straight into the command lines of the container tools and journalctl.
// Files are not cut to it.
constexpr const char* MAXLINES = "30000";
constexpr long long BIG_LOG = 33554432;  // 32 MiB
// A log file is read whole; one beyond this is refused rather than
// exhausting the memory.
constexpr std::size_t MAX_LOG_BYTES = std::size_t{1} << 30;
constexpr std::size_t SHOWN = 5;  // lines kept from each end of a long list

struct Options : db::Options {
    // In minutes: 7200 are 5 days. main_ multiplies by 60 when it computes the expiry time.
    long long CACHE_EXPIRE = 7200;
    // Together with PORT this only forms the cache key. Servers checked from one host need
    // different pairs, or they overwrite each other's location.
    std::string HOSTNAME = "127.0.0.1";
    std::vector<std::string> IGNORE_PATTERN;
    std::vector<std::string> IGNORE_REGEX;
    long long PORT = 3306;
    // An empty text is treated like an option that was not given.
    std::optional<std::string> SERVER_LOG;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // Options derives from db::Options, so the shared database options land in the same object as
    // the ones added below.
    db::add_options(parser, o);
    parser.option({"--cache-expire"}, &o.CACHE_EXPIRE,
                  "Minutes the log location found is kept for runs while the server is down. Default: %(default)s");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  "Names the server in the location cache (the connection itself comes from the option file). "
                  "Default: %(default)s");
    parser.append({"--ignore-pattern"}, &o.IGNORE_PATTERN,
                  "Ignore any line that contains this text (case-insensitive). Can be given multiple times. "
                  "Default: none");
    parser.append({"--ignore-regex"}, &o.IGNORE_REGEX,
                  "Ignore any line in which this regular expression is found (the line in lower case). Can be "
                  "given multiple times. Default: none");
    parser.option({"--port"}, &o.PORT,
                  "Names the server in the location cache, with --hostname. Default: %(default)s");
    parser.option({"--server-log"}, &o.SERVER_LOG,
                  "The log: a file path, \"docker:NAME\", \"podman:NAME\", \"kubectl:NAME\" or "
                  "\"systemd:UNIT\". Default: found through the server");
    parser.parse(argc, argv);
    return o;
}

// True for a regular file, also when reached through a symbolic link, as stat follows links. A
// path holding a NUL is refused because c_str() would end there, and "a.log" would be tested in
// place of the longer name. A missing file and one in a directory that may not be searched both
// give false.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

// `name` inside `dir`, written without "." steps ("./x.err" as the server may report it).
std::string join_path(const std::string& dir, const std::string& name) {
    // Without a directory the name is returned as it is. "/var/lib/mysql/" and "./x.err" give
    // "/var/lib/mysql/x.err"; an absolute name replaces the directory, as is the rule for path's /
    // operator.
    if (dir.empty()) return name;
    return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Result of the search for the log. If both where and failure are empty, the server was asked and
// no log was found; failure may be set although where is, when the location came from the cache or
// from a usual file name.
struct Location {
    std::string where;    // empty: none found
    std::string datadir;  // as the server reported it; empty when unknown
    // Why the server could not be asked (and the cache, when that failed
    // too); empty when it was asked.
    std::string failure;
};

// The location an earlier run kept under the key; none when there is none
// (or it expired), an error when the cache file cannot be used.
lib::Result<std::optional<std::string>> cached_location(const std::string& key) {
    // An unusable cache is passed on as an error and not as "no location", so that find_location
    // can name both causes.
    auto conn = lib::cache::open("", CACHE_FILE);
    if (!conn.ok) return lib::fail(std::move(conn.error));
    auto value = lib::cache::read(conn.value, key);
    // Commits the removal of expired entries that reading met.
    if (value.ok) (void)lib::db_sqlite::commit(conn.value);
    return value;
}

Location find_location(const Options& o, const std::string& key) {
    // An explicit log needs no server, so the check also works without a connection. The data
    // directory stays unknown then, and a relative path is used as given.
    if (o.SERVER_LOG && !o.SERVER_LOG->empty()) return {*o.SERVER_LOG, {}};
    Location loc;
    std::string host;
    // A failed connection is no reason to stop here, so the result is examined by hand instead of
    // going through coe.
    auto conn = db::connect(db::connection_of(o));
    if (!conn.ok) {
        auto cached = cached_location(key);
        loc.where = cached.ok ? cached.value.value_or("") : "";
        // The connection's error is kept even when the cache knew a location; main_ shows it only
        // if no location turns up at all.
        loc.failure = cached.ok ? conn.error : fmt::format("{}. Cannot read the cache: {}", conn.error, cached.error);
    } else {
        (void)coe(db::check_select_privileges(conn.value));
        const db::VarMap vars = coe(db::get_vars(conn.value, {"datadir", "hostname", "log_error"}));
        db::close(conn.value);
        loc.where = db::find(vars, "log_error").value_or("");
        loc.datadir = db::find(vars, "datadir").value_or("");
        host = db::find(vars, "hostname").value_or("");
    }
    if (loc.where.empty()) {
        const std::string& d = loc.datadir;
        // The first existing file wins, so the order is a ranking: names made from the server's
        // host name come before the general ones, except that /var/log/mysql.log and
        // /var/log/mysqld.log precede those in /var/log/mysql. For host db1 with data directory
        // /var/lib/mysql the third try is /var/lib/mysql/db1.err. When the server could not be
        // asked, host and data directory are empty, which leaves the fixed names to find the log
        // by.
        for (const std::string& candidate : {
                 host + ".log", host + ".err", join_path(d, host + ".err"), join_path(d, host + ".log"),
                 join_path(d, "mysql_error.log"), std::string("/var/log/mysql.log"),
                 std::string("/var/log/mysqld.log"), "/var/log/mysql/" + host + ".err",
                 "/var/log/mysql/" + host + ".log", std::string("/var/log/mysql/mysql_error.log")}) {
            if (is_regular_file(candidate)) {
                loc.where = candidate;
                break;
            }
        }
    }
    return loc;
}

std::string command_text(const std::vector<std::string>& argv) {
    // The arguments contain names from an option or the server's settings, so the text is made
    // printable before it goes into a message.
    return lib::txt::printable_whole(fmt::format("{}", fmt::join(argv, " ")));
}

// Standard output of a log tool; a tool that fails ends the run UNKNOWN.
std::string tool_output(const std::vector<std::string>& argv, std::string_view error_format) {
    // Two kinds of failure are told apart: a command that gives no result is handled by coe, one
    // that ran and returned non-zero by the message below. The format must take three values in
    // this order: command, exit code, error output. It is a run-time text, so the compiler does
    // not check that.
    const auto r = coe(lib::shell::shell_exec(argv));
    if (r.retc != 0)
        lib::base::cu(fmt::format(fmt::runtime(error_format), command_text(argv), r.retc,
                                  lib::txt::strip(r.err)));
    return r.out;
}

// The lists are not exclusive: one line can be in several. Each keeps the order of the log, so the
// last element is the latest match.
struct Lines {
    std::vector<std::string> errors, warnings, starts, shutdowns;
};

// Tests each line in lower case but stores it as written. A line that matches an ignore rule is
// dropped before any class is looked at, so it counts nowhere.
Lines classify(std::string_view content, const Options& o) {
    std::vector<std::string> patterns;
    // Patterns are put in lower case to match the lowered line. The regular expressions are not,
    // so a capital letter in one matches nothing.
    for (const auto& p : o.IGNORE_PATTERN) patterns.push_back(lib::txt::lower(p));
    std::vector<lib::txt::Regex> regexes;
    // All expressions are compiled before the first line is read, so a faulty one is noticed even
    // when the log is empty of lines to ignore.
    for (auto& compiled : lib::txt::compile_regex(o.IGNORE_REGEX, "--ignore-regex"))
        regexes.push_back(coe(std::move(compiled)));
    Lines out;
    for (const auto line : lib::txt::split_lines(content)) {
        const std::string low = lib::txt::lower(line);
        bool ignored = false;
        // An empty pattern is found in each line and would therefore ignore the whole log.
        for (const auto& p : patterns) ignored = ignored || low.find(p) != std::string::npos;
        for (const auto& r : regexes) ignored = ignored || r.found_in(low);
        if (ignored) continue;
        const auto has = [&](std::string_view word) { return low.find(word) != std::string::npos; };
        // The level outweighs the wording: "0 [Warning] Error reading packet" goes to the warnings
        // only. An "[ERROR]" line that mentions a warning is listed in both classes.
        if (has("error") && !has("logging to") && !has(" [warning] ")) out.errors.emplace_back(line);
        if (has("warning")) out.warnings.emplace_back(line);
        // InnoDB writes a shutdown line of its own, which would make one server stop count twice.
        if (has("shutdown complete") && !has("innodb")) out.shutdowns.emplace_back(line);
        // Searched in the line as written, so unlike the tests above this one depends on upper and
        // lower case.
        if (line.find("ready for connections") != std::string_view::npos) out.starts.emplace_back(line);
    }
    return out;
}

std::string listing(const std::vector<std::string>& lines) {
    std::vector<std::string> shown;
    // Ten lines are shown whole; of eleven, the sixth gives way to "...". The assertion-free
    // slices below need at least SHOWN lines, which this condition guarantees.
    if (lines.size() > 2 * SHOWN) {
        shown.assign(lines.begin(), lines.begin() + SHOWN);
        shown.emplace_back("...");
        shown.insert(shown.end(), lines.end() - SHOWN, lines.end());
    } else {
        shown = lines;
    }
    // Only the separators carry "* "; the one before the first line comes from the class titles in
    // main_.
    return fmt::format("{}", fmt::join(shown, "\n* "));
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    const std::string key = fmt::format("{}-{}", o.HOSTNAME, o.PORT);
    Location loc = find_location(o, key);
    // A failed connection is reported only when neither the cache nor the usual file names gave a
    // location; otherwise the run goes on with what was found.
    if (loc.where.empty() && !loc.failure.empty()) lib::base::cu(loc.failure);
    if (loc.where.empty())
        lib::base::cu("No log file set (set `log_error` in MySQL/MariaDB config or use the check's "
                      "`--server-log` parameter).");
    // Whatever has none of the four prefixes and is not "stderr" is taken as a file path. Only
    // such a value may be joined with the data directory; "docker:db" would otherwise turn into a
    // path.
    const bool is_file = !loc.where.starts_with("docker:") && !loc.where.starts_with("podman:") &&
                         !loc.where.starts_with("kubectl:") && !loc.where.starts_with("systemd:") &&
                         loc.where != "stderr";
    // A relative file is inside the server's data directory; the cache keeps
    // it resolved, so that a run while the server is down reads the same file.
    if (is_file && !loc.where.starts_with("/") && !loc.datadir.empty()) loc.where = join_path(loc.datadir, loc.where);
    (void)lib::cache::set(key, loc.where, lib::time::now() + o.CACHE_EXPIRE * 60, "", CACHE_FILE);
    // Comes after the location is stored, so a later run without the server gets "stderr" from the
    // cache and gives this answer too. The expiry is renewed on each run that gets this far, also
    // when the location itself came from the cache.
    if (loc.where == "stderr") lib::base::cu("log_error is set to STDERR, so this check can't read stderr.");

    int state = STATE_OK;
    std::string msg, perfdata, content;
    const std::string& where = loc.where;
    // The place comes from an option or from the server's settings.
    const std::string shown = lib::txt::printable_whole(where);
    if (where.starts_with("docker:") || where.starts_with("podman:") || where.starts_with("kubectl:")) {
        // The prefix doubles as the program to call: "docker:db" runs docker logs --tail=30000 db.
        const auto colon = where.find(':');
        const std::string name(lib::txt::strip(std::string_view(where).substr(colon + 1)));
        // A name the tool would read as one of its options is no container.
        if (name.empty() || name.front() == '-')
            lib::base::cu(fmt::format("`{}` does not name a container.", shown));
        content = tool_output({where.substr(0, colon), "logs", fmt::format("--tail={}", MAXLINES), name},
                              "{} exited with error ({}, {}).");
        msg += fmt::format("Src: {}, ", shown);
    } else if (where.starts_with("systemd:")) {
        // The 8 is the length of "systemd:".
        const std::string unit(lib::txt::strip(std::string_view(where).substr(8)));
        // The unit is joined to its option, so a name starting with a hyphen is not read as an
        // option of its own. --boot limits the journal to the current boot, so earlier messages
        // are not counted.
        content = tool_output({"journalctl", "--lines", MAXLINES, "--boot", "--unit=" + unit},
                              "`{}` exited with error ({}, {}).");
        msg += fmt::format("Src: {}, ", shown);
    } else {
        const std::string& path = where;
        if (!is_regular_file(path))
            lib::base::oao(fmt::format("Logging seems to be configured, but `{}` does not seem to be an existing "
                                       "regular file. Check the path and file permissions, or provide the "
                                       "`--server-log` parameter.",
                                       shown),
                           STATE_WARN);
        auto read = lib::disk::read_bytes(path, MAX_LOG_BYTES);
        if (!read.ok) lib::base::cu(fmt::format("I/O error \"{}\" while reading {}", read.error, shown));
        content = std::move(read.value);
        // Measured on the bytes read, so the size shown belongs to the same content that is
        // classified, even if the server writes on meanwhile.
        const auto size = static_cast<long long>(content.size());
        // An empty file means different things by origin. If the location was found automatically,
        // the run ends UNKNOWN and asks for an explicit file; if the user named it, it ends OK.
        if (size == 0) {
            if (!o.SERVER_LOG || o.SERVER_LOG->empty())
                lib::base::cu(fmt::format("Log file {} is empty. Assuming log-rotation. Use `--server-log` for "
                                          "explicit file.",
                                          shown));
            lib::base::oao(fmt::format("Log file {} is empty. `--server-log` is set explicitely, so assuming "
                                       "log-rotation.",
                                       shown),
                           STATE_OK);
        }
        msg += fmt::format("Src: Log file {} (size: {}), ", shown, lib::human::bytes2human(static_cast<double>(size)));
        perfdata += lib::base::get_perfdata("sqldb_errorlog_size", size, "B", {}, {}, 0);
        // A file of exactly 32 MiB already warns. The run continues, and error lines can still
        // raise the state to critical.
        if (size >= BIG_LOG) {
            state = STATE_WARN;
            msg += fmt::format("bigger than 32 MiB{} (you should analyze why or implement a rotation log strategy "
                               "such as logrotate), ",
                               lib::base::state2str(STATE_WARN, true, " "));
        }
    }

    // Whatever to_text returns lives until this statement ends, which is enough because Lines
    // holds copies and no views into it.
    const Lines lines = classify(lib::txt::to_text(content), o);
    std::string body;
    // Holds a reference to its list, so it must not outlive `lines`.
    struct Class {
        const std::vector<std::string>& lines;
        const char* noun;
        int state;
        const char* title;
        const char* label;
    };
    // This order is that of the message, the listings and the performance values. Starts and
    // shutdowns carry STATE_OK and so never worsen the result.
    for (const Class& c : {Class{lines.errors, "error", STATE_CRIT, "\nErrors:\n* {}\n", "mysql_error_lines"},
                           Class{lines.warnings, "warning", STATE_WARN, "\nWarnings:\n* {}\n", "mysql_warning_lines"},
                           Class{lines.starts, "start", STATE_OK, "\nStarts:\n* {}\n", "mysql_startups"},
                           Class{lines.shutdowns, "shutdown", STATE_OK, "\nShutdowns:\n* {}\n", "mysql_shutdowns"}}) {
        const auto n = static_cast<long long>(c.lines.size());
        // An empty class adds no text, and back() below needs at least one line. Its performance
        // value is still written as 0, so the series has no gaps.
        if (n > 0) {
            state = lib::base::get_worst(state, c.state);
            msg += fmt::format("{} {}{} (last: {}), ", n, lib::txt::pluralize(c.noun, n),
                               lib::base::state2str(c.state, true, " "), c.lines.back());
            body += fmt::format(fmt::runtime(c.title), listing(c.lines));
        }
        perfdata += lib::base::get_perfdata(c.label, n, {}, {}, {}, 0);
    }
    // Each part ends with a comma and a blank; this removes the last pair. Every path to this
    // point has added a "Src:" part, so the text is long enough.
    msg.resize(msg.size() - 2);
    lib::base::oao(msg + "\n" + body, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
