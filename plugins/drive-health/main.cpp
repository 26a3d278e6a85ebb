// drive-health: judges the SMART data of every local disk from two sources,
// the exit-status bits of smartctl and its full text report. The report is
// sorted into sections by header lines, and rule tables (data, below) rate
// each finding at a level; one small engine applies them.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the SMART data of every disk of this host with smartctl: its exit-status bits and "
    "its report (overall health, attributes, error log, device statistics, the drive's "
    "warnings). Findings of level \"notice\" count only with --full.";

using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_UNKNOWN;
using lib::base::STATE_WARN;

// Filled once by parse_args and read-only from then on. FULL only changes how notices are rated,
// and ALWAYS_OK only reaches the final output calls in main_, so neither alters what is looked for
// or listed.
struct Options {
    bool ALWAYS_OK = false;
    bool FULL = false;
    std::vector<std::string> IGNORE;
    // Whether this is set matters as well as its content: main_ takes a present value as the order
    // to use canned output and run no smartctl at all.
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    // The parser is handed the addresses of o's fields, so o has to be declared first and may only
    // be returned once parse() has run.
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--full"}, &o.FULL,
                "Findings of level \"notice\" count as WARN. Without it they are listed but "
                "count as OK.");
    parser.option({"--ignore"}, &o.IGNORE,
                  "Comma-separated list of disks to skip, as the disk scan prints them "
                  "(for example \"/dev/sda\"). Default: none",
                  lib::args::CSV);
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// ---- levels --------------------------------------------------------------

enum class Level { None, Notice, Warn, Alert };

// Relies on the enumerators being declared from mildest to gravest, because std::max compares them
// by that order. A new level has to be inserted at its rank, or findings would be rated wrongly.
Level worst(Level a, Level b) { return std::max(a, b); }

// The only place where --full has an effect: the same Notice becomes WARN with it and OK without
// it. The eval functions stay unaware of the option and just report levels.
int translate(Level level, bool full) {
    switch (level) {
        case Level::Alert: return STATE_CRIT;
        case Level::Warn: return STATE_WARN;
        case Level::Notice: return full ? STATE_WARN : STATE_OK;
        case Level::None: break;
    }
    return STATE_OK;
}

// What a section's rules found: the worst level and the messages, each with
// its line break (the last one is removed where the section wants it).
struct Finding {
    Level level = Level::None;
    std::string message;
    // The level can only rise, while every text is kept in the order of the calls. Adding a Notice
    // after an Alert leaves the level at Alert and still lists both lines.
    void add(Level l, std::string_view text) {
        level = worst(level, l);
        message += text;
        message += '\n';
    }
    // check_disk puts one line break after each section's message, so a break left here shows up
    // as a blank line. eval_info does not call this, so its text ends with such a blank line.
    void drop_last_break() {
        if (!message.empty() && message.back() == '\n') message.pop_back();
    }
};

// An empty result means "no usable number". Callers must test for it, since 0 is a real reading
// and several rules compare against it.
std::optional<long long> integer(std::string_view text) { return lib::base::to_integer<long long>(text); }

// ---- sections ------------------------------------------------------------

enum Bucket {
    // Collects the lines before the first header and those of sections nobody evaluates. It has to
    // stay first with index 0: check_disk starts at begin() + 1 to leave it out when it decides
    // whether the output is a report.
    None_,
    Info,
    Data,
    Health,
    Capabilities,
    Attributes,
    DirectoryLog,
    ErrorLog,
    SelftestLog,
    SelectiveSelftestLog,
    ScttempLog,
    SctercLog,
    Devstat,
    Sataphy,
    // Not a section but the size of the Sections array, so it must stay last. New buckets go above
    // it. The enum is unscoped so that its values can index that array directly.
    BucketCount
};

enum class Where { Contains, Begins };

// One row can list several header texts for the same bucket, and one match is enough. This lets
// the variants of a header, including its "not supported" and "failed" forms, end the previous
// section and open the same new one.
struct SectionRule {
    Where where;
    std::vector<std::string_view> texts;
    Bucket bucket;
    // When true, the header line itself is stored as the first line of its section. Only the
    // Sataphy row asks for this.
    bool keep_header = false;
};

