// The frame of the PBX plugins. The PBX's monitoring module answers every TCP
// connection with one text in sections ("<<<name>>>" and its lines) and
// closes it; each plugin reads one section. The frame gives the options they
// share and the lines of a section: taken from a cache that the plugins of
// one PBX share for --cache-expire minutes, or fetched (one connection for
// all of them: a run that misses fetches while the others wait and then read
// its answer), or from --test. What a section's lines mean is the plugin's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/numbers.hpp"
#include "lib/cli/argparse.hpp"

namespace lib::pbx {

inline constexpr const char* VERSION = "2024041001";

// The cache file in the temporary directory, shared by all PBX plugins.
inline constexpr const char* CACHE_FILENAME = "quorvane-monitoring-plugins-starface.db";

inline constexpr long long DEFAULT_CACHE_EXPIRE = 1;
inline constexpr const char* DEFAULT_HOSTNAME = "localhost";
inline constexpr long long DEFAULT_PORT = 6556;
inline constexpr long long DEFAULT_TIMEOUT = 8;
inline constexpr bool DEFAULT_USE_IPV6 = false;

// The options every PBX plugin has.
struct Options {
    long long CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE;  // minutes
    std::string HOSTNAME = DEFAULT_HOSTNAME;
    long long PORT = DEFAULT_PORT;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;  // seconds
    bool USE_IPV6 = DEFAULT_USE_IPV6;
};

// Adds --cache-expire, -H/--hostname, --ipv6, --port, --test and --timeout.
void add_options(argparse::Parser& parser, Options& options);

// The whole parser of a plugin that has only these options.
[[nodiscard]] Options parse_args(int argc, char** argv, const std::string& description,
                                 const std::string& version);

// The options of a plugin that judges a usage in percent: its thresholds
// and --always-ok besides the common ones. A threshold is read as a number
// and kept as the text the user gave, which the help, the comparison and
// the performance data show ("85", not "85.0").
inline constexpr const char* DEFAULT_USAGE_CRIT = "90";
inline constexpr const char* DEFAULT_USAGE_WARN = "80";
struct UsageOptions {
    bool ALWAYS_OK = false;
    base::Value CRIT = DEFAULT_USAGE_CRIT;
    base::Value WARN = DEFAULT_USAGE_WARN;
    Options pbx;
};

// The option type of such a threshold: a number, kept as its text (without
// blanks around it).
[[nodiscard]] base::Value percent_threshold(std::string_view text);
inline constexpr argparse::Type<base::Value> PERCENT{"float", percent_threshold};

// The whole parser of such a plugin: --always-ok, --critical and --warning
// (thresholds of `what`, in percent) and the common options.
[[nodiscard]] UsageOptions parse_usage_args(int argc, char** argv, const std::string& description,
                                            const std::string& version, std::string_view what);

// The key of a PBX's answer in the cache: host, port and address family
// ("pbx.example.com:6556/ipv4"), so two PBXs behind one name never share an
// answer.
[[nodiscard]] std::string cache_key(const Options& options);

// The lines of a section of the answer: the text after "<<<name>>>" up to
// the next "<<<" (or the end), split at line breaks (a "\r" before one
// goes with it), empty lines left out. No lines when the section is missing.
[[nodiscard]] std::vector<std::string> cut_section(std::string_view answer, std::string_view name);

// The lines of the plugin's section: the answer from --test, from the cache
// or fetched (and then cached until --cache-expire minutes from now). A
// failed fetch ends the run UNKNOWN with its error text; an empty answer ends
// it UNKNOWN with "Got no valuable response from <host>:<port>." and is
// never cached; an answer without the section's header ends it UNKNOWN
// with "The PBX's answer has no section "<name>".", while a section that
// is there but empty gives no lines. Waiting for a sibling's fetch counts against --timeout: a
// run whose sibling still fetches at the end of it ends UNKNOWN ("Timed out
// waiting for another run to release the lock on <cache file>."). Each line is made printable (lib::txt::printable), since
// it is outside text that the plugins show.
[[nodiscard]] std::vector<std::string> read_section(const Options& options, std::string_view name);

// The text with every occurrence of `what` removed, from left to right.
[[nodiscard]] std::string remove_all(std::string_view text, std::string_view what);

// The words of a line between single blanks: "a  b" gives "a", "" and "b".
[[nodiscard]] std::vector<std::string_view> split_blanks(std::string_view line);

// The value of a "key value" line: the line with every "<key> " removed
// (empty for a line that is the key alone).
[[nodiscard]] std::string value_of(std::string_view line, std::string_view key);

// The message without its last two characters: the separator (", " or ". ")
// after its last piece. Empty for a text shorter than that.
[[nodiscard]] std::string_view without_separator(std::string_view message);

// A number as the PBX writes it, blanks around it allowed: an integer, else
// a decimal number; throws
// std::invalid_argument naming the text and what it stands for otherwise.
[[nodiscard]] base::Value number(std::string_view text, std::string_view what);

// Ends the run UNKNOWN: the answer lacks what the plugin needs from the
// section ("The PBX's answer has no <what> in section "<name>".").
[[noreturn]] void lacks(std::string_view section, std::string_view what);

}  // namespace lib::pbx
