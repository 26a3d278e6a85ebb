// sqldb-ram-footprint: how much memory a MySQL/MariaDB server may take (the
// buffers it allocates once, those every connection may allocate, and the
// Performance Schema's own memory) at the peak number of connections seen so
// far and at max_connections, compared with the host's physical memory and
// the memory the host's other processes hold; prints the whole calculation.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"
#include "lib/os/memory.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::bytes2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Estimates the memory a MySQL/MariaDB server may take at its peak and at max_connections, and compares "
    "it with the host's physical memory and the memory of its other processes.";

// In percent of the physical memory. Exactly 95 still passes, both for the peak so far and for the
// possible peak.
constexpr double DEFAULT_WARN = 95;
constexpr long long LIMIT_32BIT = 2147483648LL;  // 2 GiB

// Asking for a name does not mean the server has it. The buffers listed as optional below may be
// missing from the answer; the other sizes and max_connections are read with need_int.
constexpr std::string_view VARIABLES[] = {
    "aria_pagecache_buffer_size", "innodb_additional_mem_pool_size",
    "innodb_buffer_pool_size",    "innodb_log_buffer_size",
    "join_buffer_size",           "key_buffer_size",
    "max_allowed_packet",         "max_connections",
    "max_heap_table_size",        "performance_schema",
    "query_cache_size",           "read_buffer_size",
    "read_rnd_buffer_size",       "sort_buffer_size",
    "thread_stack",               "tmp_table_size",
};
constexpr std::string_view STATUS[] = {"Max_used_connections"};

// The terms of the server buffers after key_buffer_size that count 0 when
// the server does not report them (not every release or engine has them).
constexpr std::string_view OPTIONAL_SERVER_BUFFERS[] = {
    "innodb_buffer_pool_size", "innodb_additional_mem_pool_size", "innodb_log_buffer_size",
    "query_cache_size",        "aria_pagecache_buffer_size",
};
// What one connection may allocate at the same time if it uses each buffer to its limit. The sum
// is multiplied by a number of connections, so a name added here weighs far more than one among
// the server buffers.
constexpr std::string_view PER_THREAD_BUFFERS[] = {
    "read_buffer_size", "read_rnd_buffer_size", "sort_buffer_size",
    "thread_stack",     "max_allowed_packet",   "join_buffer_size",
};

// Only absence counts as 0; a value that is present still has to pass need_int's conversion.
long long optional_int(const db::VarMap& vars, std::string_view name) {
    return db::find(vars, name) ? db::need_int(vars, name) : 0;
}

// A missing or empty setting counts as off. Otherwise anything but the exact text OFF counts as
// on.
bool performance_schema_on(const db::VarMap& vars) {
    const auto value = db::find_nonempty(vars, "performance_schema");
    return value && *value != "OFF";
}

// The Performance Schema's own memory: the total the server reports under
// "performance_schema.memory" (its other rows hold the sizes of single
// tables); 0 when the schema is off or the row is missing.
long long get_pf_memory(db::Connection& conn, const db::VarMap& vars) {
    // With the schema off, the status statement is not sent at all.
    if (!performance_schema_on(vars)) return 0;
    // Empty until the row is found, which keeps "not seen yet" apart from a reported total of 0.
    std::optional<long long> memory;
    (void)lib::base::coe(db::each_row(
        conn, "show engine performance_schema status;", {}, "the Performance Schema's status",
        [&](nlohmann::ordered_json&& row) {
            // Once the total is known, later rows are skipped, so the first match counts. The null
            // defaults make a row without Type or Name a plain mismatch instead of an exception.
            if (memory || row.value("Type", nlohmann::ordered_json()) != "performance_schema" ||
                row.value("Name", nlohmann::ordered_json()) != "performance_schema.memory")
                return;
            const auto& status = row.at("Status");
            // The value can arrive as a JSON number or as text, so both forms are accepted.
            memory = status.is_number_integer() ? status.get<long long>()
                                                : db::to_int(status.get<std::string>(), "performance_schema.memory");
        }));
    return memory.value_or(0);
}

