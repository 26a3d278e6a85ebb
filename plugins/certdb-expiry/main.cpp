// certdb-expiry: the certificates and revocation lists that the XCA
// certificate manager keeps in a MySQL/MariaDB database: days left until each
// valid certificate expires and until the newest CRL needs its next update,
// read from the certificates themselves with the openssl tool.
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"
#include "lib/io/shell.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;
using lib::base::STATE_OK;
using lib::base::STATE_UNKNOWN;

constexpr const char* VERSION = "2024031201";
constexpr const char* DESCRIPTION =
    "Checks the expiry of the certificates and the next update of the newest CRL kept in an XCA database "
    "on MySQL/MariaDB.";

// Both commands read the PEM text from standard input, so nothing is written to disk. They print
// "name=date" lines, from which the caller picks one by its key; -dates also prints notBefore.
constexpr const char* X509_CMD = "openssl x509 -noout -dates -in /dev/stdin";
constexpr const char* CRL_CMD = "openssl crl -noout -nextupdate -in /dev/stdin";
// The shell's exit status for a command it cannot find. It separates a missing openssl, which ends
// the run, from an entry that openssl rejects, which only makes that entry UNKNOWN.
constexpr int SHELL_NOT_FOUND = 127;

// The database frame's connection options (no --always-ok), and the
// plugin's own.
struct Options : db::Options {
    // Both thresholds are inclusive numbers of days left. With the defaults 5 days are critical, 6
    // to 14 a warning and 15 OK. Negative values work too: -1 is reached only after expiry.
    long long CRIT = 5;
    std::string PREFIX;
    long long WARN = 14;
};

// The parser writes through the pointers into o, so the values set in the struct stay in force for
// options that are not given.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the CRIT threshold in days left. Default: <= %(default)s");
    db::add_options(parser, o, false);
    parser.option({"--prefix"}, &o.PREFIX, "Table prefix of the certificate database. Default: none");
    parser.option({"-w", "--warning"}, &o.WARN,
                  "Set the WARN threshold in days left. Default: <= %(default)s");
    parser.parse(argc, argv);
    return o;
}

// The date-time after "<key>=" in openssl's output, none when there is no
// such line. openssl could not run at all: the run ends UNKNOWN.
std::optional<std::string> openssl_date(const char* cmd, const std::string& pem, std::string_view key) {
    lib::shell::ExecOptions opts;
    // The certificate text goes in as input and not as part of the shell command, so it needs no
    // quoting.
    opts.stdin_text = pem;
    const auto r = coe(lib::shell::shell_exec(cmd, opts));
    if (r.retc == SHELL_NOT_FOUND)
        lib::base::cu(fmt::format("openssl could not be run: {}", lib::txt::strip(r.err)));
    // The key includes its "=", so the text after the first "=" is the date: "notAfter=Jan  1
    // 00:00:00 2030 GMT" gives "Jan  1 00:00:00 2030 GMT". Other exit codes are not looked at;
    // without a matching line the result is empty.
    for (const auto line : lib::txt::split_lines(r.out))
        if (line.starts_with(key)) return std::string(line.substr(line.find('=') + 1));
    return std::nullopt;
}

struct Judged {
    // UNKNOWN is the default so that an entry without a date, for which judge() returns an empty
    // Judged, cannot pass as OK.
    int state = STATE_UNKNOWN;
    std::string when;  // empty when openssl gave no date
};

// openssl prints the dates in GMT: the days left count from now in UTC.
Judged judge(const std::optional<std::string>& date, const Options& o) {
    if (!date) return {};
    const lib::time::DateTime at = lib::time::timestr2datetime(lib::txt::strip(*date), "%b %d %H:%M:%S %Y %Z");
    const std::time_t now = std::time(nullptr);
    // The two DateTime values are subtracted without any zone, so the current time must be in UTC
    // as well. Local time twelve hours ahead could make the count a day short. tm counts years
    // from 1900 and months from 0, hence the additions.
    std::tm utc{};
    gmtime_r(&now, &utc);
    const lib::time::DateTime now_utc{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                      utc.tm_hour,         utc.tm_min,     utc.tm_sec};
    // Rounds down, not towards zero. 5 days and 1 hour left are 5 days, and a certificate that
    // expired an hour ago has -1 day left, where truncation would give 0.
    const auto days = static_cast<long long>(std::floor((at - now_utc) / 86400));
    return {lib::base::get_state(days, o.WARN, o.CRIT, "le"), lib::time::format(at)};
}

std::string pem(std::string_view type, std::string_view body) {
    return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----", type, body);
}

