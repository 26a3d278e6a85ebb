// Text helpers shared by plugins and the data-access library: conversion
// between raw bytes and text, the text between two markers, regular
// expressions (compiled once, matched at the start or anywhere, with error
// texts that name the expression), multi-line command output as rows of
// words, plural endings, removal of repeated words, and the text forms that
// messages and table cells show for values from answers.
//
// Text is UTF-8 carried as bytes in a std::string. Bytes that are not valid
// UTF-8 stand for themselves: they pass through every helper unchanged, so a
// command output or HTTP body that is not valid UTF-8 comes back byte for
// byte when it is turned into bytes again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/core/result.hpp"

namespace lib::txt {

inline constexpr const char* VERSION = "2024033101";

// White space as strip() removes it: blanks, tabs, line breaks, \v and \f.
inline constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

[[nodiscard]] std::string_view strip(std::string_view text);
[[nodiscard]] std::string_view lstrip(std::string_view text);
[[nodiscard]] std::string_view rstrip(std::string_view text);

// ASCII letters in lower or upper case; other bytes unchanged.
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);
// The length in characters of UTF-8 text, as a terminal shows it: a byte
// that does not belong to a well-formed sequence counts as one character.
[[nodiscard]] std::size_t char_count(std::string_view text);
// The length in bytes of the whole UTF-8 character at `at` (1 for ASCII);
// 0 when the bytes there are no UTF-8 (RFC 3629: no overlong form, no
// surrogate, nothing beyond U+10FFFF, no character cut short).
[[nodiscard]] std::size_t utf8_length(std::string_view text, std::size_t at);
// Whether the whole text is UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

// Whether two texts are equal when ASCII letters are compared in any case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Values in messages and table cells

// Yes/no values taken from an answer: "True" and "False".
[[nodiscard]] constexpr std::string_view bool2str(bool value) { return value ? "True" : "False"; }
// An absent value (JSON null, a missing field) in a message or table cell.
inline constexpr std::string_view NONE = "None";

// A value from an answer as messages and table cells show it: a string as it
// is, an integer as digits, a floating-point number as num2str writes it,
// true/false as "True"/"False", null as "None". Lists and objects are written
// in brackets, items quoted: ['a', 1, True, None] and {'key': 'value'}.
[[nodiscard]] std::string json2str(const nlohmann::ordered_json& value);

// The most characters one field of outside text takes in the status text.
inline constexpr std::size_t MAX_FIELD_CHARS = 512;

// Outside text (a process name, a mount point, a server's string, a line of
// a command's output) as one field of the status text: control characters
// are written visibly ("\n", "\r", "\t", "\x1b", "\u009b", and the line and
// paragraph separators "\u2028", "\u2029"), so a field never breaks the line
// or drives a terminal; a field longer than max_chars characters is cut to
// max_chars, the last three "...". Everything else, invalid UTF-8 included,
// stays as it is.
[[nodiscard]] std::string printable(std::string_view text, std::size_t max_chars = MAX_FIELD_CHARS);
// An option value or a path as a text shows it (a file name, a pattern, a
// command): printable() and never cut, so a value without control
// characters reads exactly as given and one with a line break stays on its
// line.
[[nodiscard]] std::string printable_whole(std::string_view text);

// ---------------------------------------------------------------------------
// Bytes and text

namespace detail {
std::string signed_text(long long value);
std::string unsigned_text(unsigned long long value);
std::string float_text(double value);
template <class T>
inline constexpr bool is_number_v =
    std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
    !std::is_same_v<T, unsigned char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
}  // namespace detail

// What decoding does with bytes that are not valid in their encoding.
enum class Invalid {
    Keep,     // kept as they are (invalid UTF-8 passes through), so to_bytes()
              // in the same encoding gives the input back
    Replace,  // each invalid sequence (a byte past ASCII in "ascii", a byte
              // the converter cannot decode) becomes U+FFFD: the text is UTF-8
};

