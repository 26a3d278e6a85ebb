/*
 * Runs an end-of-life plugin from its table row. run() wraps main_(), which parses the options,
 * gets the version text from the row's own function, a file or commands, lets the row adjust it,
 * and passes it to the lifecycle check for the final status line. An empty version text is the
 * common sign for "nothing found": the sources return it and main_() turns it into the row's
 * not-found message. The row is only read, and its first option supplies the subject that fill()
 * puts in place of "{}".
 */
#include "lib/frames/eol.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/core/version.hpp"
#include "lib/frames/lifecycle.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"

namespace lib::eol {

namespace {

// The value of a row's option.
std::string value(const Options& o, Field f) {
    // USERNAME and PASSWORD are optional values; an unset one reads as empty text.
    switch (f) {
        case Field::Path: return o.PATH;
        case Field::Username: return o.USERNAME.value_or("");
        case Field::Hostname: return o.HOSTNAME;
        case Field::Password: return o.PASSWORD.value_or("");
    }
    return {};
}

// Also called with an empty default for required options. USERNAME and PASSWORD then hold an empty
// string rather than no value.
void set_default(Options& o, Field f, std::string_view value) {
    switch (f) {
        case Field::Path: o.PATH = value; break;
        case Field::Username: o.USERNAME = std::string(value); break;
        case Field::Hostname: o.HOSTNAME = value; break;
        case Field::Password: o.PASSWORD = std::string(value); break;
    }
}

void add_option(argparse::Parser& parser, Options& o, const ExtraOption& x) {
    std::vector<std::string> names;
    if (!x.short_flag.empty()) names.emplace_back(x.short_flag);
    names.emplace_back(x.flag);
    std::string help(x.help);
    if (!x.default_value.empty()) help += fmt::format(" Default: {}", x.default_value);
    // An empty default does double duty: it marks the option as required and keeps the default out
    // of the help text.
    const bool required = x.default_value.empty();
    // PATH belongs to this frame's Options and not to the shared connection, so it is registered
    // here directly; the other fields go through api::add_options.
    if (x.field == Field::Path) {
        auto option = parser.option(std::move(names), &o.PATH, std::move(help));
        if (required) option.required();
        return;
    }
    // Path has returned above, so the final branch can only mean Password.
    const api::Field field = x.field == Field::Username   ? api::Field::Username
                             : x.field == Field::Hostname ? api::Field::Hostname
                                                          : api::Field::Password;
    api::add_options(parser, o, {{field, std::move(names), std::move(help), required}});
}

// The row's text with every "{}" replaced by the subject.
std::string fill(std::string_view text, std::string_view subject) {
    std::string out;
    // Each round moves the text up to the placeholder into `out` and cuts it off the input.
    // "{}/bin/php" with the subject "/usr" yields "/usr", then the rest "/bin/php" is appended
    // after the loop. Inserted text is never searched again, so a subject containing "{}" cannot
    // cause endless replacement.
    for (size_t at; (at = text.find("{}")) != std::string_view::npos;) {
        out += text.substr(0, at);
        out += subject;
        // The 2 is the length of "{}".
        text.remove_prefix(at + 2);
    }
    out += text;
    return out;
}

Options parse_args(const Deliverable& d, int argc, char** argv) {
    Options o;
    // Replaces the default from the constructor with the row's own. This and the loop below come
    // before parsing, so that values from the command line win.
    o.TIMEOUT = d.timeout;
    for (const ExtraOption& x : d.options)
        if (!x.flag.empty()) set_default(o, x.field, x.default_value);

    argparse::Parser parser(
        fmt::format("Warns when {} reaches its end of life (shifted by --offset-eol), and tells of newer "
                    "major, minor and patch releases. The version comes from {}.",
                    d.what, d.source),
        d.version);
    // The parser is given the addresses of members of `o`, so `o` must stay in place until parse()
    // has run.
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.flag({"--check-major"}, &o.CHECK_MAJOR,
                "Warn when a newer major release exists, even if the installed cycle is not at "
                "its end of life.");
    parser.flag({"--check-minor"}, &o.CHECK_MINOR,
                "Warn when a newer minor release of the installed major release exists.");
    parser.flag({"--check-patch"}, &o.CHECK_PATCH,
                "Warn when a newer patch release of the installed major.minor release exists.");
    for (const ExtraOption& x : d.options)
        if (!x.flag.empty()) add_option(parser, o, x);
    api::add_options(parser, o, {{api::Field::Insecure}, {api::Field::NoProxy}});
    parser.option({"--offset-eol"}, &o.OFFSET_EOL,
                  fmt::format("Warn this many days before (negative) or after (positive) the "
                              "end-of-life date. Default: {}",
                              DEFAULT_OFFSET_EOL));
    api::add_options(parser, o, {{api::Field::Timeout}});
    parser.parse(argc, argv);
    return o;
}

// The version text a command gives; none when it cannot be started, empty
// when its output holds no version.
std::optional<std::string> command_version(const Command& c, std::string_view subject) {
    std::vector<std::string> argv;
    // Emptiness is tested before the subject is filled in: unused slots disappear, but a "{}"
    // whose subject is empty remains as an empty argument.
    for (std::string_view arg : c.argv)
        if (!arg.empty()) argv.push_back(fill(arg, subject));
    auto result = shell::shell_exec(argv);
    if (!result.ok) return std::nullopt;
    const std::string& output = c.stream == Stream::Out ? result.value.out : result.value.err;
    const txt::Regex regex = base::coe(txt::compile_regex(c.pattern));
    auto match = regex.search(txt::strip(output));
    // Empty text, unlike nullopt, says that the command ran; commands_version() relies on the
    // difference.
    if (!match) return std::string();
    return std::string(txt::strip(match->str(1)));
}

std::string commands_version(const Deliverable& d, std::string_view subject) {
    for (const Command& c : d.commands) {
        if (c.argv[0].empty()) continue;
        auto version = command_version(c, subject);
        if (!version) continue;
        // If the first command starts but shows no version, NotStarted ends the search with empty
        // text, while NotStartedOrNoMatch goes on to the second command.
        if (!version->empty() || d.fallback == Fallback::NotStarted) return *version;
    }
    // Reached when no command gave an answer; the caller sees the same empty text as for output
    // without a version.
    return {};
}

std::string file_version(const VersionFile& f, std::string_view subject) {
    const std::string path = fill(f.path, subject);
    auto content = disk::read_file(path);
    // The empty text leads main_() to the row's not-found message; without this setting the next
    // statement ends the run with the read error.
    if (!content.ok && f.unreadable_is_not_found) return {};
    const std::string text = base::coe(std::move(content));
    const txt::Regex regex = base::coe(txt::compile_regex(f.pattern));
    auto match = regex.search(text);
    if (match) return match->str(1);
    // A row without its own text for this case gets an exception that names the pattern and the
    // file.
    if (f.no_match.empty())
        throw std::runtime_error(fmt::format("\"{}\" does not match in {}", f.pattern, txt::printable_whole(path)));
    base::cu(f.no_match);
}

void main_(const Deliverable& d, int argc, char** argv) {
    const Options args = parse_args(d, argc, argv);
    // Only the first option becomes the subject. A second option reaches nothing but the row's
    // find(), through `args`.
    const std::string subject = d.options[0].flag.empty() ? "" : value(args, d.options[0].field);

    Found found{.slug = d.slug, .product = d.product};
    // The first source present wins; a row with find() has its file and commands ignored.
    if (d.find)
        found.version = d.find(args);
    else if (!d.file.path.empty())
        found.version = file_version(d.file, subject);
    else
        found.version = commands_version(d, subject);
    // Comes before the not-found test, so that test sees the adjusted version, and before the
    // check, which uses the adjusted slug.
    if (d.adjust) d.adjust(found);
    if (!d.not_found.empty() && found.version.empty()) base::cu(fill(d.not_found, txt::printable_whole(subject)));

    // Judges the version text as found; only the copy for display below is made printable.
    const lifecycle::EolResult eol = lifecycle::check_eol(
        lifecycle::eol_product_url(found.slug), found.version, args.OFFSET_EOL, args.CHECK_MAJOR, args.CHECK_MINOR,
        args.CHECK_PATCH, "%Y-%m-%d", args.INSECURE, args.NO_PROXY, args.TIMEOUT);
    // The version text comes from a tool, a file or a server.
    const std::string shown = txt::printable(found.version);
    const std::string message = found.product.empty()
                                    ? fmt::format("{} ({})", shown, eol.message)
                                    : fmt::format("{} v{} ({})", found.product, shown, eol.message);
    // The performance data carries the version as a number, with no thresholds and a minimum of 0.
    base::oao(message, eol.state, base::get_perfdata(d.name, version::version2float(found.version), {}, {}, {}, 0),
              args.ALWAYS_OK);
}

}  // namespace

// The options are unused; the parameter is there to fit the row's find pointer.
std::string os_release(const Options&) { return lifecycle::get_os_info(); }

int run(const Deliverable& row, int argc, char** argv) {
    // The lambda holds the row by reference, so the row must outlive this call.
    return base::run([&row](int c, char** v) { main_(row, c, v); }, argc, argv);
}

}  // namespace lib::eol