const std::vector<SectionRule>& section_rules() {
    // Built on the first call and shared afterwards. get_sections takes the first row that fits,
    // so a text that is a prefix of one in a later row would capture that row's lines; check for
    // this when adding one. Matching is case-sensitive, which matters because the headers mix
    // "log" and "Log".
    static const std::vector<SectionRule> rules = {
        {Where::Contains, {"START OF INFORMATION SECTION"}, Info},
        {Where::Contains, {"START OF READ SMART DATA SECTION"}, Data},
        {Where::Contains,
         {"START OF ENABLE/DISABLE COMMANDS SECTION", "START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION"},
         None_},
        {Where::Begins, {"SMART overall-health self-assessment"}, Health},
        {Where::Begins, {"SMART/Health Information"}, None_},
        {Where::Begins, {"General SMART Values"}, Capabilities},
        {Where::Begins, {"SMART Attributes Data Structure"}, Attributes},
        {Where::Begins,
         {"General Purpose Log Directory Version", "General Purpose Log Directory not supported",
          "General Purpose Logging (GPL) feature set supported", "Read GP Log Directory failed",
          "Log Directories not read due to ", "Read SMART Log Directory failed", "SMART Log Directory Version"},
         DirectoryLog},
        {Where::Begins,
         {"SMART Error Log Version", "SMART Extended Comprehensive Error Log Version",
          "Warning: device does not support Error Logging", "SMART Error Log not supported",
          "Read SMART Error Log failed"},
         ErrorLog},
        {Where::Begins,
         {"SMART Extended Comprehensive Error Log (GP Log 0x03) not supported",
          "SMART Extended Comprehensive Error Log size ", "Read SMART Extended Comprehensive Error Log failed"},
         None_},
        {Where::Begins,
         {"SMART Self-test log", "SMART Extended Self-test Log Version",
          "Warning: device does not support Self Test Logging", "Read SMART Self-test Log failed",
          "SMART Self-test Log not supported"},
         SelftestLog},
        {Where::Begins,
         {"SMART Extended Self-test Log (GP Log 0x07) not supported", "SMART Extended Self-test Log size ",
          "Read SMART Extended Self-test Log failed"},
         None_},
        {Where::Begins,
         {"SMART Selective self-test log data structure", "Device does not support Selective Self Tests/Logging",
          "Selective Self-tests/Logging not supported", "Read SMART Selective Self-test Log failed"},
         SelectiveSelftestLog},
        {Where::Begins,
         {"SCT Status Version", "SCT Commands not supported", "SCT Data Table command not supported",
          "Error unknown SCT Temperature History Format Version",
          "Another SCT command is executing, abort Read Data Table", "Warning: device does not support SCT Commands"},
         ScttempLog},
        {Where::Begins,
         {"SCT Error Recovery Control", "SCT Error Recovery Control command not supported",
          "SCT (Get) Error Recovery Control command failed",
          "Another SCT command is executing, abort Error Recovery Control",
          "Warning: device does not support SCT (Get) Error Recovery Control"},
         SctercLog},
        {Where::Begins, {"Device Statistics ", "Read Device Statistics page "}, Devstat},
        {Where::Begins,
         {"SATA Phy Event Counters", "SATA Phy Event Counters (GP Log 0x11) not supported",
          "SATA Phy Event Counters with ", "Read SATA Phy Event Counters failed"},
         Sataphy, true},
    };
    return rules;
}

// The line arrives here unstripped, so for Where::Begins an indented line is never a header. Text
// that merely quotes a header further inside a line is likewise ignored, except by the
// Where::Contains rows.
bool fits(const SectionRule& rule, std::string_view line) {
    return std::any_of(rule.texts.begin(), rule.texts.end(), [&](std::string_view t) {
        return rule.where == Where::Contains ? line.find(t) != std::string_view::npos : line.starts_with(t);
    });
}

using Sections = std::array<std::vector<std::string>, BucketCount>;

// The report's lines in their sections, stripped; header lines are dropped
// unless their rule keeps them.
Sections get_sections(std::string_view report) {
    Sections sections;
    // Stays in force from one header to the next. Text that matches no rule therefore belongs to
    // the last section opened, and a header can return to a bucket used before, which then simply
    // grows.
    Bucket current = None_;
    for (auto line : lib::txt::split_lines(report)) {
        const auto rule = std::find_if(section_rules().begin(), section_rules().end(),
                                       [&](const SectionRule& r) { return fits(r, line); });
        if (rule != section_rules().end()) {
            current = rule->bucket;
            if (!rule->keep_header) continue;
        }
        // Blank lines are stored too, as empty strings. eval_info needs them, because an empty
        // line is what ends a warning block there.
        sections[current].emplace_back(lib::txt::strip(line));
    }
    return sections;
}

// ---- health ----------------------------------------------------------------

Finding eval_health(const std::vector<std::string>& lines) {
    // The header with the overall result is not among these lines, as get_sections dropped it. Any
    // non-blank line left in the section is taken as bad news and raises an Alert, while a section
    // that is missing or holds only blank lines gives no finding.
    Finding f;
    std::vector<std::string> collected;
    for (const auto& line : lines)
        if (!line.empty()) collected.push_back(lib::txt::printable(line));
    // All remaining lines are joined with blanks into a single message, so the section adds one
    // entry however many lines smartctl wrote.
    if (!collected.empty())
        f.add(Level::Alert, fmt::format("  - Health: {}", fmt::join(collected, " ")));
    f.drop_last_break();
    return f;
}

