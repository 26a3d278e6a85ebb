// The HTTP/1.1 of the client (lib::url) as pure functions on texts, so each
// is tested and fuzzed without a socket; the socket side is lib::transport.
// - the parts of a URL: the one reading of a URL that the redirect rules,
//   the connection and every text that shows a URL go by, also for a URL
//   that cannot be used; a redirect's target resolved against the URL it
//   came from;
// - the proxy of a request, from the environment as libcurl reads it;
// - the one rule for the text of every header line the client writes;
// - the answer, parsed as it arrives: status line, header lines (a budget
//   of bytes and lines of their own, far below the body's), a body framed
//   by Content-Length, by chunks or by the end of the stream;
// - digest authentication (RFC 7616): the challenge and the answer to it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::http_wire {

inline constexpr const char* VERSION = "2026121601";

using Header = std::pair<std::string, std::string>;

// %XX escapes decoded; with plus_as_blank (a query, a form) "+" is a blank.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_blank = true);

// A URL as written, read without judging it: where its parts stand in the
// text (views into it). Every reading of a URL goes by it: parse_target,
// the proxies, redirects, the texts that show a URL (lib::url::shown) and
// SMB paths. The scheme is the text before the first "://" unless that
// holds "/", "?", "#" or "@"; a text without one (an SMB path, a proxy
// without scheme) begins with its authority, as does "//host/...".
//
// The authority ends at its first "/", "?" or "#" (RFC 3986); its user
// information is what comes before its last "@". When that leaves no usable
// host and port, the URL is not well formed, and its authority is read the
// way a user types it: a password written as it is may hold "/", "?", "#"
// or "@", so the user information then ends at the last "@" after which a
// usable host follows, or at the last "@" of all when none does (more of
// the URL is taken for user information rather than less).
struct UrlParts {
    std::string_view scheme;                   // empty without one
    std::optional<std::string_view> userinfo;  // "user:password", without the "@"
    std::string_view host;                     // an IPv6 address without its brackets
    std::optional<std::string_view> port;      // after the host's ":" (maybe empty)
    std::string_view rest;                     // path, query and fragment
    // The authority ends where RFC 3986 ends it, with a host (no blank,
    // control byte or "/\@[]" in it; an IPv6 address in brackets) and a
    // port of digits (no sign) up to 65535, or none.
    bool well_formed = false;
    // Not well formed, and more than one "@" could end the user
    // information, each followed by a usable host
    // ("admin:pa/ss@srv1/share/snap@srv2/f"): which host a login is meant
    // for cannot be told (the reading takes the last).
    bool several_logins = false;
    // read_url_to_mask only: in a well-formed URL without user information,
    // the text from the port on to the end when it may hold a password
    // typed as it is (a later "@" is followed by a usable host:
    // "https://monitor:2024#Spring@status.example/" goes to monitor:2024,
    // but "2024#Spring" may be a password). Masking hides it in place, so
    // the URL shown names the host the request goes to.
    std::optional<std::string_view> ambiguous;
};
[[nodiscard]] UrlParts read_url(std::string_view url);

// read_url as the texts that mask a URL's secrets read it (lib::url::shown,
// for_each_url): the same parts, and `ambiguous` where a port and what
// follows it may be a password. Where a request goes is read by read_url.
[[nodiscard]] UrlParts read_url_to_mask(std::string_view url);

// Calls fn for each URL in a text (a message, a command line) with the
// position of its "://" and its parts as read_url_to_mask reads the text
// from there to the next blank or control character. A URL is looked for after the
// authority of the one before; after one that is not well formed, only
// beyond the blank or control character that ends it (its reading looked
// at all of that). So the work grows with the text, whatever it holds.
void for_each_url(std::string_view text, const std::function<void(std::size_t at, const UrlParts&)>& fn);

// An absolute http(s) URL taken apart.
struct Target {
    std::string scheme;    // "http" or "https", lower case
    std::string user;      // percent-decoded; empty without user information
    std::string password;  // percent-decoded
    bool userinfo = false;
    std::string userinfo_text;  // "user:password" as the URL writes it
    std::string host;      // lower case; an IPv6 address without brackets;
                           // a trailing dot kept
    long port = 0;         // the scheme's default when none is given
    std::string path;      // path and query, "/" at least, never a fragment;
                           // bytes a request line cannot carry percent-encoded
    // "host" or "host:port" (the port when it is not the default), IPv6 in
    // brackets: the Host header.
    [[nodiscard]] std::string authority() const;
    // The URL again, without its user information: scheme, authority and
    // path.
    [[nodiscard]] std::string url() const;
    // The same scheme, host and port: where credentials and bodies may go.
    [[nodiscard]] bool same_origin(const Target& other) const;
};

// The URL's parts, or none for what is not an absolute http or https URL
// (the scheme in any case) with a well-formed authority (another scheme, a
// bad port, a blank or another control byte in the host, an IPv6 address
// without brackets) and a host that can be asked for as it is read: no
// byte libcurl refuses in a host name ("!{}$'\"^`*<>=;,+&()%": a "%" is
// not decoded, so "http://%67ood.test/" is refused), an IPv6 address in
// brackets that is one.
[[nodiscard]] std::optional<Target> parse_target(std::string_view url);

// A redirect's Location resolved against the URL of the request (RFC 3986,
// section 5.2): absolute, scheme-relative ("//host/x"), absolute path,
// relative path, query-only. The fragment is dropped.
[[nodiscard]] std::string resolve(std::string_view base, std::string_view location);

