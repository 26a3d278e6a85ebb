// The deviceManager REST API of a Huawei OceanStor Dorado storage system and
// the frame of the storage-array plugins that read it.
//
// Sessions: a login's token and cookie are kept in the key-value cache
// (lib::cache) under keys that name the API's URL, the device id and the
// user, so one session serves every plugin run for that account until it
// expires, and no other account or array shares it. A session is cached
// only when the array granted it (error code 0 and a token). A request that
// meets an ended session (HTTP 401, or the array's code for it) drops the
// cached one, logs in once more and tries again once.
//
// Requests: a GET is repeated while the array answers with an error code,
// at most MAX_TRIES requests with a pause between two; the answer carries
// the number of requests made as "counter".
//
// Decoders turn the array's numeric status and type codes into the texts
// the plugins compare and show; a code no table lists gives "Unknown".
//
// The frame: each plugin hands run() its Row (endpoint, how components are
// judged, performance data, table columns) and its program is one call.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/frames/api.hpp"

namespace lib::huawei {

inline constexpr const char* VERSION = "2024031401";

using json = nlohmann::ordered_json;

inline constexpr long long DEFAULT_CACHE_EXPIRE = 15;
inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr int MAX_TRIES = 9;
// The array's error code of a session it no longer knows (logged out,
// timed out, restarted).
inline constexpr long long SESSION_ENDED = -401;

// The pause between two tries of a request. Programs always wait PAUSE;
// only tests hand the request functions a shorter one.
using Pause = std::chrono::milliseconds;
inline constexpr Pause PAUSE = std::chrono::seconds(1);

// The connection (CACHE_EXPIRE in minutes) and the array's own rows.
struct Options : api::Connection {
    Options() {
        CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE;
        TIMEOUT = DEFAULT_TIMEOUT;
    }
    std::string DEVICE_ID;
    // Login scope: the number 0 unless given (then the text as given).
    std::optional<std::string> SCOPE;
};

struct Session {
    std::string token;   // iBaseToken of the login answer
    std::string cookie;  // the first Set-Cookie header of the login answer, whole
};

// The kept session of the options' URL, device id and user: its parts
// "ibasetoken" and "cookie" lie under "huawei-<device id>-<hash>-<part>",
// the hash (16 hex digits) taken over all three.
[[nodiscard]] api::SessionCache session_cache(const Options& options);
// The cache key of one part of that session.
[[nodiscard]] std::string session_key(const Options& options, std::string_view part);

// The cached session, or a new login's. A failed login ends the run UNKNOWN:
// the HTTP client's error text, or "Login to <url> failed: <description>
// <suggestion>" when the array refuses it (a non-zero code or no token);
// nothing is cached then.
[[nodiscard]] Session get_creds(const Options& options);

// The decoded answer of "<URL>/deviceManager/rest/<DEVICE_ID>/<endpoint><params>"
// with "counter", the number of requests made. A request is repeated (after
// `pause`) while the answer's error code is not 0, up to MAX_TRIES requests;
// an ended session instead gets one new login and one more request. The
// last answer is returned whatever its code; an empty answer ({}, [], null)
// is returned as it came, without "counter". A failed request (transport,
// HTTP status, no JSON) ends the run UNKNOWN with the client's error text;
// an answer without a numeric error code throws. The pauses take no more
// than the run has left (lib::deadline).
[[nodiscard]] json get_data(std::string_view endpoint, const Options& options, std::string_view params = {},
                            Pause pause = PAUSE);

// The whole number a code stands for (a JSON integer or a text of digits);
// anything else throws std::invalid_argument.
[[nodiscard]] long long to_code(const json& code);
// The field of a component as a whole number; a missing field throws
// lib::jsonpath::Missing, one that is no whole number std::invalid_argument
// naming it.
[[nodiscard]] long long integer(const json& component, std::string_view field);

// A field counted in days (run time, remaining life) in seconds; a count
// beyond the range of seconds throws std::out_of_range.
[[nodiscard]] long long days_in_seconds(const json& component, std::string_view field);

// Decoders: one code (a number or a numeric text) to its text; "Unknown" for
// a code the table does not list; a code that is no whole number throws.
[[nodiscard]] std::string get_health_status(const json& code);
[[nodiscard]] std::string get_runlevel(const json& code);
[[nodiscard]] std::string get_running_status(const json& code);
[[nodiscard]] std::string get_product_mode(const json& code);
[[nodiscard]] std::string get_enclosure_model(const json& code);
[[nodiscard]] std::string get_logic_type(const json& code);
[[nodiscard]] std::string get_switch_status(const json& code);
[[nodiscard]] std::string get_controller_model(const json& code);
[[nodiscard]] std::string get_role(const json& code);
[[nodiscard]] std::string get_host_access_state(const json& code);
[[nodiscard]] std::string get_cp_type(const json& code);
[[nodiscard]] std::string get_os(const json& code);
[[nodiscard]] std::string get_interface_model(const json& code);
[[nodiscard]] std::string get_interface_runmode(const json& code);
[[nodiscard]] std::string get_led_status(const json& code);

// "<TYPE>:<ID>" of a component, the label prefix of its performance data.
[[nodiscard]] std::string get_uuid(const json& component);

// ---------------------------------------------------------------------------
// The plugins' frame

// A decoder of a field's code.
using Decoder = std::string (*)(const json& code);
// A value made from a component (and the field named where it is used); a
// null value makes no performance-data item.
using Compute = json (*)(const json& component, const char* field);

// A performance-data item "<UUID>_<field>". Its value is the field's raw
// value unless `value` makes it; its max is the value of `max_field` when
// that is given.
struct Item {
    const char* field;
    const char* unit = "";
    const char* warn = "";
    const char* crit = "";
    const char* min = "0";
    const char* max = "";
    Compute value = nullptr;
    const char* max_field = nullptr;
};

// What a table cell shows of its field.
enum class Show {
    Field,     // the raw value
    Decoded,   // the decoder's text of the value
    Computed,  // what `compute` makes of the component
    Marker,    // the state marker of the test of the field ("[OK]", "[WARNING]", ...)
};

struct Column {
    const char* header;
    const char* field;
    Show show = Show::Field;
    Decoder decode = nullptr;
    Compute compute = nullptr;
};

// A further test: WARN unless the field's text is `expected`.
struct Test {
    const char* field;
    const char* expected;
};

struct Row {
    const char* description;
    const char* endpoint;
    // What the endpoint lists, in the plural ("fans"), for the line of an
    // empty list.
    const char* components;
    // The state of a component whose health is not "Normal (1)"; none: the
    // health is neither tested nor reported.
    std::optional<int> health;
    // Running-status texts that are OK; any other is WARN.
    std::span<const std::string_view> accepted;
    // Items after HEALTHSTATUS and RUNNINGSTATUS, in this order.
    std::span<const Item> perfdata;
    std::span<const Column> columns;
    std::span<const Test> tests = {};
};

// The options every storage-array plugin has; a --url that is neither
// http:// nor https:// ends the run UNKNOWN.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description);

// Fetches the row's endpoint (or takes the canned answer), judges every
// component and ends the run with the summary, the table, the number of
// requests and the performance data. An empty list is OK and says so
// ("The array lists no fans."); an answer without the list ends UNKNOWN.
[[noreturn]] void check(const Row& row, const Options& options, Pause pause = PAUSE);

// The program: parse_args and check inside the catch-all.
int run(const Row& row, int argc, char** argv);

}  // namespace lib::huawei