// ---- attributes ------------------------------------------------------------

enum class Source { Raw, NormalisedValue, PowerRaw };
// Shared by the attribute and the statistics rules. Never is for rows that exist only to export a
// counter as performance data.
enum class Test { Above, AtLeast, Below, Never };
enum class Text { BadSectors, SpinUp, Temperature, LifeLeft, None };

// A row says which attributes it covers, which column to read, when to raise a notice and whether
// to export the value. The level is not part of it: eval_attributes rates each hit of this table
// as Notice.
struct AttributeRule {
    // Compared with the start of "<id> <name>", so "9 Power" covers "9 Power_On_Hours" but not an
    // attribute whose id merely ends in 9, such as 199.
    std::vector<std::string_view> prefixes;
    // Needed where one prefix is the start of another. "194 Temperature_Celsius" also fits "194
    // Temperature_Celsius_x10", whose raw 350 means 35 degrees: against the limit of 50 it would
    // raise a notice, against the 500 of its own row it does not.
    std::string_view except;  // a prefix that the rule never applies to
    Source source;
    Test test;
    long long limit;
    Text text;
    // Independent of the test: the value is exported whenever it can be read, whether or not it
    // raises a notice.
    bool perfdata;
};

const std::vector<AttributeRule>& attribute_rules() {
    // Lifetime is judged from two directions. Attributes that count down use the normalised value
    // and fire below 50, so 49 fires and 50 does not; "202 Percent_Lifetime_Used" counts up, uses
    // the raw value and fires from 50 on.
    static const std::vector<AttributeRule> rules = {
        {{"5 Reallocated_Sector_Ct", "13 Read_Soft_Error_Rate", "196 Reallocated_Event_Count",
          "197 Current_Pending_Sector", "197 Total_Pending_Sectors", "198 Offline_Uncorrectable",
          "198 Total_Offl_Uncorrectabl"},
         {}, Source::Raw, Test::Above, 0, Text::BadSectors, false},
        {{"10 Spin_Retry_Count"}, {}, Source::Raw, Test::Above, 0, Text::SpinUp, false},
        {{"190 Temperature_Celsius", "194 Temperature_Celsius", "194 Airflow_Temperature", "194 Temperature_Internal",
          "231 Temperature_Celsius"},
         "194 Temperature_Celsius_x10", Source::Raw, Test::Above, 50, Text::Temperature, true},
        {{"194 Temperature_Celsius_x10"}, {}, Source::Raw, Test::Above, 500, Text::Temperature, true},
        {{"5 Retired_Block_Count", "169 Remaining_Lifetime_Perc", "202 Percent_Lifetime_Remain",
          "209 Remaining_Lifetime_Perc", "231 SSD_Life_Left", "232 Perc_Avail_Resrvd_Space",
          "232 Spares_Remaining_Perc", "233 Media_Wearout_Indicator", "233 Remaining_Lifetime_Perc"},
         {}, Source::NormalisedValue, Test::Below, 50, Text::LifeLeft, true},
        {{"202 Percent_Lifetime_Used"}, {}, Source::Raw, Test::AtLeast, 50, Text::LifeLeft, true},
        {{"4 Start", "9 Power", "12 Power"}, {}, Source::PowerRaw, Test::Never, 0, Text::None, true},
    };
    return rules;
}

// The attribute must already be made printable by the caller, since it goes into the output
// unchanged. Text::None yields an empty string, but it is paired with Test::Never, so
// eval_attributes does not ask for it.
std::string attribute_text(Text text, std::string_view attribute) {
    switch (text) {
        case Text::BadSectors:
            return fmt::format(
                "  - Attributes: Drive has a non-zero Raw value (\"{}\"), but there is no SMART warning yet. "
                "This could be an indication of future failures and/or potential data loss in bad sectors.",
                attribute);
        case Text::SpinUp:
            return fmt::format(
                "  - Attributes: Drive has a non-zero Raw value (\"{}\"), but there is no SMART warning yet. "
                "Your drive may have problems spinning up, which could lead to a complete mechanical failure. "
                "Please back up.",
                attribute);
        case Text::Temperature:
            return "  - Attributes: The temperature of drive is higher than 50 degrees Celsius. This may shorten "
                   "its lifespan and cause damage under severe load. Please install a cooling solution.";
        case Text::LifeLeft:
            return fmt::format("  - Attributes: Drive has less than half of its estimated life left (\"{}\").",
                               attribute);
        case Text::None: break;
    }
    return {};
}

