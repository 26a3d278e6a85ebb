// sqldb-throughput: uptime, queries per second, connections, traffic and the
// read/write split of a MySQL/MariaDB server; informational, always OK.
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;

// Turns one reading of ten status counters into a line of text and its perfdata. main_ parses the
// options, db::read fetches the counters named in READS, judge computes from them without touching
// the server, and db::conclude reports the verdict. judge raises no warning on any path, so the
// figures never change the state. The message carries shortened numbers, the perfdata the full
// ones.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Shows the MySQL/MariaDB query and traffic figures.";

// judge looks up precisely these names, so a counter added there has to be listed here too.
constexpr std::string_view STATUS[] = {"Bytes_received", "Bytes_sent", "Com_delete", "Com_insert", "Com_replace",
                                       "Com_select",     "Com_update", "Connections", "Questions", "Uptime"};
constexpr db::Reads READS = {
    .status = STATUS,
};

// The share as the message shows it: one decimal, the integers 0 and 100
// as they are.
std::string shown(const Value& share) {
    // A share that was never computed is still an Int and prints as "0" or "100"; a computed
    // 66.666... prints as "66.7". Only the message is rounded this way.
    return share.kind() == Value::Kind::Int ? share.text() : lib::base::num2str(lib::base::round1(share.to_double()));
}

db::Verdict judge(const db::Reading& r) {
    const double questions = db::need_float(r.status, "Questions");
    const double uptime = db::need_float(r.status, "Uptime");
    // A server up for less than a second has no rate yet.
    const double qps = uptime > 0 ? lib::base::round1(questions / uptime) : 0.0;
    const long long reads = db::need_int(r.status, "Com_select");
    // The split covers these five statement counters only, so it is not a share of Questions.
    const long long writes = db::need_int(r.status, "Com_delete") + db::need_int(r.status, "Com_insert") +
                             db::need_int(r.status, "Com_update") + db::need_int(r.status, "Com_replace");
    // These integers stand when nothing was read. A server with neither reads nor writes therefore
    // shows 0%/100%, and the division below never meets a zero sum.
    Value read_share(0);
    Value write_share(100);
    if (reads != 0) {
        // The casts come before the division, as 2 / 3 in integers would be 0. Two reads and one
        // write give 66.66...
        const double pct = static_cast<double>(reads) / static_cast<double>(reads + writes) * 100;
        read_share = pct;
        // Taken from 100 instead of being divided anew, so the two shares complement each other.
        write_share = 100 - pct;
    }

    db::Verdict v;
    v.message = fmt::format("Up {} ({} q [{} qps], {} conn, TX: {}, RX: {}); Read/Write: {}%/{}%",
                            lib::human::seconds2human(uptime), number2human(questions), number2human(qps),
                            number2human(db::need_float(r.status, "Connections")),
                            number2human(db::need_float(r.status, "Bytes_sent")),
                            number2human(db::need_float(r.status, "Bytes_received")), shown(read_share),
                            shown(write_share));
    // Counters are passed on as the server gave them: 90061 questions stay 90061 here, though the
    // message says 90.1K. qps is a rate and has no unit.
    v.perfdata = db::perfdata({
        {"mysql_bytes_received", db::need(r.status, "Bytes_received"), "B"},
        {"mysql_bytes_sent", db::need(r.status, "Bytes_sent"), "B"},
        {"mysql_com_delete", db::need(r.status, "Com_delete"), "c"},
        {"mysql_com_insert", db::need(r.status, "Com_insert"), "c"},
        {"mysql_com_replace", db::need(r.status, "Com_replace"), "c"},
        {"mysql_com_select", db::need(r.status, "Com_select"), "c"},
        {"mysql_com_update", db::need(r.status, "Com_update"), "c"},
        {"sqldb_sessions", db::need(r.status, "Connections"), "c"},
        {"mysql_questions", db::need(r.status, "Questions"), "c"},
        {"mysql_uptime", db::need(r.status, "Uptime"), "s"},
        {"mysql_qps", qps},
        {"mysql_pct_reads", read_share, "%"},
        {"mysql_pct_writes", write_share, "%"},
    });
    return v;
}

void main_(int argc, char** argv) {
    db::Options options;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // The last argument leaves out --always-ok, which the parser then refuses with exit code 3.
    db::add_options(parser, options, false);
    parser.parse(argc, argv);
    db::conclude(judge(db::read(options, READS)), options);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
