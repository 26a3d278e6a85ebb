/*
 * Turns rows of connection fields into command line options, and a request with those options into
 * a decoded answer. ask() does the central work: it takes canned output or fetches with
 * settings(), decodes the body and applies the request's rule for empty answers. get() wraps it
 * for callers that cannot go on after an error, and the page and probe helpers are built on get().
 * The session functions keep login data in a cache file between runs, as one entry or as several
 * parts whose keys derive from one key.
 */
#include "lib/frames/api.hpp"

#include <chrono>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/sha1.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/xml.hpp"

namespace lib::api {

namespace {

std::vector<std::string> usual_names(Field field) {
    switch (field) {
        case Field::AlwaysOk: return {"--always-ok"};
        case Field::CacheExpire: return {"--cache-expire"};
        case Field::Hostname: return {"-H", "--hostname"};
        case Field::Insecure: return {"--insecure"};
        case Field::NoProxy: return {"--no-proxy"};
        case Field::Password: return {"--password"};
        case Field::Port: return {"--port"};
        case Field::Test: return {"--test"};
        case Field::Timeout: return {"--timeout"};
        case Field::Token: return {"--token"};
        case Field::Url: return {"--url"};
        case Field::Username: return {"--username"};
    }
    return {};
}

// Fields that fall to the default have no common help, so a row for one of them must bring its own
// text if the option is to be explained.
std::string usual_help(Field field) {
    switch (field) {
        case Field::AlwaysOk: return ALWAYS_OK_HELP;
        case Field::Insecure: return INSECURE_HELP;
        case Field::NoProxy: return NO_PROXY_HELP;
        case Field::Test: return canned::HELP;
        case Field::Timeout: return TIMEOUT_HELP;
        default: return {};
    }
}

// The parser is given pointers to the members of `c`, so the connection must stay in place until
// the command line is parsed. Names and help in the row replace the usual ones separately: a row
// may change one and keep the other.
argparse::Option add_row(argparse::Parser& parser, Connection& c, const Row& row) {
    auto names = row.names.empty() ? usual_names(row.field) : row.names;
    auto help = row.help.empty() ? usual_help(row.field) : row.help;
    if (row.utf8) {
        switch (row.field) {
            // HOSTNAME and URL are read with UTF8; PASSWORD, TOKEN and USERNAME can be unset and
            // need OPT_UTF8.
            case Field::Hostname: return parser.option(std::move(names), &c.HOSTNAME, std::move(help), args::UTF8);
            case Field::Password: return parser.option(std::move(names), &c.PASSWORD, std::move(help), args::OPT_UTF8);
            case Field::Token: return parser.option(std::move(names), &c.TOKEN, std::move(help), args::OPT_UTF8);
            case Field::Url: return parser.option(std::move(names), &c.URL, std::move(help), args::UTF8);
            case Field::Username: return parser.option(std::move(names), &c.USERNAME, std::move(help), args::OPT_UTF8);
            // Reached through a mistake in a plugin's row, not through user input, hence an
            // exception instead of an error result.
            default: throw std::logic_error("only a text field is read as UTF-8");
        }
    }
    switch (row.field) {
        case Field::AlwaysOk: return parser.flag(std::move(names), &c.ALWAYS_OK, std::move(help));
        case Field::CacheExpire: return parser.option(std::move(names), &c.CACHE_EXPIRE, std::move(help));
        case Field::Hostname: return parser.option(std::move(names), &c.HOSTNAME, std::move(help));
        case Field::Insecure: return parser.flag(std::move(names), &c.INSECURE, std::move(help));
        case Field::NoProxy: return parser.flag(std::move(names), &c.NO_PROXY, std::move(help));
        case Field::Password: return parser.option(std::move(names), &c.PASSWORD, std::move(help));
        case Field::Port: return parser.option(std::move(names), &c.PORT, std::move(help));
        case Field::Test: return parser.option(std::move(names), &c.TEST, std::move(help), args::CSV);
        case Field::Timeout: return parser.option(std::move(names), &c.TIMEOUT, std::move(help));
        case Field::Token: return parser.option(std::move(names), &c.TOKEN, std::move(help));
        case Field::Url: return parser.option(std::move(names), &c.URL, std::move(help));
        case Field::Username: return parser.option(std::move(names), &c.USERNAME, std::move(help));
    }
    throw std::logic_error("unknown connection field");
}

// Json and Xml take the body: a JSON text's pages are given back as it is
// decoded, an XML document is read in it.
Result<nlohmann::ordered_json> decode(Decode how, Answer& answer, std::string_view from) {
    // A reference, so moving from it below empties the answer's own body.
    std::string& body = answer.body;
    switch (how) {
        // The JSON null given here counts as empty under Empty::Container, so a request that
        // decodes nothing must not be combined with that rule.
        case Decode::None: return ok(nlohmann::ordered_json());
        case Decode::Text: return ok(nlohmann::ordered_json(body));
        case Decode::Json: return url::decode_json(std::move(body), from);
        case Decode::Xml: {
            const std::string source = url::answer_source(from);
            // The document is converted to JSON inside this callback, so nothing refers to the
            // parsed tree once decode() returns. A parse error is passed on as the error of the
            // decoding.
            const auto view = [&](Result<xml::Document> document) -> Result<nlohmann::ordered_json> {
                if (!document.ok) return fail(std::move(document.error));
                return ok(xml::to_dict(*document.value, document.value->document_element()));
            };
            return xml::decode(std::move(body), source, answer.charset, view);
        }
    }
    return fail("unknown decoding");
}

url::FetchOptions settings(const Connection& c, const Request& r) {
    // The transport options come from the connection, everything set after them from the request.
    url::FetchOptions o = fetch_options(c);
    o.header = r.header;
    o.data = r.data;
    o.encoding = r.encoding;
    o.method = r.method;
    o.read_status = r.read_status;
    // An XML reader reads the bytes by their charset itself.
    o.to_text = r.decode != Decode::None && r.decode != Decode::Xml;
    switch (r.auth) {
        case Auth::None: break;
        case Auth::Basic:
            // Without a user name the request goes out with no credentials; a missing password is
            // sent as an empty one. The same holds for digest below.
            if (c.USERNAME) o.header.push_back(url::basic_auth(*c.USERNAME, c.PASSWORD.value_or("")));
            break;
        case Auth::Bearer:
            if (c.TOKEN) o.header.push_back(url::bearer(*c.TOKEN));
            break;
        case Auth::Digest:
            if (c.USERNAME) {
                // Digest cannot be prepared as a header like the other two, because the response
                // depends on a nonce from the server's challenge. The HTTP client therefore gets
                // the user and the password.
                o.digest_auth_user = *c.USERNAME;
                o.digest_auth_password = c.PASSWORD.value_or("");
            }
            break;
    }
    return o;
}

// Reading a session only saves a login: a cache that stays locked is a miss.
constexpr std::chrono::milliseconds SESSION_LOCK_WAIT{500};

// The expiry of a session kept for `count` times `unit` seconds.
long long expiry(long long count, long long unit) {
    // Normally now plus the product: a count of 8 and a unit of 3600 expire 28800 seconds from
    // now. If the product or the sum overflows, the result is clamped: a negative count gives 1,
    // which is long past, any other LLONG_MAX, which is practically never.
    long long seconds = 0;
    long long expire = 0;
    if (__builtin_mul_overflow(count, unit, &seconds) || __builtin_add_overflow(time::now(), seconds, &expire))
        expire = count < 0 ? 1 : LLONG_MAX;
    return expire;
}

// Key "abc" and part "token" give "abc-token". Reading, keeping and dropping a session in parts
// all build their keys here, so they find the same entries.
std::string part_key(const SessionCache& cache, std::string_view part) { return cache.key + "-" + std::string(part); }

std::string no_result(std::string_view url) {
    return fmt::format("There was no result from {}.", url::shown(url));
}

}  // namespace

// Options are registered in the order of the rows, so a caller that wants another option in
// between calls this twice, as probe::add_options() does.
void add_options(argparse::Parser& parser, Connection& connection, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        auto option = add_row(parser, connection, row);
        if (row.required) option.required();
    }
}

