// filesystem-fill: the used space of every mounted file system that lives on
// a device, against thresholds in percent or in bytes, of used or of free
// space, with include and exclude filters on the mount point.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/mounts.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

using lib::args::NumberUnitMethod;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the used disk space of every mounted file system that lives on a device (CD-ROMs "
    "and squashfs images left out). Thresholds are given in percent or as sizes, of used or of "
    "free space: 95, 95%USED, 5%FREE, 9.5GFREE, 1400GUSED.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Serves both as the initial value in Options and as the default named in the help text.
NumberUnitMethod default_crit() { return {"95", "%", "USED"}; }
NumberUnitMethod default_warn() { return {"90", "%", "USED"}; }

// File-system types of read-only media, compared without regard to case:
// Linux writes "udf" and "iso9660", other systems "UDF" and "CDFS".
constexpr const char* MEDIA_TYPES[] = {"cdfs", "iso9660", "squashfs", "udf"};

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    NumberUnitMethod CRIT = default_crit();
    // The filter lists start empty, which main_ takes as "no filter given" and not as "nothing
    // matches".
    std::vector<std::string> EXCLUDE_PATTERN;
    std::vector<std::string> EXCLUDE_REGEX;
    std::vector<std::string> INCLUDE_PATTERN;
    std::vector<std::string> INCLUDE_REGEX;
    std::vector<std::string> PERFDATA_REGEX;
    NumberUnitMethod WARN = default_warn();
};

// Shows a threshold in its complete form. The parser has filled in omitted parts and unified the
// case by then, so "95" appears as "95%USED" and "5free" as "5%FREE".
std::string joined(const NumberUnitMethod& t) { return t.number + t.unit + t.method; }

// Options registered with append() collect every occurrence in their list, while the two
// thresholds hold a single value. The defaults set in Options remain for whatever the command line
// leaves out.
Options parse_args(int argc, char** argv) {
    namespace ap = lib::argparse;
    Options o;
    ap::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Critical threshold, as <number>[unit][method]: unit one of %, K, M, "
                              "G, T, P (powers of 1024), method USED or FREE. Default: {}",
                              joined(default_crit())),
                  lib::args::NUMBER_UNIT_METHOD);
    parser.append({"--exclude-pattern"}, &o.EXCLUDE_PATTERN,
                  "Leave out mount points that contain this text (case-insensitive). Can be "
                  "given more than once.");
    parser.append({"--exclude-regex"}, &o.EXCLUDE_REGEX,
                  "Leave out mount points in which this regular expression matches "
                  "(case-insensitive). Can be given more than once.");
    parser.append({"--include-pattern"}, &o.INCLUDE_PATTERN,
                  "Check only mount points that contain this text (case-insensitive). Can be "
                  "given more than once.");
    parser.append({"--include-regex"}, &o.INCLUDE_REGEX,
                  "Check only mount points in which this regular expression matches "
                  "(case-insensitive). Can be given more than once.");
    parser.append({"--perfdata-regex"}, &o.PERFDATA_REGEX,
                  "Emit only the performance data whose label this regular expression matches "
                  "(case-insensitive), for example `usage`. Can be given more than once.");
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Warning threshold, in the form of --critical. Default: {}",
                              joined(default_warn())),
                  lib::args::NUMBER_UNIT_METHOD);
    parser.parse(argc, argv);
    return o;
}

// A threshold ready to compare: the percentage, or the bytes of a size.
struct Threshold {
    bool percent = true;
    // Reverses the comparison: a threshold on free space is reached when the value is low.
    bool free = false;
    double number = 0;
    // Filled only for sizes; a percentage leaves it at 0 and is compared through number.
    std::uint64_t bytes = 0;
};