// Bytes in `encoding` decoded to text. "utf-8" (the default, and its other
// names) gives the bytes back unchanged. "latin-1" ("iso-8859-1", ...) and
// "ascii" are converted here; any other encoding goes through the C
// library's iconv where it is available. Bytes that cannot be decoded are
// kept as they are (and invalid UTF-8 passes through), so to_bytes() in the
// same encoding gives the input back. An encoding that cannot be used (unknown
// name, or no iconv in a static program) leaves the bytes unchanged.
[[nodiscard]] std::string to_text(std::string_view bytes, std::string_view encoding = "utf-8");
// The same, but none when the encoding cannot be used (unknown name, or no
// iconv in a static program), for callers that must report that; with
// Invalid::Replace the text is always UTF-8.
[[nodiscard]] std::optional<std::string> decode(std::string_view bytes, std::string_view encoding,
                                                Invalid invalid = Invalid::Keep);
// The same for bytes the caller gives up: UTF-8 and ASCII come back as they
// are, without a copy, when they are kept or valid.
[[nodiscard]] std::optional<std::string> decode(std::string&& bytes, std::string_view encoding,
                                                Invalid invalid = Invalid::Keep);
// The length of what decode() gives, counted without building it; none when
// the encoding cannot be used.
[[nodiscard]] std::optional<std::size_t> decoded_size(std::string_view bytes, std::string_view encoding,
                                                      Invalid invalid = Invalid::Keep);
// The text with every sequence that is not UTF-8 replaced by U+FFFD, one
// for each maximal part of a character cut short, as decoders read it.
[[nodiscard]] std::string valid_utf8(std::string_view text);
// Whether decode() gives bytes in `encoding` back as they are: UTF-8 and
// ASCII, by any of their names.
[[nodiscard]] bool keeps_bytes(std::string_view encoding);
// Whether every ASCII byte reads as itself in `encoding`, alone and among
// the others, so bytes that are all ASCII are their own text: US-ASCII,
// UTF-8, Latin-1, windows-1252 and most others; not UTF-7, the ISO-2022
// family, EBCDIC or UTF-16, and no encoding that cannot be used.
[[nodiscard]] bool keeps_ascii(std::string_view encoding);

// Text encoded in `encoding`; the inverse of to_text(). Bytes that are not
// valid UTF-8 come back as they are. When the text holds a character that the
// encoding lacks, the whole text is encoded with every such character, and
// every run of invalid bytes, written as "?". Identity for "utf-8".
[[nodiscard]] std::string to_bytes(std::string_view text, std::string_view encoding = "utf-8");

// The text form of a number (integers as digits, floating-point values as
// lib::base::num2str writes them) or of a yes/no value ("True", "False").
template <class T>
    requires detail::is_number_v<T>
[[nodiscard]] std::string to_text(T value) {
    if constexpr (std::is_same_v<T, bool>)
        return std::string(bool2str(value));
    else if constexpr (std::is_floating_point_v<T>)
        return detail::float_text(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>)
        return detail::signed_text(value);
    else
        return detail::unsigned_text(value);
}
// The text form of a JSON value, as json2str() writes it.
template <class J>
    requires std::is_same_v<J, nlohmann::ordered_json>
[[nodiscard]] std::string to_text(const J& value) {
    return json2str(value);
}
template <class T>
    requires detail::is_number_v<T>
[[nodiscard]] std::string to_bytes(T value) {
    return to_text(value);
}

// ---------------------------------------------------------------------------
// Markers, rows of words, plurals

// The text between the first `from` and the first `to` after it. Without
// `from` in `text`: empty. Without such a `to`: the rest of the text after
// `from` when be_tolerant (with `from` itself when include_fromto), else
// empty. With include_fromto both markers are part of the result.
[[nodiscard]] std::string extract_str(std::string_view text, std::string_view from,
                                      std::string_view to, bool include_fromto = false,
                                      bool be_tolerant = true);

