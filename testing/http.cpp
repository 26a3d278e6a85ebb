/*
 * Plays an HTTP/1.1 server, plain or over TLS, from routes written as JSON, and logs the requests
 * it looks up so that a test can read them back. The constructor parses the routes, listens and
 * starts an acceptor thread, which gives each connection a worker thread. A worker handles one
 * request: serve() does the handshake, read_request() parses, choose() logs and picks an answer,
 * respond() sends it. The workers share the routes, their counts and the log under one mutex.
 * Waits also watch the wake-up pipe, so the destructor can end blocked threads with one byte and
 * then join them.
 */
#include "testing/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/run.hpp"

namespace harness {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Part of the hash in digest_ok() and of the challenge in refusal(), which must agree or no digest
// login succeeds.
constexpr const char* REALM = "tests";
// The nonce is fixed because a client's second try comes over a new connection; nothing has to be
// remembered between the challenge and the check.
constexpr const char* NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
// 1048576 bytes. The limit is tested before each read, so the buffer can pass it by up to one read
// of 16384 bytes.
constexpr size_t MAX_HEAD = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower() is undefined for negative values, which a plain
               // char above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives the first header of that name in any case of letters. The pointer goes into `headers` and
// is valid while that list is unchanged; null means there is none.
const std::string* find_header(const Pairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // For " a b\t" the first kept position is 1 and the last is 3, so 3 - 1 + 1 = 3 characters
    // remain: "a b".
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string reason_phrase(int status) {
    static const std::map<int, const char*> phrases = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    // An empty phrase for the others: clients then use their own.
    auto it = phrases.find(status);
    return it == phrases.end() ? "" : it->second;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both characters after "%" must be hex digits: from_chars() has to stop exactly behind
        // the second. "%2B" becomes "+", while "%4G" stops after one digit and its "%" stays as it
        // is.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            // "+" stands for a blank in form-encoded queries, and queries are all this function is
            // used for.
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Splits before it decodes, so an encoded "&" or "=" stays part of its value: "a=1&b&c=x%3Dy"
// gives (a, 1), (b, empty) and (c, "x=y"). Order and repeated names are kept.
Pairs parse_query(std::string_view query) {
    Pairs params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const auto eq = part.find('=');
        params.emplace_back(percent_decode(part.substr(0, eq)),
                            eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string base64(std::string_view text) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock()
    // adds. Seven bytes need 4 * 3 + 1 = 13, and the returned length of 12 then cuts the NUL off.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The fields of a "Digest k=v, k="v", ..." header; quoted values may hold commas.
std::map<std::string, std::string> digest_fields(std::string_view text) {
    // For `username="a,b", nc=00000001` the quoted branch reads on past the comma inside the
    // quotes, and the unquoted one ends at a comma or at the end of the text. A repeated key keeps
    // its last value.
    std::map<std::string, std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        const auto eq = text.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key = trim(text.substr(i, eq - i));
        std::string value;
        i = eq + 1;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // A backslash inside quotes is dropped and the character after it taken literally,
                // so an escaped quote does not end the value.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i];
            }
            ++i;
        } else {
            const auto comma = text.find(',', i);
            value = trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            // The position stays on the comma; the skipping loop at the top of the next round
            // passes it.
            i = comma == std::string_view::npos ? text.size() : comma;
        }
        fields[key] = value;
    }
    return fields;
}

std::string iconv_from_utf8(const std::string& text, const std::string& charset, const std::string& where) {
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(where + ": unknown charset " + charset);
    // Four bytes for each input byte cover an ASCII text written as UTF-32; the extra 16 leave
    // room for a byte order mark.
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* to = out.data();
    size_t to_left = out.size();
    const size_t r = iconv(cd, &in, &in_left, &to, &to_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) throw std::runtime_error(where + ": the body cannot be written in " + charset);
    // iconv() has lowered to_left by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - to_left);
    return out;
}

// ---------------------------------------------------------------------------
// Routes

struct Answer {
    int status = 200;
    std::string reason;
    Pairs headers;
    std::string body;
    // Seconds to wait before the answer is sent.
    double delay = 0;
    // Sends nothing and keeps the connection open until the client closes it or the server stops.
    bool hang = false;
    // Drops the connection without an answer; respond() looks at this before `delay` and `hang`.
    bool close = false;
    // Promises more body than is sent, then keeps the connection open, so the client waits in the
    // middle of the body.
    bool stall = false;
    bool echo = false;
    std::string location_base;
};

struct Route {
    std::string where;
    // Empty takes any method.
    std::string method;
    // "*" takes any path; with a "?" in it the whole target is compared, otherwise the part before
    // the query.
    std::string path;
    Pairs query;
    std::optional<json> body_json;
    // Credentials in plain form, "user:password" for basic and digest. Those that are set must all
    // be met.
    std::optional<std::string> basic, bearer, digest;
    Pairs auth_headers, auth_cookies;
    std::optional<Answer> refused;
    std::vector<Answer> answers;
    // How many answers were handed out, which selects the next one in choose(). Refused requests
    // do not count.
    size_t served = 0;
};

// A misspelt field fails the setup with its place in the routes, such as "x.route.json[2].auth",
// instead of being silently ignored.
void only(const json& value, std::initializer_list<const char*> fields, const std::string& where) {
    if (!value.is_object()) throw std::runtime_error(where + ": an object expected, got " + value.dump());
    for (const auto& [key, _] : value.items())
        if (std::none_of(fields.begin(), fields.end(), [&](const char* f) { return key == f; }))
            throw std::runtime_error(where + ": unknown field \"" + key + "\"");
}

std::string text_of(const json& value, const std::string& where) {
    if (value.is_string()) return value.get<std::string>();
    // Numbers and booleans become their JSON text, so a query value may be written as 2 and still
    // match "page=2".
    if (value.is_number() || value.is_boolean()) return value.dump();
    throw std::runtime_error(where + ": a text expected, got " + value.dump());
}

// A JSON object serves for distinct names; the list of pairs allows a name to come twice, such as
// two Set-Cookie headers.
Pairs pairs_of(const json& value, const std::string& where) {
    Pairs out;
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) out.emplace_back(k, text_of(v, where + "." + k));
    } else if (value.is_array()) {
        for (const auto& p : value) {
            if (!p.is_array() || p.size() != 2) throw std::runtime_error(where + ": [name, value] expected");
            out.emplace_back(text_of(p[0], where), text_of(p[1], where));
        }
    } else {
        throw std::runtime_error(where + ": an object or a list of pairs expected");
    }
    return out;
}

