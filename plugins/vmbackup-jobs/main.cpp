// vmbackup-jobs: the summary reports of a Veeam Backup Enterprise Manager:
// failed jobs and VMs, long-running jobs, jobs and VMs with warnings, and the
// use of every backup repository.
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "plugins/vmbackup-jobs/veeam.hpp"
#include "lib/io/canned.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the summary reports of a Veeam Backup Enterprise Manager through its REST API: "
    "failed jobs and VMs are CRIT, long-running jobs and jobs or VMs with warnings are WARN, "
    "and the use of each backup repository is judged against the percentage thresholds. "
    "Logs in to the API and out again.";

constexpr long long DEFAULT_CRIT = 90;
// The count limits are exclusive: with 0 the first failed job run is already a finding.
constexpr long long DEFAULT_FAILED_JOB_RUNS = 0;
constexpr long long DEFAULT_FAILED_VM_LASTEST_STATES = 0;
// One day in seconds (24 * 3600). A job of exactly 86400 seconds is still within the limit, one of
// 86401 is not.
constexpr long long DEFAULT_MAX_BACKUP_JOB_DURATION = 86400;
constexpr long long DEFAULT_MAX_REPLICA_JOB_DURATION = 86400;
constexpr long long DEFAULT_WARN = 80;
constexpr long long DEFAULT_WARNINGS_JOB_RUNS = 0;
constexpr long long DEFAULT_WARNING_VM_LASTEST_STATES = 0;

// The summary reports, by the key they are kept under.
constexpr std::pair<const char*, const char*> REPORTS[] = {
    {"overview", "/api/reports/summary/overview"},
    {"job_statistics", "/api/reports/summary/job_statistics"},
    {"vms_overview", "/api/reports/summary/vms_overview"},
    {"repository", "/api/reports/summary/repository"},
};

// Deriving from Connection lets the same object go to the option helpers and to the lib::veeam
// calls, which read the URL, the credentials and the timeout from it. TEST and ALWAYS_OK come from
// there as well.
struct Options : lib::api::Connection {
    long long CRIT = DEFAULT_CRIT;
    long long FAILED_JOB_RUNS = DEFAULT_FAILED_JOB_RUNS;
    long long FAILED_VM_LASTEST_STATES = DEFAULT_FAILED_VM_LASTEST_STATES;
    long long MAX_BACKUP_JOB_DURATION = DEFAULT_MAX_BACKUP_JOB_DURATION;
    long long MAX_REPLICA_JOB_DURATION = DEFAULT_MAX_REPLICA_JOB_DURATION;
    long long WARN = DEFAULT_WARN;
    long long WARNINGS_JOB_RUNS = DEFAULT_WARNINGS_JOB_RUNS;
    long long WARNING_VM_LASTEST_STATES = DEFAULT_WARNING_VM_LASTEST_STATES;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o, {{lib::api::Field::AlwaysOk}});
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the repository usage in percent. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--failed-job-runs"}, &o.FAILED_JOB_RUNS,
                  fmt::format("Critical if more job runs failed than this. Default: {}", DEFAULT_FAILED_JOB_RUNS));
    parser.option({"--failed-vm-lastest-states"}, &o.FAILED_VM_LASTEST_STATES,
                  fmt::format("Critical if the latest state of more VMs is failed than this. Default: {}",
                              DEFAULT_FAILED_VM_LASTEST_STATES));
    // This call also writes the API's own defaults for URL and timeout into `o`, so it must stay
    // ahead of parse(); after it, it would overwrite what the user passed.
    lib::veeam::add_options(parser, o);
    parser.option({"--max-backup-job-duration"}, &o.MAX_BACKUP_JOB_DURATION,
                  fmt::format("Warning if the longest backup job ran longer than this. Default: {} (seconds)",
                              DEFAULT_MAX_BACKUP_JOB_DURATION));
    parser.option({"--max-replica-job-duration"}, &o.MAX_REPLICA_JOB_DURATION,
                  fmt::format("Warning if the longest replica job ran longer than this. Default: {} (seconds)",
                              DEFAULT_MAX_REPLICA_JOB_DURATION));
    lib::api::add_options(parser, o, {{lib::api::Field::Test}});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the repository usage in percent. Default: {}",
                              DEFAULT_WARN));
    parser.option({"--warnings-job-runs"}, &o.WARNINGS_JOB_RUNS,
                  fmt::format("Warning if more job runs had warnings than this. Default: {}",
                              DEFAULT_WARNINGS_JOB_RUNS));
    parser.option({"--warning-vm-lastest-states"}, &o.WARNING_VM_LASTEST_STATES,
                  fmt::format("Warning if the latest state of more VMs has warnings than this. Default: {}",
                              DEFAULT_WARNING_VM_LASTEST_STATES));
    parser.parse(argc, argv);
    return o;
}

