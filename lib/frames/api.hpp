// The frame of every plugin that reads a web API, a status page or an
// appliance over HTTP(S). A plugin (or its family module) hands it what is
// its own as data; the frame does the rest once:
// - Connection: the target (URL, or host and port), the login (user name,
//   password, token) and the settings of the request (--insecure,
//   --no-proxy, --timeout, --test, --always-ok, --cache-expire).
// - Rows: which of these options a plugin has, under which names and with
//   which help texts and defaults; add_options() adds them to the parser.
// - Request: one step from a URL to a decoded answer. With --test the canned
//   standard output is the answer and nothing is sent; otherwise the scheme
//   is checked where asked, the request goes out through lib::url (which
//   keeps the run's deadline, the redirect rules and the secrets), the body
//   is decoded (JSON, XML or text) and judged by the request's empty-answer
//   rule. Every error text shows its URL masked and printable.
// - Sessions: a login token kept in the cache between runs under a key made
//   from what identifies the login.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/net/url.hpp"

namespace lib::api {

inline constexpr const char* VERSION = "2024041501";

// The usual help texts of the options every family shares.
inline constexpr const char* ALWAYS_OK_HELP = "Always returns OK.";
inline constexpr const char* INSECURE_HELP = "This option explicitly allows insecure SSL connections.";
inline constexpr const char* NO_PROXY_HELP = "Do not use a proxy.";
inline constexpr const char* TIMEOUT_HELP = "Network timeout in seconds. Default: %(default)s";
inline constexpr const char* TIMEOUT_SECONDS_HELP = "Network timeout in seconds. Default: %(default)s (seconds)";

// What a plugin connects to and how. A plugin sets its defaults in the
// fields before it adds the options; the fields it has no option for keep
// theirs.
struct Connection {
    bool ALWAYS_OK = false;
    long long CACHE_EXPIRE = 0;
    std::string HOSTNAME;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::optional<std::string> PASSWORD;
    long long PORT = 0;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = url::DEFAULT_TIMEOUT;
    std::optional<std::string> TOKEN;
    std::string URL;
    std::optional<std::string> USERNAME;
};

// The field an option row sets.
enum class Field {
    AlwaysOk, CacheExpire, Hostname, Insecure, NoProxy, Password, Port, Test, Timeout, Token, Url, Username
};

// One option of a plugin: its field, its names (empty: the usual ones,
// "--always-ok", "--cache-expire", "-H"/"--hostname", "--insecure",
// "--no-proxy", "--password", "--port", "--test", "--timeout", "--token",
// "--url", "--username") and its help (empty: the usual text of
// --always-ok, --insecure, --no-proxy, --test and --timeout (TIMEOUT_HELP);
// the others have none).
// "%(default)s" in a help text shows the field's value when it is added.
struct Row {
    Field field;
    std::vector<std::string> names{};
    std::string help{};
    bool required = false;
    // The value goes into JSON text (a login body, a session's key): only
    // UTF-8 text is taken (lib::args::UTF8), for a text field.
    bool utf8 = false;
};

// Adds the rows' options in their order, bound to the fields of `connection`.
// A plugin whose own options stand between them calls it once per run of rows.
void add_options(argparse::Parser& parser, Connection& connection, std::initializer_list<Row> rows);

// The request settings of the connection: TLS check, proxy, time-out.
[[nodiscard]] url::FetchOptions fetch_options(const Connection& connection);

// How the body of an answer is read.
enum class Decode {
    None,  // not at all: the body's bytes as they came (Answer::charset tells
           // the charset the Content-Type names), for a reader that decodes
           // them itself, as an XML reader does (lib::xml::parse())
    Text,  // as it is
    Json,  // JSON (lib::url::decode_json)
    Xml,   // XML (lib::xml, its bytes read by Answer::charset), the document
           // element as lib::xml::to_dict() gives it
};

// When an answer counts as empty, which fails the request with "There was no
// result from <url>.".
enum class Empty {
    Never,
    Blank,         // a body of white space only, before decoding
    Container,     // null, {} or []
    FalsyButZero,  // null, {}, [], "" or false
    Falsy,         // null, {}, [], "", false or 0 (lib::jsonpath::truthy)
};

// Whether `decoded` is empty by the value rules of `rule`; Never and Blank
// judge no decoded value.
[[nodiscard]] bool empty(Empty rule, const nlohmann::ordered_json& decoded);

// The login a request carries, taken from the connection.
enum class Auth {
    None,
    Basic,   // with USERNAME: Basic "<username>:<password>" (an empty password when none is given)
    Bearer,  // with TOKEN: "Authorization: Bearer <token>"
    Digest,  // with USERNAME: digest authentication (PASSWORD, or an empty one)
};

// One request: the whole URL and what goes with it beyond the connection.
struct Request {
    std::string url;
    Decode decode = Decode::Json;
    Empty empty = Empty::Never;
    Auth auth = Auth::None;
    bool check_scheme = false;  // refuse a URL that is neither http:// nor https:// (url::SCHEME_ERROR)
    url::Headers header{};
    nlohmann::ordered_json data{};
    url::Encoding encoding = url::Encoding::Urlencode;
    std::string method{};
    std::vector<long> read_status{};  // error statuses read like a success (url::FetchOptions)
};

// What came back. With --test: status 200, the canned standard output as
// body and no headers.
struct Answer {
    long status = 200;
    std::string body;  // the body as it came; given up to the decoding for Json and Xml, so empty then
    url::ResponseHeader header;
    nlohmann::ordered_json json;  // the decoded body (Json, Xml); the body as a JSON text for Text; null for None
    // The charset the answer's Content-Type names
    // (url::ExtendedResponse::charset); empty for none and for a canned
    // answer. A reader of XML in the body (Decode::None) hands it to
    // lib::xml::parse(), as Decode::Xml does.
    std::string charset;
};

// The answer to `request`, or the error text: the HTTP client's, the
// decoder's ("ValueError: No JSON object could be decoded", "XML error:
// ..."), or "There was no result from <url>." by the empty-answer rule.
[[nodiscard]] Result<Answer> ask(const Connection& connection, const Request& request);

// ask(), ending the run UNKNOWN with the error text.
[[nodiscard]] Answer get(const Connection& connection, const Request& request);

// `base` with "/<name>" appended, unless it already ends so.
[[nodiscard]] std::string endpoint(std::string_view base, std::string_view name);

// The line of a run whose named items (from the command line) are none of
// them in the answer: "<Noun> "a" not found in the answer.", or with several
// names "<Noun>s "a", "b" not found in the answer.".
[[nodiscard]] std::string not_found(std::string_view noun, const std::vector<std::string>& names);

// Every status a server can answer outside 200 to 299, for a request that
// judges the status itself (Request::read_status).
[[nodiscard]] const std::vector<long>& every_status();

// A login session kept between runs in the cache file `file` (lib::cache)
// under `key`; session_key() makes one key per login.
struct SessionCache {
    std::string key;
    std::string file;
};

// "<prefix>" and the first 16 hex digits of the SHA-1 of `identity` as JSON
// text (the URL and user name of a login, for example), so no two logins
// share a session and no secret shows in the key.
[[nodiscard]] std::string session_key(std::string_view prefix, const nlohmann::ordered_json& identity);

// The kept session, if one is there and not expired.
[[nodiscard]] std::optional<std::string> cached_session(const SessionCache& cache);
// Keeps `session` for `count` times `unit` seconds (--cache-expire in
// hours: unit 3600). A time beyond the clock's range keeps it for good, or,
// for a negative count, lets it expire at once.
void keep_session(const SessionCache& cache, std::string_view session, long long count, long long unit = 1);
// Removes the kept session (after the server refused it).
void drop_session(const SessionCache& cache);

// A session of several parts (a token and its cookie), part p kept under
// "<key>-<p>". The parts are read, kept and dropped in one transaction, so
// they stand or go together; reading waits no more than half a second for a
// lock (a cache held locked only costs a login).
using Parts = std::initializer_list<std::string_view>;
// The kept parts in the order asked; none when the first is missing, empty
// or expired. A later part that is missing reads as empty.
[[nodiscard]] std::optional<std::vector<std::string>> cached_session(const SessionCache& cache, Parts parts);
// Keeps the parts (name and value) as keep_session() keeps one.
void keep_session(const SessionCache& cache, std::initializer_list<std::pair<std::string_view, std::string_view>> parts,
                  long long count, long long unit = 1);
void drop_session(const SessionCache& cache, Parts parts);

// Plugins that read one page of a server by its URL (a status module, a
// public status page).
namespace page {

// Adds --always-ok, --insecure, --no-proxy, --test, --timeout ("Network
// timeout in seconds. Default: <n> (seconds)") and -u/--url ("<what>.
// Default: <url>").
void add_options(argparse::Parser& parser, Connection& connection, std::string_view what);

// The page at URL + suffix (scheme checked), or the canned standard output.
// Ends the run UNKNOWN with the error text.
[[nodiscard]] std::string text(const Connection& connection, std::string_view suffix = {});
// The page at URL + suffix read as JSON (public status pages answer JSON),
// or the canned standard output so read; the scheme is left to the HTTP
// client.
[[nodiscard]] nlohmann::ordered_json json(const Connection& connection, std::string_view suffix = {});

}  // namespace page

// Plugins that ask a health-check endpoint (readiness, liveness and health
// probes). Such endpoints explain a failed probe in the body of a 503, so the
// body of a 503 is read for the probe's own report; yet a 503 is a failed
// probe whatever its body says, and finish() never ends one OK.
namespace probe {

inline constexpr long long DEFAULT_TIMEOUT = 3;

struct Options : Connection {
    explicit Options(std::string url) {
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = std::move(url);
    }
    std::string SEVERITY = "warn";  // the state of a failed probe
};

// Adds --always-ok, --insecure, --no-proxy, --severity ("Severity for a
// failed probe. Default: <severity>"), --test, --timeout and --url ("Probe
// URL. Default: <url>").
void add_options(argparse::Parser& parser, Options& options);

// What a probe answered.
struct Answer {
    std::string url;              // the URL asked
    bool failed = false;          // it answered 503
    nlohmann::ordered_json json;  // json(): the decoded body
    std::string text;             // text(): the body
};

// The answer of `url` (scheme checked), read as JSON, or the canned standard
// output. A 503 whose body is no JSON (a proxy's error page) ends UNKNOWN
// with the HTTP error; any other failure with its error text.
[[nodiscard]] Answer json(const Options& options, std::string_view url);
// The same, the body as text.
[[nodiscard]] Answer text(const Options& options, std::string_view url);

// Ends the run: the message, the state as the performance data item `label`
// (min 0, max 3) and --always-ok. An answer that failed (503) keeps only a
// failure its body reports (a state of --severity); judged OK or UNKNOWN it
// ends UNKNOWN with the HTTP error ("HTTP error "503 Service Unavailable"
// while fetching <url>").
[[noreturn]] void finish(const Options& options, const Answer& answer, std::string_view label, int state,
                         std::string_view message);

}  // namespace probe

}  // namespace lib::api