// A raw value: the whole word when it is all digits, else (for the power-on
// and start counters) the digits before its first "h", as in
// "12345h+06m+07.890s".
std::optional<long long> read_source(Source source, std::string_view raw, std::string_view value) {
    switch (source) {
        case Source::Raw: return integer(raw);
        case Source::NormalisedValue: return integer(value);
        case Source::PowerRaw:
            if (auto whole = integer(raw)) return whole;
            // Requiring h > 0 makes sure there is something in front of the "h" to convert; a word
            // that starts with "h", or has none, gives no value.
            if (const auto h = raw.find('h'); h != std::string_view::npos && h > 0) return integer(raw.substr(0, h));
            return std::nullopt;
    }
    return std::nullopt;
}

// True means that the rule fires, not that the disk is fine. Above excludes the limit itself and
// AtLeast includes it: with a limit of 50, a value of 50 fires only under AtLeast, and 51 fires
// under both.
bool passes(Test test, long long v, long long limit) {
    switch (test) {
        case Test::Above: return v > limit;
        case Test::AtLeast: return v >= limit;
        case Test::Below: return v < limit;
        case Test::Never: return false;
    }
    return false;
}

struct AttributeFinding {
    Finding finding;
    std::vector<std::pair<std::string, long long>> perfdata;  // in order of first insertion
    // A repeated name overwrites the earlier value but keeps its place, so each sensor is exported
    // once. The linear search is enough for the few attributes a disk reports.
    void set(const std::string& name, long long v) {
        for (auto& [n, old] : perfdata)
            if (n == name) {
                old = v;
                return;
            }
        perfdata.emplace_back(name, v);
    }
};

// Each table row is judged in two stages. First comes the drive's own verdict in the failure
// column, which settles the matter if it says NOW or Past; only attributes without such a verdict
// go through attribute_rules.
AttributeFinding eval_attributes(const std::vector<std::string>& lines) {
    AttributeFinding result;
    auto& f = result.finding;
    for (const auto& line : lines) {
        const auto fields = lib::txt::split_words(line);
        // The indexes below reach up to field 7, so shorter lines, such as blank ones and the
        // legend of the flags, have to be skipped first. The table's title row has enough words to
        // get through but fits no rule.
        if (fields.size() < 8) continue;
        // Column order is id, name, flags, value, worst, threshold, failure, raw. The raw column
        // may hold several words; only the first is used, so "35 (Min/Max 20/45)" is read as 35.
        const std::string_view id = fields[0], name = fields[1], flags = fields[2], value = fields[3],
                               failed = fields[6], raw = fields[7];
        const std::string attribute = fmt::format("{} {}", lib::txt::printable(id), lib::txt::printable(name));
        // A "P" in the flags marks a pre-fail attribute. Everything else is treated as old-age,
        // which lowers a current failure from Alert to Warn.
        const bool prefail = flags.find('P') != std::string_view::npos;
        if (failed.find("NOW") != std::string_view::npos) {
            if (prefail)
                f.add(Level::Alert, fmt::format("  - Attributes: Drive has a failing pre-fail attribute (\"{}\"). "
                                                "Usually this indicates that the drive will FAIL soon. Please back "
                                                "up immediately!",
                                                attribute));
            else
                f.add(Level::Warn, fmt::format("  - Attributes: Drive has a failing old-age attribute (\"{}\"). "
                                               "Usually this indicates a wear-out. You should consider replacing "
                                               "the drive.",
                                               attribute));
            // A failing attribute is done here: it gets neither an extra notice from the rules nor
            // a performance data item.
            continue;
        }
        if (failed.find("Past") != std::string_view::npos) {
            if (prefail)
                f.add(Level::Warn,
                      fmt::format("  - Attributes: Drive had a failing pre-fail attribute (\"{}\"), but it has "
                                  "been restored to a normal value. This may be a serious problem, you should "
                                  "consider replacing the drive.",
                                  attribute));
            // Applies to old-age attributes as well. One that failed only in the past gives no
            // finding here and also skips the rules below.
            continue;
        }
        // Matching uses the words exactly as reported, whereas the attribute string above went
        // through printable() because it is meant for display.
        const std::string key = fmt::format("{} {}", id, name);
        // There is no break after a match, so every row is tried and an attribute fitting two rows
        // would be handled by both. That is why overlapping prefixes need the except field.
        for (const auto& rule : attribute_rules()) {
            if (!rule.except.empty() && key.starts_with(rule.except)) continue;
            if (std::none_of(rule.prefixes.begin(), rule.prefixes.end(),
                             [&](std::string_view p) { return key.starts_with(p); }))
                continue;
            // A value that is no whole number gives no finding and no item.
            const auto v = read_source(rule.source, raw, value);
            if (!v) continue;
            if (passes(rule.test, *v, rule.limit)) f.add(Level::Notice, attribute_text(rule.text, attribute));
            // The sensor name is the id and name joined by an underscore, for example
            // "194_Temperature_Celsius". check_disk puts the disk's identity in front of it.
            if (rule.perfdata) result.set(fmt::format("{}_{}", id, name), *v);
        }
    }
    f.drop_last_break();
    return result;
}