// Turns one JSON answer into the form respond() sends. Body files are read and charsets converted
// here, so a mistake in a route throws while the routes are set up and not in a worker thread.
Answer parse_answer(const json& a, const fs::path& base, const std::string& where) {
    only(a, {"status", "reason", "headers", "cookies", "body", "json", "body_file", "body_hex", "echo", "charset",
             "location_base", "delay", "hang", "close", "stall"},
         where);
    Answer answer;
    answer.status = a.value("status", 200);
    answer.reason = a.value("reason", reason_phrase(answer.status));
    if (a.contains("headers")) answer.headers = pairs_of(a["headers"], where + ".headers");
    if (a.contains("cookies"))
        for (const auto& [name, value] : pairs_of(a["cookies"], where + ".cookies"))
            answer.headers.emplace_back("Set-Cookie", name + "=" + value + "; Path=/");
    int bodies = 0;
    // contains() adds 0 or 1 per field, so a field counts by being there, whatever its value.
    for (const char* field : {"body", "json", "body_file", "body_hex", "echo"}) bodies += a.contains(field);
    if (bodies > 1) throw std::runtime_error(where + ": only one of body, json, body_file, body_hex and echo");
    if (a.contains("body")) answer.body = text_of(a["body"], where + ".body");
    // Runs before the other kinds of body are filled in and so concerns the text of "body".
    if (a.contains("charset"))
        answer.body = iconv_from_utf8(answer.body, text_of(a["charset"], where + ".charset"), where);
    if (a.contains("json")) {
        answer.body = a["json"].dump();
        // A Content-Type given in the route wins over the default.
        if (!find_header(answer.headers, "Content-Type"))
            answer.headers.emplace_back("Content-Type", "application/json");
    }
    if (a.contains("body_file")) {
        // A relative name is looked up beside the route file, or in the current directory for
        // routes given in code; an absolute one replaces `base` altogether.
        const fs::path file = base / a["body_file"].get<std::string>();
        if (!fs::is_regular_file(file)) throw std::runtime_error(where + ": no body file " + file.string());
        answer.body = read_file(file.string());
    }
    if (a.contains("body_hex")) {
        const std::string hex = text_of(a["body_hex"], where + ".body_hex");
        // Two digits make one byte: "00ff" gives the bytes 0 and 255, which a JSON text could not
        // carry as they are.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            answer.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    answer.echo = a.value("echo", false);
    if (answer.echo && !find_header(answer.headers, "Content-Type"))
        answer.headers.emplace_back("Content-Type", "application/json");
    if (a.contains("location_base")) answer.location_base = text_of(a["location_base"], where + ".location_base");
    answer.delay = a.value("delay", 0.0);
    answer.hang = a.value("hang", false);
    answer.close = a.value("close", false);
    answer.stall = a.value("stall", false);
    return answer;
}

Route parse_route(const json& r, const fs::path& base, const std::string& where) {
    only(r, {"request", "auth", "answer", "answers", "refused"}, where);
    Route route;
    route.where = where;
    const json& request = r.contains("request") ? r["request"] : json::object();
    only(request, {"method", "path", "query", "json"}, where + ".request");
    if (!request.contains("path") || !request["path"].is_string())
        throw std::runtime_error(where + ": request.path is missing");
    route.path = request["path"].get<std::string>();
    route.method = request.value("method", "");
    if (request.contains("query")) route.query = pairs_of(request["query"], where + ".request.query");
    if (request.contains("json")) route.body_json = request["json"];
    if (r.contains("auth")) {
        const json& auth = r["auth"];
        only(auth, {"basic", "bearer", "digest", "header", "cookie"}, where + ".auth");
        if (auth.contains("basic")) route.basic = text_of(auth["basic"], where + ".auth.basic");
        if (auth.contains("bearer")) route.bearer = text_of(auth["bearer"], where + ".auth.bearer");
        if (auth.contains("digest")) route.digest = text_of(auth["digest"], where + ".auth.digest");
        if (auth.contains("header")) route.auth_headers = pairs_of(auth["header"], where + ".auth.header");
        if (auth.contains("cookie")) route.auth_cookies = pairs_of(auth["cookie"], where + ".auth.cookie");
    }
    if (r.contains("refused")) route.refused = parse_answer(r["refused"], base, where + ".refused");
    if (r.contains("answer") && r.contains("answers"))
        throw std::runtime_error(where + ": answer or answers, not both");
    if (r.contains("answers")) {
        // An empty list is refused because choose() takes the last answer at size() - 1, which
        // needs at least one.
        if (!r["answers"].is_array() || r["answers"].empty())
            throw std::runtime_error(where + ": answers must be a list of answers");
        for (size_t i = 0; i < r["answers"].size(); ++i)
            route.answers.push_back(
                parse_answer(r["answers"][i], base, where + ".answers[" + std::to_string(i) + "]"));
    } else {
        // A route without any answer gets status 200 with an empty body.
        route.answers.push_back(parse_answer(r.value("answer", json::object()), base, where + ".answer"));
    }
    return route;
}

void add_routes(std::vector<Route>& routes, const json& value, const fs::path& base, const std::string& where) {
    // An array adds its routes in order, an object adds one, and null adds nothing.
    if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            routes.push_back(parse_route(value[i], base, where + "[" + std::to_string(i) + "]"));
    } else if (!value.is_null()) {
        routes.push_back(parse_route(value, base, where));
    }
}