// A proxy for a request.
struct Proxy {
    std::string scheme;  // lower case: "http"; anything else the transport cannot speak
    std::string host;
    long port = 1080;
    std::string user;     // percent-decoded
    std::string password;
    bool userinfo = false;
};

// Reads an environment variable; none when unset or empty.
using Environment = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

// The proxy for a request to `target` under libcurl's rules: http_proxy (in
// lower case only) for http, https_proxy or HTTPS_PROXY for https, else
// all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY names the host. A
// proxy without a scheme is spoken to in HTTP, and its port defaults to 1080.
// A value that names no host gives a proxy with an empty host.
[[nodiscard]] std::optional<Proxy> proxy_for(const Target& target, const Environment& env = process_environment);

// Whether a no_proxy list reaches `host` directly: "*" reaches every host;
// entries are separated by commas or blanks; a name matches itself and every
// name below it (a leading dot is ignored); an IP address matches itself or
// a network given as address/prefix length. Case-insensitive.
[[nodiscard]] bool bypasses(std::string_view no_proxy, std::string_view host);

// Whether a header line the client writes may carry this name and value:
// no line break and no other control byte (a value may hold a tab), no
// colon in the name, and a name at all. Every line of a request passes it,
// whoever gave its text (a caller's option, a server's challenge).
[[nodiscard]] bool header_safe(std::string_view name, std::string_view value);

// The head of an answer (status lines, header lines and trailers, those of
// interim answers included) may take HEADER_BYTES, and hold HEADER_LINES
// header lines: a few hundred kilobytes whatever the server sends, where a
// body may take MB. curl refuses heads above 300 KB alike.
inline constexpr std::size_t HEADER_BYTES = 300 * 1024;
inline constexpr const char* HEADER_BYTES_TEXT = "300 KiB";
inline constexpr std::size_t HEADER_LINES = 1000;

// What an answer went past.
enum class Exceeded { None, Body, HeaderBytes, HeaderLines };

// An answer read as its bytes come in. Interim answers (100 Continue, 103)
// are skipped; header lines folded onto the next line are joined with a
// blank. The body ends by Transfer-Encoding chunked (extensions and
// trailers read over), else by Content-Length, else with the stream; an
// answer to HEAD, and a 204 or 304, has none. Every line is measured by
// one rule, however its bytes arrive: a line of the head against what is
// left of the head's budget, a chunk-size line against the whole budget.
class Parser {
public:
    // `body_limit` bounds the body; `header_bytes` and `header_lines` the
    // head (see HEADER_BYTES).
    Parser(bool head_request, std::size_t body_limit, std::size_t header_bytes = HEADER_BYTES,
           std::size_t header_lines = HEADER_LINES);

    // Takes the next bytes; false once the answer is malformed or too large.
    bool feed(std::string_view bytes);
    // The stream has ended: true when the answer is complete by then.
    bool finish();

    [[nodiscard]] bool complete() const { return state_ == State::Done; }
    [[nodiscard]] bool failed() const { return state_ == State::Failed; }
    [[nodiscard]] Exceeded exceeded() const { return exceeded_; }
    [[nodiscard]] bool too_large() const { return exceeded_ != Exceeded::None; }
    // A final status line has been read (and perhaps some header lines).
    [[nodiscard]] bool answered() const { return status_ >= 200; }

    [[nodiscard]] long status() const { return status_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    // The headers of the final answer; the caller may take them.
    [[nodiscard]] std::vector<Header>& headers() { return headers_; }
    [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
    [[nodiscard]] std::string& body() { return body_; }

private:
    enum class State { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Failed };
    bool line(std::string_view text);
    bool end_of_headers();
    bool take_body(std::string_view& bytes);
    bool fail(Exceeded exceeded = Exceeded::None);
    // Whether the line in progress belongs to the head (and its budget).
    [[nodiscard]] bool in_head() const;

    bool head_request_;
    std::size_t body_limit_;
    std::size_t header_limit_;
    std::size_t line_limit_;
    State state_ = State::StatusLine;
    std::string pending_;  // an unfinished line
    std::size_t header_bytes_ = 0;
    std::size_t header_lines_ = 0;
    long status_ = 0;
    std::string reason_;
    std::vector<Header> headers_;
    std::string body_;
    unsigned long long left_ = 0;  // of the Content-Length or the chunk
    Exceeded exceeded_ = Exceeded::None;
};

// A digest challenge of a WWW-Authenticate header.
struct Challenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm = "MD5";  // as the server wrote it
    bool qop_auth = false;          // the server offers qop "auth"
    bool userhash = false;
};

// The first Digest challenge among a WWW-Authenticate header's values (a
// value may hold several challenges of several schemes); none without one.
[[nodiscard]] std::optional<Challenge> digest_challenge(std::string_view value);

// Hex digest of a text by OpenSSL's name of the algorithm ("MD5",
// "SHA256", "SHA512-256"); none when it cannot.
using Hash = std::function<std::optional<std::string>(const char* algorithm, std::string_view text)>;

// The value of the Authorization header that answers `challenge` for
// `method` and `uri` (the request target), with the client nonce `cnonce`
// and nonce count 1; none for an algorithm the hash does not know, and none
// when the user or the server's realm, nonce or opaque value would put a
// byte into the header that header_safe() refuses.
[[nodiscard]] std::optional<std::string> digest_authorization(const Challenge& challenge, std::string_view user,
                                                              std::string_view password, std::string_view method,
                                                              std::string_view uri, std::string_view cnonce,
                                                              const Hash& hash);

}  // namespace lib::http_wire