// The text with every occurrence of `from` (not empty) replaced by `to`, left
// to right, replacements not searched again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

// The words of a text: split at runs of white space (ASCII and Unicode white
// space), none empty.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// The pieces of a text between the separators (never empty), at most
// maxsplit + 1 of them when maxsplit is not negative (the last one keeps its
// separators): "a;b;;c" at ";" gives a, b, the empty text and c; "" gives one
// empty piece.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                                  int maxsplit = -1);

// The lines of a text, split at "\n" with a "\r" before it dropped; the
// text after the last line break is a line too, so "" gives one empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Multi-line output as rows of words: the text stripped of blanks, tabs,
// carriage returns and line breaks, split into lines (without the first one
// when skip_header), each line split into its words. With a sort key other
// than -1 the rows are sorted as text by the word at that position (a key
// below -1 counts from the end of the row), rows with equal words keeping
// their order; a row without that word raises std::out_of_range. An empty text
// gives one row without words.
[[nodiscard]] std::vector<std::vector<std::string>> mltext2array(std::string_view text,
                                                                 bool skip_header = false,
                                                                 int sort_key = -1);

// The noun with its singular ending when the value is 1, else with its plural
// ending. A suffix "y,ies" names both endings; a suffix without a comma is the
// plural ending after an empty singular one. A suffix with more than one comma
// raises std::invalid_argument; so does a text value that is not an integer.
// Floating-point values count by their integer part.
[[nodiscard]] std::string pluralize(std::string_view noun, long long value,
                                    std::string_view suffix = "s");
[[nodiscard]] std::string pluralize(std::string_view noun, double value,
                                    std::string_view suffix = "s");
[[nodiscard]] std::string pluralize(std::string_view noun, std::string_view value,
                                    std::string_view suffix = "s");
template <class T>
    requires(detail::is_number_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, long long> && !std::is_same_v<T, double>)
[[nodiscard]] std::string pluralize(std::string_view noun, T value, std::string_view suffix = "s") {
    if constexpr (std::is_floating_point_v<T>)
        return pluralize(noun, static_cast<double>(value), suffix);
    else if constexpr (std::is_unsigned_v<T>)
        return pluralize(noun, value == 1 ? 1LL : 0LL, suffix);
    else
        return pluralize(noun, static_cast<long long>(value), suffix);
}

// The words of the text joined by single blanks, each word only at its first
// occurrence.
[[nodiscard]] std::string uniq(std::string_view text);

// A name for outside text (a host name, a device) made of ASCII letters,
// digits and "_" only, fit for table names, cache keys and file names:
// the text's own letters, digits and "_" (at most the first 64), then "_"
// and the first 16 hexadecimal digits of the SHA-1 digest of the whole text.
// Texts that differ give different names ("10.0.0.1:8443" and
// "10.0.0.18:443" both reduce to "100018443", their digests differ).
[[nodiscard]] std::string identifier(std::string_view text);

// ---------------------------------------------------------------------------
// Regular expressions
//
// PCRE2 in UTF mode with Unicode properties: inline flags such as "(?i)",
// look-ahead and look-behind, non-capturing and named groups; case-sensitive
// unless the expression or the options say otherwise; "." is one character,
// \w and \d know letters and digits beyond ASCII. Subjects may hold invalid
// UTF-8: such bytes are no error, but no part of an expression matches them.