// Whether a process belongs to the others whose memory is added: not the
// database server, not the service manager, not a kernel thread.
bool counts_as_other(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    // Joins the arguments with blanks, so that the checks below work on one command line, as a
    // process list would show it.
    std::string line = argv.front();
    for (std::size_t i = 1; i < argv.size(); ++i) line += ' ' + argv[i];
    if (line.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
    // A first argument that is empty or starts with a blank leads here; such a line is not
    // counted.
    if (line.front() == ' ') return false;
    // The search covers the whole line, paths and arguments included, so a process whose arguments
    // merely mention mysqld is left out too. The brackets match the way process lists write kernel
    // threads.
    for (std::string_view skip : {"PID", "mysqld", "mariadbd", "systemd", "[", "]"})
        if (line.find(skip) != std::string::npos) return false;
    return true;
}

// The resident memory of the host's other processes; 0 when the process
// table cannot be read.
long long get_other_process_memory(lib::procfs::Source& source) {
    auto processes = lib::process::walk(source, lib::process::Cmdline);
    // Without the process table the estimate goes on, and the other processes then count as
    // nothing in the comparison with the physical memory.
    if (!processes.ok) return 0;
    long long sum = 0;
    // Processes without a readable command line are skipped. Resident memory includes shared
    // pages, so pages used by several processes are counted once per process and the sum tends to
    // be high.
    for (const auto& p : processes.value)
        if (p.cmdline && counts_as_other(*p.cmdline)) sum += static_cast<long long>(p.rss_bytes);
    return sum;
}

std::string size(long long bytes) { return bytes2human(static_cast<double>(bytes)); }

// Runs in a fixed order: ask the server, read the host, calculate, write the message and the
// calculation, and conclude. It does not go through a db::Rule like the simpler plugins, since it
// also needs the open connection for the Performance Schema and data from the host.
void main_(int argc, char** argv) {
    const db::Options options = db::parse_args(argc, argv, DESCRIPTION, VERSION);

    db::Connection conn = db::open(options);
    const db::VarMap vars = lib::base::coe(db::get_vars(conn, VARIABLES));
    const db::VarMap status = lib::base::coe(db::get_status(conn, STATUS));
    // Needs the connection, so it has to come before the close below. Everything after that works
    // on the values already fetched.
    const long long pfm = get_pf_memory(conn, vars);
    db::close(conn);

    auto source = lib::procfs::Source::system();
    // Two steps can fail here, reading the file and parsing it, and each result is unwrapped by
    // its own coe. Unlike the process table, the physical memory is essential, because the
    // percentages are divided by it.
    const auto meminfo = lib::base::coe(lib::memory::parse_meminfo(lib::base::coe(source.read("/proc/meminfo"))));
    const long long pm = static_cast<long long>(meminfo.total);
    // Memory and processes are those of the machine the plugin runs on, so the comparison is
    // meaningful for a server on the same host.
    const long long other = get_other_process_memory(source);

    const long long key_buffer = db::need_int(vars, "key_buffer_size");
    const long long heap = db::need_int(vars, "max_heap_table_size");
    const long long tmp = db::need_int(vars, "tmp_table_size");
    // The larger of the two limits enters the server buffers once and is not multiplied by the
    // connections: 16 MiB and 32 MiB add 32 MiB.
    const long long max_tmp = std::max(heap, tmp);
    long long sb = key_buffer + max_tmp;
    for (auto name : OPTIONAL_SERVER_BUFFERS) sb += optional_int(vars, name);
    long long ptb = 0;
    for (auto name : PER_THREAD_BUFFERS) ptb += db::need_int(vars, name);
    const long long max_used = db::need_int(status, "Max_used_connections");
    const long long max_connections = db::need_int(vars, "max_connections");
    // The same per-connection sum is scaled twice, by the highest number of connections seen and
    // by the number allowed. With 3 MiB per connection, 10 seen and 151 allowed, that is 30 MiB
    // and 453 MiB. Given 500 MiB of server buffers and 100 MiB for the Performance Schema, mum
    // becomes 630 MiB and ppm 1053 MiB.
    const long long mtptb = ptb * max_used;
    const long long tptb = ptb * max_connections;
    const long long mum = sb + mtptb + pfm;
    const long long ppm = sb + tptb + pfm;
    // Rounded before the comparison with the limit, so the verdict rests on the same number that
    // is printed.
    const double mump = lib::base::round1(lib::base::percent(static_cast<double>(mum), static_cast<double>(pm)));
    const double mpmu = lib::base::round1(lib::base::percent(static_cast<double>(ppm), static_cast<double>(pm)));

    db::Verdict v;
    // Stays empty unless one of the two conditions below holds, so the sentence about the used
    // memory can print it unconditionally.
    std::string marker;
    // The absolute limit is tested first and excludes the percentage test, so the used memory gets
    // one marker at most. It looks at mum, the peak seen so far, not at the possible peak.
    if (!lib::base::X86_64 && mum > LIMIT_32BIT) {
        marker = v.warn();
        v.message = "Allocating > 2GB RAM on 32-bit systems can cause system instability. ";
    } else if (mump > DEFAULT_WARN) {
        marker = v.warn();
    }
    v.message += fmt::format("{}% - total: {}, used: {}{}. ", lib::base::num2str(mump), size(pm), size(mum), marker);
    v.message += fmt::format("Maximum possible memory usage is {}% (possible peak: {}). ", lib::base::num2str(mpmu),
                             size(ppm));
    // Can warn although the server alone would fit: with 8 GiB of memory, a possible peak of 6 GiB
    // and 3 GiB in other processes, 9 GiB exceed the 8, while the server's own share is just 75 %.
    if (pm < ppm + other)
        v.message += fmt::format("Overall possible memory usage ({}) with other processes ({}) will exceed physical "
                                 "memory ({}).{}",
                                 size(ppm), size(other), size(pm), v.warn());
    // Adds advice without calling warn(), so it does not change the state. A possible peak of 96 %
    // with hardly any other processes prints this and can still end as OK.
    if (mpmu > DEFAULT_WARN)
        v.message += "\n\nRecommendations:\n* Reduce your overall MySQL memory footprint for system stability.";

    // Appended in every state, so the figures in the message can be followed term by term. The
    // sizes are rounded for display, so the printed terms need not add up exactly.
    std::string calc = "\n\nCalculations:\n";
    calc += fmt::format("* Memory usage according to Performance Schema: pfm = {}\n", size(pfm));
    calc += fmt::format("* Server Buffers: sb = {}\n", size(sb));
    calc += fmt::format("      {} key_buffer_size\n", size(key_buffer));
    calc += fmt::format("    + {} max_tmp_table_size\n", size(max_tmp));
    // Goes through the same list and the same function as the sum above, so a buffer the server
    // does not report shows up as a term of zero and the printed terms match sb.
    for (auto name : OPTIONAL_SERVER_BUFFERS) calc += fmt::format("    + {} {}\n", size(optional_int(vars, name)), name);
    calc += fmt::format("* Per Thread Buffers: ptb = {}\n", size(ptb));
    // The first term is indented by blanks where the later ones carry a plus sign, which keeps the
    // column aligned.
    bool first = true;
    for (auto name : PER_THREAD_BUFFERS) {
        calc += fmt::format("{}{} {}\n", first ? "      " : "    + ", size(db::need_int(vars, name)), name);
        first = false;
    }
    calc += fmt::format("* Max Total per Thread Buffers: mtptb = ptb * max_used_conns = {} * {} = {}\n", size(ptb),
                        max_used, size(mtptb));
    calc += fmt::format("* Total per Thread Buffers: tptb = ptb * max_conns = {} * {} = {}\n", size(ptb),
                        max_connections, size(tptb));
    calc += fmt::format("* Max Used Memory: mum = sb + mtptb + pfm = {} + {} + {} = {}\n", size(sb), size(mtptb),
                        size(pfm), size(mum));
    calc += fmt::format("* Possible Peak Memory: ppm = sb + tptb + pfm = {} + {} + {} = {}\n", size(sb), size(tptb),
                        size(pfm), size(ppm));
    calc += fmt::format("* Other Process Memory: {}\n", size(other));
    calc += fmt::format("* Physical Memory: pm = {}\n", size(pm));
    calc += fmt::format("* Max Used Memory %: mump = mum / pm * 100 = {} / {} * 100 = {}%\n", size(mum), size(pm),
                        lib::base::num2str(mump));
    calc += fmt::format("* Max Possible Memory Usage %: mpmu = ppm / pm * 100 = {} / {} * 100 = {}%\n", size(ppm),
                        size(pm), lib::base::num2str(mpmu));
    v.message += calc;

    // Bytes and counts are given here unformatted, unlike in the message. Settings that may be
    // missing go through optional_int again and are reported as 0 rather than left out.
    v.perfdata = db::perfdata({
        {"sqldb_crashsafe_cache_pagecache_buffer_size", optional_int(vars, "aria_pagecache_buffer_size"), "B"},
        {"sqldb_pagecache_capacity", optional_int(vars, "innodb_buffer_pool_size"), "B"},
        {"mysql_innodb_log_buffer_size", optional_int(vars, "innodb_log_buffer_size"), "B"},
        {"mysql_join_buffer_size", db::need_int(vars, "join_buffer_size"), "B"},
        {"mysql_key_buffer_size", key_buffer, "B"},
        {"mysql_max_allowed_packet", db::need_int(vars, "max_allowed_packet"), "B"},
        {"mysql_max_connections", max_connections},
        {"mysql_max_heap_table_size", heap, "B"},
        {"sqldb_custom_statement_cache_size", optional_int(vars, "query_cache_size"), "B"},
        {"mysql_read_buffer_size", db::need_int(vars, "read_buffer_size"), "B"},
        {"mysql_read_rnd_buffer_size", db::need_int(vars, "read_rnd_buffer_size"), "B"},
        {"mysql_sort_buffer_size", db::need_int(vars, "sort_buffer_size"), "B"},
        {"mysql_thread_stack", db::need_int(vars, "thread_stack"), "B"},
        {"mysql_tmp_table_size", tmp, "B"},
        {"mysql_max_used_connections", max_used},
        {"mysql_physical_memory", pm, "B"},
        {"mysql_max_peak_memory", ppm, "B"},
        {"mysql_max_tmp_table_size", max_tmp, "B"},
        {"mysql_max_total_per_thread_buffers", mtptb, "B"},
        {"mysql_max_used_memory", mum, "B"},
        {"mysql_pct_max_physical_memory", mpmu, "%"},
        {"mysql_pct_max_used_memory", mump, "%"},
        {"mysql_per_thread_buffers", ptb, "B"},
        {"mysql_server_buffers", sb, "B"},
    });
    db::conclude(v, options);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
