/*
 * Gets the PBX's text answer, cuts one named section out of it and offers small helpers to take
 * its lines apart. The parse functions fill the options, and read_section works from them: it
 * takes the answer from the test input, or from the shared cache with fetch as the maker on a
 * miss. It then checks for the section's header, cuts the lines and makes them printable.
 * Conditions that leave a plugin without data end the run through base::cu, so callers get lines
 * or do not continue. The helpers that return string_view point into the caller's text, which must
 * outlive them.
 */
#include "lib/families/pbx.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/net.hpp"

namespace lib::pbx {

namespace {

// Far beyond any sensible cache period, and far from overflowing an expiry.
constexpr long long MAX_MINUTES = 1'000'000'000;

[[noreturn]] void no_valuable_response(const Options& options) {
    base::cu(fmt::format("Got no valuable response from {}:{}.", options.HOSTNAME, options.PORT));
}

// Far beyond any sensible time-out, and far from overflowing the clock.
constexpr long long MAX_TIMEOUT = 100'000'000;

// Fetches with what is left of the wait for each operation (at least a
// moment: a time-out of 0 or less would be none), taken exactly: the time
// spent on the cache before (a few milliseconds) must not cut 1.999 s to 1 s.
// The exchange as a whole ends at the run's deadline.
std::string fetch(const Options& options, const deadline::Wait& wait) {
    // Checked before the cast, so that a number too large for int cannot turn into a valid port:
    // 4294973852 narrowed to 32 bits would be 6556.
    const int port = options.PORT < 0 || options.PORT > 65535 ? -1 : static_cast<int>(options.PORT);
    const net::Exactly timeout{std::max(wait.left(), 0.001)};
    return base::coe(net::fetch(options.HOSTNAME, port, {}, timeout, options.USE_IPV6));
}

}  // namespace

// The parser gets pointers into options, so the object must stay alive and in place until parse
// has run. Options not given keep the defaults of the struct.
void add_options(argparse::Parser& parser, Options& options) {
    parser.option({"--cache-expire"}, &options.CACHE_EXPIRE,
                  fmt::format("The PBX's answer is cached for this many minutes and shared by all PBX "
                              "checks of the same host, port and address family. Default: {}",
                              DEFAULT_CACHE_EXPIRE));
    parser.option({"-H", "--hostname"}, &options.HOSTNAME,
                  fmt::format("Address or name of the PBX. Default: {}", DEFAULT_HOSTNAME));
    parser.flag({"--ipv6"}, &options.USE_IPV6, "Connect over IPv6 instead of IPv4.");
    parser.option({"--port"}, &options.PORT,
                  fmt::format("Port of the PBX's monitoring module. Default: {}", DEFAULT_PORT));
    parser.option({"--test"}, &options.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &options.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
}

Options parse_args(int argc, char** argv, const std::string& description, const std::string& version) {
    Options options;
    argparse::Parser parser(description, version);
    add_options(parser, options);
    parser.parse(argc, argv);
    return options;
}

// `what` only goes into the help texts. The common options are written to the nested pbx member,
// which plugins pass on to read_section.
UsageOptions parse_usage_args(int argc, char** argv, const std::string& description, const std::string& version,
                              std::string_view what) {
    UsageOptions options;
    argparse::Parser parser(description, version);
    parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.option({"--critical"}, &options.CRIT,
                  fmt::format("Set the critical threshold for {}, in percent. Default: {}", what,
                              DEFAULT_USAGE_CRIT),
                  PERCENT);
    parser.option({"--warning"}, &options.WARN,
                  fmt::format("Set the warning threshold for {}, in percent. Default: {}", what,
                              DEFAULT_USAGE_WARN),
                  PERCENT);
    add_options(parser, options.pbx);
    parser.parse(argc, argv);
    return options;
}

base::Value percent_threshold(std::string_view text) {
    (void)argparse::to_float(text);  // refuses what is no number
    // Only the blanks go; the number's spelling stays, so " 85 " gives "85" and "85.0" stays
    // "85.0".
    return base::Value(txt::strip(text));
}

// The port and the family close the key and contain neither ":" nor "/", so the key can be read
// back from its end without doubt, whatever the host name holds.
std::string cache_key(const Options& options) {
    return fmt::format("{}:{}/{}", options.HOSTNAME, options.PORT, options.USE_IPV6 ? "ipv6" : "ipv4");
}

std::vector<std::string> cut_section(std::string_view answer, std::string_view name) {
    // The closing ">>>" is part of the search, so "starface" does not match "<<<starface_java>>>".
    // The body is local: the views below point into it, and the lines are copied before it goes.
    const std::string body = txt::extract_str(answer, fmt::format("<<<{}>>>", name), "<<<");
    std::vector<std::string> lines;
    std::string_view rest = body;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without a further line break, substr above has taken all that is left, and the empty
        // rest ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Cut before the test for emptiness, so that a blank line ending in "\r\n" is left out
        // like any other.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> read_section(const Options& options, std::string_view name) {
    std::string answer;
    if (options.TEST) {
        // The test input replaces both cache and network, but goes through the same checks below.
        answer = canned::output(*options.TEST).out;
    } else {
        // The run's whole time-out, waiting for a sibling's fetch included.
        const deadline::Wait wait(fmt::format("the answer of {}:{}", options.HOSTNAME, options.PORT),
                                  static_cast<double>(std::min(options.TIMEOUT, MAX_TIMEOUT)));
        answer = base::coe(cache::get_or_make(
            cache_key(options),
            [&options, &wait] {
                std::string fetched = fetch(options, wait);
                // Ends the run before anything is returned to the cache, so an empty answer is not
                // stored for the other plugins to read.
                if (fetched.empty()) no_valuable_response(options);
                // Limited before the multiplication: 1,000,000,000 minutes are 60,000,000,000
                // seconds, which fits easily, while an unlimited value times 60 could overflow.
                // The expiry counts from the end of the fetch; a negative period puts it in the
                // past.
                const long long minutes = std::clamp(options.CACHE_EXPIRE, -MAX_MINUTES, MAX_MINUTES);
                return cache::Made{std::move(fetched), time::now() + minutes * 60};
            },
            wait, "", CACHE_FILENAME));
    }
    if (answer.empty()) no_valuable_response(options);
    // Checked here because cut_section gives no lines for a missing section as well as for an
    // empty one, and only the missing one is an error.
    if (answer.find(fmt::format("<<<{}>>>", name)) == std::string::npos)
        base::cu(fmt::format("The PBX's answer has no section \"{}\".", name));
    // The PBX's text reaches the status text: each line as one printable field.
    std::vector<std::string> lines = cut_section(answer, name);
    for (std::string& line : lines) line = txt::printable(line);
    return lines;
}

std::string remove_all(std::string_view text, std::string_view what) {
    // An empty text is found at position 0 again and again without shortening the rest, so the
    // loop below would never end.
    if (what.empty()) return std::string(text);
    std::string rest;
    // Only the text still ahead is searched, so a match formed by joining the pieces stays: "aabb"
    // without "ab" gives "ab".
    for (std::size_t at; (at = text.find(what)) != std::string_view::npos;) {
        rest += text.substr(0, at);
        text.remove_prefix(at + what.size());
    }
    rest += text;
    return rest;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at; (at = line.find(' ')) != std::string_view::npos; line.remove_prefix(at + 1))
        words.push_back(line.substr(0, at));
    // The piece after the last blank is kept even when empty, so n blanks give n + 1 words and the
    // result has at least one.
    words.push_back(line);
    return words;
}

std::string value_of(std::string_view line, std::string_view key) {
    // A key alone has no blank after it, so remove_all would leave it standing and return the key
    // as its own value.
    if (line == key) return {};
    return remove_all(line, fmt::format("{} ", key));
}

std::string_view without_separator(std::string_view message) {
    // The size is unsigned: subtracting 2 from 0 or 1 would wrap to a huge length and return the
    // text uncut.
    return message.substr(0, message.size() < 2 ? 0 : message.size() - 2);
}

base::Value number(std::string_view text, std::string_view what) {
    // Integers are tried first so that "30" stays an integer and is not shown as a decimal number.
    if (const auto integer = base::to_integer<long long>(txt::strip(text))) return *integer;
    try {
        return base::to_float(text);
    } catch (const std::exception&) {
        throw std::invalid_argument(fmt::format("{} is not a number: \"{}\"", what, text));
    }
}

// Declared [[noreturn]] in the header, so callers may go on as if the value existed; that rests on
// base::cu not returning.
void lacks(std::string_view section, std::string_view what) {
    base::cu(fmt::format("The PBX's answer has no {} in section \"{}\".", what, section));
}

}  // namespace lib::pbx
