/*
 * Tests the splitter and the quoting functions from both sides. Tables fix the exact words, error
 * texts and quoted forms, and the quoted forms are then split again to show that the words
 * survive. The last test also sends a joined line through a real /bin/sh, so it needs a host that
 * has one.
 */
#include "lib/core/shlex.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using lib::shlex::split;
using Words = std::vector<std::string>;

TEST(Shlex, SplitsLikeAPosixShellWithoutExpansion) {
    const std::pair<const char*, Words> cases[] = {
        {"", {}},
        {"  \t\n ", {}},
        {"a b\tc\nd", {"a", "b", "c", "d"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"a'b c'd", {"ab cd"}},
        {"'' \"\" x", {"", "", "x"}},
        {"'it'\\''s'", {"it's"}},
        {"'\\n \" $x'", {"\\n \" $x"}},
        {"\"a \\\" b\"", {"a \" b"}},
        {"\"\\\\ \\$ \\` \\x\"", {"\\ $ ` \\x"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\ b c", {"a b", "c"}},
        {"\\'x \\\"y \\\\z", {"'x", "\"y", "\\z"}},
        {"a\\\nb", {"ab"}},
        {"$HOME * ~ $(id) `id` ${X}", {"$HOME", "*", "~", "$(id)", "`id`", "${X}"}},
        {"ls 2> /dev/null", {"ls", "2>", "/dev/null"}},
        {"ls 2>/dev/null; #x &", {"ls", "2>/dev/null;", "#x", "&"}},
        {"caf\xc3\xa9 \xff", {"caf\xc3\xa9", "\xff"}},
    };
    // Success is asserted before the words are compared, so a refused text shows its error instead
    // of an empty list.
    for (const auto& [text, words] : cases) {
        auto r = split(text);
        ASSERT_TRUE(r.ok) << text << ": " << r.error;
        EXPECT_EQ(r.value, words) << text;
    }
}

TEST(Shlex, OpenQuotesAndTrailingBackslashAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"echo 'a", "No closing quotation"},
        {"echo \"a", "No closing quotation"},
        {"echo \"a\\\"", "No closing quotation"},
        {"echo a'", "No closing quotation"},
        {"echo a\\", "No escaped character"},
    };
    // The third case ends in an escaped double quote, which does not close the string.
    for (const auto& [text, error] : cases) {
        auto r = split(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.error, error) << text;
    }
}

TEST(Shlex, QuoteGivesBackTheSameWords) {
    const std::pair<Words, const char*> cases[] = {
        {{"ssh", "-p", "22", "root@host.example", "a-b_c/d.e:f,g=h+i%j"},
         "ssh -p 22 root@host.example a-b_c/d.e:f,g=h+i%j"},
        {{"", "a b", "grep \"a  b\" | wc -l"}, "'' 'a b' 'grep \"a  b\" | wc -l'"},
        {{"it's", "$(id) `id` $HOME *"}, "'it'\"'\"'s' '$(id) `id` $HOME *'"},
        {{"line\nbreak", "tab\there", "back\\slash"}, "'line\nbreak' 'tab\there' 'back\\slash'"},
    };
    for (const auto& [words, line] : cases) {
        EXPECT_EQ(lib::shlex::join(words), line);
        // Splits the expected line, which the check above has compared with the output of join().
        auto back = split(line);
        ASSERT_TRUE(back.ok) << line;
        EXPECT_EQ(back.value, words) << line;
    }
}

// A quoted word comes back whole through the splitter and through a real
// shell, whatever it holds.
TEST(Shlex, QuotedWordsStayOneWord) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain/path-1.2_x", "plain/path-1.2_x"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(touch x); `y` *", "'$(touch x); `y` *'"},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(lib::shlex::quote(word), quoted) << word;
        // A failed split holds an empty list, which differs from the one expected word, so the
        // success flag needs no check of its own here.
        EXPECT_EQ(split(quoted).value, Words{word}) << word;
    }
    // printf uses its format again for each further argument, so the "|" after each word makes
    // even the empty last word visible as a second "|".
    const Words words = {"printf", "%s|", "a b", "it's", "$HOME", ""};
    // popen() hands its command to a shell too, so the line is read twice: the outer shell strips
    // the quoting added by quote() and passes one argument to -c, and the inner shell splits that
    // into the words. $HOME must stay unexpanded through both.
    FILE* shell = popen(("/bin/sh -c " + lib::shlex::quote(lib::shlex::join(words))).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char buffer[256] = {};
    // The text is built with the length read, so the comparison does not rely on a terminating
    // zero.
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, shell);
    pclose(shell);
    EXPECT_EQ(std::string(buffer, n), "a b|it's|$HOME||");
}

}  // namespace