std::string verb(long long n) { return n == 1 ? "is" : "are"; }

// The state starts as OK and can only get worse with each entry. A failed connection or query ends
// the run inside coe(), before any report. An empty database therefore ends OK with zero counts.
void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    db::Connection conn = coe(db::connect(db::connection_of(o)));
    // A name cannot be bound as a query parameter, so it is quoted, and only after the prefix is
    // joined to it: the prefix "p`x_" with "certs" becomes `p``x_certs`.
    const auto q = [&](std::string_view name) { return db::quote_identifier(o.PREFIX + std::string(name)); };
    // Revoked certificates have an invaldate and are left out. The serial column carries the table
    // prefix too, so the alias gives it one fixed name for the code below.
    const db::Rows certs = coe(db::select(
        conn, fmt::format("select `name`, `cert`, `ca`, {} as `serial` from `xca`.{} where `invaldate` is null;",
                          q("certs_serial"), q("view_certs")),
        {}, "the certificates"));

    int state = STATE_OK;
    long long cert_count = 0, cert_expiring = 0, crl_count = 0, crl_expiring = 0;
    lib::base::TableRows cert_rows, crl_rows;
    for (const auto& row : certs) {
        ++cert_count;
        const std::string b64 = db::cell_text(row, "cert");
        // Puts a line break after the first ten characters, which does not change the decoded
        // bytes. A text of ten characters or fewer, such as "Zm9vYmFy", stays whole, so no empty
        // line appears before the END line.
        const std::string body = b64.size() > 10 ? b64.substr(0, 10) + "\n" + b64.substr(10) : b64;
        const Judged j = judge(openssl_date(X509_CMD, pem("CERTIFICATE", body), "notAfter="), o);
        state = lib::base::get_worst(state, j.state);
        // Expired certificates count as expiring, unreadable ones do not: they show only in the
        // table and in the overall state.
        if (j.state != STATE_OK && j.state != STATE_UNKNOWN) ++cert_expiring;
        const bool is_ca = db::cell_number(row, "ca") == 1;
        // The keys must match the column names given to get_table() below.
        cert_rows.push_back({{"name", db::cell_text(row, "name")},
                             {"ca", is_ca ? "y" : "n"},
                             {"serial", db::cell_text(row, "serial")},
                             {"date", j.when},
                             {"state", lib::base::state2str(j.state, false)}});
    }

    // Only the newest list is judged, so an outdated older one has no effect. FETCHONE yields the
    // row itself instead of a list of rows.
    const auto crl = coe(db::select(
        conn, fmt::format("select `name`, `crl` from `xca`.{} order by `date` desc limit 1;", q("view_crls")), {},
        db::FETCHONE, "the newest CRL"));
    db::close(conn);
    // Without any CRL there is no object: the count stays 0, the state is untouched and the CRL
    // table is left out.
    if (crl.is_object()) {
        ++crl_count;
        const Judged j = judge(
            openssl_date(CRL_CMD, pem("X509 CRL", db::cell_text(crl, "crl")), "nextUpdate="), o);
        state = lib::base::get_worst(state, j.state);
        if (j.state != STATE_OK && j.state != STATE_UNKNOWN) ++crl_expiring;
        crl_rows.push_back({{"name", db::cell_text(crl, "name")},
                            {"date", j.when},
                            {"state", lib::base::state2str(j.state, false)}});
    }

    // Each sentence brings its own trailing blank, so the optional ones can follow directly. With
    // nothing expiring the first line ends in that blank.
    std::string msg = fmt::format("{} {} and {} {} checked. ", cert_count,
                                  lib::txt::pluralize("Certificate", cert_count), crl_count,
                                  lib::txt::pluralize("CRL", crl_count));
    if (cert_expiring > 0)
        msg += fmt::format("{} {} {} expiring. ", cert_expiring, lib::txt::pluralize("Certificate", cert_expiring),
                           verb(cert_expiring));
    if (crl_expiring > 0)
        msg += fmt::format("{} {} {} expiring.", crl_expiring, lib::txt::pluralize("CRL", crl_expiring),
                           verb(crl_expiring));
    if (!cert_rows.empty())
        msg += "\n\nCertificates:\n" + lib::base::get_table(cert_rows, {"name", "ca", "serial", "date", "state"},
                                                            {"commonName", "CA", "Serial", "Expiry date", "State"});
    if (!crl_rows.empty())
        msg += "\nCRLs:\n" +
               lib::base::get_table(crl_rows, {"name", "date", "state"}, {"commonName", "Expiry date", "State"});
    lib::base::oao(msg, state);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
