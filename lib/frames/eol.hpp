// The end-of-life plugins (sqldb-eol, webscript-eol, ... seventeen in all):
// one program per product that finds the installed version, judges it with
// lib::lifecycle::check_eol and prints one status line with one performance
// data item. They share this frame and differ only by their row, which each
// plugin's main.cpp hands to run(): the product they judge, their own
// options, where the version comes from (commands, a file, or a source of
// their own) and what they say when they find nothing.
//
// The run: parse the options; find the version text; end UNKNOWN with the
// row's not-found text when it is empty (rows without one skip this); judge
// it; print "<product> v<version> (<judgement>)" (just "<version>
// (<judgement>)" for rows without a product word) with the state of the
// judgement and "'<name>'=<version as number>;;;0;".
//
// Commands run without a shell, every option value one argument; a command
// counts as run when it could be started, its exit code is never looked at,
// and only the named stream is read: the first match of the row's pattern in
// the stripped output, its first group stripped, is the version text. In a
// file it is the first match in the whole text, its first group unchanged.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/frames/api.hpp"

namespace lib::eol {

inline constexpr const char* VERSION = "2024031501";

inline constexpr long long DEFAULT_OFFSET_EOL = -30;
inline constexpr long long DEFAULT_TIMEOUT = 8;

// The connection (--always-ok, --insecure, --no-proxy, --timeout and the
// row's --hostname, --password or --username) and the judgement's options.
struct Options : api::Connection {
    Options() { TIMEOUT = DEFAULT_TIMEOUT; }
    bool CHECK_MAJOR = false;
    bool CHECK_MINOR = false;
    bool CHECK_PATCH = false;
    long long OFFSET_EOL = DEFAULT_OFFSET_EOL;
    std::string PATH;
};

enum class Field { Path, Username, Hostname, Password };

// An option of a single deliverable. The value of the row's first such
// option is its subject: it stands for "{}" in commands, file paths and the
// not-found text.
struct ExtraOption {
    std::string_view short_flag;     // "-H", or empty
    std::string_view flag;           // "--path"; empty: no option
    Field field = Field::Path;
    std::string_view help;           // " Default: <value>" is added
    std::string_view default_value;  // empty: the option is required
};

enum class Stream { Out, Err };

// A command that may tell the version: the program and its arguments ("{}"
// for the subject; empty items are left out), the stream to read and the
// pattern whose first group is the version text.
struct Command {
    std::array<std::string_view, 3> argv;
    Stream stream = Stream::Out;
    std::string_view pattern;
};

// When the next command of a row is tried.
enum class Fallback {
    NotStarted,           // only when this one cannot be started
    NotStartedOrNoMatch,  // also when its output holds no version
};

// A file that holds the version.
struct VersionFile {
    std::string_view path;  // "{}" for the subject; empty: no file
    std::string_view pattern;
    // A file that cannot be read gives the not-found text; otherwise the
    // reader's error text ends the run.
    bool unreadable_is_not_found = false;
    // The text for a readable file without a match; empty: that throws.
    std::string_view no_match;
};

// The version text and what it is judged as; a row's adjust() may change all three.
struct Found {
    std::string version;
    std::string_view slug;
    std::string_view product;
};

struct Deliverable {
    std::string_view name;  // also the performance data label
    const char* version;
    std::string_view slug;     // the product at the end-of-life API
    std::string_view product;  // the product word; empty: the version text stands alone
    // For the description: what is judged, and where its version comes from.
    std::string_view what;
    std::string_view source;
    std::array<ExtraOption, 2> options{};
    // The version source: find() when given, else the file, else the commands.
    std::array<Command, 2> commands{};
    Fallback fallback = Fallback::NotStarted;
    VersionFile file{};
    std::string (*find)(const Options&) = nullptr;
    void (*adjust)(Found&) = nullptr;  // applied to what the source found
    std::string_view not_found{};      // "{}" for the subject; empty: no such test
    long long timeout = DEFAULT_TIMEOUT;
};

// The source of the distribution plugins: NAME and VERSION of /etc/os-release.
[[nodiscard]] std::string os_release(const Options&);

// The program of the plugin whose row this is; returns the exit code.
int run(const Deliverable& row, int argc, char** argv);

}  // namespace lib::eol