void load_routes(std::vector<Route>& routes, const std::string& source) {
    std::vector<fs::path> files;
    if (fs::is_directory(source)) {
        for (const auto& entry : fs::directory_iterator(source))
            if (entry.path().filename().string().ends_with(".route.json")) files.push_back(entry.path());
        // The first matching route wins, and a directory is listed in no set order; sorting by
        // path makes the choice the same on every machine.
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(source)) {
        files.emplace_back(source);
    } else {
        throw std::runtime_error("no routes at " + source);
    }
    for (const auto& file : files) {
        json value;
        try {
            value = json::parse(read_file(file.string()));
        } catch (const json::exception& e) {
            // The parser's message does not know the file, so its name is put in front.
            throw std::runtime_error(file.string() + ": " + e.what());
        }
        add_routes(routes, value, file.parent_path(), file.string());
    }
}

// Objects need to hold just the wanted keys, at every depth: {"a":{"b":1,"c":2},"d":3} holds
// {"a":{"b":1}}. Anything else, arrays included, must be equal as a whole.
bool holds(const json& have, const json& want) {
    if (!want.is_object()) return have == want;
    if (!have.is_object()) return false;
    for (const auto& [key, value] : want.items())
        if (!have.contains(key) || !holds(have[key], value)) return false;
    return true;
}

