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

struct Entry {
    std::string title;
    std::string id;                      // Atom: id; RSS: guid
    std::string updated;                 // the date as written
    long long updated_parsed = 0;        // the date in epoch seconds
    std::optional<std::string> summary;  // plain text, markup removed
};

struct Feed {
    std::string title;
    std::optional<std::string> updated;
    std::optional<long long> updated_parsed;
    // None for an RSS channel with neither pubDate nor lastBuildDate.
    std::optional<std::vector<Entry>> entries;
};

// Fetches the feed and reads it: (true, feed), or the fetch's or the XML
// parser's error text (also "The answer of <url> takes more than 8 MiB to
// decode"), or "<url> does not seem to be an Atom or RSS feed I
// understand." An entry without one of the elements read (title, id or
// guid, updated or pubDate) or with a date of another form throws
// std::invalid_argument naming it.
[[nodiscard]] Result<Feed> parse(std::string_view url, bool insecure = false, bool no_proxy = false,
                                 long long timeout = DEFAULT_TIMEOUT);

// The readers parse() chooses from, on the parsed document. The texts they
// read out of it (titles, ids, dates, summaries) may take
// lib::xml::MAX_DECODE_BYTES together: past it they throw
// lib::jsonpath::TooLarge ("<source> takes more than 8 MiB to decode"),
// which parse() gives as its failure.
[[nodiscard]] Feed parse_atom(const pugi::xml_document& doc, std::string_view source = "XML");
[[nodiscard]] Feed parse_rss(const pugi::xml_document& doc, std::string_view source = "XML");

// "2024-03-21T09:30:00[.fraction][Z|+02:00|+0200]" to epoch seconds.
[[nodiscard]] long long parse_atom_date(std::string_view text);
// "[Thu, ]1 Feb 2024 10:00[:00] [+0100|GMT|EST|...]" to epoch seconds.
[[nodiscard]] long long parse_rss_date(std::string_view text);

}  // namespace lib::feedparser
