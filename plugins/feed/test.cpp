#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/io/cache.hpp"
#include "testing/cgroup.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/icinga.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

constexpr const char* PLUGIN = "feed";
constexpr const char* CACHE_FILE = "quorvane-monitoring-plugins-feed.db";
using nlohmann::ordered_json;

constexpr long long HOUR = 3600, DAY = 86400;

// A moment relative to now, as Atom writes it (UTC) and as RSS writes it in
// a zone `offset` hours east of UTC.
std::string atom_date(long long from_now) {
    const std::time_t t = std::time(nullptr) + from_now;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string rss_date(long long from_now, int offset) {
    const std::time_t t = std::time(nullptr) + from_now + offset * HOUR;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S", &tm);
    return fmt::format("{} {}{:02}00", buf, offset < 0 ? '-' : '+', std::abs(offset));
}

std::string atom_entry(const std::string& title, const std::string& id, long long from_now,
                       const std::string& summary = {}) {
    return fmt::format("<entry><title>{}</title><id>{}</id><updated>{}</updated>{}</entry>", title, id,
                       atom_date(from_now), summary.empty() ? "" : "<summary type=\"html\">" + summary + "</summary>");
}

std::string atom(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">"
           "<title>Advisories</title><updated>" + atom_date(0) + "</updated>" + entries + "</feed>";
}

ordered_json route(const std::string& path, const std::string& body) {
    return {{"request", {{"path", path}}}, {"answer", {{"body", body}, {"headers", {{"Content-Type", "application/atom+xml"}}}}}};
}

// Ages are a day and some hours, shown as "1D 2h" however long the run takes.
const std::string ADVISORIES = atom(
    atom_entry("Future", "urn:future", DAY + 3 * HOUR + 30 * 60) +
    atom_entry("Older", "urn:older", -(2 * DAY + 5 * HOUR + 30 * 60), "Old news") +
    atom_entry(" Patch now ", "urn:newest", -(DAY + 2 * HOUR + 30 * 60), "&lt;p&gt;Update &lt;b&gt;openssl&lt;/b&gt;&lt;/p&gt;"));

TEST(Feed, Items) {
    // The RSS item lies a day and 2.5 hours back, written in a zone five
    // hours east of UTC: read without its zone it would look 5 hours newer.
    const std::string rss =
        "<rss version=\"2.0\"><channel><title>News</title><pubDate>" + rss_date(0, 5) + "</pubDate>"
        "<item><title>Zoned</title><guid>z1</guid><pubDate>" + rss_date(-(DAY + 2 * HOUR + 30 * 60), 5) +
        "</pubDate><description>In another zone</description></item></channel></rss>";
    harness::HttpServer server{{.extra = {
        route("/advisories", ADVISORIES),
        route("/rss", rss),
        route("/all-future", atom(atom_entry("Soon", "s1", 2 * DAY + 3 * HOUR + 30 * 60) +
                                  atom_entry("Later", "s2", 3 * DAY + 3 * HOUR + 30 * 60))),
        route("/untitled", atom(atom_entry("", "u1", -(DAY + 2 * HOUR + 30 * 60)))),
        route("/old", atom(atom_entry("Old", "o1", -(1 * HOUR + 30 * 60)))),
        route("/empty", atom("")),
        route("/undated-rss", "<rss><channel><title>x</title><item><title>a</title></item></channel></rss>"),
        route("/html", "<html><body>hello</body></html>"),
        route("/no-id", atom("<entry><title>x</title><updated>" + atom_date(0) + "</updated></entry>")),
    }}};
    const auto url = [&](const char* path) { return server.url(path); };
    const harness::Case cases[] = {
        {"the newest item not in the future", {"--url", url("/advisories")}, "Patch now. Update openssl (1D 2h ago)\n", 1},
        {"latest takes the first, future or not", {"--url", url("/advisories"), "--latest"},
         "Future. No summary (1D 3h ago)\n", 1},
        {"no summary", {"--url", url("/advisories"), "--no-summary"}, "Patch now (1D 2h ago)\n", 1},
        {"always ok", {"--url", url("/advisories"), "--always-ok"}, "Patch now. Update openssl (1D 2h ago) (always ok)\n", 0},
        {"past the warning time", {"--url", url("/advisories"), "-w", "1440"}, "Patch now. Update openssl (1D 2h ago)\n", 0},
        {"exactly the warning time old is over", {"--url", url("/old"), "-w", "90", "--no-summary"}, "Old (1h 30m ago)\n", 0},
        {"the zone counts", {"--url", url("/rss")}, "Zoned. In another zone (1D 2h ago)\n", 1},
        {"all in the future: the first", {"--url", url("/all-future")}, "Soon. No summary (2D 3h ago)\n", 1},
        {"no title", {"--url", url("/untitled")}, "No title. No summary (1D 2h ago)\n", 1},
        {"no entries", {"--url", url("/empty")}, "No news are good news.\n", 0},
        {"channel without dates", {"--url", url("/undated-rss")},
         "The RSS channel of " + url("/undated-rss") + " has neither pubDate nor lastBuildDate, so its items are not read.\n", 3},
        {"not a feed", {"--url", url("/html")}, url("/html") + " does not seem to be an Atom or RSS feed I understand.\n", 3},
        {"not there", {"--url", url("/gone")}, "HTTP error \"404 Not Found\" while fetching " + url("/gone") + "\n", 3},
        {"entry without id", {"--url", url("/no-id")},
         "std::invalid_argument: the entry 1 of the feed has no \"id\" element\n", 3},
        {"callback needs its options", {"--url", url("/advisories"), "--icinga-callback", "--icinga-url", "https://x"},
         "--icinga-callback requires --icinga-url, --icinga-password, --icinga-username and --icinga-service-name\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// A feed is read in the charset its answer carries, as RFC 7303 has it and
// as python3 reads it honouring the header: a byte order mark first, then
// the charset the Content-Type names (UTF-8 too), then the declaration;
// every charset the converter knows. A byte that is not valid in the
// charset its text is read in shows as U+FFFD: the status line is UTF-8.
TEST(Feed, TextsAreReadInTheCharsetTheirAnswerCarries) {
    const auto feed = [](const char* encoding, const std::string& title, const std::string& summary) {
        const std::string declaration =
            *encoding ? fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>", encoding) : std::string();
        return declaration + "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Desserts</title><updated>" +
               atom_date(0) + "</updated>" + atom_entry(title, "urn:c1", -(DAY + 2 * HOUR + 30 * 60), summary) +
               "</feed>";
    };
    const std::string creme = feed("ISO-8859-1", "Crème brûlée", "Déjà vu");
    // The body in `charset` (UTF-8 when empty), with its Content-Type.
    const auto served = [](const char* path, const std::string& body, const char* charset, const char* content_type) {
        ordered_json answer = {{"body", body}, {"headers", {{"Content-Type", content_type}}}};
        if (*charset) answer["charset"] = charset;
        return ordered_json{{"request", {{"path", path}}}, {"answer", answer}};
    };
    const auto raw = [](const char* path, const std::string& bytes, const char* content_type) {
        return ordered_json{{"request", {{"path", path}}},
                            {"answer", {{"body_hex", harness::hex(bytes)}, {"headers", {{"Content-Type", content_type}}}}}};
    };
    // 5 MiB of accented Latin-1 letters in a content the summary stands for:
    // 10 MiB in UTF-8, within the budget unless it is converted twice.
    std::string long_feed = creme;
    std::string content = "<content>";
    while (content.size() < (std::size_t{10} << 20)) content += "àéèêëîïôûüç";
    long_feed.insert(long_feed.find("</entry>"), content + "</content>");
    harness::HttpServer server{{.extra = {
        served("/utf8-over-latin1", creme, "", "application/atom+xml; charset=utf-8"),
        served("/latin1-undeclared", feed("", "Crème brûlée", "Déjà vu"), "ISO-8859-1",
               "application/atom+xml; charset=iso-8859-1"),
        served("/latin1", creme, "ISO-8859-1", "application/atom+xml; charset=ISO-8859-1"),
        served("/latin1-declared", creme, "ISO-8859-1", "application/atom+xml"),
        served("/utf16-over-latin1", feed("UTF-16", "Crème brûlée", "Déjà vu"), "UTF-16",
               "application/atom+xml; charset=iso-8859-1"),
        served("/utf16-over-cp1252", feed("", "Crème brûlée", "Déjà vu"), "UTF-16",
               "application/atom+xml; charset=windows-1252"),
        served("/utf16", feed("UTF-16", "Crème brûlée", "Déjà vu"), "UTF-16", "application/atom+xml; charset=UTF-16"),
        served("/utf16-marked", feed("UTF-16", "Crème brûlée", "Déjà vu"), "UTF-16", "application/atom+xml"),
        served("/cp1252-declared", feed("windows-1252", "Crème € brûlée", "Déjà vu"), "WINDOWS-1252",
               "application/atom+xml"),
        served("/latin9-declared", feed("ISO-8859-15", "Crème € brûlée", "Déjà vu"), "ISO-8859-15",
               "application/atom+xml"),
        served("/unknown-charset", creme, "ISO-8859-1", "application/atom+xml; charset=x-unheard-of"),
        raw("/latin1-in-utf8", feed("", "Cr\xE8me", "D\xE9j\xE0 vu"), "application/atom+xml; charset=utf-8"),
        raw("/cp1252-undefined", feed("windows-1252", "Cr\x81me", "\x8D\xE9j\xE0 vu"), "application/atom+xml"),
        served("/latin1-long", long_feed, "ISO-8859-1", "application/atom+xml; charset=ISO-8859-1"),
        served("/iso-2022-jp", feed("", "日本語", "ディスク"), "ISO-2022-JP", "application/atom+xml; charset=iso-2022-jp"),
        served("/iso-2022-jp-declared", feed("ISO-2022-JP", "日本語", "ディスク"), "ISO-2022-JP", "application/atom+xml"),
        served("/iso-2022-kr", feed("", "한국", "디스크"), "ISO-2022-KR", "application/atom+xml; charset=ISO-2022-KR"),
        served("/utf16le-unmarked", feed("", "Crème brûlée", "Déjà vu"), "UTF-16LE",
               "application/atom+xml; charset=utf-16"),
        served("/utf32le-unmarked", feed("", "Crème brûlée", "Déjà vu"), "UTF-32LE",
               "application/atom+xml; charset=UTF-32"),
        served("/utf16le-unmarked-line-break", "\n" + feed("", "Crème brûlée", "Déjà vu"), "UTF-16LE",
               "application/atom+xml; charset=utf-16"),
        served("/utf32le-unmarked-blanks", "  " + feed("", "Crème brûlée", "Déjà vu"), "UTF-32LE",
               "application/atom+xml; charset=utf-32"),
        raw("/cp1258-undefined", feed("windows-1258", "xa\x81y", "D\xE9j\xE0 vu"), "application/atom+xml"),
    }}};
    const std::string line = "Crème brûlée. Déjà vu (1D 2h ago)\n";
    const std::string euro = "Crème € brûlée. Déjà vu (1D 2h ago)\n";
    const std::string replaced = "Cr\uFFFDme. D\uFFFDj\uFFFD vu (1D 2h ago)\n";
    const std::string undefined = "Cr\uFFFDme. \uFFFDéjà vu (1D 2h ago)\n";
    const struct {
        const char* name;
        const char* path;
        std::string out;
    } cases[] = {
        {"UTF-8 named over a Latin-1 declaration", "/utf8-over-latin1", line},
        {"Latin-1 named, no declaration", "/latin1-undeclared", line},
        {"Latin-1 named and declared", "/latin1", line},
        {"Latin-1 declared only", "/latin1-declared", line},
        {"a UTF-16 mark over a Latin-1 name", "/utf16-over-latin1", line},
        {"a UTF-16 mark over a windows-1252 name", "/utf16-over-cp1252", line},
        {"UTF-16 named and declared", "/utf16", line},
        {"UTF-16 by its mark", "/utf16-marked", line},
        {"windows-1252 declared only", "/cp1252-declared", euro},
        {"ISO-8859-15 declared only", "/latin9-declared", euro},
        {"a charset the converter does not know", "/unknown-charset", line},
        {"Latin-1 bytes named UTF-8", "/latin1-in-utf8", replaced},
        {"bytes windows-1252 leaves undefined", "/cp1252-undefined", undefined},
        {"a long Latin-1 feed", "/latin1-long", line},
        {"ISO-2022-JP named", "/iso-2022-jp", "日本語. ディスク (1D 2h ago)\n"},
        {"ISO-2022-JP declared only", "/iso-2022-jp-declared", "日本語. ディスク (1D 2h ago)\n"},
        {"ISO-2022-KR named", "/iso-2022-kr", "한국. 디스크 (1D 2h ago)\n"},
        {"UTF-16 named, little-endian without a mark", "/utf16le-unmarked", line},
        {"UTF-32 named, little-endian without a mark", "/utf32le-unmarked", line},
        {"UTF-16 named, little-endian without a mark, a line break first", "/utf16le-unmarked-line-break", line},
        {"UTF-32 named, little-endian without a mark, blanks first", "/utf32le-unmarked-blanks", line},
        // windows-1258 holds a letter for a combining mark that may follow.
        {"a letter windows-1258 holds before an undefined byte", "/cp1258-undefined",
         "xa\uFFFDy. Déjà vu (1D 2h ago)\n"},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, {c.name, {"--url", server.url(c.path)}, c.out, 1});
}

// An RSS feed of `count` items, the newest first and 90 minutes old, each
// with a link, a guid and `description(i)`.
std::string rss_feed(std::size_t count, const std::function<std::string(std::size_t)>& description) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Advisories"
                      "</title><link>https://news.example.com/</link><pubDate>" + rss_date(-HOUR, 0) + "</pubDate>\n";
    for (std::size_t i = 0; i < count; ++i)
        out += fmt::format("<item><title>Update {} of package-{}</title><link>https://news.example.com/{}</link>"
                           "<guid>https://news.example.com/{}</guid><pubDate>{}</pubDate>"
                           "<description>{}</description></item>\n",
                           count - i, i, i, i, rss_date(-(HOUR + 30 * 60) - 60 * static_cast<long long>(i), 0),
                           description(i));
    return out + "</channel></rss>\n";
}

// Ordinary feeds of a few MB, one of many items with short descriptions and
// one of long descriptions of accented text with a little HTML, are read up
// to the read limit: each text is counted for what is held at once, and the
// item shown is the only one whose texts are built. The shipped program
// reads them within 64 MiB (not measured under the sanitizers, which take
// more of their own).
TEST(Feed, OrdinaryFeedsOfAFewMegabytesAreRead) {
    const auto short_text = [](std::size_t i) {
        return fmt::format("Security update {:06} fixes several issues in the package; see the advisory for details "
                           "and upgrade soon.",
                           i);
    };
    const auto accented = [](std::size_t) {
        std::string text = "&lt;p&gt;";
        while (text.size() < 1950)
            text += "Les mises à jour de sécurité corrigent des failles découvertes récemment "
                    "&lt;b&gt;dans le noyau&lt;/b&gt;; élevé, à, è, ç, ô. ";
        return text + "&lt;/p&gt;";
    };
    harness::TempDir dir;
    const struct {
        const char* name;
        std::size_t items;
        std::function<std::string(std::size_t)> description;
        std::size_t at_least;  // bytes
    } feeds[] = {
        {"12 710 items with short descriptions", 12710, short_text, 3500000},
        {"2 383 items with long accented descriptions", 2383, accented, 5200000},
        {"short descriptions up to the read limit", 49000, short_text, 15 << 20},
        {"long descriptions up to the read limit", 7300, accented, 16000000},
    };
    ordered_json routes = ordered_json::array();
    for (std::size_t n = 0; n < std::size(feeds); ++n) {
        const std::string body = rss_feed(feeds[n].items, feeds[n].description);
        ASSERT_GE(body.size(), feeds[n].at_least) << feeds[n].name;
        ASSERT_LE(body.size(), std::size_t{16} << 20) << feeds[n].name;
        const std::string file = dir.write(fmt::format("feed-{}.xml", n), body);
        routes.push_back({{"request", {{"path", fmt::format("/feed-{}", n)}}},
                          {"answer", {{"body_file", file},
                                      {"headers", {{"Content-Type", "application/rss+xml; charset=utf-8"}}}}}});
    }
    harness::HttpServer server{{.extra = routes}};
    harness::MemoryCgroup bound(64 << 20, harness::MemoryCgroup::Past::End);
    ASSERT_TRUE(bound.made());
    harness::RunOptions options;
    if (!harness::sanitized(PLUGIN)) options.cgroup = bound.procs();
    for (std::size_t n = 0; n < std::size(feeds); ++n)
        harness::check_case(PLUGIN,
                            {feeds[n].name,
                             {"--url", server.url(fmt::format("/feed-{}", n)), "--no-summary", "--timeout", "30"},
                             fmt::format("Update {} of package-0 (1h 30m ago)\n", feeds[n].items),
                             1},
                            options);
}

// A hostile feed: nested 50 000 levels deep (350 KB), with a summary of
// 3 MB whose HTML has a style element every few bytes and then a lone "<"
// and "&" every few bytes, or 15 MiB of empty items, which would take 160 MB
// once decoded. The first and the last end UNKNOWN naming the limit, the
// second is read in a blink; none may crash the run or take minutes.
TEST(Feed, HostileDocuments) {
    std::string deep = "<feed>";
    for (int i = 0; i < 50000; ++i) deep += "<a>";
    for (int i = 0; i < 50000; ++i) deep += "</a>";
    std::string summary;
    while (summary.size() < 1500000) summary += "<style>s</style>t";
    while (summary.size() < 3000000) summary += "1 < 2 & 3 ";
    std::string items = "<rss version=\"2.0\"><channel><title>News</title><pubDate>" + rss_date(0, 0) + "</pubDate>";
    items.reserve(std::size_t{15} << 20);
    while (items.size() < (std::size_t{15} << 20) - 32) items += "<item/>";
    harness::HttpServer server{{.extra = {
        route("/deep", deep + "</feed>"),
        route("/big", atom(atom_entry("Big", "b1", -(DAY + 2 * HOUR + 30 * 60), "<![CDATA[" + summary + "]]>"))),
        route("/items", items + "</channel></rss>"),
    }}};
    const harness::Case cases[] = {
        {"deep", {"--url", server.url("/deep")}, "lib::jsonpath::TooDeep: XML nested deeper than 100 levels\n", 3},
        {"15 MiB of empty items", {"--url", server.url("/items"), "--timeout", "300"},
         "The answer of " + server.url("/items") + " takes more than 24 MiB to decode\n", 3},
        {"big summary", {"--url", server.url("/big")}, "Big. " + std::string(509, 't') + "... (1D 2h ago)\n", 1},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// The stand-in core: web1!feed is acknowledged once the test says so.
ordered_json service_route(const char* name, int acknowledgement) {
    return {{"request", {{"method", "POST"}, {"path", "/v1/objects/services"}, {"json", {{"filter_vars", {{"n", name}}}}}}},
            {"auth", {{"basic", "monitor:secret"}}},
            {"answer", {{"json", {{"results", {{{"name", name}, {"attrs", {{"acknowledgement", acknowledgement}, {"state", 1}}}}}}}}}}};
}

std::vector<std::string> callback(const harness::HttpServer& feeds, const std::string& icinga_url,
                                  const std::string& service) {
    return {"--url", feeds.url("/advisories"), "--no-summary", "--icinga-callback", "--icinga-url", icinga_url,
            "--icinga-username", "monitor", "--icinga-password", "secret", "--icinga-service-name", service};
}

// Not acknowledged: WARN and one question per run. Acknowledged: OK, and no
// more questions for that item. A failing API counts as not acknowledged;
// a service the API does not know ends UNKNOWN.
TEST(Feed, Acknowledgement) {
    harness::HttpServer feeds{{.extra = {route("/advisories", ADVISORIES)}}};
    // Any other name matches no service.
    const ordered_json none = {{"request", {{"method", "POST"}, {"path", "/v1/objects/services"}}},
                               {"answer", {{"json", {{"results", ordered_json::array()}}}}}};
    harness::HttpServer core{{.extra = {service_route("web1!feed", 0), none}}};
    harness::TempDir tmp;
    const harness::RunOptions options{.tmpdir = tmp.path()};
    const auto args = callback(feeds, core.url(""), "web1!feed");
    const harness::Case warn{"not acknowledged", args, "Patch now (1D 2h ago)\n", 1};
    harness::check_case(PLUGIN, warn, options);  // first sight: stored, nothing asked
    EXPECT_EQ(core.requests().size(), 0u);
    harness::check_case(PLUGIN, warn, options);
    EXPECT_EQ(core.requests().size(), 1u);

    harness::HttpServer acked{{.extra = {service_route("web1!feed", 1)}}};
    const auto acked_args = callback(feeds, acked.url("/"), "web1!feed");
    harness::check_case(PLUGIN, {"acknowledged", acked_args, "Patch now (1D 2h ago)\n", 0}, options);
    harness::check_case(PLUGIN, {"remembered", acked_args, "Patch now (1D 2h ago)\n", 0}, options);
    EXPECT_EQ(acked.requests().size(), 1u);

    // Another service on the same host has a mark of its own.
    const auto other = callback(feeds, "http://127.0.0.1:" + std::to_string(harness::closed_port()), "web1!other");
    harness::check_case(PLUGIN, {"other service, first sight", other, "Patch now (1D 2h ago)\n", 1}, options);
    harness::check_case(PLUGIN, {"other service, API down", other, "Patch now (1D 2h ago)\n", 1}, options);

    const auto unknown = callback(feeds, core.url(""), "web1!nothing");
    harness::check_case(PLUGIN, {"unknown service, first sight", unknown, "Patch now (1D 2h ago)\n", 1}, options);
    harness::check_case(PLUGIN, {"unknown service", unknown, "The Icinga API knows no service \"web1!nothing\".\n", 3},
                        options);
}

// A real Icinga 2: its passive service web1!feed goes WARN through
// process-check-result; the first run marks the item "unacked", the run after
// the operator's acknowledgement returns OK and marks it "acked", and the run
// after that asks nothing (its API address is then a closed port, which would
// give WARN if it were asked).
TEST(FeedRealIcinga, AcknowledgedInTheCore) {
    const auto& core = harness::icinga();
    const auto for_service = [](const char* name) {
        return ordered_json{{"type", "Service"}, {"filter", "service.__name == n"}, {"filter_vars", {{"n", name}}}};
    };
    for (const char* name : {"web1!feed", "web1!feed-other"}) {
        (void)core.post("/v1/actions/remove-acknowledgement", for_service(name));
        auto result = for_service(name);
        result["exit_status"] = 1;
        result["plugin_output"] = "Patch now (1D 2h ago)";
        (void)core.post("/v1/actions/process-check-result", result);
    }

    harness::HttpServer feeds{{.extra = {route("/advisories", ADVISORIES)}}};
    harness::TempDir tmp;
    const harness::RunOptions options{.tmpdir = tmp.path()};
    auto args = callback(feeds, core.url(), "web1!feed");
    args.insert(args.end(), {"--icinga-username", core.user, "--icinga-password", core.password, "--insecure"});
    const std::string key = "feed-9:web1!feed-urn:newest";
    const auto mark = [&] {
        auto entry = lib::cache::get_entry(key, tmp.path(), CACHE_FILE);
        return entry ? (*entry)["value"].get<std::string>() : std::string("none");
    };

    harness::check_case(PLUGIN, {"first run", args, "Patch now (1D 2h ago)\n", 1}, options);
    EXPECT_EQ(mark(), "unacked");
    harness::check_case(PLUGIN, {"asked, not acknowledged", args, "Patch now (1D 2h ago)\n", 1}, options);
    EXPECT_EQ(mark(), "unacked");

    auto ack = for_service("web1!feed");
    ack["author"] = "admin";
    ack["comment"] = "seen";
    (void)core.post("/v1/actions/acknowledge-problem", ack);
    harness::check_case(PLUGIN, {"acknowledged", args, "Patch now (1D 2h ago)\n", 0}, options);
    EXPECT_EQ(mark(), "acked");

    auto unreachable = args;
    unreachable[5] = "http://127.0.0.1:" + std::to_string(harness::closed_port());
    harness::check_case(PLUGIN, {"no more questions", unreachable, "Patch now (1D 2h ago)\n", 0}, options);

    // The other feed service on the host is still warned about, and a name
    // with wildcards matches no service at all.
    for (const char* name : {"web1!feed-other", "web1!fee?"}) {
        auto other = args;
        other[11] = name;
        harness::check_case(PLUGIN, {"first sight", other, "Patch now (1D 2h ago)\n", 1}, options);
    }
    auto other = args;
    other[11] = "web1!feed-other";
    harness::check_case(PLUGIN, {"other service not acknowledged", other, "Patch now (1D 2h ago)\n", 1}, options);
    other[11] = "web1!fee?";
    harness::check_case(PLUGIN, {"wildcards are no wildcards", other, "The Icinga API knows no service \"web1!fee?\".\n", 3},
                        options);
}

}  // namespace
