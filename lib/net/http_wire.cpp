/*
 * Turns text into HTTP structures and back without opening a connection: it takes URLs apart,
 * resolves a location against a base, picks a proxy from environment values, parses an answer as
 * its bytes arrive and computes digest credentials. URL reading rests on read_url_as(), whose
 * parts are views into the caller's text, so that text must outlive them. Parser is a state
 * machine: feed() hands lines to line() and body bytes to take_body(), and finish() is called at
 * the connection's end. For a digest login, digest_challenge() reads the header and
 * digest_authorization() answers it with a hash function the caller passes in.
 */
#include "lib/net/http_wire.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "lib/core/txt.hpp"

namespace lib::http_wire {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Without the cast, bytes from 0x80 up would be negative where char is signed, and would count as
// control bytes.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Bytes a request line cannot carry as they are become %XX.
std::string request_safe(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // "%" itself passes unchanged, so text that is already encoded is not encoded twice. A
        // byte 0xC3 becomes "%C3": 0xC3 >> 4 is 12, "C", and 0xC3 & 15 is 3.
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_blank) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both digits must be there and both must be hexadecimal, which the returned pointer
        // shows; "%4" at the end or "%zz" stays as written. "%41" gives 0x41, "A", and the index
        // moves past the two digits.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += char(value);
            i += 2;
        } else {
            out += plus_as_blank && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

namespace {

// Digits alone: a sign ("-0", "+80") makes no port.
std::optional<long> port_number(std::string_view text) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The empty test comes before front(), which needs a character. A number too large for the
    // type is caught by the error code, so 65535 passes while 65536 and a number of thirty digits
    // do not.
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
        end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return value;
}

// "user:password" as a URL writes it, percent-decoded.
void decode_userinfo(std::string_view text, std::string& user, std::string& password) {
    // Split before decoding, so an encoded colon stays part of its half: "a%3Ab:c:d" gives the
    // user "a:b" and the password "c:d". Without a colon, password is left as it was.
    const auto colon = text.find(':');
    user = percent_decode(text.substr(0, colon), false);
    if (colon != std::string_view::npos) password = percent_decode(text.substr(colon + 1), false);
}

// Host and port of an authority without its user information, as written.
// Usable: a host with no blank, control byte or "/\@[]" in it (an IPv6
// address in brackets; without them its colons leave it unusable), and a
// port of digits up to 65535, or none.
struct HostPort {
    std::string_view host;
    std::optional<std::string_view> port;
    bool usable = false;
};

// The host is filled in even when the result is not usable, so a caller can still tell which part
// of the text stood for it.
HostPort read_host_port(std::string_view text) {
    HostPort out;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the port starts at 6.
        out.host = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close == std::string_view::npos) return out;
        if (text.size() > close + 1) {
            // After the closing bracket only a colon and a port may follow.
            if (text[close + 1] != ':') return out;
            out.port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        out.host = text;
        return out;
    } else {
        const auto colon = text.find(':');
        out.host = text.substr(0, colon);
        if (colon != std::string_view::npos) out.port = text.substr(colon + 1);
    }
    const std::string_view host = out.host;
    if (host.empty() || host.find_first_of("/\\@[]") != std::string_view::npos ||
        std::any_of(host.begin(), host.end(), [](char c) { return is_control(c) || c == ' '; }))
        return out;
    // "host:" has a port that is present but empty. That is usable, and callers put the scheme's
    // default in its place.
    out.usable = !out.port || out.port->empty() || port_number(*out.port).has_value();
    return out;
}

