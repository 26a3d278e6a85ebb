// The HTTP(S) client of every plugin that reads a web API or a status page:
// the policy of a request (its body, charset, secrets, redirects and proxy);
// lib::transport carries it (the client's own HTTP/1.1 on a socket, or
// libcurl for what that does not speak) and lib::http_wire holds the wire
// format. A plain http request needs no library; https and digest hashes
// load the system's OpenSSL (lib::tls) on first use; libcurl is loaded
// (dlopen) only for NTLM and Negotiate, and proxies other than http:// ones
// (socks5://, https://). A run that sends no request maps none of them.
// Without the library a request needs it fails with a text that names it
// (see load()). docs/http.md says how the client is built and why.
//
// One request per call, nothing retried, every failure an error text:
// - GET, or POST when a body is given (or the method the caller names).
// - The caller's headers go out with their names in title case
//   ("x-auth-TOKEN" becomes "X-Auth-Token"), followed by "Connection: close"
//   and "User-Agent: Quorvane Monitoring Plugins", which replace caller
//   headers of the same names. A request with a body and no Content-Type
//   header says application/x-www-form-urlencoded, whatever its encoding.
// - Every header line the client writes passes one rule
//   (http_wire::header_safe): a caller's header or digest user holding a
//   line break or another control byte (a tab aside) stops the request
//   before anything is sent, with the "Unknown error" text below; a
//   server's digest challenge that would put one into the answer is not
//   answered (its 401 stands).
// - Only http and https are spoken, redirects included. The client follows
//   redirects itself (at most MAX_REDIRECTS), whatever the transport:
//   303 turns any request but HEAD into a GET without body, 301 and 302 a
//   POST; 307 and 308 keep method and body. https never goes down to http.
//   To another scheme, host or port a redirect is followed only when the
//   request carries no body and no credential: no caller header but the
//   harmless ones (Accept..., Cache-Control, Content-Type, OCS-APIRequest,
//   Pragma, X-Requested-With), no user information and no masked query key
//   (see shown()) in the URL, no digest, NTLM or Negotiate user. Within one
//   scheme, host and port it keeps them all. The user information of a
//   redirect's target is never used (the server chose it); a Location that
//   is empty is no redirect. A redirect not followed is an HTTP error that
//   names its target (masked), see below. The redirect rules and the
//   connection read a URL with one parser (http_wire::parse_target).
// - Digest authentication whenever a user and a password are given, and
//   three routes, chosen in this order:
//   no_proxy:     no proxy at all, TLS as `insecure` says;
//   digest user:  proxies from the environment, and certificates always
//                 verified (`insecure` has no effect on this route);
//   otherwise:    proxies from the environment, TLS as `insecure` says.
//   The proxy variables are read as libcurl reads them: http_proxy (lower
//   case only), https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, and
//   no_proxy or NO_PROXY for the hosts reached directly ("*", names with
//   the names below them, IP addresses and networks). An https request
//   goes through an http proxy by CONNECT; a proxy's user information is
//   sent as Basic authentication to the proxy.
// - Without insecure the server's certificate is verified against the
//   trusted certificates where OpenSSL looks for them, and its name checked
//   against the host as curl checks it (see lib/net/tls.hpp).
// - The time-out bounds the whole request (connecting, TLS, the answer,
//   redirects and the digest round); a time-out of 0 or less sets no limit.
//   Within a run (lib::deadline) a request never waits past the run's
//   deadline: when the time left is shorter than the time-out and runs out,
//   the run ends UNKNOWN "... while waiting for the answer of <url>".
// - Every credential the request carries (credential headers, the digest,
//   NTLM and URL passwords, masked query values and body fields) is a secret
//   of the run (lib::base::add_secret): no output of the run shows it.
// - The body is decoded to UTF-8 by the charset of the answer's Content-Type
//   (UTF-8 when it names none); bytes the charset cannot decode are kept as
//   they are. Other charsets than UTF-8, US-ASCII and ISO-8859-1 go through
//   the C library's iconv. The text may take lib::disk::MAX_READ_BYTES, as
//   the body may. fetch_extended() tells the charset the Content-Type named
//   (ExtendedResponse::charset), also for a body it kept as bytes (to_text
//   off), for a reader of a format that decodes its bytes itself (XML).
//
// Error texts, each with the URL as shown() shows it (masked, its control
// characters written visibly), also a URL that cannot be requested:
//   HTTP error "404 Not Found" while fetching <url>
//   HTTP error "302 Found - Redirection to url '<target>' is not allowed"
//     while fetching <url>       (a scheme other than http and https; with
//                                 " (from https down to http)" or
//                                 " (credentials and bodies stay with their
//                                 host)" for the rules above)
//   HTTP error "302 Found - Redirected more than 10 times" while fetching <url>
//   URL error "<reason>" for <url>          (the request was never sent:
//                                            name, connection, TLS, proxy;
//                                            the reasons worded as libcurl
//                                            words them, e.g. "SSL
//                                            certificate problem: ...",
//                                            "CONNECT tunnel failed,
//                                            response 403"; a URL that
//                                            cannot be read: "URL using
//                                            bad/illegal format or missing
//                                            URL", or for another scheme
//                                            "Protocol \"ftp\" not
//                                            supported")
//   Type error "<what is wrong>"            (a body that cannot be encoded)
//   Unknown error while fetching <url>, maybe timeout or error on webserver
//   The answer of <url> is larger than 16 MiB      (the body, beyond
//                                                   lib::disk::MAX_READ_BYTES)
//   The answer of <url> takes more than 16 MiB to decode
//                                  (the body decoded to UTF-8 by its charset,
//                                   beyond lib::disk::MAX_READ_BYTES: refused
//                                   before it is built)
//   The headers of the answer of <url> are larger than 300 KiB
//   The answer of <url> has more than 1000 header lines
//                                  (the head's budget, http_wire::HEADER_BYTES
//                                   and HEADER_LINES)
//   ValueError: No JSON object could be decoded              (fetch_json)
//   The TLS library "libssl.so.3" could not be loaded: <reason>
//   The HTTP client library "libcurl.so.4" could not be loaded: <reason>
//                                  (NTLM, Negotiate, a socks or https proxy)
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/result.hpp"
#include "lib/net/transport.hpp"

