/*
 * Converts between bytes in a named encoding and UTF-8 text, and trims, splits, searches, escapes
 * and formats such text. Character-wise work goes through utf8_step(), which also measures broken
 * sequences, so that loops can move past them. encoding_of() sorts an encoding name into UTF-8,
 * Latin-1 or ASCII, which are converted here, or into the rest, which go to the Iconv wrapper.
 * Decoding often runs a counting pass first and then fills a block of just that size, so the
 * counting and the building functions must stay in step. No mutable state survives a call, but the
 * splitting and stripping functions return views into the caller's text, which has to outlive
 * them.
 */
#include "lib/core/txt.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/numbers.hpp"
#include "lib/core/sha1.hpp"

// iconv is referenced weakly: a fully static program does not link it (glibc's
// static iconv loads the gconv modules of whatever glibc the host has, which
// need not be the one it was built with) and then converts only the encodings
// this module knows itself; a dynamically linked program gets the C library's.
#pragma weak iconv_open
#pragma weak iconv
#pragma weak iconv_close

namespace lib::txt {

std::string_view lstrip(std::string_view text) {
    // Blank or empty text gives npos, which substr() would answer with an exception, so that case
    // returns an empty view instead.
    auto pos = text.find_first_not_of(WHITESPACE);
    return pos == std::string_view::npos ? std::string_view{} : text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
    auto pos = text.find_last_not_of(WHITESPACE);
    return pos == std::string_view::npos ? std::string_view{} : text.substr(0, pos + 1);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::string lower(std::string_view text) {
    std::string out(text);
    // Only A to Z change. Bytes from 0x80 up pass through, so multi-byte UTF-8 characters stay
    // whole and the length stays the same.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    // Folding never changes a length, so texts of different sizes cannot be equal, and the loop
    // below may index both with one counter. Letters outside ASCII must match byte for byte.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : char(c); });
    return out;
}

namespace {

// One step through UTF-8 text: a valid character (its code point and length),
// or an invalid sequence, whose length is that of its longest start that could
// still have become valid (at least one byte), the unit that a decoder's
// replacement character stands for.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Needs i < s.size(), since the first byte is read unchecked; the bytes after it are checked. For
// E2 82 AC the lead byte gives cp = 2, then 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC,
// with length 3. The length is at least 1 even for an invalid step, which is what makes the loops
// that add it to their position end.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t cp;
    // C0 and C1 are not accepted as lead bytes: they could only spell code points below 0x80,
    // which have a one-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // The narrowed second byte keeps out forms that are longer than needed (after E0 and F0),
        // the surrogates D800 to DFFF (after ED) and code points above 10FFFF (after F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // k is the number of bytes that were still good, so the byte that broke the sequence is
        // not swallowed: E2 82 41 gives an invalid step of length 2, and the next step starts at
        // 41, the letter "A".
        if (i + k >= s.size()) return {0, k, false};
        unsigned b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

std::size_t utf8_length(std::string_view text, std::size_t at) {
    const Utf8Step step = utf8_step(text, at);
    // Zero can stand for "invalid" because a valid character has at least one byte. As with
    // utf8_step(), `at` must lie inside the text.
    return step.valid ? step.length : 0;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // A shortcut for ASCII, which spares the full step for the bytes that are the most
        // frequent in plain text.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t char_count(std::string_view text) {
    size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t len = utf8_length(text, i);
        // Each byte that starts no valid character counts as one and is passed alone. A cut-off E2
        // 82 thus counts as two here, while printable() takes the same sequence as one.
        i += len ? len : 1;
    }
    return count;
}


namespace detail {
std::string signed_text(long long value) { return base::num2str(value); }
std::string unsigned_text(unsigned long long value) { return base::num2str(value); }
std::string float_text(double value) { return base::num2str(value); }
}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// UTF-8

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The length of valid_utf8(text), counted without building it.
std::size_t valid_utf8_size(std::string_view text) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        // An invalid sequence counts as the three bytes of U+FFFD whatever its own length: E2 82
        // 41 gives 3 + 1 = 4.
        size += step.valid ? step.length : REPLACEMENT_CHARACTER.size();
        i += step.length;
    }
    return size;
}

// White space as str.split() without arguments sees it: ASCII white space,
// the separators \x1c to \x1f, and Unicode's white space characters.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// ---------------------------------------------------------------------------
// Encodings