url::FetchOptions fetch_options(const Connection& c) {
    return {.insecure = c.INSECURE, .no_proxy = c.NO_PROXY, .timeout = c.TIMEOUT};
}

// Applied to the decoded value. Blank is false here because ask() has already judged it on the raw
// body. Container rejects null, [] and {} but accepts an empty string; FalsyButZero lets every
// number pass, including 0, before truthy() is asked.
bool empty(Empty rule, const nlohmann::ordered_json& v) {
    switch (rule) {
        case Empty::Never:
        case Empty::Blank: return false;
        case Empty::Container: return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
        case Empty::FalsyButZero: return !(v.is_number() || jsonpath::truthy(v));
        case Empty::Falsy: return !jsonpath::truthy(v);
    }
    return false;
}

// Errors are returned, not reported, so a caller can react to them, for instance by logging in
// again. After Json or Xml decoding the body has been moved away and only `json` is to be used;
// with Text both hold the text.
Result<Answer> ask(const Connection& c, const Request& r) {
    Answer answer;
    if (c.TEST) {
        // Canned output replaces the scheme check and the fetch only. Status, header and charset
        // keep their initial values, while decoding and the rules for emptiness run as for a real
        // answer.
        answer.body = canned::output(*c.TEST).out;
    } else {
        if (r.check_scheme) {
            auto scheme = url::check_scheme(r.url);
            if (!scheme.ok) return fail(std::move(scheme.error));
        }
        auto fetched = url::fetch_extended(r.url, settings(c, r));
        if (!fetched.ok) return fail(std::move(fetched.error));
        answer.status = fetched.value.status_code;
        answer.body = std::move(fetched.value.response);
        answer.header = std::move(fetched.value.response_header);
        answer.charset = std::move(fetched.value.charset);
    }
    // Has to come before decode(), which would report a blank body as a parse error and may move
    // the body away.
    if (r.empty == Empty::Blank && txt::strip(answer.body).empty()) return fail(no_result(r.url));
    auto decoded = decode(r.decode, answer, r.url);
    if (!decoded.ok) return fail(std::move(decoded.error));
    if (empty(r.empty, decoded.value)) return fail(no_result(r.url));
    answer.json = std::move(decoded.value);
    return ok(std::move(answer));
}