// Checks the number for both kinds of threshold, then converts a size to bytes with its unit.
// "370K" becomes 370 * 1024 = 378880 bytes; a fraction of a byte is cut off.
Threshold threshold(const NumberUnitMethod& given) {
    Threshold t;
    bool number = true;
    try {
        t.number = lib::argparse::to_float(given.number);
    } catch (const std::invalid_argument&) {
        number = false;
    }
    // Ends the run, so a threshold without a finite number, such as "abc" or "nan", gets no
    // further. A NaN would make every comparison in reached() false and so silence the alert.
    if (!number) lib::base::cu("Invalid parameter value.");
    t.percent = given.unit == "%";
    t.free = given.method == "FREE";
    if (!t.percent)
        t.bytes = static_cast<std::uint64_t>(lib::human::human2bytes(given.number + given.unit));
    return t;
}

// A value equal to the threshold counts as reached. The free percentage is the complement of the
// used one and is not computed from u.free: with 91.0 % used, 9.0 % is free, which reaches 10%FREE
// but not 5%FREE.
bool reached(const Threshold& t, const lib::mounts::Usage& u) {
    if (t.percent) return t.free ? 100 - u.percent <= t.number : u.percent >= t.number;
    return t.free ? u.free <= t.bytes : u.used >= t.bytes;
}

// Compiles all expressions of one option before any mount point is looked at, so a malformed one
// ends the run even if it would never have been applied. The message quotes the whole list of that
// option, followed by the error of the expression that failed.
std::vector<lib::txt::Regex> compile(const std::vector<std::string>& expressions,
                                     std::string_view what) {
    std::vector<lib::txt::Regex> compiled;
    for (const auto& expression : expressions) {
        auto result = lib::txt::compile_regex(expression, {}, {.ignore_case = true});
        if (!result.ok)
            lib::base::cu(fmt::format("Your {} \"{}\" contains one or more errors: {}", what,
                                      fmt::join(expressions, ", "),
                                      lib::txt::regex_error(expression, {.ignore_case = true})));
        compiled.push_back(std::move(result.value));
    }
    return compiled;
}

// Whether a pattern is contained in the (lower-cased) text or an expression
// matches in it.
bool any_found(const std::vector<std::string>& patterns,
               const std::vector<lib::txt::Regex>& regexes, const std::string& text) {
    // Only the pattern is lower-cased here; the caller has to pass text that already is, or a
    // pattern would miss capitals.
    for (const auto& p : patterns)
        if (text.find(lib::txt::lower(p)) != std::string::npos) return true;
    // The expressions were compiled to ignore case, so the lower-cased text does not keep
    // "^/DATA$" from matching "/data".
    for (const auto& r : regexes)
        if (r.found_in(text)) return true;
    return false;
}

// Either sign is enough. The options must equal "cdrom" as a whole, which also leaves out a USB
// stick mounted that way whatever its type; otherwise the type decides.
bool is_media(const lib::mounts::Mount& m) {
    if (m.options == "cdrom") return true;
    const std::string type = lib::txt::lower(m.type);
    for (const char* media : MEDIA_TYPES)
        if (type == media) return true;
    return false;
}