enum class Encoding { Utf8, Latin1, Ascii, Other };

// Compares names without regard to case, "-", "_", blanks and dots, so "ISO-8859-1" becomes
// "iso88591" and is Latin-1. Other characters stay in the key: a name with a suffix such as
// "//IGNORE" matches no list and ends up as Other, and so does an empty name.
Encoding encoding_of(std::string_view name) {
    std::string key;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ' && c != '.') key += c;
    key = lower(key);
    static constexpr std::string_view utf8[] = {"utf8", "u8", "utf", "cp65001"};
    static constexpr std::string_view latin1[] = {"latin1",  "latin",  "l1",           "iso88591",
                                                  "iso8859", "8859",   "iso885911987", "isoir100",
                                                  "cp819",   "ibm819", "csisolatin1"};
    static constexpr std::string_view ascii[] = {
        "ascii", "usascii", "us",      "646",      "ansix341968", "ansix341986",
        "cp367", "ibm367",  "csascii", "iso646us", "isoir6",      "iso646irv1991"};
    auto in = [&](const auto& names) {
        return std::find(std::begin(names), std::end(names), key) != std::end(names);
    };
    if (in(utf8)) return Encoding::Utf8;
    if (in(latin1)) return Encoding::Latin1;
    if (in(ascii)) return Encoding::Ascii;
    return Encoding::Other;
}

