/*
 * Pins the behaviour of lib::txt as callers see it: how values become text, how bytes and text
 * convert both ways, how text is cut into pieces, and how regular expressions report matches and
 * errors. Many tests run a table of inputs and expected outputs through one function and stream
 * the input or a case name into the assertion, so that a failing row can be told from the others.
 * The tests share no state and need no order. Where the wording of an error matters, the exception
 * is caught by hand, because EXPECT_THROW checks its type alone.
 */
#include "lib/core/txt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace lib::txt;
using Rows = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// Values in messages and table cells

TEST(Values, JsonValuesAsMessagesShowThem) {
    struct Case {
        const char* json;
        std::string text;
    };
    // A string on its own comes out bare, but inside an array or object it is quoted as Python's
    // repr does it: single quotes by default, double quotes for "it's", and single quotes with an
    // escaped ' when the text holds both kinds. 18446744073709551615 is 2^64 - 1, so it would be
    // wrong after passing through a signed type.
    const Case cases[] = {
        {R"("plain text")", "plain text"},
        {R"("")", ""},
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"12.5", "12.5"},
        {"2.0", "2.0"},
        {"1e16", "1e+16"},
        {"true", "True"},
        {"false", "False"},
        {"null", "None"},
        {"[]", "[]"},
        {R"(["a", 1, true, null, "it's", "a\"b'c", "x\ny\\", 1.0])",
         R"(['a', 1, True, None, "it's", 'a"b\'c', 'x\ny\\', 1.0])"},
        {R"({"zeta": "v", "alpha": {"x": false}, "ctl": "\u0001\u007f"})",
         R"({'zeta': 'v', 'alpha': {'x': False}, 'ctl': '\x01\x7f'})"},
    };
    for (const auto& c : cases) {
        // The ordered type keeps "zeta" before "alpha"; plain nlohmann::json would sort the keys
        // and the last row would fail.
        auto value = nlohmann::ordered_json::parse(c.json);
        EXPECT_EQ(json2str(value), c.text) << c.json;
        EXPECT_EQ(to_text(value), c.text) << c.json;
    }
    EXPECT_EQ(bool2str(true), "True");
    EXPECT_EQ(bool2str(false), "False");
    EXPECT_EQ(NONE, "None");
}