// For callers that need the answer to go on: an error from ask() is handed to base::coe() instead
// of being returned.
Answer get(const Connection& connection, const Request& request) {
    return base::coe(ask(connection, request));
}

std::string endpoint(std::string_view base, std::string_view name) {
    std::string suffix = "/" + std::string(name);
    return base.ends_with(suffix) ? std::string(base) : std::string(base) + suffix;
}

std::string not_found(std::string_view noun, const std::vector<std::string>& names) {
    std::string quoted;
    // Testing `quoted` for emptiness finds the first name reliably, since even an empty name adds
    // its two quotes.
    for (const auto& name : names) quoted += fmt::format("{}\"{}\"", quoted.empty() ? "" : ", ", txt::printable(name));
    return fmt::format("{} {} not found in the answer.", txt::pluralize(noun, static_cast<long long>(names.size())),
                       quoted);
}

// The 800 codes from 100 to 999 outside 200 to 299, for a request whose `read_status` should
// accept any error status as an answer. The list is built on the first call, and the reference
// stays valid for the rest of the program.
const std::vector<long>& every_status() {
    static const std::vector<long> statuses = [] {
        std::vector<long> all;
        for (long status = 100; status < 1000; ++status)
            if (status < 200 || status > 299) all.push_back(status);
        return all;
    }();
    return statuses;
}

std::string session_key(std::string_view prefix, const nlohmann::ordered_json& identity) {
    // The dump keeps the order of insertion, so the same identity with its members in another
    // order gives another key. 16 hex digits keep 64 bits of the hash.
    return std::string(prefix) + sha1::hexdigest(identity.dump()).substr(0, 16);
}

std::optional<std::string> cached_session(const SessionCache& cache) { return cache::get(cache.key, "", cache.file); }

// The outcome of the write is ignored: a session that could not be stored must not fail a check
// that has already logged in.
void keep_session(const SessionCache& cache, std::string_view session, long long count, long long unit) {
    (void)cache::set(cache.key, std::string(session), expiry(count, unit), "", cache.file);
}

void drop_session(const SessionCache& cache) {
    auto conn = cache::open("", cache.file);
    // The removal takes effect with the commit, which is skipped if the entry could not be
    // removed.
    if (conn.ok && cache::remove(conn.value, cache.key).ok) (void)db_sqlite::commit(conn.value);
}

// The values come back in the order of `parts`, one for each, all read over a single connection.
std::optional<std::vector<std::string>> cached_session(const SessionCache& cache, Parts parts) {
    auto conn = cache::open("", cache.file);
    if (!conn.ok) return std::nullopt;
    db_sqlite::set_lock_wait(conn.value, SESSION_LOCK_WAIT);
    std::vector<std::string> values;
    for (std::string_view part : parts) {
        auto value = cache::read(conn.value, part_key(cache, part));
        // `values` is empty only while the first part is read, so that part alone decides whether
        // there is a session. With the parts "token" and "id", a missing token gives nullopt, but
        // a missing id gives the token and an empty string.
        if (values.empty() && (!value.ok || !value.value || value.value->empty())) return std::nullopt;
        values.push_back(value.ok && value.value ? std::move(*value.value) : std::string());
    }
    (void)db_sqlite::commit(conn.value);
    return values;
}

