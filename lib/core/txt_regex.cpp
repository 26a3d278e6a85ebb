// The regular expressions of module txt, apart from the rest of it so that a
// program that only uses its text helpers does not link PCRE2.
#include "lib/core/txt.hpp"

// Compiles expressions with PCRE2, matches them against byte subjects and copies the outcome into
// Match objects that need neither the subject nor the Regex afterwards. Compilation puts a code
// block and a match data block into a Regex, which frees both. Matching goes through run(), which
// leaves the offsets in that match data and returns a PCRE2 code; the caller sorts it into no
// match, an error or a hit, and collect() must read the offsets before the next run overwrites
// them. Errors are either thrown or returned as a failed Result, with the same wording.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace lib::txt {

namespace {

// The header keeps both handles as void*, so its users need not include pcre2.h; these casts
// restore the real types.
pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* data_of(void* p) { return static_cast<pcre2_match_data*>(p); }

// Serves compile errors (positive codes) and match errors (negative codes) alike. A negative
// length means PCRE2 had no text for the code or the buffer was too small, so the bare number is
// shown.
std::string pcre2_message(int rc) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(rc, buffer, sizeof buffer);
    if (n < 0) return fmt::format("error {}", rc);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// `what` brings its own leading blank and closing colon. Expression "(a" with key "name" starts
// the text as "`(a` (name) contains one or more errors: ".
std::string expression_error(std::string_view expression, std::string_view key,
                             std::string_view what, std::string_view message) {
    std::string out = fmt::format("`{}`", printable_whole(expression));
    if (!key.empty()) out += fmt::format(" ({})", key);
    out += what;
    out += message;
    return out;
}

}  // namespace

Regex::~Regex() { release(); }

// The source keeps null handles, so its destructor frees nothing and a later match on it raises
// std::logic_error. The scan count and JIT flag move along because they describe the code block
// being taken over.
Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      match_data_(std::exchange(other.match_data_, nullptr)),
      scanned_(other.scanned_),
      jit_tried_(other.jit_tried_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    // Without this test a self-assignment would free the very handles it is about to take.
    if (this != &other) {
        release();
        pattern_ = std::move(other.pattern_);
        code_ = std::exchange(other.code_, nullptr);
        match_data_ = std::exchange(other.match_data_, nullptr);
        scanned_ = other.scanned_;
        jit_tried_ = other.jit_tried_;
    }
    return *this;
}

// Both PCRE2 free functions accept null, so this also works for a default-made or moved-from
// Regex.
void Regex::release() noexcept {
    pcre2_match_data_free(data_of(match_data_));
    pcre2_code_free(code_of(code_));
    match_data_ = nullptr;
    code_ = nullptr;
}

// The interpreter first checks the UTF-8 of the subject from the start offset
// to its end on every call (about 1 us per KiB), which makes repeated searches
// through a large text quadratic; the JIT has no such check, but compiling
// for it costs more than a whole run of a few small matches. So an expression
// is compiled for the JIT only once it has been handed that much text; where
// the JIT is unavailable the interpreter goes on.
constexpr std::size_t JIT_AFTER_BYTES = 256 * 1024;

int Regex::run(std::string_view text, std::size_t start, bool anchored) const {
    if (!code_) throw std::logic_error("a regular expression was used before it was compiled");
    // An offset past the end counts as no match instead of a PCRE2 offset error. An offset equal
    // to the size goes on, since an empty match is possible there.
    if (start > text.size()) return PCRE2_ERROR_NOMATCH;
    if (!jit_tried_) {
        // Counts the bytes from the offset to the end, not the bytes really examined. With a 64
        // KiB text searched from 0, the fourth call reaches 256 KiB and already runs with the JIT
        // code, which pcre2_match picks up by itself.
        scanned_ += text.size() - start;
        if (scanned_ >= JIT_AFTER_BYTES) {
            // Set before the attempt and whatever its result, so a failed JIT compilation is not
            // repeated on every call.
            jit_tried_ = true;
            pcre2_jit_compile(code_of(code_), PCRE2_JIT_COMPLETE);
        }
    }
    // A default-made string_view has a null pointer; PCRE2 gets a valid empty subject instead.
    const char* subject = text.data() ? text.data() : "";
    return pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), start,
                       anchored ? PCRE2_ANCHORED : 0, data_of(match_data_), nullptr);
}

void Regex::raise(int rc) const {
    throw std::runtime_error(
        expression_error(pattern_, {}, " could not be matched: ", pcre2_message(rc)));
}