// The four reports: logged in, read and logged out again, also when a
// report request failed; or the canned record.
nlohmann::ordered_json read_reports(const Options& o) {
    using lib::base::coe;
    // A canned record replaces all four reports at once and must already have their shape, one
    // object under each key of REPORTS. No login takes place, and a record that is no JSON ends
    // the run as UNKNOWN.
    if (o.TEST) return coe(lib::url::decode_json(lib::canned::output(*o.TEST).out));
    // Ending the run right here is fine for a failed login, as there is no Login yet that logout()
    // could use.
    const auto login = coe(lib::veeam::get_token(o));
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // Holds the first failed report's error until after the logout. Ending the run inside the loop
    // would skip the logout and leave the session open on the server.
    std::optional<std::string> error;
    for (const auto& [key, path] : REPORTS) {
        auto report = lib::veeam::get(o, login, path);
        if (!report.ok) {
            error = std::move(report.error);
            // The remaining reports are not requested: when the third fails, the server sees the
            // login, three reports and the logout, five requests in all.
            break;
        }
        record[key] = std::move(report.value);
    }
    (void)lib::veeam::logout(o, login);
    // Comes after the logout on purpose. The logout's own result is dropped, so a failed logout
    // neither hides this error nor changes the outcome of a run whose reports were all read.
    if (error) lib::base::cu(*error);
    return record;
}

// A number of a report, kept in the form it came (integers stay integers).
struct Figure {
    double number;
    // Used for table rows and performance data, while `number` serves for comparing and for
    // scaling to units.
    std::string text;
};

// A report that lacks the number ends the run as UNKNOWN with the path in the message, so a
// missing figure is not mistaken for 0.
Figure figure(const nlohmann::ordered_json& answer, const std::string& path) {
    const auto& value = lib::jsonpath::get_number(answer, path);
    return {value.get<double>(), lib::txt::json2str(value)};
}

// Builds the path from report and field: "overview" and "ProxyServers" become
// "overview.ProxyServers", looked up from the top of the record.
Figure figure(const nlohmann::ordered_json& record, std::string_view report, std::string_view field) {
    return figure(record, fmt::format("{}.{}", report, field));
}

// For fields that are not numbers, such as job names; it therefore goes through get() and not
// get_number().
std::string text_of(const nlohmann::ordered_json& record, std::string_view report, std::string_view field) {
    return lib::txt::json2str(lib::jsonpath::get(record, fmt::format("{}.{}", report, field)));
}