// A conversion by the C library's iconv; empty when there is none for the
// pair of encodings (or no iconv in this program).
class Iconv {
public:
    Iconv(const std::string& to, const std::string& from) {
        // The weak symbols are null when no iconv was linked, and calling one would crash.
        // Returning here leaves cd_ at -1, the same value iconv_open() gives on failure, so both
        // cases read as "no conversion".
        if (iconv_open == nullptr || iconv == nullptr || iconv_close == nullptr) return;
        cd_ = iconv_open(to.c_str(), from.c_str());
    }
    ~Iconv() {
        if (*this) iconv_close(cd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    explicit operator bool() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `in` from position `pos` on, handing each converted piece to
    // `put` (a std::string_view). Stops at the end (0) or at a sequence it
    // cannot convert (EILSEQ, EINVAL: the errno), leaving `pos` at its start.
    template <class Put>
    int convert(std::string_view in, std::size_t& pos, Put&& put) {
        // iconv() takes a non-const pointer by its signature but does not write to the input.
        char* src = const_cast<char*>(in.data() + pos);
        std::size_t src_left = in.size() - pos;
        while (true) {
            char buffer[4096];
            char* dst = buffer;
            std::size_t dst_left = sizeof buffer;
            std::size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
            // errno is read right after the call, before put() runs code that might change it. A
            // result other than -1 is a count of inexact conversions, not an error.
            int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
            // Handed over before the error is looked at, because iconv() may have converted a good
            // part of the input before it stopped, and that part is already consumed.
            put(std::string_view(buffer, static_cast<std::size_t>(dst - buffer)));
            pos = in.size() - src_left;
            // E2BIG only says that the buffer is full: src and src_left have moved on, and the
            // next round continues there with an empty buffer.
            if (error != E2BIG) return error;
        }
    }
    int convert(std::string_view in, std::size_t& pos, std::string& out) {
        return convert(in, pos, [&out](std::string_view piece) { out += piece; });
    }
    // Ends the output in the initial shift state, with what the conversion
    // still holds (a decoder that waits for a combining mark holds the
    // last letter), and starts over.
    template <class Put>
    void finish(Put&& put) {
        char buffer[64];
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        // A null input asks iconv() to write what it holds and to go back to its initial state;
        // the same descriptor can then start on unrelated input.
        iconv(cd_, nullptr, nullptr, &dst, &dst_left);
        put(std::string_view(buffer, static_cast<std::size_t>(dst - buffer)));
    }
    void finish(std::string& out) {
        finish([&out](std::string_view piece) { out += piece; });
    }

private:
    // Holds -1 until iconv_open() succeeds; the destructor and operator bool depend on this value.
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Decodes `bytes` in `encoding` by iconv, handing each piece of the text to
// `put` (a std::string_view): converted ones, and for each byte that cannot
// be decoded the byte as it is or U+FFFD. False when the encoding cannot be
// used.
template <class Put>
bool through_iconv(std::string_view bytes, std::string_view encoding, Invalid invalid, Put put) {
    // iconv takes suffixes such as "//IGNORE" as orders; no charset has a "/".
    if (encoding.empty() || encoding.find('/') != std::string_view::npos) return false;
    Iconv cd("UTF-8", std::string(encoding));
    if (!cd) return false;
    std::size_t pos = 0;
    std::optional<bool> resets;  // whether ending the shift state loses nothing
    while (pos < bytes.size()) {
        if (cd.convert(bytes, pos, put) == 0 || pos >= bytes.size()) break;
        // What the conversion holds (a letter waiting for a combining mark)
        // comes before the byte it could not convert, as it comes at the
        // end. A conversion in which ASCII bytes are not themselves may be in
        // a shift state (ISO-2022, UTF-7) that the next bytes are read in:
        // it stays.
        if (!resets) resets = keeps_ascii(encoding);
        if (*resets) cd.finish(put);
        // Works byte by byte: two bytes that cannot be decoded, one after the other, give two
        // replacement characters. The step of one byte also means that each round gets further, so
        // the loop ends.
        put(invalid == Invalid::Keep ? bytes.substr(pos, 1) : REPLACEMENT_CHARACTER);
        ++pos;
    }
    cd.finish(put);
    return true;
}

// Runs the whole conversion and adds up the sizes of its pieces without storing them, so it costs
// as much time as decoding. Gives nullopt where through_iconv() cannot use the encoding.
std::optional<std::size_t> other_size(std::string_view bytes, std::string_view encoding, Invalid invalid) {
    std::size_t size = 0;
    if (!through_iconv(bytes, encoding, invalid, [&size](std::string_view piece) { size += piece.size(); }))
        return std::nullopt;
    return size;
}

// The text is built in one block of its size, counted first: a text grown
// as it is converted holds its old block and the new one at once.
std::optional<std::string> decode_other(std::string_view bytes, std::string_view encoding, Invalid invalid) {
    // The same `invalid` must go to both passes: a kept byte counts 1 and a replaced one 3, so the
    // reserved size would be off otherwise.
    const auto size = other_size(bytes, encoding, invalid);
    if (!size) return std::nullopt;
    std::string out;
    out.reserve(*size);
    if (!through_iconv(bytes, encoding, invalid, [&out](std::string_view piece) { out += piece; }))
        return std::nullopt;
    return out;
}

std::size_t past_ascii(std::string_view bytes) {
    return static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

// Latin-1 bytes from 0x80 up are code points 0x80 to 0xFF, which take two bytes in UTF-8: the 4
// bytes of "caf\xE9" become 4 + 1 = 5.
std::size_t latin1_size(std::string_view bytes) { return bytes.size() + past_ascii(bytes); }

// Text in a single-byte encoding whose characters are the code points below
// `limit` (0x100 for Latin-1, 0x80 for ASCII).
std::string encode_low(std::string_view text, char32_t limit) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            // As long as each valid character fits, invalid bytes go through unchanged, so bytes
            // that decoding kept come out as they went in.
            out.append(text, i, step.length);
        } else if (step.code_point < limit) {
            out += static_cast<char>(step.code_point);
        } else {
            // A character the encoding lacks: every character it lacks, and
            // every invalid sequence (read as U+FFFD), becomes "?".
            out.clear();
            for (std::size_t k = 0; k < text.size();) {
                Utf8Step s = utf8_step(text, k);
                out += s.valid && s.code_point < limit ? static_cast<char>(s.code_point) : '?';
                k += s.length;
            }
            return out;
        }
        i += step.length;
    }
    return out;
}

// Follows the plan of encode_low() with iconv: a first pass that passes invalid bytes through,
// and, once a character cannot be converted, a second one over the whole text with "?" in the
// gaps. Without a usable conversion the text is returned unchanged.
std::string encode_other(std::string_view text, std::string_view encoding) {
    Iconv cd{std::string(encoding), "UTF-8"};
    if (!cd) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool lacking = false;
    for (std::size_t i = 0; i < text.size() && !lacking;) {
        Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            out.append(text, i, step.length);
            i += step.length;
            continue;
        }
        std::size_t end = i;
        // Collects valid characters up to the next invalid sequence, so that iconv() is given
        // well-formed UTF-8 only and the raw bytes are copied around it.
        while (end < text.size()) {
            Utf8Step next = utf8_step(text, end);
            if (!next.valid) break;
            end += next.length;
        }
        // The view starts at 0 and not at i because convert() takes and updates a position within
        // the view it is given; this way i remains an offset into the whole text.
        std::string_view run = text.substr(0, end);
        if (cd.convert(run, i, out) != 0) lacking = true;
    }
    if (!lacking) {
        cd.finish(out);
        return out;
    }