void main_(int argc, char** argv) {
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    const Options args = parse_args(argc, argv);
    // Thresholds and expressions are validated before the mount table is read, so a faulty option
    // is reported no matter what is mounted.
    const Threshold warn = threshold(args.WARN), crit = threshold(args.CRIT);
    const auto include_regex = compile(args.INCLUDE_REGEX, "include-regex");
    const auto exclude_regex = compile(args.EXCLUDE_REGEX, "exclude-regex");
    const auto perfdata_regex = compile(args.PERFDATA_REGEX, "perfdata-regex");
    // Separates "no include filter" from "no include filter matched". Without this flag, a run
    // without filters would skip every mount point, as any_found returns false for empty lists.
    const bool includes = !args.INCLUDE_PATTERN.empty() || !include_regex.empty();
    const bool excludes = !args.EXCLUDE_PATTERN.empty() || !exclude_regex.empty();

    auto source = lib::procfs::Source::system();
    auto mounts = lib::mounts::physical(source);
    if (!mounts.ok)
        lib::base::cu("Did not find physical devices (e.g. hard disks, cd-rom drives, USB keys).");

    int state = lib::base::STATE_OK;
    lib::base::TableRows rows;
    std::string perfdata;
    // Without expressions everything is emitted; with several, one match is enough. The expression
    // sees the label with its suffix, for example "/data-usage". This filter touches neither the
    // state nor the table. Warning and critical values are left empty in each item, and only the
    // range from 0 to the maximum is given.
    auto add_perfdata = [&](const std::string& label, const lib::base::Value& value,
                            std::string_view unit, const lib::base::Value& max) {
        bool wanted = perfdata_regex.empty();
        for (const auto& r : perfdata_regex) wanted = wanted || r.found_in(label);
        if (wanted) perfdata += get_perfdata(label, value, unit, {}, {}, 0, max);
    };
    for (const auto& m : mounts.value) {
        // Skips media before their usage is read, so a disc without readable statistics cannot end
        // the run.
        if (is_media(m)) continue;
        const std::string lowered = lib::txt::lower(m.mountpoint);
        if (includes && !any_found(args.INCLUDE_PATTERN, include_regex, lowered)) continue;
        // Excludes are applied after includes and win: including "boot" and excluding "efi" leaves
        // /boot but not /boot/efi.
        if (excludes && any_found(args.EXCLUDE_PATTERN, exclude_regex, lowered)) continue;

        // A failure here ends the whole run as UNKNOWN. As the filters come first, a mount point
        // that cannot be read can still be excluded.
        const auto usage = lib::base::coe(lib::mounts::usage(source, m.mountpoint));
        // Both thresholds are judged on their own, because they may measure different things. With
        // 9.5GFREE as warning and 370KUSED as critical, a 400 KiB file system with 360 KiB used
        // only warns, while one with 380 KiB used is critical.
        const int fs_state =
            lib::base::get_worst(reached(warn, usage) ? lib::base::STATE_WARN : lib::base::STATE_OK,
                                 reached(crit, usage) ? lib::base::STATE_CRIT : lib::base::STATE_OK);
        state = lib::base::get_worst(state, fs_state);

        add_perfdata(m.mountpoint + "-usage", usage.used, "B", usage.total);
        add_perfdata(m.mountpoint + "-total", usage.total, "B", usage.total);
        add_perfdata(m.mountpoint + "-percent", usage.percent, "%", 100);
        // The keys must match the column list given to get_table below. The values are finished
        // text, and the percentage already carries its state label, so the one-line output can
        // reuse them.
        rows.push_back({{"mountpoint", m.mountpoint},
                        {"type", m.type},
                        {"size", bytes2human(static_cast<double>(usage.total))},
                        {"used", bytes2human(static_cast<double>(usage.used))},
                        {"avail", bytes2human(static_cast<double>(usage.free))},
                        {"percent", fmt::format("{:.1f}%{}", usage.percent,
                                                lib::base::state2str(fs_state, true, " "))}});
    }

    const std::string thresholds =
        fmt::format("(warn={} crit={})", joined(args.WARN), joined(args.CRIT));
    std::string msg;
    // The state is still OK here, so filters that leave nothing over end with exit code 0.
    if (rows.empty()) {
        msg = "Nothing checked.";
    } else if (rows.size() == 1) {
        // A single file system is reported on one line without a table, so the mount point has to
        // be made printable here.
        const auto& row = rows[0];
        msg = fmt::format("{} {} - total: {}, free: {}, used: {} {}",
                          lib::txt::printable(row["mountpoint"].get<std::string>()), row["percent"].get<std::string>(),
                          row["size"].get<std::string>(), row["avail"].get<std::string>(),
                          row["used"].get<std::string>(), thresholds);
    } else {
        // The summary line reflects the worst state of all rows, with the thresholds in their
        // complete form.
        msg = fmt::format("{} {}\n\n", lib::base::state_summary(state), thresholds) +
              lib::base::get_table(rows, {"mountpoint", "type", "size", "used", "avail", "percent"},
                                   {"Mountpoint", "Type", "Size", "Used", "Avail", "Use%"});
    }
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
