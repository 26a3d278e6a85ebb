// eventlog-search: asks the systemd journal for the events of given
// priorities, units and time span, drops those the caller ignores and alerts
// when any remain, listing them in a table.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033001";
constexpr const char* DESCRIPTION =
    "Searches the systemd journal for events of the given priorities, units and time span, "
    "drops the events to ignore and alerts when any remain, listing them in a table.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// The range covers numbers 0 to 3 of the table below, so warnings (4) and anything less urgent are
// not asked for unless the caller widens it.
constexpr const char* DEFAULT_PRIORITY = "emerg..err";
constexpr const char* DEFAULT_SEVERITY = "warn";
// A time relative to now: with this default an event goes on raising the alert in later runs until
// it is eight hours old.
constexpr const char* DEFAULT_SINCE = "-8h";

// The priority names by number.
constexpr const char* JOURNALD_PRIOS[] = {"emerg",   "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};

// The units of the basic system services, asked for when the caller names none.
std::vector<std::string> default_units() {
    // The stars are for journalctl to expand: the arguments reach it without a shell, so
    // `systemd-*.service` arrives as written. The tests compare the command argument by argument
    // with a list of their own, so a change of entries or order here needs the same change there.
    return {
        "accounts-daemon.service", "acpid.service",     "apparmor.service",
        "apport.service",          "auditd.service",    "cron.service",
        "crond.service",           "dbus.service",      "dracut-*.service",
        "haveged.service",         "ifplugd.service",   "ifup@*.service",
        "init.scope",              "irqbalance.service", "iscsid.service",
        "lvm2-*.service",          "lxcfs.service",     "mdadm.service",
        "network.service",         "NetworkManager*.service", "open-iscsi.service",
        "polkit.service",          "polkitd.service",   "qemu-guest-agent.service",
        "rsyslog.service",         "session-*.scope",   "snapd*.service",
        "ssh.service",             "sshd*.service",     "sssd.service",
        "sysstat.service",         "systemd-*.service", "user@*.service",
    };
}

// The table keeps the newest and the oldest of more kept events than this.
constexpr size_t MAX_ROWS = 10;
// Twice this number must not exceed MAX_ROWS, or the range that main_ erases could end before it
// begins. The notice main_ prints about the cut has the number 5 written into its text and must be
// changed along with it.
constexpr size_t SHOWN_AT_EACH_END = 5;
// Messages longer than this (in characters) are shortened.
constexpr size_t MAX_MESSAGE_CHARS = 80;

// The members start with the defaults, which parsing overwrites. An empty optional means the
// option was not given, and build_command then leaves its argument out.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> FACILITY;
    std::optional<std::string> IDENTIFIER;
    std::vector<std::string> IGNORE_PATTERN;
    // Kept as text: read_events compiles the expressions, and does so only when there is output to
    // search.
    std::vector<std::string> IGNORE_REGEX;
    std::string PRIORITY = DEFAULT_PRIORITY;
    std::string SEVERITY = DEFAULT_SEVERITY;
    std::string SINCE = DEFAULT_SINCE;
    // When set, holds the parts of a canned answer: standard output, standard error and exit
    // status, as in `,,0` for a run that printed nothing and succeeded.
    std::optional<std::vector<std::string>> TEST;
    std::vector<std::string> UNIT;
    std::vector<std::string> USER_UNIT;
};