TEST(Values, NumbersAndYesNoAsText) {
    EXPECT_EQ(to_text(5), "5");
    EXPECT_EQ(to_text(-5L), "-5");
    EXPECT_EQ(to_text(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(to_text(5.0), "5.0");
    // 12.5 is exact in binary, so a float shows no extra digits here.
    EXPECT_EQ(to_text(12.5f), "12.5");
    EXPECT_EQ(to_text(true), "True");
    EXPECT_EQ(to_bytes(3), "3");
    EXPECT_EQ(to_bytes(0.25), "0.25");
}

// ---------------------------------------------------------------------------
// Bytes and text

// Outside text cannot break the status line, drive a terminal or run on.
TEST(Values, OutsideTextAsOnePrintableField) {
    // What is left of a 512-character field once "..." has taken its three places.
    const std::string x509 = std::string(509, 'x');
    // The default limit counts characters of output, not bytes: "é", 508 letters and "..." are 512
    // characters in 513 bytes. An escape is not cut in half: after 508 x the two characters of
    // "\n" no longer fit before the dots, so it is dropped altogether, while 505 + 2 = 507 is
    // shown whole.
    const std::pair<std::string, std::string> cases[] = {
        {"sshd: café ✓ C:\\Temp", "sshd: café ✓ C:\\Temp"},
        {"evil\n\x1b[31mCRITICAL", "evil\\n\\x1b[31mCRITICAL"},
        {"a\r\tb\x7f\x01", "a\\r\\tb\\x7f\\x01"},
        {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 csi\\u009b ls\\u2028 ps\\u2029"},
        {"raw \xff\xfe\x85 bytes", "raw \xff\xfe\x85 bytes"},
        {std::string(512, 'x'), std::string(512, 'x')},
        {std::string(513, 'x'), x509 + "..."},
        {std::string(600, 'e') + "\xc3\xa9", std::string(509, 'e') + "..."},
        {"\xc3\xa9" + std::string(600, 'e'), "\xc3\xa9" + std::string(508, 'e') + "..."},
        {std::string(508, 'x') + "\n" + std::string(10, 'y'), std::string(508, 'x') + "..."},
        {std::string(505, 'x') + "\n", std::string(505, 'x') + "\\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in.substr(0, 40);
    EXPECT_EQ(printable("abcdef", 5), "ab...");
    EXPECT_EQ(printable("abcde", 5), "abcde");
    // However long the input, the result is 509 characters and three dots.
    EXPECT_EQ(printable(std::string(50'000'000, 'v')).size(), 512u);
}

// A path or an option value keeps every byte but its control characters,
// however long it is.
TEST(Values, OptionValueShownWhole) {
    // Longer than the 512 characters printable() allows, with a two-byte character and a stray
    // byte, and still to come back unchanged.
    const std::string long_path = "/" + std::string(5000, 'p') + "/caf\xc3\xa9 \xff";
    EXPECT_EQ(printable_whole(long_path), long_path);
    EXPECT_EQ(printable_whole("/x\nFORGED|'x'=1"), "/x\\nFORGED|'x'=1");
    // The explicit length is needed because a C string would end at the NUL and leave only "a".
    EXPECT_EQ(printable_whole(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(printable_whole(std::string(600, 'x') + "\r"), std::string(600, 'x') + "\\r");
}

TEST(Encoding, Utf8KeepsEveryByteSequence) {
    // A decoder that replaced or dropped invalid UTF-8 would lose data on these inputs, so the
    // same bytes are expected after to_text() and again after to_bytes().
    const std::string inputs[] = {
        std::string("\xFF\x41", 2),
        "caf\xC3\xA9",
        "\xE2\x82",                 // truncated character
        "\xED\xA0\x80",             // encoded surrogate
        "\xC0\xAF",                 // overlong "/"
        std::string("a\0b", 3),
        "",
    };
    for (const auto& bytes : inputs) {
        for (const char* encoding : {"utf-8", "UTF8", "utf_8"}) {
            std::string text = to_text(bytes, encoding);
            EXPECT_EQ(text, bytes) << encoding;
            EXPECT_EQ(to_bytes(text, encoding), bytes) << encoding;
        }
    }
}

TEST(Encoding, Latin1BodyDecodesAndEncodesBack) {
    // The literal is split before "e" because e is a hexadecimal digit and would otherwise be read
    // as part of \xDF. FC and DF are ü and ß, which take two bytes each in UTF-8.
    EXPECT_EQ(to_text("Gr\xFC\xDF" "e", "ISO-8859-1"), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(to_bytes("Gr\xC3\xBC\xC3\x9F" "e", "latin-1"), "Gr\xFC\xDF" "e");

    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const char* encoding : {"latin-1", "latin1", "iso-8859-1", "ISO_8859-1", "l1"}) {
        std::string text = to_text(all, encoding);
        // Bytes 0 to 127 stay one byte and 128 to 255 become two, 384 in total.
        EXPECT_EQ(text.size(), 128u + 2 * 128u) << encoding;
        EXPECT_EQ(to_bytes(text, encoding), all) << encoding;
    }
}

TEST(Encoding, MissingCharactersBecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::string text;
        const char* encoding;
        std::string bytes;
    };
    // The stray byte FF ends in two ways: next to é it comes out as FF, because Latin-1 has é, and
    // next to the euro sign it becomes "?", because Latin-1 lacks that sign.
    const Case cases[] = {
        // Invalid bytes in the text stand for themselves...
        {"escape restored", "\xC3\xA9\xFF", "latin-1", "\xE9\xFF"},
        {"escapes in ascii", "A\xE2\x82" "B\xF0\x9F\x98", "ascii", "A\xE2\x82" "B\xF0\x9F\x98"},
        // ...until a character is missing: then every missing character and
        // every invalid sequence is one "?".
        {"euro in latin-1", "\xE2\x82\xAC x\xFF", "latin-1", "? x?"},
        {"truncated sequence is one mark", "\xC3\xA9\xE2\x82", "ascii", "??"},
        {"ascii keeps ascii", "plain", "us-ascii", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_bytes(c.text, c.encoding), c.bytes) << c.name;
}

TEST(Encoding, OtherCharsetsThroughIconv) {
    EXPECT_EQ(to_text("\x80 \xE4", "windows-1252"), "\xE2\x82\xAC \xC3\xA4");
    // The charset has both characters, so the stray FF passes through. In the next line Ω (CE A9)
    // is missing from it, and Ω and FF both turn into "?".
    EXPECT_EQ(to_bytes("\xE2\x82\xAC \xC3\xA4\xFF", "CP1252"), "\x80 \xE4\xFF");
    EXPECT_EQ(to_bytes("\xE2\x82\xAC\xCE\xA9\xFF", "cp1252"), "\x80??");
    // A byte the charset does not define is kept, and comes back.
    std::string undefined = "\x81\x80";
    EXPECT_EQ(to_text(undefined, "cp1252"), "\x81\xE2\x82\xAC");
    EXPECT_EQ(to_bytes(to_text(undefined, "cp1252"), "cp1252"), undefined);
    // The two little-endian units 41 00 and AC 20 are U+0041 and U+20AC; the length is given
    // because the second byte is NUL.
    EXPECT_EQ(to_text(std::string("A\0\xAC\x20", 4), "utf-16le"), "A\xE2\x82\xAC");
}

// A decoder that holds a letter for a combining mark that may follow gives
// it at the end, and before a byte it cannot decode, as python3 reads it;
// one in a shift state (ISO-2022) stays in it past such a byte.
TEST(Encoding, HeldLettersComeBeforeWhatFollows) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // In the JIS row, ESC $ B switches to two-byte characters, where 30 21 is 亜. If the unreadable
    // FF reset the decoder to ASCII, the second 30 21 would come out as "0!". In the row before
    // it, the "a" has to appear ahead of byte 81, not behind it.
    const struct {
        const char* name;
        std::string bytes;
        const char* encoding;
        std::string kept;      // to_text(): the byte as it is
        std::string replaced;  // decode(..., Replace)
    } cases[] = {
        {"at the end", "Vi\xEAt", "windows-1258", "Vi\xC3\xAAt", "Vi\xC3\xAAt"},
        {"before an undefined byte", "xa\x81y", "windows-1258", "xa\x81y", "xa" + r + "y"},
        {"in JIS X 0208, around a byte it cannot read", "\x1b$B\x30\x21\xff\x30\x21\x1b(B", "ISO-2022-JP",
         "\xE4\xBA\x9C\xff\xE4\xBA\x9C", "\xE4\xBA\x9C" + r + "\xE4\xBA\x9C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.bytes, c.encoding), c.kept) << c.name;
        EXPECT_EQ(decode(std::string_view(c.bytes), c.encoding, Invalid::Replace), c.replaced) << c.name;
        // The size has to agree with what decode() produces, with U+FFFD counted as three bytes:
        // "xa", the replacement and "y" make 6.
        EXPECT_EQ(decoded_size(c.bytes, c.encoding, Invalid::Replace), c.replaced.size()) << c.name;
    }
}

// The encodings whose bytes decode() gives back as they are, by any of
// their names; the others (Latin-1 among them) are converted.
TEST(Encoding, KeepsBytesOfUtf8AndAsciiOnly) {
    for (const char* name : {"utf-8", "UTF8", "utf_8", "us-ascii", "ASCII", "ANSI_X3.4-1968"})
        EXPECT_TRUE(keeps_bytes(name)) << name;
    // An unknown name gives false although to_text() hands such bytes back unchanged, so this
    // answer cannot be used to predict that fallback.
    for (const char* name : {"iso-8859-1", "latin1", "windows-1252", "utf-16", "utf-16le", "no-such-charset"})
        EXPECT_FALSE(keeps_bytes(name)) << name;
}

// Where ASCII bytes are their own text: not in a charset whose escape or
// shift bytes are ASCII (ISO-2022, UTF-7), nor where ASCII letters are
// other bytes (EBCDIC, UTF-16).
TEST(Encoding, KeepsAsciiWhereEveryAsciiByteReadsAsItself) {
    for (const char* name : {"utf-8", "US-ASCII", "latin1", "windows-1252", "ISO-8859-15", "EUC-JP", "GB2312",
                             "windows-1258"})
        EXPECT_TRUE(keeps_ascii(name)) << name;
    // In ISO-2022-JP the bytes 30 21 may be one kanji instead of "0!", so ASCII bytes cannot be
    // taken at face value there. An unknown charset gets the same cautious answer.
    for (const char* name : {"ISO-2022-JP", "iso-2022-kr", "ISO-2022-CN", "UTF-7", "utf-16", "IBM037",
                             "no-such-charset"})
        EXPECT_FALSE(keeps_ascii(name)) << name;
}

TEST(Encoding, UnknownCharsetKeepsTheBytes) {
    // An unknown charset is no error in either direction: E9 stays a lone byte and does not become
    // é.
    EXPECT_EQ(to_text("caf\xE9", "no-such-charset"), "caf\xE9");
    EXPECT_EQ(to_bytes("caf\xC3\xA9", "no-such-charset"), "caf\xC3\xA9");
}

// ---------------------------------------------------------------------------
// Markers

TEST(ExtractStr, TextBetweenMarkers) {
    struct Case {
        const char* name;
        std::string text, from, to;
        bool include_fromto, be_tolerant;
        std::string result;
    };
    // The sections have no end marker of their own; the "<<<" that opens the next heading serves
    // as one.
    const std::string pbx =
        "<<<starface>>>\nversion 8.0\ncalls 3\n<<<channels>>>\nsip 2\n";
    // The last flag decides what a missing end marker means: the rest of the text, or nothing. A
    // missing start marker gives "" even when tolerant. The end marker is looked for behind the
    // start marker, so with "b" as both, "abcde" has no end and gives "cde".
    const Case cases[] = {
        {"between", "abcde", "b", "d", false, true, "c"},
        {"with markers", "abcde", "b", "d", true, true, "bcd"},
        {"no end marker, tolerant", "abcde", "b", "x", false, true, "cde"},
        {"no end marker, tolerant, with from", "abcde", "b", "x", true, true, "bcde"},
        {"no end marker, strict", "abcde", "b", "x", false, false, ""},
        {"no start marker", "abcde", "x", "d", false, true, ""},
        {"end searched after start", "abcde", "b", "b", false, true, "cde"},
        {"first occurrences", "a[1]b[2]", "[", "]", false, true, "1"},
        {"adjacent markers", "ab", "a", "b", false, true, ""},
        {"section keeps its last line break", pbx, "<<<starface>>>", "<<<", false, true,
         "\nversion 8.0\ncalls 3\n"},
        {"last section runs to the end", pbx, "<<<channels>>>", "<<<", false, true, "\nsip 2\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_str(c.text, c.from, c.to, c.include_fromto, c.be_tolerant), c.result)
            << c.name;
}

// ---------------------------------------------------------------------------
// Rows of words

TEST(Mltext2array, RowsOfWords) {
    // The 0 is the position of the word to sort by, so the second line comes out first.
    EXPECT_EQ(mltext2array("1662130953 timedatex\n1662130757 wheel\n", false, 0),
              (Rows{{"1662130757", "wheel"}, {"1662130953", "timedatex"}}));
    // White space around the whole text goes before the header is dropped; otherwise the blank
    // first line would count as the header and "Name Size" would stay as data.
    EXPECT_EQ(mltext2array(" \r\nName  Size\r\n a\t 10 \r\nb 9\n\n", true),
              (Rows{{"a", "10"}, {"b", "9"}}));
    EXPECT_EQ(mltext2array("x 1\n\ny 2"), (Rows{{"x", "1"}, {}, {"y", "2"}}));
    // Rows{{}} is one row without words and Rows{} is no row at all: an empty text still counts as
    // one line, while dropping the only line as a header leaves nothing.
    EXPECT_EQ(mltext2array(""), (Rows{{}}));
    EXPECT_EQ(mltext2array(" \n\t"), (Rows{{}}));
    EXPECT_EQ(mltext2array("only header", true), Rows{});
}

TEST(Mltext2array, SortsAsTextKeepingEqualRowsInOrder) {
    // As text "1" < "10" < "9", whereas as numbers 9 would come before 10. "9 a" stays ahead of "9
    // c" because equal keys keep their input order.
    EXPECT_EQ(mltext2array("9 a\n10 b\n9 c\n1 d", false, 0),
              (Rows{{"1", "d"}, {"10", "b"}, {"9", "a"}, {"9", "c"}}));
    // A negative position counts from the end of each row, so the keys are "z" in the three-word
    // row and "b" in the two-word row.
    EXPECT_EQ(mltext2array("a z q\nb y", false, -2), (Rows{{"b", "y"}, {"a", "z", "q"}}));
}

TEST(Mltext2array, SortKeyBeyondARowRaises) {
    // The message counts rows from 1 but sort positions from 0: "b" is row 2, and its single word
    // is at position 0.
    try {
        (void)mltext2array("a 1\nb\n", false, 1);
        FAIL() << "no failure";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "mltext2array: row 2 has 1 word(s), none at sort position 1");
    }
    // The empty text is one row without words, so even position 0 does not exist.
    EXPECT_THROW((void)mltext2array("", false, 0), std::out_of_range);
}

TEST(SplitWords, AsciiAndUnicodeWhiteSpace) {
    // Besides space, tab and line feed, the separators here are the control character 1F, the
    // no-break space (C2 A0) and the ideographic space (E3 80 80). The literals are split where
    // the next letter would be read as part of the hex escape.
    EXPECT_EQ(split_words(" a\tb\x1f" "c\xC2\xA0" "d\xE3\x80\x80" "e\n"),
              (std::vector<std::string_view>{"a", "b", "c", "d", "e"}));
    // An invalid byte is no white space, even where it equals a space's
    // last byte.
    EXPECT_EQ(split_words("a\xA0" "b \xFF"), (std::vector<std::string_view>{"a\xA0" "b", "\xFF"}));
    EXPECT_TRUE(split_words(" \t ").empty());
}

TEST(Split, PiecesAndLines) {
    using V = std::vector<std::string_view>;
    struct Case {
        const char* text;
        const char* separator;
        int maxsplit;
        V pieces;
    };
    // A maxsplit of -1 sets no limit; 4 allows four cuts, so the fifth piece keeps the ";" inside
    // "3[^/a;b]: 0". Neighbouring separators give empty pieces, and an empty separator cuts
    // nothing.
    const Case cases[] = {
        {"a;b;;c", ";", -1, {"a", "b", "", "c"}},
        {";a;", ";", -1, {"", "a", ""}},
        {"", ";", -1, {""}},
        {"a: b: c", ": ", -1, {"a", "b", "c"}},
        {"a:b", ": ", -1, {"a:b"}},
        {"v;h;1;k;3[^/a;b]: 0", ";", 4, {"v", "h", "1", "k", "3[^/a;b]: 0"}},
        {"a;b", ";", 0, {"a;b"}},
        {"a;b", "", -1, {"a;b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, c.separator, c.maxsplit), c.pieces) << c.text;

    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    // A final line break is followed by one more, empty line, unlike in Python's splitlines().
    EXPECT_EQ(split_lines("a\n"), (V{"a", ""}));
    EXPECT_EQ(split_lines(""), (V{""}));
    EXPECT_EQ(split_lines("a\rb"), (V{"a\rb"})) << "a lone carriage return ends no line";
}

TEST(ReplaceAll, EveryOccurrenceLeftToRight) {
    // In "aaa" the first two letters are replaced and the search goes on behind them, which leaves
    // one a: "ba". An empty search text changes nothing instead of matching between the
    // characters.
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    } cases[] = {
        {"Intel(R) Xeon(R) CPU", "(R)", "", "Intel Xeon CPU"},
        {"aaa", "aa", "b", "ba"},
        {"a.b", ".", "..", "a..b"},  // replacements are not searched again
        {"text", "", "x", "text"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::txt::replace_all(c.text, c.from, c.to), c.want) << c.text << " " << c.from;
}

// ---------------------------------------------------------------------------
// Plurals and repeated words

TEST(Pluralize, Endings) {
    struct Case {
        std::string noun;
        long long value;
        std::string suffix, result;
    };
    // Only the value 1 is singular, so 0 and -1 take the plural. A suffix without a comma is added
    // for the plural alone; with a comma, the part before it is the singular ending and the part
    // after it the plural one: "cand" with "y" or "ies".
    const Case cases[] = {
        {"vote", 0, "s", "votes"},   {"vote", 1, "s", "vote"},     {"vote", 2, "s", "votes"},
        {"vote", -1, "s", "votes"},  {"class", 2, "es", "classes"}, {"cand", 1, "y,ies", "candy"},
        {"cand", 3, "y,ies", "candies"}, {"", 1, "is,are", "is"},  {"", 0, "is,are", "are"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pluralize(c.noun, c.value, c.suffix), c.result) << c.noun << " " << c.value;

    EXPECT_EQ(pluralize("vote", 1), "vote");
    EXPECT_EQ(pluralize("vote", 1u), "vote");
    EXPECT_EQ(pluralize("vote", std::size_t{5}), "votes");
    // The fraction is cut off before the comparison: 1.9 counts as 1 and 0.5 as 0.
    EXPECT_EQ(pluralize("day", 1.9), "day");
    EXPECT_EQ(pluralize("day", 0.5), "days");
    EXPECT_EQ(pluralize("day", 2.0), "days");
    EXPECT_EQ(pluralize("user", "1"), "user");
    // Blanks around the number, a sign and leading zeros are allowed in a text value. The long
    // value further down does not fit 64 bits and must still give the plural, not an error.
    EXPECT_EQ(pluralize("user", " +01 "), "user");
    EXPECT_EQ(pluralize("user", "2"), "users");
    EXPECT_EQ(pluralize("user", "-1"), "users");
    EXPECT_EQ(pluralize("user", "100000000000000000000000000001"), "users");
}

TEST(Pluralize, Failures) {
    try {
        (void)pluralize("x", 1, "a,b,c");
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pluralize: suffix \"a,b,c\" has more than one comma");
    }
    // A text must be an integer as a whole: "1.0" fails although the double 1.9 is accepted, and
    // so does a sign or a blank without digits.
    for (const char* value : {"1.0", "one", "", " ", "+", "1 1"}) {
        try {
            (void)pluralize("user", value);
            FAIL() << value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("pluralize: value \"") + value + "\" is not an integer");
        }
    }
    // NaN and infinity have no integer part that could be compared with 1.
    EXPECT_THROW((void)pluralize("x", std::nan("")), std::invalid_argument);
    EXPECT_THROW((void)pluralize("x", std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
}

TEST(Uniq, FirstOccurrenceOfEachWord) {
    // Words end at white space only, so the dot belongs to "test." and the second "test." is
    // dropped as a repeat.
    EXPECT_EQ(uniq("This is a test. This is a second test."), "This is a test. second");
    EXPECT_EQ(uniq("  b  a\n\tb a c  "), "b a c");
    EXPECT_EQ(uniq(""), "");
    EXPECT_EQ(uniq("Test test TEST"), "Test test TEST");
}

TEST(Identifier, TextsThatReduceAlikeGetDifferentNames) {
    struct Case {
        const char* text;
        const char* name;
    };
    // Without dots and colon the first two addresses both read 100018443; only the part after the
    // "_" keeps them apart.
    const Case cases[] = {
        {"10.0.0.1:8443", "100018443_f6f6fce7a20537e5"},
        {"10.0.0.18:443", "100018443_82ddd694361099c6"},
        {"fw-01.example.org", "fw01exampleorg_4d1a8eb6efcc00dc"},
        {"", "_da39a3ee5e6b4b0d"},
    };
    for (const auto& c : cases) EXPECT_EQ(identifier(c.text), c.name) << c.text;

    // Outside text of any length and bytes stays a plain name; texts that
    // share their first 64 readable characters still differ.
    const std::string long_a = std::string(100, 'a') + "-1", long_b = std::string(100, 'a') + "-2";
    // Index 64 holds the "_", so substr(65) is the suffix; this checks where the readable part is
    // cut without spelling the suffix out.
    EXPECT_EQ(identifier(long_a), std::string(64, 'a') + "_" + identifier(long_a).substr(65));
    EXPECT_NE(identifier(long_a), identifier(long_b));
    const std::string odd = identifier("x'; DROP TABLE t; --\n\xff\"");
    // The last 17 characters are the "_" and the 16 behind it; before them only the letters of the
    // input are left.
    EXPECT_EQ(odd.substr(0, odd.size() - 17), "xDROPTABLEt");
    EXPECT_EQ(odd.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Regular expressions

TEST(CompileRegex, ErrorTextsNameTheExpression) {
    auto with_key = compile_regex("(", "--match");
    ASSERT_FALSE(with_key.ok);
    // After a failed compilation the value is an empty Regex, which tests as false.
    EXPECT_FALSE(with_key.value);
    EXPECT_EQ(with_key.error,
              "`(` (--match) contains one or more errors: missing closing parenthesis");

    auto without_key = compile_regex("a[b");
    ASSERT_FALSE(without_key.ok);
    EXPECT_EQ(without_key.error,
              "`a[b` contains one or more errors: missing terminating ] for character class");

    // Given an expression as text, match_regex() also has to compile it, so a faulty one is
    // reported in its result, worded as compile_regex() words it.
    auto matched = match_regex("(?<x", "abc", "--ignore-regex");
    ASSERT_FALSE(matched.ok);
    EXPECT_EQ(matched.error,
              "`(?<x` (--ignore-regex) contains one or more errors: "
              "syntax error in subpattern name (missing terminator?)");
}

TEST(CompileRegex, ListGivesOneResultPerItem) {
    // The faulty second item does not stop the list, and the results keep the order of the input:
    // index 1 carries the error and index 2 is usable.
    auto results = compile_regex(std::vector<std::string>{"^a", "(", "b$"}, "--ignore");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_FALSE(results[1].ok);
    EXPECT_EQ(results[1].error,
              "`(` (--ignore) contains one or more errors: missing closing parenthesis");
    EXPECT_TRUE(results[2].ok);
    EXPECT_TRUE(results[0].value.found_in("abc"));
    EXPECT_TRUE(results[2].value.found_in("cab"));
    EXPECT_TRUE(compile_regex(std::vector<std::string>{}).empty());
}

TEST(MatchRegex, AnchoredAtTheStart) {
    struct Case {
        const char* expression;
        const char* text;
        std::optional<std::string> match;
    };
    // A match must begin at the first character but need not reach the end. "x|b" checks that the
    // anchor holds for the whole alternation: a "^" merely put in front would bind to x alone and
    // let b match at position 1.
    const Case cases[] = {
        {"b", "abc", std::nullopt},
        {"a", "abc", "a"},
        {"a.", "abc", "ab"},
        {"c$", "abc", std::nullopt},
        {"", "abc", ""},
        {"(?i)ABC", "abc", "abc"},
        {"ABC", "abc", std::nullopt},
        {"\\w+(?=:)", "key: value", "key"},
        {"x|b", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = match_regex(c.expression, c.text);
        ASSERT_TRUE(r.ok) << c.expression << ": " << r.error;
        // No match is a successful result without a value, which has to stay distinct from the
        // empty match that the expression "" gives.
        ASSERT_EQ(r.value.has_value(), c.match.has_value()) << c.expression;
        if (c.match) {
            EXPECT_EQ(r.value->str(), *c.match) << c.expression;
        }
    }
}

TEST(Regex, MatchSearchAndFoundIn) {
    auto regex = compile_regex("(\\d+) ms").value;
    EXPECT_FALSE(regex.match("took 15 ms"));
    auto found = regex.search("took 15 ms, then 20 ms");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->str(1), "15");
    // "took " fills bytes 0 to 4. end() is one past the last matched byte, 5 + 5 = 10, so it can
    // be passed on as the start of the next search.
    EXPECT_EQ(found->start(), 5u);
    EXPECT_EQ(found->end(), 10u);
    auto next = regex.search("took 15 ms, then 20 ms", found->end());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->str(1), "20");
    // A start beyond the end of the text finds nothing and does not throw.
    EXPECT_FALSE(regex.search("took 15 ms", 99));
    EXPECT_TRUE(regex.found_in("took 15 ms"));
    EXPECT_FALSE(regex.found_in("took ms"));

    auto compiled = match_regex(regex, "7 ms left");
    ASSERT_TRUE(compiled.ok);
    ASSERT_TRUE(compiled.value);
    EXPECT_EQ(compiled.value->str(1), "7");
}

TEST(Regex, GroupsByNumberAndName) {
    auto regex = compile_regex("(?<name>\\w+)=(?:(\\d+)|(?P<word>[a-z]+))").value;
    auto m = regex.match("size=42");
    ASSERT_TRUE(m);
    // Group 0 is the whole match, so the three groups of the expression make a size of 4.
    EXPECT_EQ(m->size(), 4u);
    EXPECT_EQ(m->group(0), "size=42");
    EXPECT_EQ(m->group("name"), "size");
    EXPECT_EQ(m->group(2), "42");
    // The digits matched, so group 3 took no part: group() tells this with nullopt, str() flattens
    // it to "" and start() gives npos. A group the expression does not have throws instead.
    EXPECT_EQ(m->group("word"), std::nullopt);
    EXPECT_EQ(m->str("word"), "");
    EXPECT_EQ(m->start(3), std::string_view::npos);
    EXPECT_THROW((void)m->group(4), std::out_of_range);
    EXPECT_THROW((void)m->group("nope"), std::out_of_range);

    // The match owns its texts: the subject and the expression may be gone.
    std::optional<Match> kept;
    {
        std::string subject = "mode=auto";
        kept = compile_regex("(?<name>\\w+)=(?<value>\\w+)").value.match(subject);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->group("value"), "auto");
}

TEST(Regex, CaseAndUnicode) {
    auto plain = compile_regex("stopped").value;
    // The second argument, the key for error texts, is left empty to reach the options.
    auto folded = compile_regex("stopped", {}, {.ignore_case = true}).value;
    EXPECT_FALSE(plain.found_in("Service STOPPED"));
    EXPECT_TRUE(folded.found_in("Service STOPPED"));
    // Characters, not bytes: "." is one character, \w and case folding know
    // letters beyond ASCII.
    EXPECT_EQ(compile_regex("^caf.$").value.match("caf\xC3\xA9")->str(), "caf\xC3\xA9");
    EXPECT_EQ(compile_regex("\\w+").value.match("Gr\xC3\xBC\xC3\x9F" "e!")->str(),
              "Gr\xC3\xBC\xC3\x9F" "e");
    // C3 9C is Ü and C3 BC is ü; they match only if case is folded by character, since folding
    // ASCII letters alone would leave them different.
    EXPECT_TRUE(compile_regex("(?i)\xC3\x9C").value.found_in("\xC3\xBC"));
    // Invalid bytes in the subject are no error; they match nothing.
    EXPECT_EQ(compile_regex("ab+").value.search("\xFF" "abb\xFE")->str(), "abb");
    EXPECT_FALSE(compile_regex("^.").value.found_in("\xFF"));
}

TEST(Regex, LargeSubjectsGiveTheSameMatches) {
    // Enough text that the expression is handed to the JIT on the way: every
    // match is still found, anchoring still holds, invalid bytes still miss.
    std::string body;
    int lines = 0;
    for (; body.size() < 600 * 1024; ++lines)
        body += "unit-" + std::to_string(lines) + ".service loaded \xFF active\n";
    // In each line "loaded " is followed by FF, which neither .? nor \s? can take, so no line
    // matches and the count below must be 0.
    auto regex = compile_regex("(?m)^unit-(\\d+)\\.service loaded .?\\s?active$").value;
    int found = 0;
    std::size_t pos = 0;
    while (auto m = regex.search(body, pos)) {
        ASSERT_EQ(m->str(1), std::to_string(found));
        pos = m->end();
        ++found;
    }
    EXPECT_EQ(found, 0);

    auto unit = compile_regex("unit-(\\d+)\\.service").value;
    // Each search starts where the last match ended, and group 1 must equal the running count, so
    // a skipped or repeated line shows at once.
    for (pos = 0, found = 0; auto m = unit.search(body, pos); ++found) {
        ASSERT_EQ(m->str(1), std::to_string(found));
        pos = m->end();
    }
    EXPECT_EQ(found, lines);
    // The body starts with "unit-0". Without its first character it starts with "nit-0", which an
    // anchored match must reject while a search still finds "unit-1".
    EXPECT_TRUE(unit.match(body));
    EXPECT_FALSE(unit.match(body.substr(1)));
    EXPECT_TRUE(unit.found_in(body.substr(1)));
}

TEST(Regex, RunawayBacktrackingIsAnErrorNotAMiss) {
    // The 40 letters can be shared out between the inner and the outer + in 2^39 ways, and the "!"
    // keeps $ from matching after any of them, so the matcher runs into its limit.
    const std::string subject = std::string(40, 'a') + "!";
    auto regex = compile_regex("(a+)+$").value;
    try {
        (void)regex.found_in(subject);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "`(a+)+$` could not be matched: match limit exceeded");
    }
    // The failure that found_in() throws arrives here as an error result, with the key added.
    auto r = match_regex("(a+)+$", subject, "--match");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "`(a+)+$` (--match) could not be matched: match limit exceeded");
}

TEST(Regex, EmptyAndMovedFromRaise) {
    Regex empty;
    // A default Regex holds no expression: it tests as false, and searching with it raises
    // logic_error instead of passing for a miss.
    EXPECT_FALSE(empty);
    EXPECT_THROW((void)empty.found_in("x"), std::logic_error);

    auto regex = compile_regex("x").value;
    // Moving hands over a working expression together with its text, by construction here and by
    // assignment below.
    Regex moved = std::move(regex);
    EXPECT_TRUE(moved.found_in("x"));
    EXPECT_EQ(moved.pattern(), "x");
    Regex assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.found_in("x"));
}

TEST(CharCount, CharactersAsShownWithStrayBytesCountingOneEach) {
    // A byte outside a valid character counts by itself, so E2 82 without its third byte is 2,
    // although to_bytes() turns the same two bytes into a single "?".
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA4x", 2},                      // a two-byte character
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},           // two three-byte characters
        {"\xF0\x9F\x98\x80", 1},                // a four-byte character
        {"\xE2\x82", 2},                        // cut short: two stray bytes
        {"\xFF\xC3", 2},                        // no start byte, a start without its end
        {"\xED\xA0\x80", 3},                    // an encoded surrogate is no character
        {"\xE0\x80\x80", 3},                    // overlong
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(lib::txt::char_count(text), count) << text;
}

}  // namespace
