// What plugins that read one status page of a server by its URL share
// (Apache's status module and mod_qos, and the like): the options
// --always-ok, --insecure, --no-proxy, --test, --timeout and -u/--url, and
// the page itself, fetched or taken from the canned output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"

namespace lib::status_page {

inline constexpr const char* VERSION = "2024040901";

inline constexpr long long DEFAULT_TIMEOUT = 8;

struct Options {
    bool ALWAYS_OK = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string URL;
};

// Adds the six options to the parser, with the values in `options` as their
// defaults; `what` names the page in the help of --url ("Apache status
// handler URL").
void add_options(argparse::Parser& parser, Options& options, std::string_view what);

// The page at URL + suffix, or with --test the canned standard output.
// Ends the run UNKNOWN with the error text when the URL is neither http://
// nor https:// or the request fails.
[[nodiscard]] std::string fetch(const Options& options, std::string_view suffix = {});

// fetch(), read as JSON (public status pages answer JSON); a page that is no
// JSON ends the run UNKNOWN with "ValueError: No JSON object could be
// decoded", one nested too deep through the catch-all.
[[nodiscard]] nlohmann::ordered_json fetch_json(const Options& options, std::string_view suffix = {});

}  // namespace lib::status_page