// Each option is bound to a member of `o`, which the parser fills in during parse(). The bindings
// point into this local object, so parse() has to come after the last of them and before `o` is
// returned.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--facility"}, &o.FACILITY,
                  "Filter output by syslog facility; takes a comma-separated list of numbers or "
                  "facility names (journalctl --facility). Default: none");
    parser.option({"--identifier"}, &o.IDENTIFIER,
                  "Show messages of this syslog identifier (journalctl --identifier). "
                  "Default: none");
    parser.append({"--ignore-pattern"}, &o.IGNORE_PATTERN,
                  "Any event whose message contains this text is ignored (case-sensitive). "
                  "Can be given multiple times. Default: none");
    parser.append({"--ignore-regex"}, &o.IGNORE_REGEX,
                  "Any event whose message contains a match of this regular expression is "
                  "ignored. Can be given multiple times. Default: none");
    parser.option({"--priority"}, &o.PRIORITY,
                  fmt::format("Filter output by message priorities or priority ranges "
                              "(journalctl --priority). Default: {}",
                              DEFAULT_PRIORITY));
    lib::severity::add_option(parser, o.SEVERITY,
                              fmt::format("Severity for alerting. Default: {}", DEFAULT_SEVERITY));
    parser.option({"--since"}, &o.SINCE,
                  fmt::format("Start showing entries on or newer than the specified date "
                              "(journalctl --since). Default: {}",
                              DEFAULT_SINCE));
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.append({"--unit"}, &o.UNIT,
                  "Show messages of this unit or unit pattern (journalctl --unit). Can be given "
                  "multiple times. Default: the units of the basic system services");
    parser.append({"--user-unit"}, &o.USER_UNIT,
                  "Show messages of this user unit (journalctl --user-unit). Can be given "
                  "multiple times. Default: none");
    parser.parse(argc, argv);
    return o;
}

// The journalctl arguments, each value exactly one argument, and the command
// as the user is shown it.
struct Command {
    // What is executed, starting with the program's name. The shown text is for reading only and
    // is never run.
    std::vector<std::string> argv;
    std::string shown;
};

// Fills two lists side by side, the real arguments and their readable form. Their order is fixed:
// priority and since, facility, identifier, system units, user units, whatever order the caller
// gave them in.
Command build_command(const Options& args) {
    Command cmd;
    // --reverse puts the newest event first, which read_events preserves and main_ relies on when
    // it takes the first row as the latest. --quiet keeps notes such as `-- No entries --` out of
    // the output, where they would fail to parse as JSON. Writing `--since=-8h` as one argument
    // keeps a value with a leading dash attached to its option.
    cmd.argv = {"journalctl", "--reverse", "--quiet", "--output=json",
                "--priority=" + args.PRIORITY, "--since=" + args.SINCE};
    // Indexes 4 and 5 are the priority and since arguments of the list above, so inserting an
    // argument before them shifts what is shown. --quiet and the JSON output are left out, since
    // they serve the parsing and not a reader.
    std::vector<std::string> shown = {"journalctl", "--reverse", cmd.argv[4], cmd.argv[5]};
    auto add = [&](std::string argument, std::string as_shown) {
        cmd.argv.push_back(std::move(argument));
        shown.push_back(std::move(as_shown));
    };
    if (args.FACILITY) add("--facility=" + *args.FACILITY, "--facility=" + *args.FACILITY);
    if (args.IDENTIFIER) add("--identifier=" + *args.IDENTIFIER, "--identifier=" + *args.IDENTIFIER);
    // A unit of either kind switches the default list off. With just `--user-unit backup.service`,
    // args.UNIT is empty, the first loop adds nothing and the user unit is the sole unit filter.
    const bool own_units = !args.UNIT.empty() || !args.USER_UNIT.empty();
    for (const auto& unit : own_units ? args.UNIT : default_units())
        add("--unit=" + unit, fmt::format("--unit=\"{}\"", unit));
    for (const auto& unit : args.USER_UNIT)
        add("--user-unit=" + unit, fmt::format("--user-unit=\"{}\"", unit));
    cmd.shown = lib::txt::replace_all(fmt::format("{}", fmt::join(shown, " ")), "\\", "");
    return cmd;
}

// A field of an event as text. journalctl writes a value that is not
// printable UTF-8 as a list of its bytes, and a field given more than once
// as a list of its values (the first one counts here).
std::string field_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array() && !value.empty()) {
        // The first element decides how the whole list is read: [98, 105, 110] becomes "bin",
        // while ["a", "b"] goes on to the recursion below and gives "a".
        if (value.front().is_number_unsigned() || value.front().is_number_integer()) {
            std::string bytes;
            for (const auto& b : value) {
                // Checked before the cast to char, which would otherwise quietly turn 256 into 0.
                // A list that begins with a number must hold nothing but bytes.
                if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
                    throw std::runtime_error("a list of bytes holds " + b.dump());
                bytes += static_cast<char>(b.get<int>());
            }
            return bytes;
        }
        // The recursion also handles a repeated field whose first value is itself a list of bytes:
        // [[98, 105], "x"] gives "bi".
        return field_text(value.front());
    }
    // Null, numbers, booleans, objects and the empty list end up here.
    return lib::txt::json2str(value);
}