// ---- error log -------------------------------------------------------------

struct ErrorToken {
    // Searched as a case-sensitive substring anywhere in an error log line, so a new token must be
    // distinctive enough not to occur inside ordinary words of the log.
    std::string_view token;
    Level level;
    std::string_view text;
};

constexpr ErrorToken ERROR_TOKENS[] = {
    {"AMNF", Level::Alert, "Address mark not found"},  {"CCTO", Level::Warn, "Command completion timed out"},
    {"EOM", Level::Warn, "End of media"},              {"ICRC", Level::Warn, "Interface CRC error"},
    {"IDNF", Level::Alert, "Identity not found"},      {"ILI", Level::Notice, "Packet command-set specific"},
    {"TK0NF", Level::Alert, "Track 0 not found"},      {"UNC", Level::Alert, "Uncorrectable error in data"},
};

Finding eval_error_log(const std::vector<std::string>& lines) {
    // Static, so the pattern is compiled once and not again for each disk. It is anchored to the
    // start of the line, which works on indented reports because get_sections has stripped the
    // lines. It needs at least one digit, so a log without a count adds nothing.
    static const auto count_line = lib::base::coe(
        lib::txt::compile_regex("^(?:ATA|Device) Error Count:[ \\t]*([0-9]+)", {}, {.ignore_case = true}));
    Finding f;
    for (const auto& line : lines) {
        if (const auto m = count_line.search(line))
            f.add(Level::Notice, fmt::format("  - Error Log: Drive is reporting {} internal errors. Usually this "
                                             "means uncorrectable data loss and similar severe errors. Check the "
                                             "actual errors for details.",
                                             m->str(1)));
        // Checked for every line and every token without removing duplicates. Three logged errors
        // with "UNC" give three messages, and a line with both "ICRC" and "UNC" gives two, with
        // the level ending at Alert.
        for (const auto& t : ERROR_TOKENS)
            if (line.find(t.token) != std::string::npos)
                f.add(t.level, fmt::format("  - Error Log: Error \"{}\".", t.text));
    }
    f.drop_last_break();
    return f;
}

// ---- device statistics -----------------------------------------------------

enum class Flag { Any, With, Without };

// Unlike an attribute row, each statistics row carries its own level and message, so one statistic
// can have several rows that grade it by severity.
struct StatRule {
    std::vector<std::string_view> descriptions;
    // Some statistics read the other way round when the value is normalised, so With and Without
    // let two rows share a description and split the cases. Any ignores the flag.
    Flag normalised;  // the flag "N"
    Test test;
    long long limit;
    Level level;
    std::string_view text;  // "{}" stands for the description
};

// A format string, not finished text: eval_devstat fills the placeholder with the description when
// a rule fires.
constexpr std::string_view SURFACE =
    "  - Statistics: Drive is reporting surface errors (\"{}\"). This could be an indication of future failures "
    "and/or potential data loss in bad sectors.";

const std::vector<StatRule>& stat_rules() {
    // All matching rows apply, not just the first. For "Percentage Used Endurance Indicator" a
    // value of 60 meets only the limit of 50 and gives a Notice; 100 meets both limits, gives two
    // messages and ends at Warn.
    static const std::vector<StatRule> rules = {
        {{"Pending Error Count"}, Flag::Any, Test::Above, 0, Level::Notice, SURFACE},
        {{"Utilization Usage Rate", "Percentage Used Endurance Indicator"}, Flag::Any, Test::AtLeast, 50, Level::Notice,
         SURFACE},
        {{"Utilization Usage Rate", "Percentage Used Endurance Indicator"}, Flag::Any, Test::AtLeast, 100, Level::Warn,
         "  - Statistics: Drive is past its estimated lifespan."},
        // value <= 0 is "below 1"
        {{"Number of Reallocated Logical Sectors"}, Flag::With, Test::Below, 1, Level::Warn, SURFACE},
        {{"Number of Reallocated Logical Sectors"}, Flag::Without, Test::Above, 0, Level::Notice, SURFACE},
        {{"Number of Mechanical Start Failures"}, Flag::Any, Test::Above, 0, Level::Notice,
         "  - Statistics: Drive is reporting mechanical errors (\"{}\")."},
        {{"Number of Realloc. Candidate Logical Sectors", "Number of Reported Uncorrectable Errors"}, Flag::Any,
         Test::Above, 0, Level::Notice, SURFACE},
        {{"Current Temperature"}, Flag::Any, Test::Above, 50, Level::Notice,
         "  - Statistics: The temperature of the drive is higher than 50 degrees Celsius. This may shorten its "
         "lifespan and cause damage under severe load. Please install a cooling solution."},
        {{"Time in Over-Temperature"}, Flag::Any, Test::Above, 0, Level::Notice,
         "  - Statistics: The temperature of the drive is or was over the manufacturer-specified maximum. This may "
         "have shortened its lifespan and caused damage. Please install a cooling solution."},
        {{"Time in Under-Temperature"}, Flag::Any, Test::Above, 0, Level::Notice,
         "  - Statistics: The temperature of the drive is or was under the manufacturer-specified maximum. This may "
         "have shortened its lifespan and caused damage. Please operate the drive within manufacturer-specified "
         "temperature range."},
    };
    return rules;
}