    std::string question;
    // The failed pass may have left the descriptor in a shift state. Finishing it resets it, and
    // what it writes is thrown away by the clear().
    cd.finish(question);
    question.clear();
    std::size_t qpos = 0;
    // The replacement itself has to be in the target encoding, where it need not be the single
    // byte 3F: in UTF-16LE it is 3F 00.
    cd.convert("?", qpos, question);
    cd.finish(question);
    out.clear();
    // With invalid sequences turned into U+FFFD first, a stop can only be due to a character the
    // target cannot take. U+FFFD gets the same "?" if the target lacks it.
    std::string replaced = valid_utf8(text);
    std::size_t pos = 0;
    while (pos < replaced.size()) {
        if (cd.convert(replaced, pos, out) == 0 || pos >= replaced.size()) break;
        out += question;
        // Skips the whole character, not one byte, or the next conversion would start in the
        // middle of a sequence.
        pos += utf8_step(replaced, pos).length;
    }
    cd.finish(out);
    return out;
}

// ---------------------------------------------------------------------------
// Lists and maps in their bracketed text form

void append_repr(std::string& out, std::string_view s) {
    // Double quotes are used only when they save escaping: it's becomes "it's", while a text with
    // both kinds of quote gets single quotes outside and \' inside.
    char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos)
                     ? '"'
                     : '\'';
    out += quote;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            // Gives control characters as two hex digits, such as \x1b for escape. Bytes from 0x80
            // up are copied in the last branch, so UTF-8 stays readable.
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    out += quote;
}

// Calls itself for the items of arrays and objects, with `nested` set, so a string is quoted
// inside a container but bare on its own: "a" gives a, while ["a", 1] gives ['a', 1]. Object
// members come in insertion order, since ordered_json keeps it. The recursion goes as deep as the
// value is nested.
void append_value(std::string& out, const nlohmann::ordered_json& value, bool nested) {
    using nlohmann::ordered_json;
    switch (value.type()) {
        case ordered_json::value_t::string:
            if (nested)
                append_repr(out, value.get_ref<const std::string&>());
            else
                out += value.get_ref<const std::string&>();
            break;
        case ordered_json::value_t::boolean:
            out += bool2str(value.get<bool>());
            break;
        case ordered_json::value_t::number_integer:
            out += base::num2str(value.get<std::int64_t>());
            break;
        case ordered_json::value_t::number_unsigned:
            out += base::num2str(value.get<std::uint64_t>());
            break;
        case ordered_json::value_t::number_float:
            out += base::num2str(value.get<double>());
            break;
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item, true);
            }
            out += ']';
            break;
        }
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, key);
                out += ": ";
                append_value(out, item, true);
            }
            out += '}';
            break;
        }
        case ordered_json::value_t::binary:
            out += value.dump();
            break;
        case ordered_json::value_t::null:
        case ordered_json::value_t::discarded:
            out += NONE;
            break;
    }
}

}  // namespace

// Chooses the shortest form by the size of the code point: 0x20AC is below 0x10000 and gives E0 |
// 2, 80 | 02 and 80 | 2C, that is E2 82 AC. The value is not checked, so callers must pass a code
// point that UTF-8 may hold.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string json2str(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value, false);
    return out;
}

// The result is nullopt only for an encoding that has to go through iconv and cannot be used
// there. Undecodable bytes are no failure: `invalid` decides whether they stay or become U+FFFD.
std::optional<std::string> decode(std::string_view bytes, std::string_view encoding, Invalid invalid) {
    switch (encoding_of(encoding)) {
        case Encoding::Utf8:
            if (invalid == Invalid::Keep || is_utf8(bytes)) return std::string(bytes);
            return valid_utf8(bytes);
        case Encoding::Ascii: {  // ASCII bytes are UTF-8; the others are kept or replaced
            if (invalid == Invalid::Keep) return std::string(bytes);
            std::string out;
            // Each byte from 0x80 up grows from one byte to the three of U+FFFD, hence two more
            // for each.
            out.reserve(bytes.size() + 2 * past_ascii(bytes));
            for (char c : bytes) {
                if (static_cast<unsigned char>(c) < 0x80)
                    out += c;
                else
                    out += REPLACEMENT_CHARACTER;
            }
            return out;
        }
        case Encoding::Latin1: {
            std::string out;
            out.reserve(latin1_size(bytes));
            // Every byte is a Latin-1 character, so nothing can be invalid and `invalid` plays no
            // part. The cast to unsigned char keeps 0xE9 from turning into a huge code point where
            // char is signed.
            for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
            return out;
        }
        case Encoding::Other:
            break;
    }
    return decode_other(bytes, txt::strip(encoding), invalid);
}

