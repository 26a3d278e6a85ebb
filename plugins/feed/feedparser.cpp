/*
 * Turns a fetched XML document into a Feed and reads the texts of its entries on demand. parse()
 * looks for a "feed" element, then for "rss", and hands the document to parse_atom() or
 * parse_rss(), which keep it in the Feed and have entries() check and date each entry. texts()
 * later goes back to an entry's node with the element names entries() checked. Both stages count
 * in the one budget the document carries, so texts() can fail on a feed that parse() accepted. A
 * missing element or a malformed date leaves as std::invalid_argument, while a spent budget
 * becomes a failed Result.
 */
#include "plugins/feed/feedparser.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::feedparser {

namespace {

[[noreturn]] void bad_date(std::string_view text, std::string_view form) {
    throw std::invalid_argument(fmt::format("the date \"{}\" is not of the form {}", txt::printable(text), form));
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// The bound for seconds is 60, not 59, so that a leap second passes: timegm and mktime carry
// 23:59:60 over to 00:00:00 of the next day.
bool valid(const Civil& c) {
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour >= 0 && c.hour <= 23 &&
           c.minute >= 0 && c.minute <= 59 && c.second >= 0 && c.second <= 60;
}

// Epoch seconds of a wall-clock time at the given offset east of UTC (in
// seconds), or in local time when there is none.
long long to_epoch(const Civil& c, std::optional<long> offset) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so February 2024 is stored as 124 and 1.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    if (!offset) {
        // -1 has mktime work out whether summer time applied on that date. The 0 left by the
        // initialisation would claim standard time and shift summer dates in zones that change
        // their clocks.
        tm.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&tm));
    }
    // timegm reads the fields as UTC. A zone east of UTC is ahead of it, so its offset is taken
    // off: 12:00 at +7200 seconds is 10:00 UTC.
    return static_cast<long long>(timegm(&tm)) - *offset;
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // substr would quietly cut a range that runs past the end, so a text that stops early has to
    // be turned away here or it would be read as a shorter number.
    if (at + count > text.size()) return std::nullopt;
    return base::to_integer<int>(text.substr(at, count));
}

// "+hh:mm", "+hhmm" or "+hh"; none for anything else.
std::optional<long> numeric_offset(std::string_view zone) {
    // Three characters at least, so a lone sign or a sign with one digit is refused before
    // anything is indexed.
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    std::string compact;
    for (char ch : zone.substr(1))
        if (ch != ':') compact += ch;
    // With the colons gone, two digits are hours and four are hours and minutes: "+05:30" becomes
    // "0530", which is 5 * 3600 + 30 * 60 = 19800 seconds.
    if (compact.size() != 2 && compact.size() != 4) return std::nullopt;
    for (char ch : compact)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    const long hours = (compact[0] - '0') * 10 + (compact[1] - '0');
    const long minutes = compact.size() == 4 ? (compact[2] - '0') * 10 + (compact[3] - '0') : 0;
    // The form alone does not make an offset: "+25:00" has four digits and is refused here.
    if (hours > 23 || minutes > 59) return std::nullopt;
    const long seconds = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -seconds : seconds;
}