// The scheme of a URL reference, or empty when it has none.
std::string_view scheme_of(std::string_view ref) {
    const auto colon = ref.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = ref.substr(0, colon);
    const bool letters = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                             // "/" is not among these characters, so a colon further along in a
                             // path, as in "a/b:c", makes no scheme.
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
    return letters ? scheme : std::string_view{};
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    const bool absolute = path.starts_with('/');
    std::size_t start = absolute ? 1 : 0;
    bool trailing = false;
    // The bound is inclusive so that a path ending in "/" yields one last empty segment, which
    // keeps its slash: "/a/" becomes "a" and "", joined again to "/a/".
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        trailing = false;
        if (segment == "..") {
            // A ".." above the root is dropped: "/../a" gives "/a".
            if (!out.empty()) out.pop_back();
            trailing = true;
        } else if (segment == ".") {
            trailing = true;
        } else {
            out.push_back(segment);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    // A path that ends in "." or ".." names a directory and so ends in a slash: "/a/b/.." leaves
    // "a" and becomes "/a/".
    if (trailing && !result.ends_with('/')) result += '/';
    return result;
}

}  // namespace

std::string Target::authority() const {
    // The host is stored without brackets, and a colon in it marks an IPv6 address. Host "::1"
    // with port 8443 is written "[::1]:8443", and the scheme's default port is left out.
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(port);
    return out;
}

std::string Target::url() const { return scheme + "://" + authority() + path; }

bool Target::same_origin(const Target& other) const {
    // A plain comparison is enough for targets from parse_target(), which lowers scheme and host
    // and fills in the default port.
    return scheme == other.scheme && host == other.host && port == other.port;
}

namespace {

// read_url, and with `to_mask` read_url_to_mask.
UrlParts read_url_as(std::string_view url, bool to_mask) {
    UrlParts out;
    std::size_t start = 0;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && url.substr(0, scheme_end).find_first_of("/?#@") == std::string_view::npos) {
        out.scheme = url.substr(0, scheme_end);
        start = scheme_end + 3;
    } else if (url.starts_with("//")) {
        start = 2;
    }
    const std::string_view rest = url.substr(start);
    // Takes the authority as the text up to `end`: its user information up
    // to its last "@"; whether host and port are usable.
    const auto take = [&out, rest](std::size_t end) {
        const std::string_view authority = rest.substr(0, end);
        // The last "@" counts, so a password may hold one: "u:p@q@host" has the user information
        // "u:p@q".
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) out.userinfo = authority.substr(0, at);
        const HostPort host_port = read_host_port(at == std::string_view::npos ? authority : authority.substr(at + 1));
        out.host = host_port.host;
        out.port = host_port.port;
        out.rest = rest.substr(end);
        return host_port.usable;
    };
    const std::size_t strict_end = std::min(rest.find_first_of("/?#"), rest.size());
    // The strict reading, in which the authority ends at the first "/", "?" or "#". Whatever is
    // tried below, well_formed keeps this result.
    out.well_formed = take(strict_end);
    // A password of digits up to its "#", "/" or "?" reads as a port; to
    // mask, the user information typed as it is is looked for then too.
    const bool port_may_be_password = to_mask && !out.userinfo && out.port;
    if (out.well_formed && !port_may_be_password) return out;

    // Read from the end, so each "@" is looked at once: within each stretch
    // between "/", "?" and "#" only its last "@" can be followed by a host.
    // One such "@" is enough to know for a well-formed URL, two otherwise.
    std::optional<std::size_t> last_at, usable_at;
    std::size_t usable = 0;
    std::size_t stretch_end = rest.size();
    bool stretch_has_at = false;
    // The test runs before the decrement, so i goes from the last character down to strict_end
    // inclusive. In "u:p#w@host/x" strict_end is 3 and "p" is no port. The scan meets "/" at 10,
    // then "@" at 5 with the usable "host" between them, so the authority is taken again up to 10
    // and the user information becomes "u:p#w".
    for (std::size_t i = rest.size(); i-- > strict_end && usable < (out.well_formed ? 1u : 2u);) {
        const char c = rest[i];
        if (c == '/' || c == '?' || c == '#') {
            stretch_end = i;
            stretch_has_at = false;
        } else if (c == '@' && !stretch_has_at) {
            stretch_has_at = true;
            if (!last_at) last_at = i;
            if (read_host_port(rest.substr(i + 1, stretch_end - i - 1)).usable) {
                if (!usable_at) usable_at = i;
                ++usable;
            }
        }
    }
    if (out.well_formed) {
        // The request goes to the host read; what follows it is hidden.
        if (usable_at) out.ambiguous = url.substr(static_cast<std::size_t>(out.port->data() - url.data()));
        return out;
    }
    out.several_logins = usable > 1;
    // An "@" with a usable host after it is preferred. Failing that the last one is used, so the
    // user information is still separated from the rest.
    if (const auto at = usable_at ? usable_at : last_at) {
        (void)take(std::min(rest.find_first_of("/?#", *at + 1), rest.size()));
    }
    return out;
}

}  // namespace