std::optional<std::string> decode(std::string&& bytes, std::string_view encoding, Invalid invalid) {
    // The caller's buffer is handed on without a copy when decoding would not change a byte: the
    // encoding is UTF-8 or ASCII, and either invalid bytes are kept or there are none. In the
    // other cases `bytes` has not been moved from and is still whole for the call below.
    if (keeps_bytes(encoding) && (invalid == Invalid::Keep || (encoding_of(encoding) == Encoding::Utf8
                                                                   ? is_utf8(bytes)
                                                                   : past_ascii(bytes) == 0)))
        return std::move(bytes);
    return decode(std::string_view(bytes), encoding, invalid);
}

// Must agree case by case with decode(): a change in how one of them treats invalid bytes belongs
// in both. For encodings other than the three known here it runs the full conversion to count.
std::optional<std::size_t> decoded_size(std::string_view bytes, std::string_view encoding, Invalid invalid) {
    switch (encoding_of(encoding)) {
        case Encoding::Utf8: return invalid == Invalid::Keep ? bytes.size() : valid_utf8_size(bytes);
        case Encoding::Ascii: return invalid == Invalid::Keep ? bytes.size() : bytes.size() + 2 * past_ascii(bytes);
        case Encoding::Latin1: return latin1_size(bytes);
        case Encoding::Other: break;
    }
    return other_size(bytes, txt::strip(encoding), invalid);
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(valid_utf8_size(text));
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid)
            out.append(text, i, step.length);
        else
            out += REPLACEMENT_CHARACTER;
        i += step.length;
    }
    return out;
}

// Latin-1 is left out because its bytes from 0x80 up become two bytes each in UTF-8.
bool keeps_bytes(std::string_view encoding) {
    const Encoding kind = encoding_of(encoding);
    return kind == Encoding::Utf8 || kind == Encoding::Ascii;
}

bool keeps_ascii(std::string_view encoding) {
    if (encoding_of(encoding) != Encoding::Other) return true;
    const std::string_view name = strip(encoding);
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    Iconv cd("UTF-8", std::string(name));
    if (!cd) return false;
    // Passes only if the bytes are consumed without an error and come out unchanged. finish()
    // belongs to the test, as it brings out held-back output, and it also resets the descriptor,
    // so one trial cannot affect the next.
    const auto reads_as_itself = [&cd](std::string_view bytes) {
        std::string out;
        std::size_t pos = 0;
        const bool whole = cd.convert(bytes, pos, out) == 0 && pos == bytes.size();
        cd.finish(out);
        return whole && out == bytes;
    };
    // A byte alone too: an escape or shift byte (ISO-2022's ESC, SO) read
    // among the others may pass for itself, but alone it starts a sequence
    // that never ends.
    std::string all;
    // NUL is not part of the trial; the bytes 1 to 0x7F are.
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    if (!reads_as_itself(all)) return false;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!reads_as_itself(std::string_view(all).substr(i, 1))) return false;
    return true;
}

std::string to_text(std::string_view bytes, std::string_view encoding) {
    auto text = decode(bytes, encoding);
    // With an encoding that cannot be used the bytes are returned as they are, so the caller gets
    // no sign that nothing was decoded.
    return text ? std::move(*text) : std::string(bytes);
}

std::string to_bytes(std::string_view text, std::string_view encoding) {
    switch (encoding_of(encoding)) {
        case Encoding::Utf8:
            return std::string(text);
        case Encoding::Latin1:
            return encode_low(text, 0x100);
        case Encoding::Ascii:
            return encode_low(text, 0x80);
        case Encoding::Other:
            break;
    }
    return encode_other(text, encoding);
}