// The order matters, as parse_rss_date() takes the position plus one as the month. Names are in
// lower case because the word from the feed is lowered before it is compared.
constexpr std::array<std::string_view, 12> MONTHS{"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};

// Hours east of UTC, hence negative, and in lower case like MONTHS. "est" gives -18000 seconds, so
// 05:00 EST comes out as 10:00 UTC.
constexpr std::array<std::pair<std::string_view, int>, 8> US_ZONES{{
    {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
}};

// The element `name` of the n-th entry (an Atom "entry", an RSS "item");
// an entry without it throws.
xml::Node child(xml::Node node, const char* name, std::size_t n, const char* what) {
    const xml::Node found = node.child(name);
    if (!found) throw std::invalid_argument(fmt::format("the {} {} of the feed has no \"{}\" element", what, n, name));
    return found;
}

// The date of an element read by `read`; its text is held only while it is
// read.
long long date_of(xml::Node node, long long (*read)(std::string_view), jsonpath::Budget& budget) {
    // The temporary HeldText lives until the end of the full expression, so the view passed to
    // `read` stays valid during the call. `read` returns a number and keeps nothing of the text.
    return read(*xml::HeldText(node, budget));
}

// The plain text of the first of the elements `names` there is, read as
// HTML: it is made in a block of the markup's size, counted before it is
// made, and the markup is held while it is.
std::optional<std::string> summary_of(xml::Node node, const std::array<const char*, 2>& names,
                                      jsonpath::Budget& budget) {
    for (const char* name : names) {
        if (!name) break;
        // The first name present decides, even if its element is empty: an Atom entry with an
        // empty "summary" does not fall back to "content".
        if (const xml::Node found = node.child(name)) {
            const xml::HeldText html(found, budget);
            budget.charge(jsonpath::Budget::text(html->size()));
            return xml::html_text(*html);
        }
    }
    return std::nullopt;
}

// What an entry is made of: its element's name, those of its texts, and how
// its date reads.
struct Shape {
    const char* entry;  // also the name errors give it
    const char* id;
    const char* updated;
    long long (*read_date)(std::string_view);
    std::array<const char*, 2> summaries;  // the first there is (an unused place nullptr)
};

// Both entries() and texts() take their names from here, so what is checked while parsing is also
// what is read later. The tables are static, which keeps the returned reference valid.
const Shape& shape(bool atom) {
    static const Shape ATOM{"entry", "id", "updated", parse_atom_date, {"summary", "content"}};
    static const Shape RSS{"item", "guid", "pubDate", parse_rss_date, {"description", nullptr}};
    return atom ? ATOM : RSS;
}

// The feed's entries with their dates; each must have its title, id and
// date.
std::vector<Entry> entries(Feed& feed) {
    const Shape& s = shape(feed.atom);
    jsonpath::Budget& budget = feed.document->budget;
    std::vector<Entry> found;
    std::size_t n = 0;
    for (const xml::Node node : xml::find_all(*feed.document, s.entry)) {
        // Raised before the checks, so errors count entries from 1. Title and id are only looked
        // for here; texts() relies on that and reads them without checking again.
        ++n;
        (void)child(node, "title", n, s.entry);
        (void)child(node, s.id, n, s.entry);
        const long long date = date_of(child(node, s.updated, n, s.entry), s.read_date, budget);
        // Comes before the push_back so that the budget sees the vector before it grows.
        budget.room(found);
        found.push_back({node, date});
    }
    return found;
}

}  // namespace

// Reads by fixed positions: the first 19 characters are date and time, then an optional fraction,
// and all that is left must be a zone.
long long parse_atom_date(std::string_view text) {
    constexpr std::string_view FORM = "YYYY-MM-DDThh:mm:ss with an optional fraction and zone";
    const std::string_view t = txt::strip(text);
    // The length is tested first because the other tests index up to position 16 and the fields
    // below reach to 18.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':')
        bad_date(text, FORM);
    const auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2),
               mi = digits(t, 14, 2), s = digits(t, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) bad_date(text, FORM);
    const Civil c{*y, *mo, *d, *h, *mi, *s};
    if (!valid(c)) bad_date(text, FORM);
    std::size_t at = 19;
    // The fraction is skipped, not rounded: 10:00:00.9 counts as 10:00:00.
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
        ++at;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
    }
    // The rest is taken whole, so trailing words fail: " CET" is neither empty, "Z" nor an offset,
    // and the date is refused.
    const std::string_view zone = t.substr(at);
    if (zone.empty()) return to_epoch(c, std::nullopt);
    if (zone == "Z" || zone == "z") return to_epoch(c, 0);
    const auto offset = numeric_offset(zone);
    if (!offset) bad_date(text, FORM);
    return to_epoch(c, offset);
}

// Reads word by word, so the amount of space between the parts and a one-digit day make no
// difference.
long long parse_rss_date(std::string_view text) {
    constexpr std::string_view FORM = "\"Thu, 1 Feb 2024 10:00:00 +0100\"";
    auto words = txt::split_words(text);
    std::size_t w = 0;
    // From here w is 0 or 1, and day, month, year and clock stand at w to w + 3. The day name is
    // not compared with the date.
    if (!words.empty() && words[0].back() == ',') ++w;  // the day name
    if (words.size() < w + 4) bad_date(text, FORM);
    const auto day = base::to_integer<int>(words[w]);
    const std::string month_word = txt::lower(words[w + 1]);
    int month = 0;
    // Three letters are enough, so "February" reads as "feb". An unknown name leaves month at 0,
    // which the check below refuses.
    for (std::size_t m = 0; m < MONTHS.size(); ++m)
        if (month_word.substr(0, 3) == MONTHS[m] && month_word.size() >= 3) month = static_cast<int>(m) + 1;
    const auto year = words[w + 2].size() == 4 ? base::to_integer<int>(words[w + 2]) : std::nullopt;
    const auto clock = txt::split(words[w + 3], ":");
    if (!day || !month || !year || (clock.size() != 2 && clock.size() != 3) || words[w + 1].size() < 3)
        bad_date(text, FORM);
    // clock[0] and clock[1] may be read only because the check above let through nothing but two
    // or three parts. "10:00" has two, and its seconds become 0.
    const auto h = base::to_integer<int>(clock[0]), mi = base::to_integer<int>(clock[1]);
    const auto s = clock.size() == 3 ? base::to_integer<int>(clock[2]) : std::optional<int>(0);
    if (!h || !mi || !s) bad_date(text, FORM);
    const Civil c{*year, month, *day, *h, *mi, *s};
    if (!valid(c)) bad_date(text, FORM);
    // The zone is the one word after the clock; words behind it are not looked at.
    if (words.size() == w + 4) return to_epoch(c, std::nullopt);
    const std::string zone = txt::lower(words[w + 4]);
    if (const auto offset = numeric_offset(zone)) return to_epoch(c, offset);
    for (const auto& [name, hours] : US_ZONES)
        if (zone == name) return to_epoch(c, hours * 3600L);
    // GMT, UT, UTC, Z and names not known: UTC, as RFC 2822 reads them.
    return to_epoch(c, 0);
}

