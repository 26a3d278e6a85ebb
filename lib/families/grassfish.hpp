// The REST API of the Grassfish digital-signage server: its players, their
// screens and the licences, read with GET requests that carry the API key in
// the header X-ApiKey; and what the player plugins share: the player filter
// options, the filter summary, and the API's UTC times.
//
// Addresses: https://<host>:<port><url>/v<api version>/<function> (an IPv6
// host in brackets), the function being "Players", "Players/<id>/Screens" (the id percent-encoded as
// one path segment) or "Licenses".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

namespace lib::grassfish {

inline constexpr const char* VERSION = "2024050801";

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_API_VERSION = "1.12";
inline constexpr long long DEFAULT_PORT = 443;
inline constexpr long long DEFAULT_TIMEOUT = 8;
inline constexpr const char* DEFAULT_URL = "/gv2/webservices/API";
inline constexpr const char* API_KEY_HEADER = "X-ApiKey";

// The connection of every plugin of the server: HOSTNAME and TOKEN (the API
// key) required, PORT and URL (the API's path) with their defaults, and the
// API's version.
struct Options : api::Connection {
    Options() {
        PORT = DEFAULT_PORT;
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
    }
    std::string API_VERSION = DEFAULT_API_VERSION;
};

// Adds --always-ok, --api-version, -H/--hostname, --insecure, --no-proxy,
// --port, --test, --timeout, --token and -u/--url.
void add_options(argparse::Parser& parser, Options& options);

// The address of a function of the API.
[[nodiscard]] std::string address(const Options& options, std::string_view function);
// The function that lists a player's screens.
[[nodiscard]] std::string screens_function(std::string_view player_id);

// The answer when it is a list; else "The answer of <source> is no list.".
[[nodiscard]] Result<json> listed(Result<json> answer, std::string_view source);

// GETs the function with the API key: the decoded answer, which must be a
// list (every function answers one), the request's failure text, or "There
// was no result from <address>." for an empty answer (null, an empty list or
// object); with empty_ok such an answer is an empty list. With --test the
// canned standard output is the answer, an empty list taken as it is and
// anything but a list failing as "the --test output".
[[nodiscard]] Result<json> fetch_json(const Options& options, std::string_view function, bool empty_ok = false);

// The record with every attribute the API leaves out when it has no value
// set to null; a record that is no object is taken for an empty one.
[[nodiscard]] json set_player_defaults(json player);
[[nodiscard]] json set_screen_defaults(json screen);

// ---------------------------------------------------------------------------
// Times: "YYYY-MM-DDTHH:MM:SSZ" in UTC (fractional seconds allowed before
// the "Z").

// Epoch seconds of such a time; throws std::invalid_argument for any other
// text (the catch-all then names it).
[[nodiscard]] double parse_time(std::string_view text);
// The time as shown: the "T" a blank, the "Z" gone.
[[nodiscard]] std::string show_time(std::string_view text);
// The age of the time at `now` (epoch seconds): the absolute difference.
[[nodiscard]] double age(std::string_view text, double now);
// "<time shown> (<age> ago)", the age in the short human form.
[[nodiscard]] std::string moment(std::string_view text, double now);

// ---------------------------------------------------------------------------
// The player filter of the plugins that judge players.

inline constexpr long long DEFAULT_WARN = 8;  // hours
inline std::vector<std::string> box_states() { return {"activated", "deleted", "new", "reserved", "undefined"}; }

struct Filter {
    std::optional<std::string> BOX_ID;
    std::vector<std::string> BOX_STATE = {"activated"};
    std::optional<std::string> CUSTOM_ID;
    std::vector<std::string> IS_INSTALLED;
    std::vector<std::string> IS_LICENSED;
    std::vector<std::string> TRANSFER_STATUS;
    bool LENGTHY = false;
    long long WARN = DEFAULT_WARN;
};

// Adds --box-id, --box-state, --custom-id, --is-installed, --is-licensed,
// --transfer-status, --lengthy and -w/--warning (whose help names `warn_help`).
void add_filter_options(argparse::Parser& parser, Filter& filter, std::string_view warn_help);

// The filter with its expressions compiled (searched, case ignored).
struct Compiled {
    const Filter* filter = nullptr;
    txt::Regex box_id;
    txt::Regex custom_id;
};

// Compiles the expressions; an invalid one gives 'Invalid regex "<expr>":
// <error>'.
[[nodiscard]] Result<Compiled> compile(const Filter& filter);

// Whether the player (after set_player_defaults) passes every filter.
[[nodiscard]] bool keep(const Compiled& filter, const json& player);

// "Filter: --box-id=..., --box-state=['activated'], ..." for the filters set
// (--transfer-status is not shown).
[[nodiscard]] std::string summary(const Filter& filter);

// Whether an attribute holds JSON true.
[[nodiscard]] bool is_true(const json& record, std::string_view name);

// ---------------------------------------------------------------------------
// The table of the players with findings, which the player plugins show.

// The columns of a table: their keys and their headers.
struct Columns {
    std::vector<std::string> keys;
    std::vector<std::string> header;
};

// The rows shown, at most `max_rows`; a row beyond them marks the listing
// truncated and is left out.
struct Listing {
    std::size_t max_rows;
    base::TableRows rows{};
    bool truncated = false;
};
void add_row(Listing& listing, json row);

// The end of a message: the filter summary, a blank line, "Attention: Table
// below is truncated, showing first <n> items." where rows were left out,
// and the table, in the long columns with --lengthy.
[[nodiscard]] std::string report(const Filter& filter, Listing& listing, const Columns& lengthy,
                                 const Columns& brief);

}  // namespace lib::grassfish
