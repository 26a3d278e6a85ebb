/*
 * Checks the two date readers directly, and parse() with texts() against a local HTTP server. The
 * good dates all write the same instant T in different ways, so an offset that is lost or has the
 * wrong sign shows up as a different number. The feeds served cover each place a summary can come
 * from, a channel without dates, and the ways parse() fails or throws.
 */
#include "plugins/feed/feedparser.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/env.hpp"
#include "testing/http.hpp"

namespace {

namespace feedparser = lib::feedparser;
using nlohmann::ordered_json;

// 2024-02-01 10:00:00 UTC
constexpr long long T = 1706781600;

TEST(Feedparser, AtomDates) {
    // A POSIX zone string counts hours to the west, hence the minus for a zone east of UTC. It
    // names no summer time, so 11:00 local is 10:00 UTC on every date.
    harness::TestEnvironment env("CET-1");  // local time one hour east of UTC
    // The offsets run both ways: 12:00 less two hours and 05:30 plus four and a half both give
    // 10:00 UTC.
    const std::pair<const char*, long long> cases[] = {
        {"2024-02-01T10:00:00Z", T},
        {"2024-02-01T12:00:00+02:00", T},
        {"2024-02-01T05:30:00-0430", T},
        {"2024-02-01T10:00:00.123456Z", T},
        {"2024-02-01T11:00:00", T},  // no zone: local time
        {" 2024-02-01T10:00:00z\n", T},
    };
    for (const auto& [text, epoch] : cases) EXPECT_EQ(feedparser::parse_atom_date(text), epoch) << text;
    // Each text fails at a check of its own: too short, a zone by name, month 13, dots where
    // dashes belong, and an offset of 25 hours.
    for (const char* bad : {"2024-02-01", "2024-02-01T10:00:00 CET", "2024-13-01T10:00:00Z", "01.02.2024 10:00:00",
                            "2024-02-01T10:00:00+25:00"})
        EXPECT_THROW((void)feedparser::parse_atom_date(bad), std::invalid_argument) << bad;
}

TEST(Feedparser, RssDates) {
    harness::TestEnvironment env("CET-1");
    // The case without a day name makes the reader start at the first word, and 05:00 EST plus
    // five hours is T. "feb" and "February" cover case and length of the month name.
    const std::pair<const char*, long long> cases[] = {
        {"Thu, 01 Feb 2024 10:00:00 GMT", T},
        {"Thu, 1 Feb 2024 11:00:00 +0100", T},  // one-digit day and a zone
        {"1 Feb 2024 05:00:00 EST", T},
        {"Thu, 1 feb 2024 10:00 UT", T},
        {"Thu, 1 Feb 2024 10:00:00 XYZ", T},  // a zone name not known: UTC
        {"Thu, 1 Feb 2024 11:00:00", T},      // no zone: local time
        {"Thu, 01 February 2024 10:00:00 +0000", T},
    };
    for (const auto& [text, epoch] : cases) EXPECT_EQ(feedparser::parse_rss_date(text), epoch) << text;
    // "Thu, 1 Feb 2024" has four words, but after a day name five are needed. "Foo" leaves the
    // month at 0, "24" is not a four-digit year, and day 32 fails the range check.
    for (const char* bad : {"", "Thu, 1 Feb 2024", "Thu, 1 Foo 2024 10:00:00 GMT", "Thu, 1 Feb 24 10:00:00 GMT",
                            "2024-02-01T10:00:00Z", "Thu, 32 Feb 2024 10:00:00 GMT"})
        EXPECT_THROW((void)feedparser::parse_rss_date(bad), std::invalid_argument) << bad;
}

// One route of the test server: the path it answers and the body it gives. nlohmann::json turns
// lists of pairs that begin with a string into objects, hence the nested braces.
ordered_json feed_route(const char* path, const char* body) {
    return {{"request", {{"path", path}}},
            {"answer", {{"body", body}, {"headers", {{"Content-Type", "application/xml"}}}}}};
}

TEST(Feedparser, ReadsAtomAndRss) {
    harness::TestEnvironment env;
    // The three Atom entries have a summary, only a content, and neither. The RSS channel has no
    // pubDate of its own, so its date must come from lastBuildDate.
    harness::HttpServer server{{.extra = {
        feed_route("/atom", "<?xml version='1.0' encoding='utf-8'?>"
                            "<feed xmlns='http://www.w3.org/2005/Atom'><title>Advisories</title>"
                            "<updated>2024-02-01T10:00:00Z</updated>"
                            "<entry><title>First</title><id>urn:1</id><updated>2024-02-01T10:00:00Z</updated>"
                            "<summary type='html'>&lt;p&gt;Patch &lt;b&gt;now&lt;/b&gt;&lt;/p&gt;</summary></entry>"
                            "<entry><title>Second</title><id>urn:2</id><updated>2024-01-31T10:00:00Z</updated>"
                            "<content>Only content</content></entry>"
                            "<entry><title>Third</title><id>urn:3</id><updated>2024-01-30T10:00:00Z</updated></entry>"
                            "</feed>"),
        feed_route("/rss", "<rss version='2.0'><channel><title>News</title>"
                           "<lastBuildDate>Thu, 1 Feb 2024 10:00:00 GMT</lastBuildDate>"
                           "<item><title>One</title><guid>g1</guid><pubDate>Thu, 1 Feb 2024 10:00:00 GMT</pubDate>"
                           "<description><![CDATA[<p>Text &amp; more</p>]]></description></item>"
                           "</channel></rss>"),
        feed_route("/rss-undated", "<rss><channel><title>Undated</title><item><title>x</title></item></channel></rss>"),
        feed_route("/html", "<html><body>not a feed</body></html>"),
        feed_route("/broken", "<feed><entry></feed>"),
        feed_route("/no-id", "<feed><entry><title>x</title><updated>2024-02-01T10:00:00Z</updated></entry></feed>"),
    }}};

    auto atom = feedparser::parse(server.url("/atom"));
    // ASSERT rather than EXPECT, since the lines below would read a value that a failed parse does
    // not have.
    ASSERT_TRUE(atom.ok) << atom.error;
    EXPECT_EQ(atom.value.title, "Advisories");
    EXPECT_EQ(atom.value.updated_parsed, T);
    ASSERT_EQ(atom.value.entries->size(), 3u);
    // Takes the feed by plain reference because reading texts counts in its document's budget. It
    // uses EXPECT, as ASSERT cannot be used in a function that returns a value.
    const auto texts = [](feedparser::Feed& feed, std::size_t n) {
        auto read = feedparser::texts(feed, feed.entries->at(n));
        EXPECT_TRUE(read.ok) << read.error;
        return read.value;
    };
    const auto first = texts(atom.value, 0);
    EXPECT_EQ(first.title, "First");
    EXPECT_EQ(first.id, "urn:1");
    EXPECT_EQ(first.updated, "2024-02-01T10:00:00Z");
    EXPECT_EQ(atom.value.entries->at(0).updated_parsed, T);
    // Two layers come off: the XML reader turns "&lt;p&gt;" into a tag, and reading the result as
    // HTML removes it.
    EXPECT_EQ(first.summary, "Patch now");
    EXPECT_EQ(texts(atom.value, 1).summary, "Only content");
    EXPECT_EQ(texts(atom.value, 2).summary, std::nullopt);
    EXPECT_EQ(texts(atom.value, 2).id, "urn:3");

    auto rss = feedparser::parse(server.url("/rss"));
    ASSERT_TRUE(rss.ok) << rss.error;
    EXPECT_EQ(rss.value.title, "News");
    ASSERT_EQ(rss.value.entries->size(), 1u);
    EXPECT_EQ(rss.value.entries->at(0).updated_parsed, T);
    const auto one = texts(rss.value, 0);
    EXPECT_EQ(one.id, "g1");
    EXPECT_EQ(one.updated, "Thu, 1 Feb 2024 10:00:00 GMT");
    // CDATA keeps "&amp;" as written, so it is the HTML reading that makes it "&".
    EXPECT_EQ(one.summary, "Text & more");

    auto undated = feedparser::parse(server.url("/rss-undated"));
    ASSERT_TRUE(undated.ok) << undated.error;
    EXPECT_EQ(undated.value.title, "Undated");
    // The item has neither guid nor pubDate and yet nothing throws, because without a channel date
    // the items are not read at all.
    EXPECT_FALSE(undated.value.entries);

    // In the broken feed "<feed>" takes bytes 0 to 5 and "<entry>" 6 to 12, so the name in the
    // closing tag that does not match starts at byte 15.
    const std::pair<std::string, std::string> failures[] = {
        {"/html", server.url("/html") + " does not seem to be an Atom or RSS feed I understand."},
        {"/broken", "XML error: Start-end tags mismatch at byte 15"},
        {"/missing", "HTTP error \"404 Not Found\" while fetching " + server.url("/missing")},
    };
    for (const auto& [path, error] : failures) {
        auto r = feedparser::parse(server.url(path));
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, error);
    }
    // A missing id is not a failed Result: the exception from entries() passes through parse() to
    // the caller.
    EXPECT_THROW((void)feedparser::parse(server.url("/no-id")), std::invalid_argument);
}

}  // namespace