Feed parse_atom(xml::Document document) {
    // From here on only feed.document may be used, since `document` has been moved from; the
    // entries' nodes belong to the document the Feed holds.
    Feed feed{.document = std::move(document), .atom = true};
    const pugi::xml_document& doc = *feed.document;
    jsonpath::Budget& budget = feed.document->budget;
    feed.title = xml::text(xml::find(doc, "title"), budget);
    // Without this element both date fields stay none and the entries are still read, unlike in
    // parse_rss().
    if (const xml::Node updated = xml::find(doc, "updated")) {
        feed.updated = xml::text(updated, budget);
        feed.updated_parsed = parse_atom_date(*feed.updated);
    }
    feed.entries = entries(feed);
    return feed;
}

Feed parse_rss(xml::Document document) {
    Feed feed{.document = std::move(document)};
    jsonpath::Budget& budget = feed.document->budget;
    const xml::Node channel = xml::find(*feed.document, "channel");
    feed.title = xml::text(channel.child("title"), budget);
    xml::Node updated = channel.child("pubDate");
    if (!updated) updated = channel.child("lastBuildDate");
    // Leaves `entries` none rather than empty, which lets a caller tell items that were not read
    // from a channel that has none.
    if (!updated) return feed;
    feed.updated = xml::text(updated, budget);
    feed.updated_parsed = parse_rss_date(*feed.updated);
    feed.entries = entries(feed);
    return feed;
}

// `entry` must come from this same `feed`: the node is the entry's, but the element names and the
// budget are the feed's.
Result<Texts> texts(Feed& feed, const Entry& entry) {
    const Shape& s = shape(feed.atom);
    jsonpath::Budget& budget = feed.document->budget;
    try {
        Texts read;
        read.title = xml::text(entry.node.child("title"), budget);
        read.id = xml::text(entry.node.child(s.id), budget);
        read.updated = xml::text(entry.node.child(s.updated), budget);
        read.summary = summary_of(entry.node, s.summaries, budget);
        return ok(std::move(read));
    } catch (const jsonpath::TooLarge& e) {
        return fail(e.what());
    }
}

namespace {
// The feed's document, read in the answer's bytes.
Result<xml::Document> fetch(std::string_view url, const url::FetchOptions& options) {
    auto answer = url::fetch_extended(url, options);
    if (!answer.ok) return fail(answer.error);
    // Only the response is moved out of the answer; its charset is a separate member and can still
    // be read in the same call.
    return xml::decode(std::move(answer.value.response), url::answer_source(url), answer.value.charset);
}
}  // namespace

Result<Feed> parse(std::string_view url, bool insecure, bool no_proxy, long long timeout) {
    auto doc = fetch(url, {.insecure = insecure, .no_proxy = no_proxy, .timeout = timeout, .to_text = false});
    if (!doc.ok) return fail(std::move(doc.error));
    try {
        // Each branch that moves the document also returns, so the search for "rss" still has it
        // whole.
        if (xml::find(*doc.value, "feed")) return ok(parse_atom(std::move(doc.value)));
        if (xml::find(*doc.value, "rss")) return ok(parse_rss(std::move(doc.value)));
    } catch (const jsonpath::TooLarge& e) {
        return fail(e.what());
    }
    return fail(fmt::format("{} does not seem to be an Atom or RSS feed I understand.", url::shown(url)));
}

}  // namespace lib::feedparser