// Reads the statistics table, whose columns are page, offset, size, value, flags and description.
// Title rows and rows with a dash for the value may get past the length check, but they have no
// number and so cannot fire.
Finding eval_devstat(const std::vector<std::string>& lines) {
    Finding f;
    for (const auto& line : lines) {
        const auto fields = lib::txt::split_words(line);
        if (fields.size() < 5) continue;
        const auto value = integer(fields[3]);  // no whole number: no rule applies
        const bool normalised = fields[4].find('N') != std::string_view::npos;
        // The description is everything from the sixth word on, joined again with single blanks. A
        // line of exactly five words gives an empty description, which contains none of the rule
        // texts.
        const std::string description =
            fmt::format("{}", fmt::join(fields.begin() + std::min<std::size_t>(5, fields.size()), fields.end(), " "));
        for (const auto& rule : stat_rules()) {
            // The rule text may stand anywhere in the description, so additional words around it
            // do not prevent a match.
            if (std::none_of(rule.descriptions.begin(), rule.descriptions.end(),
                             [&](std::string_view d) { return description.find(d) != std::string::npos; }))
                continue;
            if ((rule.normalised == Flag::With && !normalised) || (rule.normalised == Flag::Without && normalised))
                continue;
            // fmt::runtime is needed because the format string comes from the table and is not
            // known at compile time. Texts without a placeholder are fine too, as fmt ignores an
            // unused argument. For the same reason, a literal brace in a rule's text would have to
            // be doubled.
            if (value && passes(rule.test, *value, rule.limit))
                f.add(rule.level, fmt::format(fmt::runtime(rule.text), lib::txt::printable(description)));
        }
    }
    f.drop_last_break();
    return f;
}

// ---- information -----------------------------------------------------------

constexpr std::string_view HARMLESS_CONTAINED[] = {"mandatory SMART command failed",
                                                   "Enabled status cached by OS, trying SMART RETURN STATUS cmd"};
// Compared with the start of the whole warning block, not of each line, so these phrases count
// only when the warning opens with them.
constexpr std::string_view HARMLESS_BEGINNING[] = {
    "Unexpected SCT status",
    "Write SCT (Get) XXX Error Recovery Control Command failed",
    "Write SCT (Get) Feature Control Command failed",
    "Read SCT Status failed",
    "Read SMART Data failed",
    "Unknown SCT Status format version",
    "Read SMART Thresholds failed",
    ">> Terminate command early due to bad response to IEC mode page",
    "scsiModePageOffset:",
    "This firmware returns bogus raw values",
};

// Serves two purposes in check_disk: the identity fields label the disk in its heading and its
// performance data, and the finding is rated together with those of the other sections.
struct Information {
    std::string model;
    // Stays in place for reports that have no "Device Model:" line, such as those that name the
    // disk by "Model Number:" or "Product:". Those go into model instead.
    std::string device_model = "Unknown model";
    std::optional<std::string> serial_number;
    Finding finding;
};

// The text between the line's first colon and the next one (or the end).
std::string value_of(std::string_view line) {
    // Cutting at the next colon turns "Product: A:B" into "A". Without any colon, find() returns
    // npos and npos + 1 wraps to 0, so the whole line would be used; the callers pass only lines
    // whose matched prefix includes the colon.
    auto rest = line.substr(line.find(':') + 1);
    return std::string(lib::txt::strip(rest.substr(0, rest.find(':'))));
}