// Needs the rc of a successful run and the same text that run was given, because the offsets refer
// to it. rc is the highest group set plus one: for "(a)|(b)", subject "a" gives 2, so group 2 is
// skipped by number, while "b" gives 3 and group 1 is skipped as unset.
Match Regex::collect(std::string_view text, int rc) const {
    Match m;
    std::uint32_t captures = 0;
    pcre2_pattern_info(code_of(code_), PCRE2_INFO_CAPTURECOUNT, &captures);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_of(match_data_));
    // Sized by the expression, not by the match, so a group that took no part still exists and
    // at() raises only for numbers the expression lacks.
    m.groups_.resize(captures + 1);
    for (std::size_t n = 0; n <= captures; ++n) {
        auto& g = m.groups_[n];
        PCRE2_SIZE s = ovector[2 * n], e = ovector[2 * n + 1];
        // Groups beyond the highest one set in this match are not set.
        if (static_cast<int>(n) >= rc || s == PCRE2_UNSET) continue;
        g.matched = true;
        g.start = s;
        g.end = e;
        // With \K in a look-ahead a match may end before it starts.
        if (e >= s) g.text.assign(text.substr(s, e - s));
    }
    std::uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_of(code_), PCRE2_INFO_NAMECOUNT, &name_count);
    if (name_count > 0) {
        pcre2_pattern_info(code_of(code_), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
        pcre2_pattern_info(code_of(code_), PCRE2_INFO_NAMETABLE, &table);
        for (std::uint32_t k = 0; k < name_count; ++k) {
            PCRE2_SPTR entry = table + k * entry_size;
            // In the 8-bit library an entry starts with the group number in two bytes, high byte
            // first, followed by the zero-terminated name. Bytes 1 and 4 give 256 + 4 = 260.
            std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
            m.names_.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
        }
    }
    return m;
}

std::optional<Match> Regex::match(std::string_view text) const {
    int rc = run(text, 0, true);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) raise(rc);
    return collect(text, rc);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t start) const {
    int rc = run(text, start, false);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) raise(rc);
    return collect(text, rc);
}

// Stops at the return code and never calls collect(), which saves the copies of group texts and
// names.
bool Regex::found_in(std::string_view text) const {
    int rc = run(text, 0, false);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) raise(rc);
    return true;
}

const Match::Group& Match::at(std::size_t n) const {
    if (n >= groups_.size())
        throw std::out_of_range(fmt::format("the regular expression has no group {}", n));
    return groups_[n];
}

std::optional<std::string_view> Match::group(std::size_t n) const {
    const Group& g = at(n);
    if (!g.matched) return std::nullopt;
    // The view points into this Match, so it must not be used after the Match is gone; str() gives
    // a copy.
    return std::string_view(g.text);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
    for (const auto& [group_name, number] : names_)
        if (group_name == name) return group(number);
    throw std::out_of_range(fmt::format("the regular expression has no group named \"{}\"", name));
}

// A group that took no part and one that matched the empty text both give "" here; group() tells
// them apart. An unknown group still raises.
std::string Match::str(std::size_t n) const { return std::string(group(n).value_or("")); }

std::string Match::str(std::string_view name) const {
    return std::string(group(name).value_or(""));
}

std::size_t Match::start(std::size_t n) const { return at(n).start; }
std::size_t Match::end(std::size_t n) const { return at(n).end; }

namespace {
// The compiled code, or null with the compiler's error code in `error`.
pcre2_code* compile_code(std::string_view expression, RegexOptions options, int& error) {
    // Invalid UTF-8 is tolerated in subjects only; an expression that is not valid UTF-8 fails to
    // compile.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), flags,
                         &error, &offset, nullptr);
}
}  // namespace

std::string regex_error(std::string_view expression, RegexOptions options) {
    int error = 0;
    pcre2_code* code = compile_code(expression, options, error);
    if (!code) return pcre2_message(error);
    pcre2_code_free(code);
    return {};
}

Result<Regex> compile_regex(std::string_view expression, std::string_view key,
                            RegexOptions options) {
    int error = 0;
    pcre2_code* code = compile_code(expression, options, error);
    if (!code)
        return fail(expression_error(expression, key,
                                     " contains one or more errors: ", pcre2_message(error)));
    Regex regex;
    regex.pattern_.assign(expression);
    // From here the Regex owns the code, so the throw below frees it through the destructor.
    regex.code_ = code;
    regex.match_data_ = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!regex.match_data_) throw std::bad_alloc();
    return ok(std::move(regex));
}

std::vector<Result<Regex>> compile_regex(const std::vector<std::string>& expressions,
                                         std::string_view key, RegexOptions options) {
    std::vector<Result<Regex>> out;
    out.reserve(expressions.size());
    // A failed expression becomes a failed item and the loop goes on, so result i belongs to
    // expression i.
    for (const auto& expression : expressions)
        out.push_back(compile_regex(expression, key, options));
    return out;
}

Result<std::optional<Match>> match_regex(const Regex& regex, std::string_view text,
                                         std::string_view key) {
    // Calls run() directly instead of match(), so that a PCRE2 error becomes a failed Result
    // carrying the key. A Regex without an expression still raises std::logic_error from run().
    int rc = regex.run(text, 0, true);
    if (rc == PCRE2_ERROR_NOMATCH) return ok(std::optional<Match>());
    if (rc < 0)
        return fail(
            expression_error(regex.pattern(), key, " could not be matched: ", pcre2_message(rc)));
    return ok(std::optional<Match>(regex.collect(text, rc)));
}

Result<std::optional<Match>> match_regex(std::string_view expression, std::string_view text,
                                         std::string_view key) {
    Result<Regex> compiled = compile_regex(expression, key);
    if (!compiled.ok) return fail(std::move(compiled.error));
    // The compiled expression ends with this call; the returned Match stays valid because it holds
    // copies.
    return match_regex(compiled.value, text, key);
}

}  // namespace lib::txt