bool matches(const Route& route, const HttpRequest& request) {
    // A GET route also serves HEAD; respond() then leaves the body out but keeps its length in the
    // head.
    if (!route.method.empty() && route.method != request.method &&
        !(route.method == "GET" && request.method == "HEAD"))
        return false;
    // With a "?" in the route's path, the order and the percent-encoding of the query must agree
    // exactly, since the raw target is compared.
    if (route.path == "*") {
    } else if (route.path.find('?') != std::string::npos ? route.path != request.target : route.path != request.path) {
        return false;
    }
    if (!route.query.empty()) {
        // Compared after decoding and in any order; parameters the route does not name are
        // accepted.
        const Pairs params = parse_query(request.query);
        for (const auto& wanted : route.query)
            if (std::find(params.begin(), params.end(), wanted) == params.end()) return false;
    }
    if (route.body_json) {
        // With exceptions off, a body that is not JSON gives a discarded value. The route then
        // does not match and the next one is tried.
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !holds(body, *route.body_json)) return false;
    }
    return true;
}

// The credential of an Authorization header with the given scheme.
std::optional<std::string> credential(const HttpRequest& request, std::string_view scheme) {
    // Goes on past Authorization headers of another scheme, and compares the scheme without regard
    // to case.
    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, "Authorization")) continue;
        const auto blank = value.find(' ');
        if (blank != std::string::npos && iequals(value.substr(0, blank), scheme)) return trim(value.substr(blank + 1));
    }
    return std::nullopt;
}

// Recomputes the response of HTTP digest authentication (MD5, qop "auth") from the known password
// and compares it with the client's. It uses the server's own NONCE, so a response made for
// another nonce does not match.
bool digest_ok(const HttpRequest& request, const std::string& credentials) {
    const auto given = credential(request, "Digest");
    if (!given) return false;
    // Not const, because operator[] adds an empty value for a field the client left out; the
    // comparison then fails without a special case.
    auto fields = digest_fields(*given);
    const auto colon = credentials.find(':');
    // Split at the first colon, so the password may hold more of them: "user:a:b" is user "user"
    // with password "a:b".
    const std::string user = credentials.substr(0, colon), password = credentials.substr(colon + 1);
    const std::string ha1 = md5_hex(user + ":" + REALM + ":" + password);
    const std::string ha2 = md5_hex(request.method + ":" + fields["uri"]);
    const std::string expected = md5_hex(ha1 + ":" + NONCE + ":" + fields["nc"] + ":" + fields["cnonce"] + ":auth:" + ha2);
    return fields["username"] == user && fields["response"] == expected;
}

// Gathers the cookies of all Cookie headers and then looks for each wanted pair. "a=1; b=x=y"
// gives (a, 1) and (b, "x=y"), as the first "=" splits. With nothing wanted the answer is yes.
bool cookies_ok(const HttpRequest& request, const Pairs& wanted) {
    Pairs cookies;
    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, "Cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string part = trim(rest.substr(0, semi));
            const auto eq = part.find('=');
            if (eq != std::string::npos) cookies.emplace_back(part.substr(0, eq), part.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
        return std::find(cookies.begin(), cookies.end(), w) != cookies.end();
    });
}

bool authorized(const Route& route, const HttpRequest& request) {
    // A missing header gives an empty optional, which is unequal to any text, so it is refused
    // like a wrong credential.
    if (route.basic && credential(request, "Basic") != base64(*route.basic)) return false;
    if (route.bearer && credential(request, "Bearer") != *route.bearer) return false;
    if (route.digest && !digest_ok(request, *route.digest)) return false;
    for (const auto& [name, value] : route.auth_headers) {
        const std::string* given = find_header(request.headers, name);
        if (!given || *given != value) return false;
    }
    return cookies_ok(request, route.auth_cookies);
}