// Walks the lines with one piece of state, the open warning block. Outside a block, lines are read
// for the disk's identity and the SMART support status; inside one, they belong to the warning
// until a blank line or the next warning ends it.
Information eval_info(const std::vector<std::string>& lines) {
    Information info;
    std::vector<std::vector<std::string>> kept;
    std::optional<std::vector<std::string>> block;
    // Ends the open block: keeps it unless one of the harmless phrases is found, then clears it.
    // It dereferences block, so it may only be called while one is open. The text is joined before
    // the test because the block is moved away afterwards.
    const auto close = [&] {
        const std::string text = fmt::format("{}", fmt::join(*block, "\n"));
        const bool harmless =
            std::any_of(std::begin(HARMLESS_CONTAINED), std::end(HARMLESS_CONTAINED),
                        [&](std::string_view h) { return text.find(h) != std::string::npos; }) ||
            std::any_of(std::begin(HARMLESS_BEGINNING), std::end(HARMLESS_BEGINNING),
                        [&](std::string_view h) { return text.starts_with(h); });
        if (!harmless) kept.push_back(std::move(*block));
        block.reset();
    };
    constexpr std::string_view WARNING = "==> WARNING: ";
    for (const auto& line : lines) {
        // Tested before the open block is looked at, so that a warning directly following another
        // one starts its own block and is judged on its own.
        if (line.starts_with(WARNING)) {
            if (block) close();
            block = std::vector<std::string>{line.substr(WARNING.size())};
            continue;
        }
        if (block) {
            if (line.empty())
                close();
            else
                block->push_back(line);
            // Keeps the text of a warning from being read as data: a line in it that began with
            // "Product:" would otherwise alter the model.
            continue;
        }
        // These lines are appended rather than assigned, so a report with more than one of them
        // keeps all the names. The blank separates them, and the last one is stripped after the
        // loop.
        if (line.starts_with("Model Family:") || line.starts_with("Model Number:") || line.starts_with("Product:"))
            info.model += value_of(line) + " ";
        else if (line.starts_with("Device Model:"))
            info.device_model = value_of(line);
        else if (lib::txt::lower(line).starts_with("serial number:"))
            info.serial_number = value_of(line);
        // A report can have several of these lines, one on availability and one on whether SMART
        // is enabled; each is judged by itself, and one with neither keyword adds nothing.
        if (line.starts_with("SMART support is")) {
            if (line.find("Disabled") != std::string::npos)
                info.finding.add(Level::Notice,
                                 "  - Info: SMART is disabled. You shoud enable it to read any SMART information "
                                 "from this drive. Additionally, some drives do not log useful data with SMART "
                                 "disabled, so it's advisable to keep it always enabled.");
            else if (line.find("Unavailable") != std::string::npos)
                info.finding.add(Level::Notice,
                                 "  - Info: SMART is not supported. You won't be able to read any SMART "
                                 "information from this drive. Consider adding it to the ignore list.");
        }
    }
    // A block still open at the end of the section is dropped.
    info.model = lib::txt::uniq(lib::txt::strip(info.model));
    // However many warnings were kept, they share one heading. Only that heading goes through
    // add(), which sets the level; the indented lines are appended directly, because the level is
    // settled by then.
    if (!kept.empty()) {
        info.finding.add(Level::Notice, "  - There are warnings, your drive may be affected:");
        for (const auto& b : kept)
            for (const auto& l : b) info.finding.message += "    " + lib::txt::printable(l) + "\n";
    }
    return info;
}

// ---- exit-status bits ------------------------------------------------------

struct ExitBit {
    int bit;
    // A final state and not a Level, so these bits bypass translate() and weigh the same with and
    // without --full.
    int state;
    std::string_view line;
};

// Bits 1 and 2 are missing because check_disk deals with them before it uses this table. Several
// rows can apply at once: an exit status of 192 is 64 + 128, which prints both lines and rates the
// disk WARN, since the self-test row is informational and carries OK.
constexpr ExitBit EXIT_BITS[] = {
    {8, STATE_CRIT, "  - SMART status check returned DISK FAILING."},
    {16, STATE_WARN, "  - We found prefail Attributes <= threshold."},
    {32, STATE_WARN,
     "  - SMART status check returned DISK OK but we found that some (usage or prefail) Attributes have been <= "
     "threshold at some time in the past."},
    {64, STATE_WARN, "  - The device error log contains records of errors."},
    {128, STATE_OK,
     "  - The device self-test log contains records of errors. Failed self-tests outdated by a newer successful "
     "extended self-test are ignored."},
};

// ---- the run ---------------------------------------------------------------

struct Disk {
    int state = STATE_OK;
    std::string block;
    std::string perfdata;
};