// Works in one pass over the record: the helpers below add table rows, findings and the worst
// state as they are called, then the repositories add their summary parts and performance data,
// and the fixed list of figures adds the rest. The single oao() call at the end prints everything.
void main_(int argc, char** argv) {
    using namespace lib::base;
    using lib::human::bytes2human;
    using lib::human::seconds2human;
    const Options o = parse_args(argc, argv);
    const auto record = read_reports(o);

    // Changed only through get_worst(), so a later good figure can't lower what an earlier one
    // raised.
    int state = STATE_OK;
    // Each part is appended with a trailing ", "; the last separator is cut off before the output.
    std::string summary;
    TableRows rows;
    // Rows are shown in the order of the calls, so the call order further down is the order of the
    // table.
    auto row = [&](std::string_view key, std::string value) {
        rows.push_back({{"key", key}, {"value", std::move(value)}});
    };
    // A count judged against its limit: more than it raises `severity`.
    auto count = [&](std::string_view report, std::string_view key, long long limit, int severity,
                     std::string_view noun, std::string_view what) {
        const auto f = figure(record, report, key);
        int s = STATE_OK;
        // Strictly greater: with a limit of 2, two failed VMs stay OK and three raise `severity`.
        if (f.number > static_cast<double>(limit)) {
            s = severity;
            // The noun follows the count, giving "1 Job failed [CRITICAL], " but "4 Jobs failed
            // [CRITICAL], ". state2str() brings its own leading blank and yields nothing for OK,
            // hence no space before the last placeholder.
            summary += fmt::format("{} {} {}{}, ", f.text, lib::txt::pluralize(noun, f.number), what,
                                   state2str(s, true, " "));
        }
        state = get_worst(state, s);
        // The row is written whether or not the limit was passed; only the summary is kept to
        // findings.
        row(key, f.text + state2str(s, true, " "));
    };
    // The longest run of a kind of job, judged against its limit.
    auto duration = [&](std::string_view key, long long limit, std::string_view name) {
        // `name` goes into the summary as the caller prepared it, quotes included; nothing is
        // escaped in here.
        const auto f = figure(record, "job_statistics", key);
        int s = STATE_OK;
        if (f.number > static_cast<double>(limit)) {
            s = STATE_WARN;
            summary += fmt::format("{} ran for {}{}, ", name, seconds2human(f.number), state2str(s, true, " "));
        }
        state = get_worst(state, s);
        row(key, seconds2human(f.number) + state2str(s, true, " "));
    };
    auto plain = [&](std::string_view report, std::string_view key) { row(key, figure(record, report, key).text); };
    // The report is fixed to vms_overview here and to job_statistics in `seconds`, so a key of
    // another report would not be found and would end the run.
    auto bytes = [&](std::string_view key) { row(key, bytes2human(figure(record, "vms_overview", key).number)); };
    auto seconds = [&](std::string_view key) {
        row(key, seconds2human(figure(record, "job_statistics", key).number));
    };

    // The keys run alphabetically, ignoring case. As the judging helpers also write the summary,
    // this order puts failures first there, then long runs, then warnings, all ahead of the
    // repositories.
    plain("vms_overview", "BackedUpVms");
    plain("overview", "BackupServers");
    count("job_statistics", "FailedJobRuns", o.FAILED_JOB_RUNS, STATE_CRIT, "Job", "failed");
    count("overview", "FailedVmLastestStates", o.FAILED_VM_LASTEST_STATES, STATE_CRIT, "VM", "failed");
    bytes("FullBackupPointsSize");
    bytes("IncrementalBackupPointsSize");
    // Both names are read ahead of their own rows because the duration findings quote them.
    const std::string backup_job = text_of(record, "job_statistics", "MaxDurationBackupJobName");
    const std::string replica_job = text_of(record, "job_statistics", "MaxDurationReplicaJobName");
    duration("MaxBackupJobDuration", o.MAX_BACKUP_JOB_DURATION,
             fmt::format("\"{}\"", lib::txt::printable(backup_job)));
    row("MaxDurationBackupJobName", backup_job);
    row("MaxDurationReplicaJobName", replica_job);
    // Shown without a limit of its own; only the backup and replica maxima are judged.
    seconds("MaxJobDuration");
    duration("MaxReplicaJobDuration", o.MAX_REPLICA_JOB_DURATION, lib::txt::printable(replica_job));
    plain("vms_overview", "ProtectedVms");
    plain("overview", "ProxyServers");
    bytes("ReplicaRestorePointsSize");
    plain("vms_overview", "ReplicatedVms");
    plain("overview", "RepositoryServers");
    plain("vms_overview", "RestorePoints");
    plain("job_statistics", "RunningJobs");
    plain("job_statistics", "ScheduledBackupJobs");
    plain("job_statistics", "ScheduledJobs");
    plain("job_statistics", "ScheduledReplicaJobs");
    bytes("SourceVmsSize");
    row("SuccessBackupPercents", figure(record, "vms_overview", "SuccessBackupPercents").text + "%");
    plain("job_statistics", "SuccessfulJobRuns");
    plain("overview", "SuccessfulVmLastestStates");
    plain("job_statistics", "TotalJobRuns");
    count("job_statistics", "WarningsJobRuns", o.WARNINGS_JOB_RUNS, STATE_WARN, "Job", "with warnings");
    count("overview", "WarningVmLastestStates", o.WARNING_VM_LASTEST_STATES, STATE_WARN, "VM", "with warnings");

    std::string perfdata;
    // An empty list adds neither summary nor performance data and leaves the state alone, so a
    // server without repositories can still end OK.
    for (const auto& repo : lib::jsonpath::list(record, "repository.Periods")) {
        const std::string name = lib::txt::json2str(lib::jsonpath::get(repo, "Name"));
        const auto capacity = figure(repo, "Capacity");
        const auto free = figure(repo, "FreeSpace");
        // The use is judged by the backups' size, not by capacity less free space, so other data
        // on the same storage doesn't count towards the percentage.
        const auto used = figure(repo, "BackupSize");
        // A repository without capacity has no use to judge: it is shown as
        // unknown rather than as empty.
        int s = STATE_UNKNOWN;
        std::string use = "n/a";
        // "U" is the plugin format's mark for a value that could not be determined; it keeps the
        // series present without reporting a false 0 %.
        Value usage = "U";
        // Also keeps the division below from running on 0.
        if (capacity.number > 0) {
            // Rounding comes before judging, so the state fits the printed figure: 8.5 TiB of 10
            // TiB gives 85.0, and 79.96 becomes 80.0 and reaches the default warning.
            const double percent = round1(used.number / capacity.number * 100);
            s = get_state(percent, o.WARN, o.CRIT);
            use = num2str(percent) + "%";
            usage = percent;
        }
        state = get_worst(state, s);
        // Every repository is listed, the good ones too, which is why a run without findings still
        // has a summary.
        summary += fmt::format("\"{}\" {}{} used - total: {}, used: {}, free: {}, ", lib::txt::printable(name), use,
                               state2str(s, true, " "), bytes2human(capacity.number), bytes2human(used.number),
                               bytes2human(free.number));
        // The name is part of each label, which keeps the series of several repositories apart.
        // Only the usage carries thresholds and a maximum; the three sizes go out as unscaled
        // bytes.
        perfdata += get_perfdata("Repo Usage " + name, usage, "%", o.WARN, o.CRIT, 0, 100);
        perfdata += get_perfdata("Repo Capacity " + name, capacity.text, "B", {}, {}, 0);
        perfdata += get_perfdata("Repo FreeSpace " + name, free.text, "B", {}, {}, 0);
        perfdata += get_perfdata("Repo BackupSize " + name, used.text, "B", {}, {}, 0);
    }

    // Names each numeric figure of the table once more, with its unit, for the performance data.
    // The two job names are absent because they have no number. A new figure needs an entry here
    // as well as a row above.
    constexpr std::tuple<const char*, const char*, const char*> FIGURES[] = {
        {"vms_overview", "BackedUpVms", ""},
        {"overview", "BackupServers", ""},
        {"job_statistics", "FailedJobRuns", ""},
        {"overview", "FailedVmLastestStates", ""},
        {"vms_overview", "FullBackupPointsSize", "B"},
        {"vms_overview", "IncrementalBackupPointsSize", "B"},
        {"job_statistics", "MaxBackupJobDuration", "s"},
        {"job_statistics", "MaxJobDuration", "s"},
        {"job_statistics", "MaxReplicaJobDuration", "s"},
        {"vms_overview", "ProtectedVms", ""},
        {"overview", "ProxyServers", ""},
        {"vms_overview", "ReplicaRestorePointsSize", "B"},
        {"vms_overview", "ReplicatedVms", ""},
        {"overview", "RepositoryServers", ""},
        {"vms_overview", "RestorePoints", ""},
        {"job_statistics", "RunningJobs", ""},
        {"job_statistics", "ScheduledBackupJobs", ""},
        {"job_statistics", "ScheduledJobs", ""},
        {"job_statistics", "ScheduledReplicaJobs", ""},
        {"vms_overview", "SourceVmsSize", "B"},
        {"vms_overview", "SuccessBackupPercents", "%"},
        {"job_statistics", "SuccessfulJobRuns", ""},
        {"overview", "SuccessfulVmLastestStates", ""},
        {"job_statistics", "TotalJobRuns", ""},
        {"job_statistics", "WarningsJobRuns", ""},
        {"overview", "WarningVmLastestStates", ""},
    };
    for (const auto& [report, key, unit] : FIGURES) {
        // Only a percentage has a natural maximum. The unit is wrapped in a string_view so that
        // its text is compared and not the pointer.
        const Value max = std::string_view(unit) == "%" ? Value(100) : Value();
        perfdata += get_perfdata(key, figure(record, report, key).text, unit, {}, {}, 0, max);
    }

    // Cuts the two characters of the last separator; an empty summary is left as it is.
    if (summary.ends_with(", ")) summary.resize(summary.size() - 2);
    const std::string table = get_table(rows, {"key", "value"}, {"Key", "Value"});
    // With --always-ok the findings and their marks stay in the text; only the exit code turns to
    // 0.
    oao(summary + "\n\n" + table, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