// The field of an event; throws naming it when the event lacks it.
std::string required(const nlohmann::ordered_json& event, std::string_view key) {
    const auto it = event.find(std::string(key));
    // A null counts as missing here, unlike a null MESSAGE, for which read_events skips the event.
    // The exception leaves main_ and ends the run as UNKNOWN, with the event quoted in the output.
    if (it == event.end() || it->is_null())
        throw std::runtime_error(fmt::format("journald event without {}: {}", key, event.dump()));
    return field_text(*it);
}

// The first field present wins. UNIT comes first because systemd sets it to the unit a message is
// about, while _SYSTEMD_UNIT names the sender, such as init.scope. Only ".service" is removed, so
// cron.service is shown as cron but system.slice stays whole.
std::string unit_of(const nlohmann::ordered_json& event) {
    for (const char* key : {"UNIT", "_SYSTEMD_UNIT", "_SYSTEMD_SLICE"}) {
        const auto it = event.find(key);
        if (it != event.end() && !it->is_null())
            return lib::txt::replace_all(field_text(*it), ".service", "");
    }
    throw std::runtime_error("journald event without UNIT, _SYSTEMD_UNIT and _SYSTEMD_SLICE: " +
                             event.dump());
}

std::string priority_of(const nlohmann::ordered_json& event) {
    const std::string priority = required(event, "PRIORITY");
    // This check keeps the table lookup below within its eight entries: "3" gives index 3, "err",
    // while "9", an empty text or "3\nOK" is refused. The value is escaped for the message so that
    // a line break in it cannot split the output.
    if (priority.size() != 1 || priority[0] < '0' || priority[0] > '7')
        throw std::runtime_error(fmt::format("journald event with PRIORITY \"{}\"", lib::txt::printable(priority)));
    return JOURNALD_PRIOS[priority[0] - '0'];
}

std::string timestamp_of(const nlohmann::ordered_json& event) {
    const std::string micros = required(event, "__REALTIME_TIMESTAMP");
    const auto value = lib::base::to_integer<long long>(micros);
    if (!value || *value < 0)
        throw std::runtime_error(
            fmt::format("journald event with __REALTIME_TIMESTAMP \"{}\"", lib::txt::printable(micros)));
    // The field counts microseconds since the epoch. The integer division drops the fraction
    // before the conversion to double, so 1700000000999999 becomes 1700000000 and is not rounded
    // up to the next second.
    return lib::time::epoch2iso(static_cast<double>(*value / 1000000));
}

// Works on the message as read, before it is escaped and shortened for the table, so a text beyond
// the 80th character or a raw control character can still match. One match of either kind is
// enough.
bool ignored(std::string_view message, const Options& args,
             const std::vector<lib::txt::Regex>& regexes) {
    for (const auto& pattern : args.IGNORE_PATTERN)
        if (message.find(pattern) != std::string_view::npos) return true;
    for (const auto& regex : regexes)
        if (regex.found_in(message)) return true;
    return false;
}