// One match: the groups of the expression (0 is the whole match) with their
// texts and byte offsets in the subject. The texts are copies, so a Match
// outlives both the subject and the Regex.
class Match {
public:
    // Groups including group 0.
    [[nodiscard]] std::size_t size() const { return groups_.size(); }
    // The text of group n, or none when the group took no part in the match.
    // A group the expression does not have raises std::out_of_range.
    [[nodiscard]] std::optional<std::string_view> group(std::size_t n = 0) const;
    [[nodiscard]] std::optional<std::string_view> group(std::string_view name) const;
    // The text of group n, or "" when it took no part.
    [[nodiscard]] std::string str(std::size_t n = 0) const;
    [[nodiscard]] std::string str(std::string_view name) const;
    // Byte offsets of group n in the subject (start, end); npos for a group
    // that took no part.
    [[nodiscard]] std::size_t start(std::size_t n = 0) const;
    [[nodiscard]] std::size_t end(std::size_t n = 0) const;

private:
    friend class Regex;
    struct Group {
        bool matched = false;
        std::size_t start = std::string_view::npos;
        std::size_t end = std::string_view::npos;
        std::string text;
    };
    const Group& at(std::size_t n) const;
    std::vector<Group> groups_;
    std::vector<std::pair<std::string, std::size_t>> names_;
};

struct RegexOptions {
    bool ignore_case = false;  // as if the expression began with "(?i)"
};

// A compiled expression; made by compile_regex(). Move-only. A default-made
// Regex holds no expression: using it raises std::logic_error.
//
// Matching raises std::runtime_error naming the expression when PCRE2 gives
// up (match, depth or heap limit reached by runaway backtracking), so such an
// expression never counts as "no match".
class Regex {
public:
    Regex() = default;
    ~Regex();
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    [[nodiscard]] explicit operator bool() const { return code_ != nullptr; }
    // The expression as it was given.
    [[nodiscard]] const std::string& pattern() const { return pattern_; }

    // The match at the start of the text (not further into it), or none.
    [[nodiscard]] std::optional<Match> match(std::string_view text) const;
    // The first match anywhere in the text at or after byte offset `start`
    // (look-behind still sees the text before it), or none.
    [[nodiscard]] std::optional<Match> search(std::string_view text, std::size_t start = 0) const;
    // Whether the expression matches anywhere in the text; copies nothing.
    [[nodiscard]] bool found_in(std::string_view text) const;

private:
    friend Result<Regex> compile_regex(std::string_view, std::string_view, RegexOptions);
    friend Result<std::optional<Match>> match_regex(const Regex&, std::string_view,
                                                    std::string_view);
    int run(std::string_view text, std::size_t start, bool anchored) const;
    [[noreturn]] void raise(int rc) const;
    Match collect(std::string_view text, int rc) const;
    void release() noexcept;

    std::string pattern_;
    void* code_ = nullptr;        // pcre2_code_8
    void* match_data_ = nullptr;  // pcre2_match_data_8, reused by every match
    mutable std::size_t scanned_ = 0;  // subject bytes handed to the interpreter
    mutable bool jit_tried_ = false;
};

// Compiles one expression: (true, Regex) or (false, "`expr` (key) contains
// one or more errors: <compiler message>"), the key part only when a key is
// given. The key names the option or item the expression came from. Never
// raises.
[[nodiscard]] Result<Regex> compile_regex(std::string_view expression, std::string_view key = {},
                                          RegexOptions options = {});
// The compiler's message for an expression that does not compile ("missing
// closing parenthesis"), or the empty text when it compiles.
[[nodiscard]] std::string regex_error(std::string_view expression, RegexOptions options = {});
// Each expression compiled by itself, one result per item.
[[nodiscard]] std::vector<Result<Regex>> compile_regex(const std::vector<std::string>& expressions,
                                                       std::string_view key = {},
                                                       RegexOptions options = {});

// The match of the expression at the start of the text: (true, match or
// none), or (false, error text) for an invalid expression (as compile_regex
// words it) or a match PCRE2 gave up on. Never raises for either.
[[nodiscard]] Result<std::optional<Match>> match_regex(std::string_view expression,
                                                       std::string_view text,
                                                       std::string_view key = {});
[[nodiscard]] Result<std::optional<Match>> match_regex(const Regex& regex, std::string_view text,
                                                       std::string_view key = {});

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace lib::txt