UrlParts read_url(std::string_view url) { return read_url_as(url, false); }

UrlParts read_url_to_mask(std::string_view url) { return read_url_as(url, true); }

// Calls fn for each "://" it stops at, in order. The view that is read starts at the "://" itself,
// so parts.scheme is empty, and a caller that wants the scheme has to look in text before `at`.
void for_each_url(std::string_view text, const std::function<void(std::size_t at, const UrlParts&)>& fn) {
    std::size_t end = 0;  // of the stretch the URL at `at` lies in
    // Whether a reading looked through the rest of the stretch for an "@"
    // followed by a usable host and found none: the URLs after it in the
    // stretch then read alike either way, and are not looked through again.
    bool no_usable_at = false;
    for (auto at = text.find("://"); at != std::string_view::npos;) {
        if (at >= end) {
            // A stretch runs to the next blank or control byte and is measured once for all the
            // URLs in it.
            for (end = at + 3; end < text.size() && text[end] != ' ' && !is_control(text[end]);) ++end;
            no_usable_at = false;
        }
        const std::string_view url = text.substr(at, end - at);
        const UrlParts parts = no_usable_at ? read_url(url) : read_url_to_mask(url);
        if (parts.well_formed && !parts.userinfo && parts.port && !parts.ambiguous) no_usable_at = true;
        fn(at, parts);
        // Reading a URL that is not well formed, or one whose rest is
        // ambiguous, looked at all of its stretch.
        const std::size_t next = parts.well_formed && !parts.ambiguous ? end - parts.rest.size() : end;
        at = text.find("://", std::max(next, at + 3));
    }
}

namespace {

// Whether a host can be asked for as it is read, on both routes alike: an
// IPv6 address where it was in brackets, else a name or IPv4 address without a
// byte that libcurl refuses in a host name. A "%" is refused, not decoded:
// "%67ood.test" names no host.
bool requestable_host(std::string_view host, bool bracketed) {
    if (bracketed) {
        in6_addr address{};
        // inet_pton needs a terminated string, which a view does not promise.
        return ::inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
    }
    return host.find_first_of("!{}$'\"^`*<>=;,+&()%") == std::string_view::npos;
}

}  // namespace

std::optional<Target> parse_target(std::string_view url) {
    // The trimmed view replaces the argument, so that the pointer comparison below refers to the
    // same start as the parts do.
    url = trim(url);
    const UrlParts parts = read_url(url);
    Target t;
    t.scheme = txt::lower(parts.scheme);
    // The parts leave the brackets out, so the byte before the host is looked at. The comparison
    // with the start of the text keeps that read inside it.
    const bool bracketed = parts.well_formed && parts.host.data() != url.data() && parts.host.data()[-1] == '[';
    // A scheme is required: "host/x" and "//host/x" give no target.
    if ((t.scheme != "http" && t.scheme != "https") || !parts.well_formed || !requestable_host(parts.host, bracketed))
        return std::nullopt;
    if (parts.userinfo) {
        t.userinfo = true;
        // The text as written is kept beside the decoded user and password.
        t.userinfo_text = std::string(*parts.userinfo);
        decode_userinfo(*parts.userinfo, t.user, t.password);
    }
    t.host = txt::lower(parts.host);
    // The port can be dereferenced unchecked, since well_formed already means that a port which is
    // not empty parses.
    t.port = parts.port && !parts.port->empty() ? *port_number(*parts.port) : (t.scheme == "https" ? 443 : 80);
    std::string full(parts.rest.substr(0, parts.rest.find('#')));
    if (full.empty() || full.front() == '?') full.insert(0, "/");
    t.path = request_safe(full);
    return t;
}

