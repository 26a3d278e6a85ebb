// Feeds: an RSS or Atom feed fetched and read into one record with its
// entries in document order, for plugins that watch advisories and news.
//
// Dates are read with their zone ("Z", "+02:00", "+0200", "GMT", "EST", ...)
// and kept as epoch seconds, so ages compare in UTC whatever the feed's and
// the host's zones; a date without a zone is local time, a zone name that
// is not known counts as UTC. The XML is read by lib::xml, which fetches
// and expands nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/net/xml.hpp"

namespace lib::feedparser {

inline constexpr const char* VERSION = "2024041501";

inline constexpr long long DEFAULT_TIMEOUT = 5;

// One entry (Atom) or item (RSS): its element and its date. Its texts are
// read out of the feed's document when they are asked for (texts()), so a
// feed of many items holds its document and not a copy of every text.
struct Entry {
    xml::Node node;
    long long updated_parsed = 0;  // the date in epoch seconds
};

// The texts of one entry.
struct Texts {
    std::string title;
    std::string id;                      // Atom: id; RSS: guid
    std::string updated;                 // the date as written
    std::optional<std::string> summary;  // plain text, markup removed
};

struct Feed {
    xml::Document document;  // what the entries are read out of
    bool atom = false;
    std::string title;
    std::optional<std::string> updated;
    std::optional<long long> updated_parsed;
    // None for an RSS channel with neither pubDate nor lastBuildDate.
    std::optional<std::vector<Entry>> entries;
};

// Fetches the feed and reads it: (true, feed), or the fetch's or the XML
// parser's error text (also "The answer of <url> takes more than 24 MiB to
// decode"), or "<url> does not seem to be an Atom or RSS feed I
// understand." An entry without one of the elements read (title, id or
// guid, updated or pubDate) or with a date of another form throws
// std::invalid_argument naming it.
[[nodiscard]] Result<Feed> parse(std::string_view url, bool insecure = false, bool no_proxy = false,
                                 long long timeout = DEFAULT_TIMEOUT);

// The readers parse() chooses from, given the parsed document: the feed's
// title and date, and the date of every entry. What they read is counted
// in the document's budget (lib::xml::MAX_DECODE_BYTES): past it they throw
// lib::jsonpath::TooLarge ("<source> takes more than 24 MiB to decode"),
// which parse() gives as its failure.
[[nodiscard]] Feed parse_atom(xml::Document document);
[[nodiscard]] Feed parse_rss(xml::Document document);

// The texts of one entry of `feed`, counted in its document's budget: past
// it the failure is the budget's text.
[[nodiscard]] Result<Texts> texts(Feed& feed, const Entry& entry);

// "2024-03-21T09:30:00[.fraction][Z|+02:00|+0200]" to epoch seconds.
[[nodiscard]] long long parse_atom_date(std::string_view text);
// "[Thu, ]1 Feb 2024 10:00[:00] [+0100|GMT|EST|...]" to epoch seconds.
[[nodiscard]] long long parse_rss_date(std::string_view text);

}  // namespace lib::feedparser