// ---------------------------------------------------------------------------

std::string extract_str(std::string_view text, std::string_view from, std::string_view to,
                        bool include_fromto, bool be_tolerant) {
    // Takes the first `from` and the first `to` after it, so both marks may be the same: "a|b|c"
    // with "|" twice gives "b", or "|b|" with include_fromto. An empty result may mean a missing
    // mark or nothing between the marks.
    std::size_t from_pos = text.find(from);
    if (from_pos == std::string_view::npos) return {};
    std::size_t inner = from_pos + from.size();
    std::size_t to_pos = text.find(to, inner);
    if (to_pos == std::string_view::npos) {
        if (!be_tolerant) return {};
        // A missing `to` is taken to lie at the end of the text.
        return std::string(text.substr(include_fromto ? from_pos : inner));
    }
    if (include_fromto) return std::string(text.substr(from_pos, to_pos + to.size() - from_pos));
    return std::string(text.substr(inner, to_pos - inner));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    // An empty `from` would be found at position 0 for ever; the check ends the loop at once and
    // the text is returned unchanged. Each round cuts the handled part off the front of the view,
    // so inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t pos = text.find(from); !from.empty() && pos != std::string_view::npos;
         pos = text.find(from)) {
        out.append(text.substr(0, pos)).append(to);
        text.remove_prefix(pos + from.size());
    }
    out.append(text);
    return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = utf8_step(text, i);
        // An invalid sequence counts as part of a word. Testing step.valid first matters, as
        // code_point is 0 and means nothing for such a step.
        bool space = step.valid && is_space(step.code_point);
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = i;
        }
        i += step.length;
    }
    // A word that runs up to the end of the text meets no space that would close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator, int maxsplit) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // pieces.size() equals the number of cuts made so far. With maxsplit 1, "a,b,c" gives "a" and
    // "b,c"; a negative value sets no limit.
    while (maxsplit < 0 || pieces.size() < static_cast<std::size_t>(maxsplit)) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos || separator.empty()) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    // The rest is added even when empty, so there is at least one piece, and a separator at the
    // end yields an empty last one.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines = split(text, "\n");
    for (auto& line : lines)
        if (line.ends_with('\r')) line.remove_suffix(1);
    return lines;
}

std::vector<std::vector<std::string>> mltext2array(std::string_view text, bool skip_header,
                                                   int sort_key) {
    constexpr std::string_view edges = " \t\r\n";
    // Trimming the ends first means that blank lines around the table make no rows and are not
    // mistaken for the header. Blank lines inside it remain as rows without words.
    std::size_t first = text.find_first_not_of(edges);
    text = first == std::string_view::npos
               ? std::string_view{}
               : text.substr(first, text.find_last_not_of(edges) - first + 1);

    std::vector<std::vector<std::string>> rows;
    bool header = skip_header;
    for (std::size_t pos = 0;;) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (!header) {
            auto& row = rows.emplace_back();
            for (std::string_view word : split_words(line)) row.emplace_back(word);
        }
        header = false;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // -1 stands for "do not sort", so it cannot be used to sort by the last word; other negative
    // keys count from the end.
    if (sort_key == -1) return rows;

    // Resolve the key per row first, so that a short row raises before any
    // sorting and names the line it came from.
    std::vector<std::size_t> index(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        long long size = static_cast<long long>(rows[r].size());
        // With sort_key -2 a row of 3 words is sorted by word 3 - 2 = 1, its second. A row without
        // that position raises, and its number in the message starts at 1 and does not count a
        // skipped header.
        long long k = sort_key < 0 ? size + sort_key : sort_key;
        if (k < 0 || k >= size)
            throw std::out_of_range(
                fmt::format("mltext2array: row {} has {} word(s), none at sort position {}", r + 1,
                            size, sort_key));
        index[r] = static_cast<std::size_t>(k);
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    // Row numbers are sorted rather than rows, because index[] goes by the original row number.
    // The words compare as text, so "10" comes before "9", and rows with equal keys keep their
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return rows[a][index[a]] < rows[b][index[b]];
    });
    std::vector<std::vector<std::string>> sorted;
    sorted.reserve(rows.size());
    // `order` holds each row number once, so no row is moved from twice.
    for (std::size_t r : order) sorted.push_back(std::move(rows[r]));
    return sorted;
}