void keep_session(const SessionCache& cache, std::initializer_list<std::pair<std::string_view, std::string_view>> parts,
                  long long count, long long unit) {
    auto conn = cache::open("", cache.file);
    if (!conn.ok) return;
    // Computed once, so that all parts of a session expire at the same moment.
    const long long expire = expiry(count, unit);
    // The commit is reached only if every part was written, so new parts are not mixed with older
    // ones.
    for (const auto& [part, value] : parts)
        if (!cache::write(conn.value, part_key(cache, part), std::string(value), expire).ok) return;
    (void)db_sqlite::commit(conn.value);
}

void drop_session(const SessionCache& cache, Parts parts) {
    auto conn = cache::open("", cache.file);
    if (!conn.ok) return;
    // As when keeping a session, one failure returns before the commit.
    for (std::string_view part : parts)
        if (!cache::remove(conn.value, part_key(cache, part)).ok) return;
    (void)db_sqlite::commit(conn.value);
}

namespace page {

void add_options(argparse::Parser& parser, Connection& c, std::string_view what) {
    // The help shows the URL that `c` holds at this moment, so a plugin must set its default
    // before calling this.
    api::add_options(parser, c,
                     {{Field::AlwaysOk},
                      {Field::Insecure},
                      {Field::NoProxy},
                      {Field::Test},
                      {Field::Timeout, {}, TIMEOUT_SECONDS_HELP},
                      {Field::Url, {"-u", "--url"}, fmt::format("{}. Default: {}", what, c.URL)}});
}

std::string text(const Connection& c, std::string_view suffix) {
    // Decoding as Text copies the body into `json`, so the body itself is still there to return.
    return get(c, {.url = c.URL + std::string(suffix), .decode = Decode::Text, .check_scheme = true}).body;
}

nlohmann::ordered_json json(const Connection& c, std::string_view suffix) {
    return get(c, {.url = c.URL + std::string(suffix)}).json;
}

}  // namespace page

namespace probe {

namespace {

// A health endpoint may answer a failed probe with this status and describe the failure in the
// body. request() lists it in `read_status`, so it arrives as an answer and not as a fetch error.
constexpr long FAILED_PROBE = 503;

Request request(std::string_view url, Decode decode) {
    return {.url = std::string(url), .decode = decode, .check_scheme = true, .read_status = {FAILED_PROBE}};
}

[[noreturn]] void end_failed(std::string_view url) {
    base::cu(fmt::format("HTTP error \"503 Service Unavailable\" while fetching {}", url::shown(url)));
}

}  // namespace

void add_options(argparse::Parser& parser, Options& o) {
    // Split in two calls so that the severity option stands between the connection options.
    api::add_options(parser, o, {{Field::AlwaysOk}, {Field::Insecure}, {Field::NoProxy}});
    severity::add_option(parser, o.SEVERITY, "Severity for a failed probe. Default: %(default)s");
    api::add_options(parser, o,
                     {{Field::Test},
                      {Field::Timeout, {}, TIMEOUT_SECONDS_HELP},
                      {Field::Url, {}, "Probe URL. Default: %(default)s"}});
}

Answer json(const Options& o, std::string_view url) {
    // Fetched as text and decoded below, because get() would end the run with a parse error before
    // the status could be looked at.
    api::Answer fetched = get(o, request(url, Decode::Text));
    Answer answer{.url = std::string(url), .failed = fetched.status == FAILED_PROBE};
    auto decoded = url::decode_json(std::move(fetched.body), url);
    // A 503 without valid JSON is reported as the HTTP error it is. With any other status the
    // parse error itself is reported by coe().
    if (!decoded.ok && answer.failed) end_failed(url);
    answer.json = base::coe(std::move(decoded));
    return answer;
}

Answer text(const Options& o, std::string_view url) {
    api::Answer fetched = get(o, request(url, Decode::Text));
    return {.url = std::string(url), .failed = fetched.status == FAILED_PROBE, .text = std::move(fetched.body)};
}

void finish(const Options& o, const Answer& answer, std::string_view label, int state, std::string_view message) {
    // A failed probe must not end as OK or UNKNOWN with a message that does not explain it: a 503
    // whose body led to OK is reported as the HTTP error, while one judged WARN or CRIT keeps its
    // own message.
    if (answer.failed && state != base::STATE_WARN && state != base::STATE_CRIT) end_failed(answer.url);
    base::oao(message, state, base::get_perfdata(label, state, {}, {}, {}, 0, 3), o.ALWAYS_OK);
}

}  // namespace probe

}  // namespace lib::api
