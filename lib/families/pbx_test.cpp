/*
 * Tests the text helpers and the cache key with literal input, without network or cache. Most
 * tests walk a table of cases and print the input on a failure, so a broken row can be told from
 * the others. The rows fix the exact treatment of blanks, line breaks and keys that resemble each
 * other, which plugins depend on when they read a section's lines.
 */
#include "lib/families/pbx.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(Pbx, CutSection) {
    // One answer holds the awkward forms together: section names that begin alike, an empty line,
    // "\r\n" endings and a last line without a break. "starface_backups" is absent, and
    // "starface_" is only the beginning of other headers, so both must give nothing.
    const std::string answer =
        "<<<check_mk>>>\nVersion: 2.0\n"
        "<<<starface_java>>>\njava_heap_memory 1/2\n"
        "<<<starface>>>\nowner \"A\"\n\nraid_diagnosis HEALTHY\n"
        "<<<starface_database>>>\nopened_connections 1\r\nidle_connections 5\r\n"
        "<<<starface_peers>>>\n3 sip peers [Monitored: 2 online, 1 offline Unmonitored: 0 online, 0 offline]";
    struct Case {
        const char* name;
        Lines lines;
    };
    const Case cases[] = {
        // The name before "_java" is not mistaken for it, and the last line
        // before the next section comes whole.
        {"starface", {"owner \"A\"", "raid_diagnosis HEALTHY"}},
        {"starface_java", {"java_heap_memory 1/2"}},
        {"starface_database", {"opened_connections 1", "idle_connections 5"}},
        // The last section runs to the end, without a closing line break.
        {"starface_peers", {"3 sip peers [Monitored: 2 online, 1 offline Unmonitored: 0 online, 0 offline]"}},
        {"starface_backups", {}},
        {"starface_", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::pbx::cut_section(answer, c.name), c.lines) << c.name;
    // A header followed by a blank line gives the same result as no answer at all; telling the two
    // apart is left to the caller.
    EXPECT_EQ(lib::pbx::cut_section("<<<starface>>>\n\n<<<starface_java>>>\n", "starface"), Lines{});
    EXPECT_EQ(lib::pbx::cut_section("", "starface"), Lines{});
    // Blanks are content: only lines without any character are left out.
    EXPECT_EQ(lib::pbx::cut_section("<<<starface_channels>>>\n \nSIP/1\n", "starface_channels"),
              (Lines{" ", "SIP/1"}));
}

TEST(Pbx, ValueOfAKeyValueLine) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // Only one blank belongs to the key, so the second one before "2 days" stays in the value. In
    // "owner owner x owner " three pieces "owner " go, and "x " remains.
    const Case cases[] = {
        {"owner \"Example GmbH\"", "owner", "\"Example GmbH\""},
        {"asterisk_uptime  2 days ", "asterisk_uptime", " 2 days "},
        {"unavailable_accounts ", "unavailable_accounts", ""},
        {"unavailable_accounts", "unavailable_accounts", ""},
        // Every "<key> " goes, wherever it stands.
        {"owner owner x owner ", "owner", "x "},
        // A key followed by other text than a blank stays.
        {"total_accounts_x 5", "total_accounts", "total_accounts_x 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::pbx::value_of(c.line, c.key), c.value) << c.line;
    // Both "/0" are removed, not just the first, which leaves "25".
    EXPECT_EQ(lib::pbx::remove_all("25/0/0", "/0"), "25");
    EXPECT_EQ(lib::pbx::remove_all("abc", ""), "abc");
}

TEST(Pbx, SplitAtSingleBlanks) {
    // Two blanks in a row enclose an empty word, so later words keep their place by position.
    EXPECT_EQ(lib::pbx::split_blanks("a  b c"), (std::vector<std::string_view>{"a", "", "b", "c"}));
    EXPECT_EQ(lib::pbx::split_blanks(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(lib::pbx::split_blanks("x "), (std::vector<std::string_view>{"x", ""}));
}

TEST(Pbx, Numbers) {
    struct Case {
        const char* text;
        lib::base::Value::Kind kind;
        const char* shown;
    };
    using K = lib::base::Value::Kind;
    // The kind is checked besides the text, since an integer must not become a decimal number.
    // 1710000000000 does not fit into 32 bits.
    const Case cases[] = {
        {"536870912", K::Int, "536870912"}, {"-1", K::Int, "-1"},          {" 30 ", K::Int, "30"},
        {"1.5", K::Float, "1.5"},           {"1710000000000", K::Int, "1710000000000"},
    };
    for (const auto& c : cases) {
        const auto v = lib::pbx::number(c.text, "x");
        EXPECT_EQ(v.kind(), c.kind) << c.text;
        EXPECT_EQ(v.text(), c.shown) << c.text;
    }
    // Text after or before the digits must be refused, so a reader that stops at the first odd
    // character and returns 12 or 1 would fail here.
    for (const char* bad : {"", "12a", "a12", "1/2"}) {
        try {
            (void)lib::pbx::number(bad, "Heap max");
            // Reached only when nothing was thrown; without it a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Heap max is not a number: \"") + bad + "\"");
        }
    }
}

TEST(Pbx, CacheKeyTellsPbxsBehindOneNameApart) {
    lib::pbx::Options a;
    lib::pbx::Options other_port = a;
    other_port.PORT = 6557;
    lib::pbx::Options v6 = a;
    v6.USE_IPV6 = true;
    // Names that hold the separators must not meet another PBX's key.
    lib::pbx::Options tricky = a;
    // This host name equals the whole key of the default options. Its own key is
    // "localhost:6556/ipv4:6556/ipv4", so the two still differ.
    tricky.HOSTNAME = "localhost:6556/ipv4";
    const std::set<std::string> keys = {lib::pbx::cache_key(a), lib::pbx::cache_key(other_port),
                                        lib::pbx::cache_key(v6), lib::pbx::cache_key(tricky)};
    // The set merges equal keys, so a size of 4 means that no two of them are the same.
    EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