namespace {

std::string pluralize_for(std::string_view noun, bool one, std::string_view suffix) {
    // Without a comma the suffix is the plural ending and the singular has none. With one, "y,ies"
    // turns "cit" into "city" or "cities".
    std::string_view singular, plural = suffix;
    if (std::size_t comma = suffix.find(','); comma != std::string_view::npos) {
        if (suffix.find(',', comma + 1) != std::string_view::npos)
            throw std::invalid_argument(
                fmt::format("pluralize: suffix \"{}\" has more than one comma", suffix));
        singular = suffix.substr(0, comma);
        plural = suffix.substr(comma + 1);
    }
    std::string out(noun);
    out += one ? singular : plural;
    return out;
}

}  // namespace

std::string pluralize(std::string_view noun, long long value, std::string_view suffix) {
    return pluralize_for(noun, value == 1, suffix);
}

std::string pluralize(std::string_view noun, double value, std::string_view suffix) {
    if (!std::isfinite(value))
        throw std::invalid_argument(
            fmt::format("pluralize: value {} is not a number that counts", base::num2str(value)));
    // The fraction is dropped before the comparison, so 1.9 takes the singular, while 0.5 and -1.0
    // take the plural.
    return pluralize_for(noun, std::trunc(value) == 1.0, suffix);
}

std::string pluralize(std::string_view noun, std::string_view value, std::string_view suffix) {
    // An integer as users write it: blanks around it, a sign, digits (of any
    // size: a count too large for 64 bits is still not 1).
    std::string_view digits = strip(value);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument(
            fmt::format("pluralize: value \"{}\" is not an integer", value));
    // Drops leading zeros, so "+001" leaves "1" and is singular. For "000" find_first_not_of()
    // gives npos; the min() turns that into the size, which leaves an empty view and hence the
    // plural.
    std::string_view significant =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    return pluralize_for(noun, !negative && significant == "1", suffix);
}

std::string uniq(std::string_view text) {
    // The set holds views into `text` and not into `out`, whose buffer moves as it grows.
    std::unordered_set<std::string_view> seen;
    std::string out;
    for (std::string_view word : split_words(text)) {
        // The first occurrence of a word decides its place, and the gaps shrink to one blank: "b a
        // b" gives "b a".
        if (!seen.insert(word).second) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string printable(std::string_view text, std::size_t max_chars) {
    constexpr std::string_view CUT = "...";
    std::string out;
    std::size_t chars = 0;
    std::size_t kept = 0;  // bytes of the longest start that leaves room for CUT
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        const char32_t cp = step.code_point;
        const bool control = step.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029);
        std::string piece;
        if (!control)
            piece = text.substr(i, step.length);
        else if (cp == '\n')
            piece = "\\n";
        else if (cp == '\r')
            piece = "\\r";
        else if (cp == '\t')
            piece = "\\t";
        else if (cp < 0x80)
            piece = fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else
            piece = fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        // An escape counts with the characters it is written with, so a line break takes 2; any
        // other step counts 1, whatever its bytes.
        const std::size_t width = control ? piece.size() : 1;
        if (chars + width > max_chars) {
            // Only reached when the text does not fit, so a text of exactly max_chars stays uncut.
            // With a limit of 5, "abcdef" fails at "f"; kept stopped after "ab", as 2 + 3 = 5, and
            // the result is "ab...".
            out.resize(kept);
            return out += CUT;
        }
        out += piece;
        chars += width;
        // Recorded after whole pieces only, so the cut cannot split a character or an escape.
        if (chars + CUT.size() <= max_chars) kept = out.size();
        i += step.length;
    }
    return out;
}

std::string printable_whole(std::string_view text) { return printable(text, std::string::npos); }

std::string identifier(std::string_view text) {
    constexpr std::size_t readable = 64;
    constexpr std::size_t digest_digits = 16;
    std::string out;
    for (char c : text) {
        if (out.size() == readable) break;
        // Other characters are dropped, not replaced, so "a-b" and "ab" share the readable part
        // "ab"; the loop stops once 64 characters are kept.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
    }
    out += '_';
    // The digest covers the whole text, including what was dropped or cut above, and that is what
    // tells such names apart. The result has at most 64 + 1 + 16 = 81 characters.
    out += sha1::hexdigest(text).substr(0, digest_digits);
    return out;
}

}  // namespace lib::txt