Answer refusal(const Route& route) {
    // The route's own refusal replaces the standard 401 as a whole, challenges included.
    if (route.refused) return *route.refused;
    Answer answer{.status = 401, .reason = reason_phrase(401), .body = "unauthorized"};
    // One challenge for each scheme the route asks for: many clients send credentials only after
    // the server has named the scheme.
    if (route.digest)
        answer.headers.emplace_back("WWW-Authenticate", std::string("Digest realm=\"") + REALM + "\", qop=\"auth\", nonce=\"" +
                                                            NONCE + "\", algorithm=MD5");
    if (route.basic) answer.headers.emplace_back("WWW-Authenticate", std::string("Basic realm=\"") + REALM + "\"");
    if (route.bearer) answer.headers.emplace_back("WWW-Authenticate", std::string("Bearer realm=\"") + REALM + "\"");
    return answer;
}

// ---------------------------------------------------------------------------
// Connections

enum class Wait { ready, timeout, stop };

// Waits for `events` on the socket or for the stop signal; a timeout of -1 waits without limit.
// The byte in the wake-up pipe is not read out, so it stays visible to every thread that polls
// later.
Wait wait_for(int fd, short events, int wake, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Without a socket only the wake-up pipe is watched.
    pollfd* watched = fd < 0 ? p + 1 : p;
    const nfds_t count = fd < 0 ? 1 : 2;
    while (true) {
        const int n = ::poll(watched, count, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is looked at first, so stopping wins over data that is ready. An error or
        // hang-up on the socket counts as ready, and the next read or write reports it.
        if (n < 0 || p[1].revents) return Wait::stop;
        return n == 0 ? Wait::timeout : Wait::ready;
    }
}

// A non-blocking socket, plain or TLS, whose every wait ends when the
// server stops.
class Stream {
public:
    // Takes over `fd` and `ssl`, which the destructor releases; `wake` belongs to the server. A
    // null `ssl` means a plain connection.
    Stream(int fd, SSL* ssl, int wake) : fd_(fd), ssl_(ssl), wake_(wake) {
        if (ssl_) SSL_set_fd(ssl_, fd_);
    }
    ~Stream() {
        // SSL_set_fd() does not hand the descriptor over, so SSL_free() leaves it open and it has
        // to be closed separately.
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    // A copy would free the SSL object and close the descriptor a second time.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // To be called for TLS connections alone. On a non-blocking socket SSL_accept() breaks off
    // whenever it lacks data, and is called again once retry() has waited for the socket.
    bool handshake() {
        while (true) {
            const int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!retry(SSL_get_error(ssl_, r))) return false;
        }
    }
    // The host name of the client's TLS handshake (SNI), or empty.
    [[nodiscard]] std::string server_name() const {
        const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
        return name ? name : "";
    }
    // Bytes read, 0 when the peer is done, -1 on errors or when stopped.
    ssize_t read(char* buf, size_t size) {
        while (true) {
            if (ssl_) {
                const int r = SSL_read(ssl_, buf, static_cast<int>(size));
                if (r > 0) return r;
                const int e = SSL_get_error(ssl_, r);
                // The peer closed TLS in the regular way. A connection that just breaks off gives
                // -1; the callers here treat both as the end.
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (!retry(e)) return -1;
                continue;
            }
            const ssize_t r = ::read(fd_, buf, size);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || wait_for(fd_, POLLIN, wake_, -1) != Wait::ready) return -1;
        }
    }
    bool write(std::string_view data) {
        // Both kinds of write may take just part of the data. What was written is cut off the
        // front; after a wait the same bytes are offered again, as SSL_write() requires of a
        // repeated call.
        while (!data.empty()) {
            if (ssl_) {
                const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (r > 0) {
                    data.remove_prefix(static_cast<size_t>(r));
                } else if (!retry(SSL_get_error(ssl_, r))) {
                    return false;
                }
                continue;
            }
            // Without MSG_NOSIGNAL a client that has gone would raise SIGPIPE. OpenSSL's writes
            // lack this flag, which is why the server's constructor ignores the signal for the
            // process.
            const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (r > 0) {
                data.remove_prefix(static_cast<size_t>(r));
            } else if (r < 0 && errno == EINTR) {
            } else if (r < 0 && errno == EAGAIN) {
                if (wait_for(fd_, POLLOUT, wake_, -1) != Wait::ready) return false;
            } else {
                return false;
            }
        }
        return true;
    }
    // Waits until the peer closes the connection or the server stops.
    void wait_closed() {
        char buf[4096];
        while (read(buf, sizeof buf) > 0) {
        }
    }
    // False when the server stopped during the pause.
    bool pause(double seconds) const {
        // With no socket only the wake-up pipe can end the wait early, so a timeout is the good
        // outcome: 0.25 s waits 250 ms.
        return wait_for(-1, 0, wake_, static_cast<int>(seconds * 1000)) == Wait::timeout;
    }
    void close_quietly() {
        // Freed without SSL_shutdown(), so the client sees the connection break off with no TLS
        // goodbye. The null pointer keeps the destructor from freeing it again.
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // The direction comes from OpenSSL and not from the caller, since a TLS read may need to write
    // and a write may need to read. Other errors end the operation.
    bool retry(int error) {
        if (error == SSL_ERROR_WANT_READ) return wait_for(fd_, POLLIN, wake_, -1) == Wait::ready;
        if (error == SSL_ERROR_WANT_WRITE) return wait_for(fd_, POLLOUT, wake_, -1) == Wait::ready;
        return false;
    }

    int fd_;
    SSL* ssl_;
    int wake_;
};

// Reads one request; false when there is none (the peer went, the server
// stops). `problem` holds an answer for a request the server cannot take.
bool read_request(Stream& stream, HttpRequest& request, std::optional<Answer>& problem) {
    std::string data;
    char buf[16384];
    size_t end;
    // A read may bring part of the head or already some of the body, so bytes are gathered until
    // the blank line shows up.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEAD) {
            problem = Answer{.status = 431, .reason = reason_phrase(431)};
            return true;
        }
        const ssize_t n = stream.read(buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string_view head(data.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // The target is what lies between the first and the last blank. With fewer than two blanks the
    // line is refused with 400.
    const auto first = line.find(' '), last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) {
        problem = Answer{.status = 400, .reason = reason_phrase(400), .body = "bad request line"};
        return true;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    const auto mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    request.query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
    // Without a line end the head is the request line alone, and there are no headers to parse.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto next = rest.find("\r\n");
        const std::string_view header = rest.substr(0, next);
        const auto colon = header.find(':');
        if (colon == std::string_view::npos) {
            problem = Answer{.status = 400, .reason = reason_phrase(400), .body = "bad header line"};
            return true;
        }
        request.headers.emplace_back(std::string(header.substr(0, colon)), trim(header.substr(colon + 1)));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 2);
    }
    // Chunked bodies are not decoded. The 501 says so, where reading on would take the request for
    // one without a body.
    if (find_header(request.headers, "Transfer-Encoding")) {
        problem = Answer{.status = 501, .reason = reason_phrase(501),
                         .body = "the test server takes only bodies with a Content-Length"};
        return true;
    }
    // Stays 0 without a Content-Length, so such a request has an empty body.
    size_t length = 0;
    if (const std::string* given = find_header(request.headers, "Content-Length"))
        std::from_chars(given->data(), given->data() + given->size(), length);
    const std::string* expect = find_header(request.headers, "Expect");
    // A client that sends this header may hold its body back until it gets the interim answer, so
    // it has to go out before the body is read.
    if (expect && iequals(*expect, "100-continue") && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    // `end` is where the blank line starts; 4 skips its "\r\n\r\n". The rest is the part of the
    // body that came with the head.
    request.body = data.substr(end + 4);
    while (request.body.size() < length) {
        const ssize_t n = stream.read(buf, sizeof buf);
        if (n <= 0) return false;
        request.body.append(buf, static_cast<size_t>(n));
    }
    // Cuts off what was sent beyond the stated length; a connection serves one request.
    request.body.resize(length);
    return true;
}

// The request as the body of an echo answer.
std::string echoed(const HttpRequest& request) {
    json headers = json::object();
    // An object holds a name once, so of repeated headers the last value is shown.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    // Bytes that are not UTF-8 are replaced; dump() would otherwise throw in the worker thread.
    return json{{"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

void respond(Stream& stream, const HttpRequest& request, const Answer& given) {
    // A copy, because the echo body and the Location header depend on this request.
    Answer answer = given;
    if (answer.echo) answer.body = echoed(request);
    if (!answer.location_base.empty()) answer.headers.emplace_back("Location", answer.location_base + request.target);
    if (answer.close) {
        stream.close_quietly();
        return;
    }
    // pause() gives false when the server is stopping; the connection then ends without an answer,
    // so the destructor need not wait out the delay.
    if (answer.delay > 0 && !stream.pause(answer.delay)) return;
    if (answer.hang) {
        stream.wait_closed();
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // A stalled answer claims 1000 bytes more than it has: a body of 20 is announced as 1020. A
    // Content-Length given in the route is sent as it is.
    if (!find_header(answer.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(answer.body.size() + (answer.stall ? 1000 : 0)) + "\r\n";
    // Tells the client not to reuse the connection, which the worker closes after this answer.
    if (!find_header(answer.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream.write(head)) return;
    if (request.method != "HEAD" && !stream.write(answer.body)) return;
    if (answer.stall) stream.wait_closed();
}

// Makes one JSON object on one line. dump() escapes line breaks inside values, which lets
// requests() split the log at "\n". The headers are a list of pairs, so their order and
// repetitions survive.
std::string log_line(const HttpRequest& r) {
    json headers = json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    const json record = {{"method", r.method}, {"target", r.target}, {"path", r.path},
                         {"query", r.query},   {"headers", headers}, {"body", r.body},
                         {"server_name", r.server_name}};
    return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A listening TCP socket on address:0, opened in the network namespace
// `netns` when one is named.
int listen_on(const std::string& address, const std::string& netns, bool& ipv6) {
    int saved = -1;
    if (!netns.empty()) {
        // setns() moves just the calling thread, so the thread's own entry is saved here to go
        // back to. A socket stays in the namespace it was made in, which allows the return right
        // after listen().
        saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = saved >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        if (!entered) {
            if (saved >= 0) ::close(saved);
            throw std::runtime_error("cannot enter the network namespace " + netns + ": " + std::strerror(errno));
        }
    }
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6 = false;
    // The port stays 0 in the zeroed storage, so the kernel picks a free one; the constructor asks
    // for it afterwards.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        size = sizeof *v6;
        ipv6 = true;
    }
    const int fd = size ? ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    // errno is kept at once, since the calls that restore the namespace may change it.
    const int error = fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 64) != 0
                          ? errno
                          : 0;
    if (saved >= 0) {
        (void)::setns(saved, CLONE_NEWNET);
        ::close(saved);
    }
    // Errors are thrown after the thread is back in its own namespace; otherwise the rest of the
    // test would run in the other one.
    if (!size) throw std::runtime_error("not an IP address: " + address);
    if (error) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(error));
    }
    return fd;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string* found = find_header(headers, name);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

// What the threads share. They hold its address, so it must outlive them, which the destructor
// ensures by joining them before the members go.
struct HttpServer::State {
    HttpServerOptions options;
    TempDir dir;
    std::string log_path;
    int log_fd = -1;
    int listener = -1;
    int port = 0;
    bool ipv6 = false;
    // The threads poll [0]; the destructor writes to [1].
    int wake[2] = {-1, -1};
    SSL_CTX* tls = nullptr;
    std::mutex mutex;  // routes, their counts and the log
    std::vector<Route> routes;
    std::thread acceptor;
    struct Worker {
        std::thread thread;
        // Set as the thread's last step, so that joining a worker marked done hardly waits.
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Worker>> workers;  // the acceptor's alone

    void accept_loop() {
        while (wait_for(listener, POLLIN, wake[0], -1) == Wait::ready) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Finished workers are joined whenever a new connection arrives, which keeps the list
            // from growing with the number of requests served.
            workers.remove_if([](const auto& w) {
                if (!w->done) return false;
                w->thread.join();
                return true;
            });
            auto worker = std::make_unique<Worker>();
            // The thread needs the address of its own Worker. The object stays in place when the
            // unique_ptr moves into the list, and it is removed only after a join.
            Worker* w = worker.get();
            worker->thread = std::thread([this, fd, w] {
                serve(fd);
                w->done = true;
            });
            workers.push_back(std::move(worker));
        }
    }

    void serve(int fd) {
        // From here on the stream owns the connection, and each return below closes it.
        Stream stream(fd, tls ? SSL_new(tls) : nullptr, wake[0]);
        if (tls && !stream.handshake()) return;
        HttpRequest request;
        std::optional<Answer> answer;
        if (!read_request(stream, request, answer)) return;
        request.server_name = stream.server_name();
        // A request that could not be parsed already has its answer. It skips choose() and
        // therefore does not appear in the log.
        if (!answer) answer = choose(request);
        respond(stream, request, *answer);
    }

    // Returns a copy of the answer, so the lock is released before respond() begins, and a delayed
    // or hanging answer does not hold up other connections.
    Answer choose(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        // Logged before the answer goes out, so a test that has received its answer finds the
        // request in requests().
        const std::string line = log_line(request);
        (void)!::write(log_fd, line.data(), line.size());
        for (auto& route : routes) {
            if (!matches(route, request)) continue;
            // The first route that matches decides. When its credentials are not met, later routes
            // are not tried.
            if (!authorized(route, request)) return refusal(route);
            // The last answer repeats once the list is used up: with two answers the calls get
            // number 0, 1, 1, 1 and so on.
            return route.answers[std::min(route.served++, route.answers.size() - 1)];
        }
        return Answer{.status = 404, .reason = reason_phrase(404),
                      .body = "no route for " + request.method + " " + request.target};
    }
};

std::string hex(std::string_view bytes) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char c : bytes) {
        // The high half of the byte comes first: 0xAF gives "af".
        out += DIGITS[c >> 4];
        out += DIGITS[c & 0xF];
    }
    return out;
}

// The order matters: routes, log, certificate, socket and pipe must be in place before the
// acceptor starts, as it uses them without further checks.
HttpServer::HttpServer(HttpServerOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    // Routes from files come before those given in code, and so win when both match.
    for (const auto& source : s.options.routes) load_routes(s.routes, source);
    add_routes(s.routes, s.options.extra, fs::current_path(), "routes given by the test");
    s.log_path = s.dir.path() + "/requests.jsonl";
    s.log_fd = ::open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (s.log_fd < 0) throw std::runtime_error("cannot open the request log");
    if (s.options.tls) {
        // Without a certificate of its own the server shows the one of the shared test CA.
        const Certificate& c =
            s.options.certificate.cert.empty() ? TestCa::shared().server() : s.options.certificate;
        s.tls = SSL_CTX_new(TLS_server_method());
        if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, c.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s.tls, c.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the certificate " + c.cert);
    }
    s.listener = listen_on(s.options.address, s.options.netns, s.ipv6);
    // The socket was bound to port 0; getsockname() tells which port the kernel chose.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&bound), &size);
    s.port = ntohs(s.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::signal(SIGPIPE, SIG_IGN);
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The byte wakes the acceptor and all waiting workers. The acceptor is joined first, because it
// alone changes the list of workers; the descriptors and the TLS context go last, when no thread
// can use them any more.
HttpServer::~HttpServer() {
    State& s = *state_;
    (void)!::write(s.wake[1], "x", 1);
    if (s.acceptor.joinable()) s.acceptor.join();
    for (auto& w : s.workers) w->thread.join();
    for (int fd : {s.listener, s.wake[0], s.wake[1], s.log_fd})
        if (fd >= 0) ::close(fd);
    if (s.tls) SSL_CTX_free(s.tls);
}

int HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view path) const {
    const std::string host = state_->ipv6 ? "[" + state_->options.address + "]" : state_->options.address;
    return std::string(state_->options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(state_->port) +
           std::string(path);
}

// Parsed into a list of its own before the lock is taken, so a faulty route throws without adding
// any. New routes go behind the existing ones, which keep precedence.
void HttpServer::add(const nlohmann::ordered_json& routes) {
    std::vector<Route> added;
    add_routes(added, routes, fs::current_path(), "routes given by the test");
    std::lock_guard lock(state_->mutex);
    for (auto& r : added) state_->routes.push_back(std::move(r));
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::string text;
    {
        // The lock keeps workers from adding a line during the read, so the text holds whole
        // records.
        std::lock_guard lock(state_->mutex);
        text = read_file(state_->log_path);
    }
    std::vector<HttpRequest> out;
    size_t start = 0, end;
    // Takes the records in the order they were logged; one starts just behind the line break of
    // the one before it.
    while ((end = text.find('\n', start)) != std::string::npos) {
        const json record = json::parse(text.substr(start, end - start));
        HttpRequest r{record["method"].get<std::string>(), record["target"].get<std::string>(),
                      record["path"].get<std::string>(),   record["query"].get<std::string>(),
                      {},                                  record["body"].get<std::string>(),
                      record["server_name"].get<std::string>()};
        for (const auto& h : record["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        out.push_back(std::move(r));
        start = end + 1;
    }
    return out;
}

std::string HttpServer::log_path() const { return state_->log_path; }

}  // namespace harness
