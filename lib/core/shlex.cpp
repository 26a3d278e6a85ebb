/*
 * Splits a command text into words by shell quoting rules and writes words back as text that
 * splits into the same words. split() walks the text once, and adjoining quoted and plain pieces
 * gather in one pending word until a separator or the end of the text closes it. quote() protects
 * a single word, and join() builds a line from quoted words.
 */
#include "lib/core/shlex.hpp"

#include <algorithm>

namespace lib::shlex {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters a backslash escapes inside double quotes; before any other one
// the backslash stays.
bool escapable_in_double_quotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

Result<std::vector<std::string>> split(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun, even if it is still empty ('')
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (is_separator(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // word gathers in it.
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) return fail("No escaped character");
            // An escaped line break adds nothing and does not begin a word, so a text of just that
            // pair gives no words.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return fail("No closing quotation");
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) return fail("No closing quotation");
                const char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // A backslash as the last character of the text fails the bounds check, is taken
                // literally, and the loop then reports the open quote.
                if (d == '\\' && i + 1 < n && escapable_in_double_quotes(text[i + 1])) {
                    if (text[i + 1] != '\n') word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return ok(std::move(words));
}

std::string quote(std::string_view text) {
    const auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        // Closes the single quotes, adds the quote character inside double quotes, and opens
        // single quotes again.
        if (c == '\'') quoted += "'\"'\"'";
        else quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        // quote() gives at least two quote characters for an empty word, so the line is empty only
        // before the first word.
        if (!line.empty()) line += ' ';
        line += quote(word);
    }
    return line;
}

}  // namespace lib::shlex