namespace lib::url {

inline constexpr const char* VERSION = "2023112901";

// The client's identity in every request; a constant, never asked of libcurl.
inline constexpr const char* USER_AGENT = "Quorvane Monitoring Plugins";
inline constexpr long long DEFAULT_TIMEOUT = 8;
inline constexpr long MAX_REDIRECTS = 10;
inline constexpr const char* LIBRARY = transport::CURL_LIBRARY;

// Authentication that takes rounds on one connection, which libcurl
// conducts (loaded for such requests only): NTLM, or Negotiate (Kerberos
// through GSS-API, with the ticket of the caller's credential cache). Such a
// request keeps its connection open between the rounds (no "Connection:
// close").
using ConnectionAuth = transport::ConnectionAuth;

// How a body goes out:
// Urlencode:      a map of fields, form-encoded (key=value joined by "&",
//                 percent-encoded, blanks as "+"; texts as they are,
//                 numbers as digits, true/false/null as True/False/None,
//                 lists and maps as JSON text); anything else is a type error.
// SerializedJson: any JSON value as JSON text with a blank after every colon
//                 and comma, non-ASCII characters as \u escapes.
// Text:           a text sent unchanged; a map or list is a type error.
enum class Encoding { Urlencode, SerializedJson, Text };

// Name and value pairs, in the order they go out.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Authentication headers of APIs that take a token:
// bearer:  "Authorization: Bearer <token>";
// api_key: the key in a header of the service's own name ("X-API-Key",
//          "X-Auth-Token", a session id header).
[[nodiscard]] Header bearer(std::string_view token);
[[nodiscard]] Header api_key(std::string_view key, std::string_view name = "X-API-Key");

// The headers of the final answer, in the order they came.
struct ResponseHeader {
    Headers items;
    // The first header of that name, in any case; nullptr when there is none.
    [[nodiscard]] const std::string* find(std::string_view name) const;
    // The first header of that name, or `fallback`.
    [[nodiscard]] std::string get(std::string_view name, std::string_view fallback = {}) const;
};

struct ExtendedResponse {
    std::string response;      // the body, decoded to UTF-8 unless to_text is off
    long status_code = 0;      // 200 to 299, or one of FetchOptions::read_status
    ResponseHeader response_header;
    // The charset the Content-Type names (lower case), empty when it names
    // none: what the body was decoded by, or with to_text off what its bytes
    // are in, as an XML reader reads them (lib::xml::parse()).
    std::string charset;
};

struct FetchOptions {
    bool insecure = false;   // no certificate or host-name check
    bool no_proxy = false;   // no proxy at all
    long long timeout = DEFAULT_TIMEOUT;  // seconds for the whole request; 0: no limit
    Headers header{};
    // The body: null (none), a map of fields, or a prepared text. An empty map
    // or text counts as none.
    nlohmann::ordered_json data{};
    Encoding encoding = Encoding::Urlencode;
    std::optional<std::string> digest_auth_user{};
    std::optional<std::string> digest_auth_password{};
    ConnectionAuth connection_auth = ConnectionAuth::None;
    std::string connection_auth_user{};
    std::string connection_auth_password{};
    bool to_text = true;     // false: the body's bytes exactly as received
    // "HEAD", "POST" (also with no body), "PUT", ...; empty: POST with a
    // body, GET without.
    std::string method{};
    // Error statuses whose answer is read like a success (status_code tells
    // which), for services that explain a failure in the body (a health
    // probe's 503); every other status outside 200 to 299 is an error.
    std::vector<long> read_status{};
};

// Loads `library` (once per name, libcurl by default) unless it is loaded;
// the requests that need libcurl do this first. The failure text names the
// library.
[[nodiscard]] Result<Done> load(const char* library = LIBRARY);

// The body of a successful request, or the error text.
[[nodiscard]] Result<std::string> fetch(std::string_view url, const FetchOptions& options = {});
// The same, with the status code and the answer's headers.
[[nodiscard]] Result<ExtendedResponse> fetch_extended(std::string_view url, const FetchOptions& options = {});

// The body decoded as JSON (null for a body "null"); the body is always text.
// A body nested too deep throws lib::jsonpath::TooDeep (see jsonpath.hpp);
// one that takes more than lib::jsonpath::MAX_DECODE_BYTES to decode fails
// with "The answer of <url> takes more than 36 MiB to decode".
[[nodiscard]] Result<nlohmann::ordered_json> fetch_json(std::string_view url, const FetchOptions& options = {});
// A text decoded as JSON the way fetch_json decodes an answer, with its
// error text; a text past the budget throws lib::jsonpath::TooLarge. A text
// the caller gives up (std::string&&) is given back to the system as it is
// read (lib::jsonpath::parse).
[[nodiscard]] Result<nlohmann::ordered_json> decode_json(std::string_view text);
[[nodiscard]] Result<nlohmann::ordered_json> decode_json(std::string&& text);
[[nodiscard]] Result<nlohmann::ordered_json> decode_json(const char* text);
// The body of an answer of `url` decoded as fetch_json decodes it.
[[nodiscard]] Result<nlohmann::ordered_json> decode_json(std::string_view text, std::string_view url);
[[nodiscard]] Result<nlohmann::ordered_json> decode_json(std::string&& text, std::string_view url);
// "The answer of <url>" (the URL as shown() shows it): how decode_json
// names an answer in its failure, and how XML readers name one to
// lib::xml::decode() ("The answer of <url> takes more than 24 MiB to
// decode").
[[nodiscard]] std::string answer_source(std::string_view url);

// The text percent-encoded for a URL: letters, digits, "_.-~" and the
// characters of `safe` stay, every other byte becomes %XX.
[[nodiscard]] std::string quote(std::string_view text, std::string_view safe = "/");

// "<scheme>://<host>", and ":<port>" when a port is given: the start of a
// URL to a host an option names. A bare IPv6 address (two colons or more,
// as "::1") goes in brackets; a name, an IPv4 address, an address already
// in brackets and a host with its own ":port" go in as given.
[[nodiscard]] std::string origin(std::string_view scheme, std::string_view host, std::string_view port = {});

// A setting: the value of environment variable `env_name` when it is set and
// not empty, else `built_in`; a trailing "/" is cut either way.
[[nodiscard]] std::string setting(const char* env_name, std::string_view built_in);

// The query keys whose values error texts never show: "token", "password",
// "sid" and what callers add for this run.
[[nodiscard]] const std::vector<std::string>& masked_keys();
void add_masked_key(std::string key);

// A URL as every text shows it, whatever the URL holds and also when it
// cannot be requested: its secrets masked and its control characters
// written visibly (lib::txt::printable, never cut), so it never breaks the
// status line. It names the host the request goes to. Masked are the
// password of its user information (read as http_wire::read_url_to_mask
// reads it, so a password holding "#", "/", "?", "@" or blanks is hidden
// whole), the port and all after it where they may be a password (a later
// "@" before a usable host: "http://h:8080/users/a@example.com/" reads
// "http://h:********"), and every value of
// a masked key: each "<key>=" and the characters after it up to the next
// "&" (or the end) become "<key>********", case-sensitive, also inside
// longer names ("access_token=..."), so ?token=abc&x=1 reads
// ?token********&x=1. URLs within the URL (a query's "next=https://...")
// have their passwords masked too.
[[nodiscard]] std::string shown(std::string_view url);

namespace detail {
// A text that may hold URLs (a server's reason phrase, a transport's error):
// the values of masked keys hidden as shown() hides them, and the password
// of every URL in it (http_wire::for_each_url).
[[nodiscard]] std::string mask_text(std::string_view text);
}  // namespace detail

// The error of a --url that is neither http:// nor https:// (its quotes are
// the ones users know from earlier releases).
inline constexpr const char* SCHEME_ERROR = "--url parameter has to start with \"http://\" or https://\".";

// Whether a URL begins with "http://" or "https://", the scheme in any
// case ("HTTPS://host" too, as curl takes it).
[[nodiscard]] bool is_web(std::string_view url);

// Success for a URL that begins with "http://" or "https://" (is_web), else
// SCHEME_ERROR.
[[nodiscard]] Result<Done> check_scheme(std::string_view url);

// The reason of the URL error of a URL that cannot be read (libcurl's words):
// "URL error \"<BAD_URL>\" for <url>", the URL as shown() shows it.
inline constexpr const char* BAD_URL = "URL using bad/illegal format or missing URL";
[[nodiscard]] std::string url_error(std::string_view reason, std::string_view url);

// The protocol of a data source's URL, before its one "://", in lower case
// (written in any case): one of `protocols`. Fails with 'Could not parse the protocol of the url "<url>".'
// (the URL as shown() shows it) for a URL with no "://", more than one, or
// no scheme before it (see http_wire::read_url), or with 'The protocol
// "<protocol>" is not supported.'.
[[nodiscard]] Result<std::string> source_protocol(std::string_view url,
                                                  std::initializer_list<std::string_view> protocols = {"http", "https",
                                                                                                       "smb"});

// The header of Basic authentication: Authorization "Basic " and the Base64
// form of "<user>:<password>" (the bytes as given, UTF-8 for text). The
// password becomes a secret of the run (lib::base::add_secret).
[[nodiscard]] std::pair<std::string, std::string> basic_auth(std::string_view user, std::string_view password);

}  // namespace lib::url