// The kept events, newest first, as table rows.
lib::base::TableRows read_events(std::string_view output, const Options& args) {
    lib::base::TableRows events;
    // Returns before the expressions are compiled, so an invalid --ignore-regex is reported only
    // in a run where journalctl printed something.
    if (output.empty()) return events;
    std::vector<lib::txt::Regex> regexes;
    for (auto& compiled : lib::txt::compile_regex(args.IGNORE_REGEX, "--ignore-regex"))
        regexes.push_back(lib::base::coe(std::move(compiled)));

    for (const auto line : lib::txt::split_lines(output)) {
        if (lib::txt::strip(line).empty()) continue;
        const auto event = lib::jsonpath::parse(line);
        // A single line that is not a JSON object ends the whole run as UNKNOWN, even after
        // readable events, so a partly understood answer is never reported as a count.
        if (!event || !event->is_object())
            lib::base::cu(fmt::format("Unable to interpret journald event: {}",
                                      lib::txt::printable(line)));
        const auto message_field = event->find("MESSAGE");
        if (message_field == event->end())
            throw std::runtime_error("journald event without MESSAGE: " + event->dump());
        // A null leaves no text to match or show, so the event is passed over uncounted. A missing
        // key, in contrast, has ended the run just above.
        if (message_field->is_null()) continue;
        const std::string message = field_text(*message_field);
        // Comes before the other fields are read, so an ignored event may lack a unit, priority or
        // timestamp without failing the run.
        if (ignored(message, args, regexes)) continue;
        // The fields are evaluated in the order written: an event that lacks several is reported
        // for its timestamp first, then its unit, then its priority.
        events.push_back({{"timestamp", timestamp_of(*event)},
                          {"unit", unit_of(*event)},
                          {"priority", priority_of(*event)},
                          {"message", lib::txt::printable(message, MAX_MESSAGE_CHARS)}});
    }
    return events;
}

// Control runs straight through: options, command, answer, kept rows, message. The library calls
// that check the answer end the run themselves on failure, so whatever follows them can assume a
// successful journalctl.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const Command cmd = build_command(args);
    const auto result = lib::base::coe(lib::canned::output_or_run(args.TEST, cmd.argv));
    // Comes before the check of the exit status, so that journalctl's own words become the output.
    // Text on standard error ends the run as UNKNOWN even if the status is 0.
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
    lib::tool_answer::end_if_failed("journalctl", result);

    lib::base::TableRows events = read_events(result.out, args);
    // Taken before the table is cut: with eleven events the headline and the performance data say
    // 11 although ten rows are listed.
    const size_t count = events.size();
    const int state = count == 0 ? lib::base::STATE_OK
                      : lib::severity::state(args.SEVERITY);
    std::string msg;
    if (count == 0) {
        msg = "Everything is ok.";
    } else {
        const auto& latest = events.front();
        // Uses the first row, which is the newest thanks to --reverse. The unit is escaped here
        // because unit_of returns it raw, whereas read_events has already escaped the message.
        msg = fmt::format("{} {}. Latest event at {} from {}, level {}: `{}`{}", count,
                          lib::txt::pluralize("event", static_cast<long long>(count)),
                          latest["timestamp"].get<std::string>(), lib::txt::printable(latest["unit"].get<std::string>()),
                          latest["priority"].get<std::string>(), latest["message"].get<std::string>(),
                          lib::base::state2str(state, true, " "));
        if (count > MAX_ROWS) {
            // With eleven rows this erases index 5 alone, the sixth newest. The condition above
            // guarantees that the range is not empty or reversed.
            events.erase(events.begin() + SHOWN_AT_EACH_END, events.end() - SHOWN_AT_EACH_END);
            msg += "\nAttention: Table below is truncated, showing the 5 newest and the 5 oldest "
                   "messages.";
        }
        msg += "\n\n";
        msg += lib::base::get_table(events, {"timestamp", "unit", "priority", "message"},
                                    {"Timestamp", "Unit", "Prio", "Message"});
        if (args.UNIT.empty())
            msg += fmt::format(
                "\nUse `journalctl --reverse --priority={} --since={}` as a starting point for "
                "debugging. Be aware of the fact that you may see even more messages then, as we "
                "use a lot of unit filters to get only messages from basic system services.",
                args.PRIORITY, args.SINCE);
    }
    // With --test nothing was executed, so a fixed text stands in for the command.
    msg += fmt::format("\nThe full command used was:\n`{}`",
                       args.TEST ? std::string("no-real-command-used") : cmd.shown);
    // With --always-ok the exit status becomes 0, while the text keeps its [WARNING] or [CRITICAL]
    // label.
    lib::base::oao(msg, state, lib::base::get_perfdata("eventlog-search", count, {}, {}, {}, 0),
                   args.ALWAYS_OK);
}

}  // namespace

// Exceptions thrown while reading events surface here: the run ends with status 3 and prints the
// exception's type and text, such as `std::runtime_error: journald event without MESSAGE: ...`.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
