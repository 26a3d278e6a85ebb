// webscript-config-audit: runs the local PHP interpreter to find startup
// errors, expected php.ini values and modules, and optionally reads a
// monitoring script on the web server (JSON) for the PHP version, selected
// php.ini directives and the state of the Opcache.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Runs the local PHP interpreter to find startup errors, expected php.ini values and modules, and "
    "optionally reads a monitoring script on the web server for the PHP version, php.ini directives and the "
    "state of the Opcache.";

constexpr long long DEFAULT_TIMEOUT = 8;
constexpr long long DEFAULT_WARN = 90;
std::vector<std::string> default_config() {
    // Compared as the beginning of a value, so a zone such as "Europe/Berlin" satisfies it.
    return {"date.timezone=Europe"};
}
// Serves both as the default of --module and as the list shown in its help text, so the two cannot
// drift apart.
std::vector<std::string> default_modules() {
    return {
        "bz2",   "calendar", "Core",     "ctype",   "curl",    "date",  "exif",       "fileinfo", "filter", "ftp",
        "gettext", "hash",   "iconv",    "json",    "libxml",  "openssl", "pcntl",    "pcre",     "Phar",   "readline",
        "Reflection", "session", "sockets", "SPL", "standard", "tokenizer", "xml",    "zlib"};
}

// The directives shown from the web server's answer, in the order of the table rows. ini_rows
// judges three of them: expose_php, display_errors and display_startup_errors.
std::vector<std::string> ini_directives() {
    return {
        "date.timezone", "default_socket_timeout", "display_errors", "display_startup_errors", "error_reporting",
        "expose_php",    "max_execution_time",     "max_file_uploads", "max_input_time",       "memory_limit",
        "post_max_size", "SMTP",                   "upload_max_filesize"};
}
std::vector<std::string> opcache_directives() {
    return {
        "opcache.blacklist_filename",      "opcache.enable",          "opcache.enable_cli",
        "opcache.huge_code_pages",         "opcache.interned_strings_buffer", "opcache.max_accelerated_files",
        "opcache.memory_consumption",      "opcache.revalidate_freq", "opcache.save_comments",
        "opcache.validate_timestamps"};
}

