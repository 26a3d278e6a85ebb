#include "lib/net/xml.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/core/jsonpath.hpp"

namespace {

namespace xml = lib::xml;

// The dictionary view of a document's top element, counted in its budget.
nlohmann::ordered_json view(xml::Document& doc) { return xml::to_dict(*doc, doc->document_element()); }

TEST(Xml, ParsesAndFindsByWholeName) {
    auto doc = xml::parse(
        "<rss xmlns:atom='http://www.w3.org/2005/Atom'><channel><atom:link href='x'/>"
        "<title>News &amp; more</title><item><title><![CDATA[A <b>bold</b> one]]></title></item>"
        "<item><title>Two<i> parts</i></title></item></channel></rss>");
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(xml::text(xml::find(*doc.value, "title")), "News & more");
    EXPECT_FALSE(xml::find(*doc.value, "link"));  // only atom:link is there
    const auto items = xml::find_all(*doc.value, "item");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(xml::text(items[0].child("title")), "A <b>bold</b> one");
    EXPECT_EQ(xml::text(items[1].child("title")), "Two parts");
}

// Nothing is read from outside and no entity is expanded: neither an
// external one nor one defined inside the document, however often it nests.
TEST(Xml, LoadsNoDtdAndExpandsNoEntities) {
    const std::string external =
        "<?xml version='1.0'?><!DOCTYPE feed [<!ENTITY secret SYSTEM 'file:///etc/passwd'>"
        "<!ENTITY remote SYSTEM 'http://127.0.0.1:9/x.dtd'>]><feed><title>&secret;&remote;</title></feed>";
    auto doc = xml::parse(external);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(xml::text(xml::find(*doc.value, "title")), "&secret;&remote;");

    const std::string laughs =
        "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><r>&c;</r>";
    doc = xml::parse(laughs);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(xml::text(doc.value->document_element()), "&c;");
}

TEST(Xml, Errors) {
    const std::pair<const char*, const char*> cases[] = {
        {"<feed><title>x</feed>", "XML error: Start-end tags mismatch at byte 16"},
        {"", "XML error: No document element found at byte 0"},
        {"just text", "XML error: No document element found at byte 9"},
    };
    for (const auto& [text, error] : cases) {
        auto doc = xml::parse(text);
        EXPECT_FALSE(doc.ok) << text;
        EXPECT_EQ(doc.error, error) << text;
    }
}

TEST(Xml, HtmlText) {
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Update <b>now</b>!</p>", "Update now!"},
        {"A &amp; B &lt;tag&gt; &#228;&#x00FC; caf&eacute;", "A & B <tag> äü caf&eacute;"},
        {"x<!-- <p>hidden</p> -->y", "xy"},
        {"a<script type='x'>alert('<p>')</script>b<STYLE>p{}</STYLE>c", "abc"},
        {"1 < 2 & 3", "1 < 2 & 3"},
        {"&nbsp;", "\u00a0"},
        {"&#0;&#xD800;", "\ufffd\ufffd"},
        {"a<>b</>c", "abc"},
        {"x<SCRIPT>if (a<b) {}</Script >y", "xy"},
        {"x<style/>y</style>z", "xyz"},  // self-closed: nothing to skip
        {"x<style>never closed", "x"},
        {"a < b < c > d < e", "a  d < e"},
        {"&amp &ampx; &averyveryverylong; &#12345678901;", "&amp &ampx; &averyveryverylong; &#12345678901;"},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(xml::html_text(html), text) << html;
}

// The dictionary view of appliance answers: maps of child elements, lists
// for repeated names (however many), leaves as text, CDATA as text, empty
// leaves as null, attributes and stray text left out.
TEST(Xml, DictionaryView) {
    auto doc = xml::parse(
        "<QDocRoot version='1'><authPassed><![CDATA[1]]></authPassed><empty/><blank></blank>"
        "<list><entry><n>1</n></entry><entry><n>2</n></entry><entry><n/></entry></list>"
        "<one><entry a='x'>text<n>only</n></entry></one><pair><v>a</v><w/><v>b</v></pair></QDocRoot>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto dict = view(doc.value);
    EXPECT_EQ(dict.dump(),
              R"({"authPassed":"1","empty":null,"blank":null,)"
              R"("list":{"entry":[{"n":"1"},{"n":"2"},{"n":null}]},)"
              R"("one":{"entry":{"n":"only"}},"pair":{"v":["a","b"],"w":null}})");
}

std::string nested(int depth, std::string_view inner = "x") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    text += inner;
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// As deep as JSON may nest and no deeper: a document nested 50 000 levels
// (350 KB) is refused whole, before any walk through it could take a
// stack frame per level.
TEST(Xml, RefusesDeepNesting) {
    for (const int depth : {lib::jsonpath::MAX_DEPTH + 1, 50000}) {
        try {
            (void)xml::parse("<r>" + nested(depth - 1) + "</r>");
            ADD_FAILURE() << depth << " levels were parsed";
        } catch (const lib::jsonpath::TooDeep& e) {
            EXPECT_STREQ(e.what(), "XML nested deeper than 100 levels");
        }
    }
    // Text and comments beside the elements do not count as levels.
    auto doc = xml::parse("<r><!-- c -->" + nested(lib::jsonpath::MAX_DEPTH - 1, "<![CDATA[deep]]>") + "t</r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto root = doc.value->document_element();
    EXPECT_EQ(xml::text(root), "deept");
    EXPECT_EQ(xml::find_all(root, "a").size(), std::size_t(lib::jsonpath::MAX_DEPTH - 1));
    EXPECT_EQ(xml::text(xml::find(root, "a")), "deep");
    EXPECT_NO_THROW((void)xml::to_dict(*doc.value, root));
}

std::string repeated(std::string_view part, std::size_t n) {
    std::string text;
    text.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) text += part;
    return text;
}

constexpr std::size_t MiB = std::size_t{1} << 20;

// A declaration that has the text converted (once it holds a byte past
// ASCII).
const std::string LATIN1 = "<?xml version='1.0' encoding='ISO-8859-1'?>";

// Latin-1 text as UTF-16 (little-endian, with its byte order mark).
std::string utf16le(std::string_view latin1) {
    std::string out = "\xFF\xFE";
    for (const char c : latin1) {
        out += c;
        out += '\0';
    }
    return out;
}

// The same, big-endian.
std::string utf16be(std::string_view latin1) {
    std::string out = "\xFE\xFF";
    for (const char c : latin1) {
        out += '\0';
        out += c;
    }
    return out;
}

// Latin-1 text as UTF-32, little-endian, without a byte order mark.
std::string utf32le(std::string_view latin1) {
    std::string out;
    for (const char c : latin1) {
        out += c;
        out.append(3, '\0');
    }
    return out;
}

// A document and what is read from it have one budget, checked while they
// are built: a few bytes of text make a node of 64 bytes, an element's
// first text takes none of its own. The text itself does not count, so a
// long text in one element passes, and so do references, read in place; a
// text converted to UTF-8 counts whole while the bytes it came from are
// held (two bytes for each Latin-1 character past ASCII), before it is
// converted, and so does a text made UTF-8 (three bytes of U+FFFD for each
// byte that is not).
TEST(Xml, DocumentsHaveABudget) {
    const std::pair<const char*, std::string> within[] = {
        {"empty elements", "<r>" + repeated("<i/>", 300000) + "</r>"},
        {"elements with text", "<r>" + repeated("<i>x</i>", 300000) + "</r>"},
        {"attributes", "<r" + repeated(" a=''", 500000) + "/>"},
        {"comments take no node", "<r>" + repeated("<!---->", 2 * MiB) + "</r>"},
        {"a long text", "<r>" + std::string(15 * MiB, 'x') + "</r>"},
        {"a long Latin-1 text", LATIN1 + "<r>" + std::string(11 * MiB, '\xE9') + "</r>"},
        {"a long Latin-1 text in ASCII", LATIN1 + "<r>\xE9" + std::string(15 * MiB, 'x') + "</r>"},
        {"a long UTF-16 text", utf16le("<r>" + std::string(7 * MiB, '\xE9') + "</r>")},
        {"references to no character", "<r>" + repeated("&#x110000;", 1600000) + "</r>"},
    };
    const std::pair<const char*, std::string> past[] = {
        {"more empty elements", "<r>" + repeated("<i/>", 500000) + "</r>"},
        {"15 MiB of empty items", "<rss><channel>" + repeated("<item/>", 15 * MiB / 7) + "</channel></rss>"},
        {"more elements with text", "<r>" + repeated("<i>x</i>", 500000) + "</r>"},
        {"more attributes", "<r" + repeated(" a=''", 700000) + "/>"},
        {"more empty elements in Latin-1", LATIN1 + "<r>\xE9" + repeated("<i/>", 500000) + "</r>"},
        {"a Latin-1 text of 13 MiB", LATIN1 + "<r>" + std::string(13 * MiB, '\xE9') + "</r>"},
        {"16 MiB in Latin-1", LATIN1 + "<r>" + std::string(16 * MiB - LATIN1.size() - 7, '\xE9') + "</r>"},
        {"bytes that are not UTF-8", "<r>" + std::string(9 * MiB, '\xFF') + "</r>"},
    };
    for (const auto& [name, text] : within) {
        auto doc = xml::parse(text);
        EXPECT_TRUE(doc.ok) << name << ": " << doc.error;
    }
    for (const auto& [name, text] : past) {
        try {
            (void)xml::parse(text);
            ADD_FAILURE() << name << " was parsed";
        } catch (const lib::jsonpath::TooLarge& e) {
            EXPECT_STREQ(e.what(), "XML takes more than 24 MiB to decode") << name;
        }
    }
    try {
        (void)xml::parse(past[0].second, "The answer of https://feeds.example.com/");
        ADD_FAILURE() << "parsed past the budget";
    } catch (const lib::jsonpath::TooLarge& e) {
        EXPECT_STREQ(e.what(), "The answer of https://feeds.example.com/ takes more than 24 MiB to decode");
    }
    // The budget is the document's own: a document read after one refused,
    // or beside another, has all of it.
    auto first = xml::parse(within[0].second);
    auto second = xml::parse(within[0].second);
    EXPECT_TRUE(first.ok && second.ok);
}

// One text of 16 MiB, in each encoding a document comes in, is read with
// its dictionary view (its text converted to UTF-8 takes no more than its
// own bytes, which are given up). A text of 1 MiB reads the same from all
// three.
TEST(Xml, LongTextsInEveryEncoding) {
    const auto document = [&](const std::string& declaration, std::size_t bytes, char unit) {
        const std::string head = declaration + "<QDocRoot><authPassed>1</authPassed><text>";
        const std::string tail = "</text></QDocRoot>";
        return head + std::string(bytes - head.size() - tail.size(), unit) + tail;
    };
    const std::pair<const char*, std::string> texts[] = {
        {"UTF-8", document("<?xml version='1.0' encoding='UTF-8'?>", 16 * MiB, 'a')},
        {"UTF-16", utf16le(document("<?xml version='1.0' encoding='UTF-16'?>", 8 * MiB - 1, '\xE9'))},
    };
    for (const auto& [name, text] : texts) {
        ASSERT_LE(text.size(), 16 * MiB) << name;
        auto doc = xml::parse(text, "The answer of https://nas.example.com/");
        ASSERT_TRUE(doc.ok) << name << ": " << doc.error;
        EXPECT_GT(view(doc.value)["text"].get_ref<const std::string&>().size(), 15 * MiB) << name;
    }
    std::string e_acute;
    for (std::size_t i = 0; i < MiB / 2; ++i) e_acute += "\xC3\xA9";
    const std::pair<const char*, std::string> small[] = {
        {"UTF-8", "<r><t>" + e_acute + "</t></r>"},
        {"Latin-1", LATIN1 + "<r><t>" + std::string(MiB / 2, '\xE9') + "</t></r>"},
        {"UTF-16", utf16le("<r><t>" + std::string(MiB / 2, '\xE9') + "</t></r>")},
    };
    for (const auto& [name, text] : small) {
        auto doc = xml::parse(text);
        ASSERT_TRUE(doc.ok) << name << ": " << doc.error;
        EXPECT_EQ(view(doc.value)["t"], e_acute) << name;
        EXPECT_EQ(xml::text(doc.value->document_element()), e_acute) << name;
    }
}

// Bytes read with the charset named beside them: the text of <r>'s <t>.
struct TextCase {
    const char* name;
    std::string bytes;
    const char* charset;
    std::string t;
};

void expect_texts(std::span<const TextCase> cases) {
    for (const auto& c : cases) {
        auto doc = xml::parse(c.bytes, "XML", c.charset);
        if (!doc.ok) {
            ADD_FAILURE() << c.name << ": " << doc.error;
            continue;
        }
        EXPECT_EQ(xml::text(doc.value->document_element().child("t")), c.t) << c.name;
    }
}

// The charset a text is read in, as RFC 7303 reads an XML answer: a byte
// order mark first, then the charset named beside the bytes (an answer's
// Content-Type), then the declaration, else UTF-8. Any charset the
// converter knows counts; one it does not know counts as none.
TEST(Xml, ReadInTheCharsetItsBytesCarry) {
    const std::string cafe = "Caf\xC3\xA9 n\xC3\xA9";  // "Café né"
    const std::string euro = "Caf\xC3\xA9 \xE2\x82\xAC";  // "Café €"
    const auto declared = [](const char* encoding, const std::string& t) {
        return fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?><r><t>{}</t></r>", encoding, t);
    };
    const TextCase cases[] = {
        {"UTF-8 named over a Latin-1 declaration", declared("ISO-8859-1", cafe), "utf-8", cafe},
        {"US-ASCII named over a Latin-1 declaration", declared("ISO-8859-1", "Cafe"), "us-ascii", "Cafe"},
        {"Latin-1 named, no declaration", "<r><t>Caf\xE9 n\xE9</t></r>", "iso-8859-1", cafe},
        {"Latin-1 named over a UTF-8 declaration", declared("UTF-8", "Caf\xE9 n\xE9"), "latin1", cafe},
        {"windows-1252 named", "<r><t>Caf\xE9 \x80</t></r>", "windows-1252", euro},
        {"a UTF-16 mark over a Latin-1 name", utf16le(declared("UTF-16", "Caf\xE9 n\xE9")), "iso-8859-1", cafe},
        {"a UTF-16 mark over a windows-1252 name", utf16be("<r><t>Caf\xE9 n\xE9</t></r>"), "windows-1252", cafe},
        {"a UTF-8 mark over a Latin-1 name", "\xEF\xBB\xBF" + declared("ISO-8859-1", cafe), "iso-8859-1", cafe},
        {"UTF-16 named, no mark", utf16be("<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "utf-16", cafe},
        {"UTF-16 named, little-endian without a mark", utf16le("<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "utf-16", cafe},
        {"UTF-32 named, little-endian without a mark", utf32le("<r><t>Caf\xE9 n\xE9</t></r>"), "UTF-32", cafe},
        {"UTF-16 named, little-endian without a mark, a line break first",
         utf16le("\n<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "utf-16", cafe},
        {"UTF-16 named, little-endian without a mark, blanks first", utf16le("  <r><t>Caf\xE9 n\xE9</t></r>").substr(2),
         "utf-16", cafe},
        {"UTF-16 named, big-endian without a mark, a line break first",
         utf16be("\r\n<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "utf-16", cafe},
        {"UTF-32 named, little-endian without a mark, a line break first", utf32le("\n<r><t>Caf\xE9 n\xE9</t></r>"),
         "utf-32", cafe},
        {"UTF-32 named, little-endian without a mark, blanks first", utf32le(" \t<r><t>Caf\xE9 n\xE9</t></r>"),
         "UTF-32", cafe},
        {"ISO-2022-JP named", "<r><t>\x1b$BF|K\\8l\x1b(B</t></r>", "iso-2022-jp", "日本語"},
        {"ISO-2022-KR named", "\x1b$)C<r><t>\x0eGQ19\x0f</t></r>", "ISO-2022-KR", "한국"},
        {"a name the converter does not know", declared("ISO-8859-1", "Caf\xE9 n\xE9"), "x-unheard-of", cafe},
        {"Latin-1 declared", declared("ISO-8859-1", "Caf\xE9 n\xE9"), "", cafe},
        {"latin1 declared", declared("latin1", "Caf\xE9 n\xE9"), "", cafe},
        {"windows-1252 declared", declared("windows-1252", "Caf\xE9 \x80"), "", euro},
        {"ISO-8859-15 declared", declared("ISO-8859-15", "Caf\xE9 \xA4"), "", euro},
        {"UTF-16 declared in ASCII bytes", declared("UTF-16", cafe), "", cafe},
        {"ISO-2022-JP declared", declared("ISO-2022-JP", "\x1b$BF|K\\8l\x1b(B"), "", "日本語"},
        {"UTF-16 by its mark", utf16le("<r><t>Caf\xE9 n\xE9</t></r>"), "", cafe},
        {"UTF-16 without a mark", utf16le("<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "", cafe},
        {"UTF-16 without a mark, a line break first", utf16le("\n<r><t>Caf\xE9 n\xE9</t></r>").substr(2), "", cafe},
        {"UTF-32 without a mark, blanks first", utf32le("  <r><t>Caf\xE9 n\xE9</t></r>"), "", cafe},
        {"nothing named", "<r><t>" + cafe + "</t></r>", "", cafe},
    };
    expect_texts(cases);

    // A text in UTF-8 costs no conversion: 15 MiB of it is read whatever
    // its declaration says, where reading it as Latin-1 would take twice
    // its size.
    const std::string long_text = LATIN1 + "<r>" + repeated("\xC3\xA9", 15 * (MiB / 2)) + "</r>";
    EXPECT_TRUE(xml::decode(long_text, "XML", "utf-8").ok);
    EXPECT_EQ(xml::decode(long_text, "XML").error, "XML takes more than 24 MiB to decode");
}

// Every name and text of a document is UTF-8, whatever its bytes hold: a
// sequence that is not valid in the charset the text is read in reads as
// U+FFFD (one for each maximal part of a character cut short, as decoders
// read them), in an element's first text and its later ones, CDATA, names
// and attributes, and so in the dictionary view; a character reference to
// no character (NUL, a surrogate, past U+10FFFF) as one U+FFFD, the text
// after it kept. CDATA holds no references.
TEST(Xml, TextsAreAlwaysUtf8) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const TextCase cases[] = {
        {"a Latin-1 byte in UTF-8", "<r><t>Caf\xE9!</t></r>", "", "Caf" + r + "!"},
        {"a character cut short", "<r><t>a\xE2\x82</t></r>", "utf-8", "a" + r},
        {"a later text and CDATA", "<r><t>a<b/>\xFF<![CDATA[\xC3]]></t></r>", "", "a" + r + r},
        {"a byte past ASCII in US-ASCII", "<r><t>Caf\xC3\xA9</t></r>", "us-ascii", "Caf" + r + r},
        {"a byte windows-1252 leaves undefined", "<r><t>A\x81" "B</t></r>", "windows-1252", "A" + r + "B"},
        {"a byte Shift_JIS cannot start with", "<r><t>A\xA0" "B</t></r>", "shift_jis", "A" + r + "B"},
        // windows-1258 holds a letter for a combining mark that may follow.
        {"a letter windows-1258 holds before an undefined byte", "<r><t>xa\x81y</t></r>", "windows-1258",
         "xa" + r + "y"},
        {"a reference to a surrogate", "<r><t>&#xD800;x</t></r>", "", r + "x"},
        {"a reference past U+10FFFF", "<r><t>&#x110000;</t></r>", "", r},
        {"a reference to NUL", "<r><t>before&#0;after</t></r>", "", "before" + r + "after"},
        {"a reference of more digits than a word holds", "<r><t>&#4294967361;&#0000065;</t></r>", "", r + "A"},
        {"references in a later text and CDATA", "<r><t>a<b/>&#x10FFFF;&lt;&#xDFFF;<![CDATA[&#0;&amp;]]></t></r>", "",
         "a\xF4\x8F\xBF\xBF<" + r + "&#0;&amp;"},
    };
    expect_texts(cases);

    auto doc = xml::parse("<r \xE9='\xFF&#xDFFF;'><n\xE9>x\xE9</n\xE9><m>y<!---->\xE9</m></r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const xml::Node root = doc.value->document_element();
    EXPECT_EQ(std::string(root.first_attribute().name()), r);
    EXPECT_EQ(std::string(root.first_attribute().value()), r + r);
    EXPECT_EQ(view(doc.value).dump(), "{\"n" + r + "\":\"x" + r + "\",\"m\":\"y" + r + "\"}");
}

// decode() gives the budget's text as a failure, from parse() and from a
// view the reader takes, and hands a text that is no XML to the reader.
TEST(Xml, DecodeFailsWithTheBudgetsText) {
    const std::string source = "The answer of https://adc.example.com/access/listvs";
    const std::string too_large = source + " takes more than 24 MiB to decode";
    const std::string many_nodes = "<r>" + repeated("<i/>", 500000) + "</r>";
    const std::string long_items = "<r>" + repeated("<i>" + std::string(100, 'a') + "</i>", 120000) + "</r>";

    auto plain = xml::decode(many_nodes, source);
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.error, too_large);

    const auto read = [&](lib::Result<xml::Document> doc) -> lib::Result<nlohmann::ordered_json> {
        if (!doc.ok) return lib::fail("no XML: " + doc.error);
        return lib::ok(view(doc.value));
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"too many nodes", many_nodes, too_large},
        {"a view too large", long_items, too_large},
        {"no XML", "<r>", "no XML: XML error: Start-end tags mismatch at byte 2"},
    };
    for (const auto& c : cases) {
        auto decoded = xml::decode(c.text, source, "", read);
        EXPECT_FALSE(decoded.ok) << c.name;
        EXPECT_EQ(decoded.error, c.error) << c.name;
    }
    auto fine = xml::decode("<r><a>1</a></r>", source, "", read);
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.value["a"], "1");
}

// The dictionary view counts in its document's budget: elements with long
// texts make values larger than their nodes, so a document is read whose
// view does not fit beside it.
TEST(Xml, DictionaryViewHasABudget) {
    const std::string item = "<i>" + std::string(100, 'a') + "</i>";
    auto small = xml::parse("<r>" + repeated(item, 50000) + "</r>");
    ASSERT_TRUE(small.ok) << small.error;
    EXPECT_EQ(view(small.value)["i"].size(), 50000u);
    auto large = xml::parse("<r>" + repeated(item, 120000) + "</r>", "The answer of https://nas.example.com/");
    ASSERT_TRUE(large.ok) << large.error;
    try {
        (void)view(large.value);
        ADD_FAILURE() << "a view past the budget";
    } catch (const lib::jsonpath::TooLarge& e) {
        EXPECT_STREQ(e.what(), "The answer of https://nas.example.com/ takes more than 24 MiB to decode");
    }
}

// An element of many children of distinct names: each child is found
// among the others by an index, so the view takes a time that grows with
// their number alone, and room for them is taken once.
TEST(Xml, DictionaryViewOfManyChildren) {
    std::string children;
    for (int i = 0; i < 100000; ++i) children += "<k" + std::to_string(i) + "/>";
    auto doc = xml::parse("<r>" + children + "</r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto dict = view(doc.value);
    const auto& members = dict.get_ref<const nlohmann::ordered_json::object_t&>();
    ASSERT_EQ(members.size(), 100000u);
    EXPECT_EQ(members.front().first, "k0");
    EXPECT_EQ(members.back().first, "k99999");
    EXPECT_EQ(members.begin()[51234].first, "k51234");
    EXPECT_TRUE(members.begin()[51234].second.is_null());
}

// A name seen again among many others still makes one list, in the place of
// its first element, whether the names come in runs or mixed.
TEST(Xml, RepeatedNamesAmongManyChildren) {
    std::string children;
    for (int i = 0; i < 40; ++i) children += "<k" + std::to_string(i) + ">" + std::to_string(i) + "</k" + std::to_string(i) + ">";
    children += "<k3>again</k3><k39>last</k39><k3>third</k3><new/><new/>";
    auto doc = xml::parse("<r>" + children + "</r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto dict = view(doc.value);
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        expected += "\"k" + n + "\":" + (i == 3 ? R"(["3","again","third"])" : i == 39 ? R"(["39","last"])" : "\"" + n + "\"") + ",";
    }
    EXPECT_EQ(dict.dump(), expected + "\"new\":[null,null]}");
}

// The walks keep document order and stay inside the element they start at.
TEST(Xml, WalksStayBelowTheirElement) {
    auto doc = xml::parse("<r><a><b>1</b><c><b>2</b></c></a><b>3</b><a><b>4</b></a></r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto first_a = xml::find(*doc.value, "a");
    const auto inside = xml::find_all(first_a, "b");
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(xml::text(inside[1]), "2");
    EXPECT_EQ(xml::text(first_a), "12");
    EXPECT_EQ(xml::find_all(*doc.value, "b").size(), 4u);
    EXPECT_EQ(xml::text(*doc.value), "1234");
    EXPECT_FALSE(xml::find(inside[0], "b"));
}

TEST(Xml, PathLookup) {
    auto doc = xml::parse("<r><func><ownContent><root><v>7</v></root></ownContent></func><x><y>1</y><y>2</y></x></r>");
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto root = doc.value->document_element();
    EXPECT_EQ(xml::text(xml::path(root, "func/ownContent/root/v")), "7");
    EXPECT_EQ(xml::text(xml::path(root, "x/y")), "1");
    EXPECT_FALSE(xml::path(root, "func/root/v"));   // one level per name, not anywhere below
    EXPECT_FALSE(xml::path(root, "func/ownContent/root/v/w"));
    EXPECT_EQ(xml::path(root, ""), root);
}

}  // namespace
