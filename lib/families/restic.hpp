// The restic plugins: the options they share (repository, password file,
// snapshot filters, canned output), the argument lists of the restic calls
// they make, and how a call's answer is read. restic runs without a shell,
// every option value one argument, with the inherited environment (so
// RESTIC_PASSWORD and friends apply) and LC_ALL=C.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/io/shell.hpp"

namespace lib::restic {

inline constexpr const char* VERSION = "2023112901";

struct Options {
    std::vector<std::string> HOST;
    std::vector<std::string> PATH;
    std::optional<std::string> PASSWORD_FILE;
    std::string REPO;
    std::vector<std::string> TAG;
    std::optional<std::vector<std::string>> TEST;
};

// Adds --password-file, --repo (required) and --test.
void add_repository_options(argparse::Parser& parser, Options& options);
// Adds the repeatable filters --host, --path and --tag.
void add_filter_options(argparse::Parser& parser, Options& options);

// "restic", "--json" (unless json is false), "--repo=<REPO>" and, when a
// password file is given, "--password-file=<file>".
[[nodiscard]] std::vector<std::string> command(const Options& options, bool json = true);
// "--host=<host>" for each host, "--path=<path>" for each path, "--tag=<tags>"
// for each tag option.
[[nodiscard]] std::vector<std::string> filters(const Options& options);

// The command line as a message shows it: the words joined by blanks, the
// user information of a repository URL ("rest:https://user:secret@host/")
// masked, so no credentials are shown.
[[nodiscard]] std::string shown(const std::vector<std::string>& argv);
// The text with the user information of every "scheme://user:password@host"
// in it (read as lib::http_wire::for_each_url finds them, so a password
// holding "/", "#", "?" or "@" is hidden whole) replaced by "********".
[[nodiscard]] std::string mask_location(std::string_view text);

// The canned output, or what restic gives for the argument list. restic that
// cannot be started ends the run UNKNOWN with the runner's error text, its
// repository credentials masked.
[[nodiscard]] shell::CommandResult run(const Options& options, const std::vector<std::string>& argv);

// The JSON answer of a restic call: text on standard error ends the run
// UNKNOWN with that text (the return code is not looked at), and so does
// an answer that is no JSON, with "No JSON object could be decoded.".
[[nodiscard]] nlohmann::ordered_json read_json(const Options& options, const std::vector<std::string>& argv);

}  // namespace lib::restic