// CONFIG and MODULES start with their defaults and are replaced as a whole by values from the
// command line. WARN is optional in spite of its default, so that it can also be empty, which
// means no threshold. Without a URL only the local interpreter is checked.
struct Options {
    api::Connection net{.TIMEOUT = DEFAULT_TIMEOUT};
    bool ALWAYS_OK = false;
    std::vector<std::string> CONFIG = default_config();
    std::optional<long long> CRIT;
    bool DEV = false;
    std::vector<std::string> MODULES = default_modules();
    std::optional<std::string> URL;
    std::optional<long long> WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    using lib::argparse::Repeat;
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    // Replace means that a single "--config memory_limit=128M" drops the default time zone entry
    // instead of adding to it.
    parser.append({"--config"}, &o.CONFIG,
                  "Expected php.ini setting as \"key=value\" (case-insensitive), as shown by `php --info`. Can be "
                  "given multiple times; given values replace the default. Default: date.timezone=Europe",
                  Repeat::Replace);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the CRIT threshold for the Opcache percentages. Default: none", lib::args::INT_OR_NONE);
    parser.flag({"--dev"}, &o.DEV, "Development mode: display_errors and display_startup_errors may be on.");
    api::add_options(parser, o.net, {{api::Field::Insecure}});
    parser.append({"--module"}, &o.MODULES,
                  fmt::format("Expected PHP module (case-insensitive), as shown by `php --modules`. Can be given "
                              "multiple times; given values replace the default. Default: {}",
                              fmt::join(default_modules(), ", ")),
                  Repeat::Replace);
    api::add_options(parser, o.net, {{api::Field::NoProxy}, {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.option({"--url"}, &o.URL, "URL of the monitoring script, for example https://webserver/monitoring.php.");
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the Opcache percentages. Default: {}", DEFAULT_WARN),
                  lib::args::INT_OR_NONE);
    parser.parse(argc, argv);
    return o;
}

using Json = nlohmann::ordered_json;
using lib::base::STATE_OK;
using lib::base::STATE_WARN;

// Reads a number at a dotted path. Booleans count as 1 and 0; text, null, arrays and objects raise
// an error that names the path, so a broken answer does not pass as 0.
double number(const Json& record, std::string_view path) {
    const Json& value = lib::jsonpath::get(record, path);
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    throw std::runtime_error(fmt::format("\"{}\" is no number: {}", path, lib::txt::printable(value.dump())));
}

// Keeps JSON integers as integers, so that counters and byte sizes are not turned into floating
// point for the message and the perfdata. Everything else goes through number, with its handling
// of booleans and its errors.
lib::base::Value value(const Json& record, std::string_view path) {
    const Json& member = lib::jsonpath::get(record, path);
    if (member.is_number_integer()) return member.get<long long>();
    return number(record, path);
}

// A directive by its dotted name (no path).
double directive_number(const Json& directives, const std::string& name) {
    // Names such as "opcache.max_wasted_percentage" are single keys that contain a dot, so they
    // are looked up directly and not as a path. The test with contains has to come before the
    // index, because operator[] on a constant object requires the key to exist.
    if (!directives.is_object() || !directives.contains(name) || !directives[name].is_number())
        throw std::runtime_error(fmt::format("the Opcache directive \"{}\" is missing or no number", name));
    return directives[name].get<double>();
}

// "N/A" is what ini_rows puts in for a directive missing from the answer, so a setting the script
// does not report is judged like one that is switched on.
bool is_on(const std::string& text) { return text == "On" || text == "1" || text == "N/A"; }

// A share in percent to one decimal; a whole of 0 is a broken answer.
double share(double part, double whole, std::string_view what) {
    // Protects the division below; the text in what tells which total was 0. For example, 96 of
    // 128 gives 75.0.
    if (whole == 0) throw std::runtime_error(fmt::format("{} is 0", what));
    return lib::base::round1(part / whole * 100);
}

// Collects the result while the checks run one after another: each adds its text to msg, its items
// to perfdata and its lines to rows. The parts of msg end in ", ", which main_ relies on when it
// shortens the message.
struct Audit {
    int state = STATE_OK;
    std::string msg;
    std::string perfdata;
    lib::base::TableRows rows;

    // Goes through get_worst, so a state that is already worse than a warning is kept.
    void warn() { state = lib::base::get_worst(state, STATE_WARN); }
};

void ini_rows(Audit& audit, const Json& ini, bool dev) {
    for (const auto& key : ini_directives()) {
        std::string shown = ini.contains(key) ? lib::txt::json2str(ini[key]) : std::string("N/A");
        // expose_php is judged in every mode, the two display settings only outside development
        // mode. The other directives are listed without a judgement.
        const bool checked = key == "expose_php" || (!dev && (key == "display_errors" || key == "display_startup_errors"));
        if (checked && is_on(shown)) {
            shown += lib::base::state2str(STATE_WARN, true, " ");
            audit.warn();
        }
        audit.rows.push_back({{"key", key}, {"value", shown}});
    }
}

// Turns the Opcache part of the answer into message, state, perfdata and table rows. main_ calls
// it only when the Opcache reports itself as enabled. A missing total or a value of the wrong type
// throws, which ends the whole check rather than leaving out one figure.
void opcache(Audit& audit, const Json& answer, const Options& args) {
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    const Json& status = answer["opcache_status"];
    const lib::base::Value warn = args.WARN, crit = args.CRIT;
    // Used for the shares of memory, keys and interned strings, which are all judged against the
    // same two thresholds; a share equal to a threshold already counts.
    const auto judged = [&](double percent) { return lib::base::get_state(percent, warn, crit, "ge"); };
    const auto marker = [](int state) { return lib::base::state2str(state, true, " "); };
    // Adds a warning when the status flag is set, given either as a boolean or as a number other
    // than 0. The text reaches the lambda as a parameter, so fmt cannot check it at compile time
    // and needs fmt::runtime; its one placeholder takes the state marker.
    const auto flag = [&](std::string_view key, std::string_view text) {
        const Json& member = lib::jsonpath::get(status, key);
        if (member.is_boolean() ? member.get<bool>() : number(status, key) != 0) {
            audit.warn();
            audit.msg += fmt::format(fmt::runtime(text), marker(STATE_WARN));
        }
    };
    flag("cache_full", "Opcache is full{}, ");
    flag("restart_pending", "Opcache pending restart{}, ");
    flag("restart_in_progress", "Opcache restarting{}, ");

    const Json& memory = lib::jsonpath::get(status, "memory_usage");
    const double used = number(memory, "used_memory"), free = number(memory, "free_memory");
    // The total is used plus free memory: 96 MiB used and 32 MiB free make 128 MiB and 75%. Wasted
    // memory is reported on its own below.
    const double total = used + free;
    const double mem_percent = share(used, total, "the Opcache memory");
    const int mem_state = judged(mem_percent);
    audit.msg += fmt::format("Opcache Mem {}% used ({}/{}){}, ", lib::base::num2str(mem_percent), bytes2human(used),
                             bytes2human(total), marker(mem_state));

    const Json& directives = lib::jsonpath::get(answer, "opcache_config.directives");
    // The measured waste is already a percentage and is only rounded, while the configured maximum
    // is a fraction: 0.05 becomes 5. Both are shown, but neither changes the state.
    const double waste_percent = lib::base::round1(number(memory, "current_wasted_percentage"));
    const double max_waste = directive_number(directives, "opcache.max_wasted_percentage") * 100;
    audit.msg += fmt::format("Wasted {}% ({}, max. {}%), ", lib::base::num2str(waste_percent),
                             bytes2human(number(memory, "wasted_memory")), lib::base::num2str(max_waste));

    const Json& stats = lib::jsonpath::get(status, "opcache_statistics");
    // Read as floating point for the division; the message below takes the same two members
    // through value, so that integers are printed as such.
    const double cached = number(stats, "num_cached_keys"), max_keys = number(stats, "max_cached_keys");
    const double keys_percent = share(cached, max_keys, "max_cached_keys");
    const int keys_state = judged(keys_percent);
    audit.msg += fmt::format("Keys {}% used ({}/{}){}, ", lib::base::num2str(keys_percent),
                             value(stats, "num_cached_keys").text(), value(stats, "max_cached_keys").text(),
                             marker(keys_state));

    // Informational: the hit rate goes into the message and the perfdata without being judged.
    const double hit_rate = lib::base::round1(number(stats, "opcache_hit_rate"));
    audit.msg += fmt::format("Hit Rate {}% ({} hits, {} misses), ", lib::base::num2str(hit_rate),
                             lib::human::number2human(number(stats, "hits")),
                             lib::human::number2human(number(stats, "misses")));

    const Json& strings = lib::jsonpath::get(status, "interned_strings_usage");
    const double buffer = number(strings, "buffer_size"), strings_used = number(strings, "used_memory");
    const double strings_percent = share(strings_used, buffer, "the interned strings buffer_size");
    const int strings_state = judged(strings_percent);
    audit.msg += fmt::format("Interned Strings {}% used ({}/{}, {} Strings){}, ", lib::base::num2str(strings_percent),
                             bytes2human(strings_used), bytes2human(buffer),
                             value(strings, "number_of_strings").text(), marker(strings_state));

    // The warning threshold is fixed at 1 and there is no critical one, so a single restart for
    // lack of memory is a warning whatever -w and -c say. Manual and key restarts are only shown.
    const int oom_state = lib::base::get_state(number(stats, "oom_restarts"), 1, {}, "ge");
    audit.msg += fmt::format("{} OOM{} / {} manual / {} key restarts, ", value(stats, "oom_restarts").text(),
                             marker(oom_state), value(stats, "manual_restarts").text(),
                             value(stats, "hash_restarts").text());
    // Joins the four judged figures with the warnings the flags may have set above; the worst one
    // remains.
    for (const int s : {mem_state, keys_state, strings_state, oom_state}) audit.state = lib::base::get_worst(audit.state, s);

    const std::string p = "php-opcache-";
    auto& pd = audit.perfdata;
    pd += get_perfdata(p + "memory_usage-percentage", mem_percent, "%", warn, crit, 0, 100);
    // The sizes were read as floating point for the share and are cast back, so that the perfdata
    // holds whole bytes.
    pd += get_perfdata(p + "memory_usage-used_memory", static_cast<long long>(used), "B", {}, {}, 0, static_cast<long long>(total));
    pd += get_perfdata(p + "memory_usage-free_memory", static_cast<long long>(free), "B", {}, {}, 0, static_cast<long long>(total));
    pd += get_perfdata(p + "memory_usage-wasted_memory", value(memory, "wasted_memory"), "B", {}, {}, 0, static_cast<long long>(total));
    pd += get_perfdata(p + "memory_usage-current_wasted-percentage", waste_percent, "%", {}, {}, 0, max_waste);
    // The upper bound of the three key and script items that follow.
    const auto max_keys_value = value(stats, "max_cached_keys");
    pd += get_perfdata(p + "opcache_statistics-num_cached_scripts", value(stats, "num_cached_scripts"), {}, {}, {}, 0,
                       max_keys_value);
    pd += get_perfdata(p + "opcache_statistics-num_cached_keys", value(stats, "num_cached_keys"), {}, {}, {}, 0,
                       max_keys_value);
    // Not part of the answer but derived: with 16229 keys at most and 1229 in use, 15000 are free.
    pd += get_perfdata(p + "opcache_statistics-num_free_keys", static_cast<long long>(max_keys - cached), {}, {}, {}, 0, max_keys_value);
    pd += get_perfdata(p + "opcache_statistics-num_cached_keys-percentage", keys_percent, "%", warn, crit, 0, 100);
    // The unit "c" marks a continuous counter, from which a monitoring system can derive a rate.
    pd += get_perfdata(p + "opcache_statistics-hits", value(stats, "hits"), "c", {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-misses", value(stats, "misses"), "c", {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-opcache_hit_rate", hit_rate, "%", {}, {}, 0, 100);
    pd += get_perfdata(p + "interned_strings_usage-percentage", strings_percent, "%", warn, crit, 0, 100);
    const auto buffer_value = value(strings, "buffer_size");
    pd += get_perfdata(p + "interned_strings_usage-used_memory", value(strings, "used_memory"), "B", {}, {}, 0,
                       buffer_value);
    pd += get_perfdata(p + "interned_strings_usage-free_memory", value(strings, "free_memory"), "B", {}, {}, 0,
                       buffer_value);
    pd += get_perfdata(p + "interned_strings_usage-number_of_strings", value(strings, "number_of_strings"), {}, {},
                       {}, 0);
    pd += get_perfdata(p + "opcache_statistics-oom_restarts", value(stats, "oom_restarts"), {}, {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-hash_restarts", value(stats, "hash_restarts"), {}, {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-manual_restarts", value(stats, "manual_restarts"), {}, {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-blacklist_misses", value(stats, "blacklist_misses"), {}, {}, {}, 0);
    pd += get_perfdata(p + "opcache_statistics-blacklist_miss_ratio", value(stats, "blacklist_miss_ratio"), "%", warn,
                       crit, 0, 100);

    // Lists the configuration below the php.ini rows. A directive missing from the answer is shown
    // as "N/A" and does not change the state.
    for (const auto& key : opcache_directives()) {
        std::string shown = "N/A";
        if (directives.contains(key)) {
            const Json& v = directives[key];
            // This directive comes as a number of bytes and is made readable; a value of another
            // type falls through to the plain text form.
            if (key == "opcache.memory_consumption" && v.is_number()) shown = bytes2human(v.get<double>());
            else if (key == "opcache.validate_timestamps") shown = lib::txt::bool2str(v.is_boolean() && v.get<bool>());
            else shown = lib::txt::json2str(v);
        }
        audit.rows.push_back({{"key", key}, {"value", shown}});
    }
}

// Runs php with a single option and returns what it wrote. If the program cannot be started, the
// check ends here with "PHP not found", so callers always receive the result of a run that took
// place.
lib::shell::CommandResult php(const std::string& option) {
    auto result = lib::shell::shell_exec(std::vector<std::string>{"php", option});
    if (!result.ok) lib::base::cu("PHP not found");
    // What php writes on standard error is judged as a startup error; a php
    // that failed without a word has answered nothing.
    if (lib::txt::strip(result.value.err).empty()) lib::tool_answer::end_if_failed("php", result.value);
    return result.value;
}

// A one-or-none finding: its part of the message and its perfdata item.
void finding(Audit& audit, std::string_view label, const std::string& part) {
    // An empty part means nothing was found. The perfdata item is written in both cases, as 0 or
    // 1, so the series has no gaps. However many settings or modules are missing, the value is 1,
    // which lies below its critical mark of 2, and the state is raised to a warning.
    if (!part.empty()) {
        audit.warn();
        audit.msg += part;
    }
    audit.perfdata += lib::base::get_perfdata(label, part.empty() ? 0 : 1, {}, 1, 2, 0, 3);
}

// Reads the web server's answer first, if a URL is given, and then calls php three times: for
// startup errors, settings and modules. All steps write to the same audit, so their order is the
// order of the message.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    Audit audit;
    if (!args.URL) audit.msg = "No URL to a monitoring.php specified. ";
    else {
        const auto answer = lib::base::coe(lib::url::fetch_json(
            *args.URL, api::fetch_options(args.net)));
        if (!answer.is_object()) throw std::runtime_error("the monitoring script's answer is no JSON object");
        // "php.conf" is one key with a dot, hence contains and the index instead of a path. A
        // null, an empty list and an empty object all count as empty and leave the version out.
        if (answer.contains("php.conf") && !answer["php.conf"].empty()) {
            const Json& conf = answer["php.conf"];
            // Gives "N/A" when the part is no object or lacks the key, so an incomplete answer
            // still yields a version text.
            const auto member = [&](const char* key) {
                return conf.is_object() && conf.contains(key) ? lib::txt::printable(lib::txt::json2str(conf[key]))
                                                              : std::string("N/A");
            };
            audit.msg += fmt::format("PHP v{} ({}), ", member("php.version"), member("php.ini"));
        }
        // PHP encodes an empty array as a JSON list, so the test for an object skips that case
        // along with other types.
        if (answer.contains("php.ini") && answer["php.ini"].is_object() && !answer["php.ini"].empty())
            ini_rows(audit, answer["php.ini"], args.DEV);
        if (answer.contains("opcache_status")) {
            // Compares with the JSON value true; a number 1 would not be equal to it and would
            // lead to the warning below. An answer without "opcache_status" skips both branches.
            if (lib::jsonpath::get(answer["opcache_status"], "opcache_enabled") == true) opcache(audit, answer, args);
            else {
                audit.warn();
                audit.msg += fmt::format("Opcache not installed or not enabled{}, ",
                                         lib::base::state2str(STATE_WARN, true, " "));
            }
        }
    }

    // The version itself is not used here: what counts is that the interpreter starts, loads its
    // configuration and reports problems with it on standard error.
    const std::string startup(lib::txt::strip(php("--version").err));
    finding(audit, "php-startup-errors",
            startup.empty() ? std::string()
                            : fmt::format("Startup errors: {} {}, ", lib::txt::printable(startup),
                                          lib::base::state2str(STATE_WARN)));

    // Lowercased once here, as each expected entry is below, which makes the comparison ignore
    // case.
    const std::string info = lib::txt::lower(php("--info").out);
    std::vector<std::string> missing;
    for (const auto& entry : args.CONFIG) {
        const auto parts = lib::txt::split(entry, "=");
        // An entry has to consist of exactly one key and one value; others are passed over.
        if (parts.size() != 2) continue;
        const std::string key(lib::txt::strip(parts[0])), expected(lib::txt::strip(parts[1]));
        // `php --info` prints "key => value" lines, and the search does not ask for the end of the
        // value. The default becomes "date.timezone => europe" and is found in "date.timezone =>
        // europe/berlin".
        if (info.find(lib::txt::lower(fmt::format("{} => {}", key, expected))) == std::string::npos)
            missing.push_back(fmt::format("{} = {}", key, expected));
    }
    finding(audit, "php-config-errors",
            missing.empty() ? std::string()
                            : fmt::format("Config expected but not found: {} (did you run the check with sudo?) {}, ",
                                          lib::txt::printable(fmt::format("{}", fmt::join(missing, ", "))),
                                          lib::base::state2str(STATE_WARN)));

    // Works like the settings above: list and names are lowercased, and the missing names are
    // gathered into a single finding.
    const std::string modules = lib::txt::lower(php("--modules").out);
    std::vector<std::string> absent;
    for (const auto& module : args.MODULES)
        if (modules.find(lib::txt::lower(module)) == std::string::npos) absent.push_back(module);
    finding(audit, "php-module-errors",
            absent.empty() ? std::string()
                           : fmt::format("Modules expected but not found: {} {}, ",
                                         lib::txt::printable(fmt::format("{}", fmt::join(absent, ", "))),
                                         lib::base::state2str(STATE_WARN)));

    std::string msg = audit.state == STATE_OK ? "Everything is ok. " + audit.msg
                                              : audit.msg.substr(0, audit.msg.size() >= 2 ? audit.msg.size() - 2 : 0);
    // The table exists only when the web server's answer supplied rows; a purely local run ends
    // with the message.
    if (!audit.rows.empty()) msg += "\n\n" + lib::base::get_table(audit.rows, {"key", "value"}, {"Key", "Value"});
    lib::base::oao(msg, audit.state, audit.perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