std::string resolve(std::string_view base, std::string_view location) {
    location = trim(location);
    location = location.substr(0, location.find('#'));
    // A location with a scheme of its own stands alone; its dot segments are left as they are.
    if (!scheme_of(location).empty()) return std::string(location);
    base = base.substr(0, base.find('#'));
    const UrlParts parts = read_url(base);
    if (parts.scheme.empty()) return std::string(location);
    if (location.starts_with("//")) return std::string(parts.scheme) + ":" + std::string(location);
    // parts.rest is the tail of base, so its length gives the place where the path begins.
    // Everything before it, a login included, is carried over as origin.
    const std::size_t path_start = base.size() - parts.rest.size();
    const std::string origin(base.substr(0, path_start));
    const std::string_view base_rest = base.substr(path_start);
    const std::string_view base_path = base_rest.substr(0, base_rest.find('?'));
    if (location.empty()) return std::string(base);
    // A query alone keeps the base's path and replaces its query.
    if (location.front() == '?') return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(location);
    // The query is split off first, so dots and slashes in it are not taken for path segments.
    const std::string_view ref_path = location.substr(0, location.find('?'));
    const std::string_view query = location.substr(ref_path.size());
    std::string merged;
    if (location.front() == '/') {
        merged = std::string(ref_path);
    } else {
        const std::string_view dir = base_path.substr(0, base_path.rfind('/') + 1);
        merged = (dir.empty() ? std::string("/") : std::string(dir)) + std::string(ref_path);
    }
    return origin + remove_dot_segments(merged) + std::string(query);
}

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as not set.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the first 4), with its size.
std::optional<std::pair<std::array<unsigned char, 16>, int>> address_of(std::string_view text) {
    if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    const std::string s(text);
    std::array<unsigned char, 16> bytes{};
    // The size tells the families apart for the caller: 4 bytes or 16.
    if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) return std::pair{bytes, 4};
    if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::pair{bytes, 16};
    return std::nullopt;
}

bool in_network(std::string_view entry, std::string_view host) {
    const auto host_address = address_of(host);
    if (!host_address) return false;
    std::string_view network = entry;
    // -1 stands for no prefix length. A length that is absent, empty, negative or larger than the
    // address ends up as the full size below, so the entry then matches one address only.
    int bits = -1;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        network = entry.substr(0, slash);
        const std::string_view prefix = entry.substr(slash + 1);
        if (std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits).ptr != prefix.data() + prefix.size())
            return false;
    }
    const auto net_address = address_of(network);
    // An IPv4 host does not match an IPv6 network, nor the other way round.
    if (!net_address || net_address->second != host_address->second) return false;
    const int size_bits = host_address->second * 8;
    if (bits < 0 || bits > size_bits) bits = size_bits;
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((net_address->first[byte] >> bit) & 1) != ((host_address->first[byte] >> bit) & 1)) return false;
    }
    return true;
}

}  // namespace