// Turns one smartctl run into a rated text block. The exit status is looked at first, because it
// tells whether there is a report to read; then its bits and the sections' findings add to the
// same text and the same state.
Disk check_disk(const std::string& path, const lib::shell::CommandResult& result, bool full) {
    // The exit status is a bit mask; a signal's negative number is none.
    if (result.retc < 0)
        lib::base::oao(lib::tool_answer::sentence(lib::tool_answer::failed("smartctl", result)), STATE_UNKNOWN);
    if (result.retc & 1)
        lib::base::cu("smartctl failed with exit status \"Command line did not parse.\"");
    if (result.retc & 2)
        lib::base::cu(
            "smartctl failed with exit status \"Device open failed, device did not return an IDENTIFY DEVICE "
            "structure, or device is in a low-power mode.\"");
    Disk disk;
    std::string text;
    for (const auto& b : EXIT_BITS)
        if (result.retc & b.bit) {
            text += fmt::format("{}\n", b.line);
            disk.state = lib::base::get_worst(disk.state, b.state);
        }

    const auto sections = get_sections(result.out);
    // A report holds at least one section smartctl writes (its information
    // section above all); lines before any are no report.
    if (std::all_of(sections.begin() + 1, sections.end(), [](const auto& lines) { return lines.empty(); }))
        lib::tool_answer::end_unrecognised("smartctl", result.out);
    const auto attributes = eval_attributes(sections[Attributes]);
    const auto info = eval_info(sections[Info]);
    const Finding health = eval_health(sections[Health]);
    const Finding error_log = eval_error_log(sections[ErrorLog]);
    const Finding devstat = eval_devstat(sections[Devstat]);
    // This order is the order of the output, with the gravest source, the overall health, first
    // and general information last. The exit-status lines are already in the text and stand above
    // them all.
    for (const Finding* f : {&health, &attributes.finding, &error_log, &devstat, &info.finding}) {
        // A section without findings has an empty message, and appending it would leave a blank
        // line in the output.
        if (f->level == Level::None) continue;
        text += f->message + "\n";
        disk.state = lib::base::get_worst(disk.state, translate(f->level, full));
    }

    const std::string serial = info.serial_number ? lib::txt::printable(*info.serial_number) : std::string(lib::txt::NONE);
    const std::string device_model = lib::txt::printable(info.device_model);
    // The label joins path, model, serial number and sensor, as in
    // "/dev/sda--DISK_01--S1--194_Temperature_Celsius", so equal sensors of different disks stay
    // apart. Changing any part of it gives the metric a new name.
    for (const auto& [sensor, value] : attributes.perfdata)
        disk.perfdata += lib::base::get_perfdata(
            fmt::format("{}--{}--{}--{}", path, lib::txt::replace_all(info.device_model, " ", "_"),
                        info.serial_number.value_or(std::string(lib::txt::NONE)), sensor),
            value, {}, {}, {}, 0);
    // Has to come last, because the heading shows the disk's final state. Each piece of text ends
    // with its own line break, so main_ can join the blocks without a separator.
    disk.block = fmt::format("* {} ({}, {}, SerNo {}){}\n{}", lib::txt::printable(path), lib::txt::printable(info.model),
                             device_model, serial, lib::base::state2str(disk.state, true, "", " "), text);
    return disk;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    // Stands in for the disk scan under --test: exactly one disk, so the loop below runs once and
    // judges the canned output once.
    std::string scan = "sda  disk";
    if (!args.TEST) {
        const auto result = lib::base::coe(lib::shell::shell_exec({"smartctl", "--scan-open"}));
        if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
        scan = result.out;
    }

    int state = STATE_OK;
    std::size_t count = 0;
    std::string blocks, perfdata;
    for (auto line : lib::txt::split_lines(scan)) {
        line = lib::txt::strip(line);
        // A scan line beginning with "#" names a device smartctl could not open.
        if (line.empty() || line.starts_with('#')) continue;
        // The scan prints the device first and its type and a remark after it; only the first word
        // is used. If there is no blank or tab, find_first_of returns npos and the whole line is
        // the path.
        const std::string path(line.substr(0, line.find_first_of(" \t")));
        // An exact comparison, so "/dev/sda" does not also skip "/dev/sdaa". It comes before
        // smartctl is called, which means an ignored disk is neither queried nor counted.
        if (std::find(args.IGNORE.begin(), args.IGNORE.end(), path) != args.IGNORE.end()) continue;
        const auto result = args.TEST ? lib::canned::output(*args.TEST)
                                      : lib::base::coe(lib::shell::shell_exec({"smartctl", "--xall", path}));
        const Disk disk = check_disk(path, result, args.FULL);
        state = lib::base::get_worst(state, disk.state);
        blocks += disk.block;
        perfdata += disk.perfdata;
        ++count;
    }
    // Reached when the scan lists nothing usable and also when --ignore covers every disk found.
    // Without this, a run that checked nothing would end as healthy.
    if (count == 0) lib::base::oao("Did not find any disk.", STATE_UNKNOWN, {}, args.ALWAYS_OK);

    // Depends on the state alone. Without --full, disks that have only notices keep the state OK,
    // so the verdict reads "All are healthy." while the notices are still listed in the blocks
    // below it.
    const std::string_view verdict =
        state == STATE_CRIT || state == STATE_WARN ? lib::base::state_summary(state) : "All are healthy.";
    lib::base::oao(fmt::format("Checked {} {}. {}\n{}", count, count == 1 ? "disk" : "disks", verdict, blocks), state,
                   perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