bool bypasses(std::string_view no_proxy, std::string_view host) {
    no_proxy = trim(no_proxy);
    // "*" has this meaning only as the whole list, not as one entry among others.
    if (no_proxy == "*") return true;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    while (host.ends_with('.')) host.remove_suffix(1);
    const bool host_is_address = address_of(host).has_value();
    std::size_t start = 0;
    while (start < no_proxy.size()) {
        const auto end = std::min(no_proxy.find_first_of(", \t", start), no_proxy.size());
        std::string_view entry = no_proxy.substr(start, end - start);
        start = end + 1;
        // Two separators in a row, such as a comma and a blank, leave an empty entry between them.
        if (entry.empty()) continue;
        // An address is compared as a number with addresses and networks, and never as a name by
        // its ending.
        if (host_is_address) {
            if (in_network(entry, host)) return true;
            continue;
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        while (entry.ends_with('.')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (txt::iequals(entry, host)) return true;
        // The character before the matching end must be a dot. For the entry "example.test" (12
        // characters), "a.example.test" has one at 14 - 12 - 1 = 1, while "badexample.test" has
        // "d" at 2 and does not match.
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            txt::iequals(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

std::optional<Proxy> proxy_for(const Target& target, const Environment& env) {
    // Returns the first of the names that has a value, so the order in each list is the
    // precedence.
    auto first = [&env](std::initializer_list<const char*> names) -> std::optional<std::string> {
        for (const char* name : names)
            if (auto value = env(name)) return value;
        return std::nullopt;
    };
    // The variable for the target's scheme goes before the one for all schemes. For http only the
    // lower-case name is asked.
    std::optional<std::string> value =
        target.scheme == "https" ? first({"https_proxy", "HTTPS_PROXY"}) : first({"http_proxy"});
    if (!value) value = first({"all_proxy", "ALL_PROXY"});
    if (!value) return std::nullopt;
    if (auto list = first({"no_proxy", "NO_PROXY"}); list && bypasses(*list, target.host)) return std::nullopt;

    Proxy p;
    const UrlParts parts = read_url(trim(*value));
    p.scheme = parts.scheme.empty() ? "http" : txt::lower(parts.scheme);
    if (parts.userinfo) {
        p.userinfo = true;
        decode_userinfo(*parts.userinfo, p.user, p.password);
    }
    // A value that is not well formed still yields a Proxy, with its host not filled in, rather
    // than no proxy at all.
    if (parts.well_formed) p.host = txt::lower(parts.host);
    p.port = parts.well_formed && parts.port && !parts.port->empty() ? *port_number(*parts.port)
                                                                     : (p.scheme == "https" ? 443 : 1080);
    return p;
}

// --- the answer ------------------------------------------------------------------

bool header_safe(std::string_view name, std::string_view value) {
    // A line break in a value would end the header early and start another, so control bytes are
    // refused; only a tab may stand in a value.
    return !name.empty() && name.find(':') == std::string_view::npos &&
           std::none_of(name.begin(), name.end(), is_control) &&
           std::none_of(value.begin(), value.end(), [](char c) { return is_control(c) && c != '\t'; });
}

Parser::Parser(bool head_request, std::size_t body_limit, std::size_t header_bytes, std::size_t header_lines)
    : head_request_(head_request), body_limit_(body_limit), header_limit_(header_bytes), line_limit_(header_lines) {}

// Failed is final, as feed() then refuses further bytes. The result is false so that callers can
// fail and return in one statement.
bool Parser::fail(Exceeded exceeded) {
    exceeded_ = exceeded;
    state_ = State::Failed;
    return false;
}

// The states whose lines count against the header budget; chunk-size lines and the line after a
// chunk do not.
bool Parser::in_head() const {
    return state_ == State::StatusLine || state_ == State::Headers || state_ == State::Trailers;
}

// The input may be cut anywhere: an unfinished line waits in pending_, and the loop lets one piece
// pass through several states.
bool Parser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        switch (state_) {
            case State::Done:
                return true;  // what follows the answer is not read
            case State::Failed:
                return false;
            case State::Body:
            case State::ChunkData:
            case State::UntilClose:
                if (!take_body(bytes)) return false;
                break;
            default: {
                // A line of the head takes what is left of its budget; a
                // chunk-size line may be as long as the whole budget. The
                // same bytes so meet the same bound wherever they are cut.
                const std::size_t room = in_head() ? header_limit_ - header_bytes_ : header_limit_;
                const auto newline = bytes.find('\n');
                if (newline == std::string_view::npos) {
                    // A line that has not ended yet is checked too, so pending_ cannot grow past
                    // the bound while waiting for its newline.
                    if (pending_.size() + bytes.size() > room) return fail(Exceeded::HeaderBytes);
                    pending_.append(bytes);
                    return true;
                }
                const std::size_t length = pending_.size() + newline + 1;
                if (length > room) return fail(Exceeded::HeaderBytes);
                // Counted once, when the line is complete. As length is at most room,
                // header_bytes_ never passes header_limit_ and the subtraction above cannot wrap.
                if (in_head()) header_bytes_ += length;
                pending_.append(bytes.substr(0, newline));
                bytes.remove_prefix(newline + 1);
                std::string text = std::move(pending_);
                // A string that was moved from has no specified content, so it is cleared before
                // the next line is collected.
                pending_.clear();
                // Removed only after the pieces are joined, as "\r" and "\n" may arrive apart. A
                // line that ends in "\n" alone is accepted as well.
                if (text.ends_with('\r')) text.pop_back();
                if (!line(text)) return false;
            }
        }
    }
    return state_ != State::Failed;
}

bool Parser::finish() {
    // Without a length, the end of the connection is the end of the body. In the other unfinished
    // states it means that the answer was cut short, and the result is false.
    if (state_ == State::UntilClose) state_ = State::Done;
    return state_ == State::Done;
}

bool Parser::take_body(std::string_view& bytes) {
    if (state_ == State::UntilClose) {
        if (body_.size() + bytes.size() > body_limit_) return fail(Exceeded::Body);
        body_.append(bytes);
        bytes = {};
        return true;
    }
    // Takes no more than what is due. With left_ 5 and 8 bytes at hand, 5 are appended and 3 stay
    // in bytes for the next state.
    const std::size_t n = std::size_t(std::min<unsigned long long>(left_, bytes.size()));
    body_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    left_ -= n;
    // A chunk is followed by a line end of its own, which ChunkEnd reads; a body of known length
    // is complete.
    if (left_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
    return true;
}

bool Parser::line(std::string_view text) {
    switch (state_) {
        case State::StatusLine: {
            if (text.empty() && status_ == 0 && headers_.empty()) return true;  // blank lines before it
            if (!text.starts_with("HTTP/")) return fail();
            const auto blank = text.find(' ');
            if (blank == std::string_view::npos) return fail();
            std::string_view rest = text.substr(blank + 1);
            const std::string_view code = rest.substr(0, 3);
            long value = 0;
            // "HTTP/1.1 200 OK" gives the code "200" and the reason "OK". "2000" is refused
            // because a fourth character must be a blank, and "099" because it is below 100.
            if (code.size() != 3 || std::from_chars(code.data(), code.data() + 3, value).ptr != code.data() + 3 ||
                value < 100 || (rest.size() > 3 && rest[3] != ' '))
                return fail();
            status_ = value;
            reason_ = std::string(trim(rest.substr(3)));
            headers_.clear();
            state_ = State::Headers;
            return true;
        }
        case State::Headers:
            if (text.empty()) return end_of_headers();
            // Continuation lines and lines without a colon count as well.
            if (++header_lines_ > line_limit_) return fail(Exceeded::HeaderLines);
            // A line that starts with a blank continues the value before it, joined by one blank.
            // With no header before it, it is ignored.
            if (is_blank(text.front())) {
                if (!headers_.empty()) {
                    headers_.back().second += ' ';
                    headers_.back().second += trim(text);
                }
                return true;
            }
            if (const auto colon = text.find(':'); colon != std::string_view::npos)
                headers_.emplace_back(std::string(trim(text.substr(0, colon))),
                                      std::string(trim(text.substr(colon + 1))));
            return true;
        case State::ChunkSize: {
            // What follows ";" is an extension and is ignored: "1A;x=y" is a chunk of 26 bytes.
            const std::string_view size = trim(text.substr(0, text.find(';')));
            unsigned long long value = 0;
            auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
            if (size.empty() || error != std::errc() || end != size.data() + size.size()) return fail();
            // A chunk of size 0 ends the body; trailer lines may follow it up to an empty line.
            if (value == 0) {
                state_ = State::Trailers;
                return true;
            }
            // The first comparison keeps the sum in the second from wrapping for a huge size. The
            // limit covers all chunks together.
            if (value > body_limit_ || body_.size() + value > body_limit_) return fail(Exceeded::Body);
            left_ = value;
            state_ = State::ChunkData;
            return true;
        }
        case State::ChunkEnd:
            if (!text.empty()) return fail();
            state_ = State::ChunkSize;
            return true;
        case State::Trailers:
            // Trailer lines are read past and not stored.
            if (text.empty()) state_ = State::Done;
            return true;
        default:
            return fail();
    }
}

bool Parser::end_of_headers() {
    if (status_ < 200) {
        if (status_ == 101) return fail();  // no protocol but HTTP/1.1 is spoken
        // An interim answer, such as 100, is forgotten and the parser waits for the next status
        // line. The header counters keep running, so all the heads together share one budget.
        status_ = 0;
        reason_.clear();
        headers_.clear();
        state_ = State::StatusLine;
        return true;
    }
    // These answers have no body whatever their headers say; a HEAD answer may give the length of
    // a body that is not sent.
    if (head_request_ || status_ == 204 || status_ == 304) {
        state_ = State::Done;
        return true;
    }
    const std::string* transfer = nullptr;
    const std::string* length = nullptr;
    for (const auto& [name, value] : headers_) {
        if (txt::iequals(name, "Transfer-Encoding")) transfer = &value;
        if (txt::iequals(name, "Content-Length")) {
            // A repeated length is accepted only when the text is the same.
            if (length && *length != value) return fail();
            length = &value;
        }
    }
    // Transfer-Encoding is looked at first, so a Content-Length beside it is ignored.
    if (transfer) {
        std::string_view codings = *transfer;
        const auto comma = codings.rfind(',');
        // The last coding decides where the body ends, so it must be "chunked": "gzip, chunked"
        // passes and "chunked, gzip" fails. Only the chunks are undone here, not the other
        // codings.
        if (!txt::iequals(trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked"))
            return fail();
        state_ = State::ChunkSize;
        return true;
    }
    if (length) {
        const std::string_view digits = trim(*length);
        unsigned long long value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return fail();
        // Checked before the reserve below, so the server's number cannot ask for more than
        // body_limit_.
        if (value > body_limit_) return fail(Exceeded::Body);
        // A body of known length is read into one block of its size: grown
        // as it comes, a body of 16 MiB would hold a block of 16 and one of
        // 32 at once.
        body_.reserve(std::size_t(value));
        left_ = value;
        state_ = value == 0 ? State::Done : State::Body;
        return true;
    }
    state_ = State::UntilClose;
    return true;
}

// --- digest authentication ------------------------------------------------------------

namespace {

// The items of an authentication header: scheme names, and the parameters
// (name=value, the value a token or a quoted text) that follow each.
struct AuthItem {
    std::string name;
    std::optional<std::string> value;  // none for a scheme name
};

// Yields a flat list in the order of the text: `Digest realm="a b", qop=auth` becomes "Digest"
// without a value, then "realm" with "a b" and "qop" with "auth".
std::vector<AuthItem> auth_items(std::string_view text) {
    std::vector<AuthItem> items;
    std::size_t i = 0;
    auto skip = [&](std::string_view chars) {
        while (i < text.size() && chars.find(text[i]) != std::string_view::npos) ++i;
    };
    while (i < text.size()) {
        skip(" \t,");
        const std::size_t start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',' && !is_blank(text[i])) ++i;
        std::string name(text.substr(start, i - start));
        if (name.empty()) {
            // No name here means a stray "="; stepping over it keeps the loop moving.
            if (i < text.size()) ++i;
            continue;
        }
        const std::size_t after_name = i;
        skip(" \t");
        // Only a "=" after the name, with blanks allowed between, makes it a parameter; otherwise
        // it is a scheme name.
        if (i >= text.size() || text[i] != '=') {
            i = after_name;
            items.push_back({std::move(name), std::nullopt});
            continue;
        }
        ++i;
        skip(" \t");
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i];
            }
            if (i < text.size()) ++i;
        } else {
            const std::size_t value_start = i;
            while (i < text.size() && text[i] != ',') ++i;
            value = std::string(trim(text.substr(value_start, i - value_start)));
        }
        items.push_back({std::move(name), std::move(value)});
    }
    return items;
}

// OpenSSL's name of a digest algorithm, without "-sess".
const char* openssl_name(std::string_view algorithm) {
    if (txt::iequals(algorithm, "MD5")) return "MD5";
    if (txt::iequals(algorithm, "SHA-256")) return "SHA256";
    if (txt::iequals(algorithm, "SHA-512-256")) return "SHA512-256";
    // For another algorithm digest_authorization() gives no result.
    return nullptr;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::optional<Challenge> digest_challenge(std::string_view value) {
    std::optional<Challenge> found;
    bool in_digest = false;
    for (auto& item : auth_items(value)) {
        if (!item.value) {
            // The first Digest challenge is taken; the next scheme name ends it.
            if (found) break;
            in_digest = txt::iequals(item.name, "Digest");
            if (in_digest) found.emplace();
            continue;
        }
        // Parameters of another scheme, such as the realm of a Basic challenge in the same header,
        // are passed over. Past this line found holds a value, because in_digest is set together
        // with it.
        if (!in_digest) continue;
        const std::string& v = *item.value;
        if (txt::iequals(item.name, "realm")) found->realm = v;
        else if (txt::iequals(item.name, "nonce")) found->nonce = v;
        else if (txt::iequals(item.name, "opaque")) found->opaque = v;
        else if (txt::iequals(item.name, "algorithm")) found->algorithm = v;
        else if (txt::iequals(item.name, "userhash")) found->userhash = txt::iequals(v, "true");
        else if (txt::iequals(item.name, "qop"))
            for (auto option : txt::split(v, ","))
                found->qop_auth = found->qop_auth || txt::iequals(trim(option), "auth");
    }
    return found;
}

std::optional<std::string> digest_authorization(const Challenge& c, std::string_view user, std::string_view password,
                                                std::string_view method, std::string_view uri,
                                                std::string_view cnonce, const Hash& hash) {
    std::string_view algorithm = c.algorithm;
    // "MD5-sess" is hashed with MD5; the suffix only changes how ha1 is made.
    const bool session = algorithm.size() > 5 && txt::iequals(algorithm.substr(algorithm.size() - 5), "-sess");
    if (session) algorithm.remove_suffix(5);
    const char* name = openssl_name(algorithm);
    if (!name) return std::nullopt;
    auto h = [&](const std::string& text) { return hash(name, text); };
    auto ha1 = h(std::string(user) + ":" + c.realm + ":" + std::string(password));
    // The session form hashes the first result again together with both nonces.
    if (ha1 && session) ha1 = h(*ha1 + ":" + c.nonce + ":" + std::string(cnonce));
    const auto ha2 = h(std::string(method) + ":" + std::string(uri));
    if (!ha1 || !ha2) return std::nullopt;
    // The count is fixed, so every header made here presents itself as the first use of its nonce.
    constexpr std::string_view NC = "00000001";
    const auto response = c.qop_auth ? h(*ha1 + ":" + c.nonce + ":" + std::string(NC) + ":" + std::string(cnonce) +
                                         ":auth:" + *ha2)
                                     : h(*ha1 + ":" + c.nonce + ":" + *ha2);
    if (!response) return std::nullopt;
    std::string shown_user(user);
    if (c.userhash) {
        // Only the name that is shown is hashed; ha1 above is made from the plain one.
        auto hashed = h(std::string(user) + ":" + c.realm);
        if (!hashed) return std::nullopt;
        shown_user = *hashed;
    }
    std::string out = "Digest username=" + quoted(shown_user) + ", realm=" + quoted(c.realm) +
                      ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri);
    if (c.qop_auth) out += ", cnonce=" + quoted(cnonce) + ", nc=" + std::string(NC) + ", qop=auth";
    out += ", response=" + quoted(*response);
    if (!c.opaque.empty()) out += ", opaque=" + quoted(c.opaque);
    // The algorithm goes back as the challenge gave it, "-sess" included, and not under OpenSSL's
    // name.
    out += ", algorithm=" + c.algorithm;
    if (c.userhash) out += ", userhash=true";
    // Quoting escapes quotes and backslashes but not control bytes, so a realm or user with a line
    // break in it ends up here and gives no header.
    if (!header_safe("Authorization", out)) return std::nullopt;
    return out;
}

}  // namespace lib::http_wire
