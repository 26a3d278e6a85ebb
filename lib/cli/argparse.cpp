/*
 * Turns a command line into stored values and writes the usage, help and version texts.
 * Parser::add and Parser::flag append an OptionDef to defs_ whose closures write to the caller's
 * variables; the Option they return changes that same entry afterwards. Parser::parse walks argv,
 * looks names up in defs_ and runs the closures as it goes, while missing and unrecognized
 * arguments are reported after the walk. Errors, help and version end the run with STATE_UNKNOWN.
 * Options must therefore be fully set up before parse, which at its end hands the time-out to the
 * deadline unless the run has a fixed bound.
 */
#include "lib/cli/argparse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/globals.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::argparse {

namespace {
constexpr size_t WIDTH = 78;          // text width of help and usage
constexpr size_t MAX_HELP_POS = 24;   // column where option help starts at most
}  // namespace

// What the parser knows of one option. Entries live behind pointers in defs_, so an Option handed
// out earlier still refers to its entry when later additions make the vector grow.
struct OptionDef {
    // Must hold at least one name: long_name falls back on the first, and the usage line shows the
    // first.
    std::vector<std::string> names;
    std::string help;
    std::string metavar;
    std::string type_name;
    // Empty means that any text goes on to store.
    std::vector<std::string> choices;
    bool takes_value = false;
    bool repeatable = false;
    bool required = false;
    // Set once a value has been stored; it keeps clear from running a second time and satisfies
    // required.
    bool seen = false;
    bool is_help = false;
    bool is_version = false;
    // Run before the first value of a repeatable option, so that values from the command line
    // replace a default list instead of joining it. May be empty.
    std::function<void()> clear;
    // Converts the text and writes it to its destination. It reports bad text by throwing, which
    // parse turns into a usage error.
    std::function<void(std::string_view)> store;
    // Reads the option's present value as a number, or nothing if there is none. Set through
    // numeric_value; the parser uses it for "--timeout".
    std::function<std::optional<double>()> number;
};

// The values are compared with the text as typed, before any conversion, so "5" in the list does
// not admit "05".
Option& Option::choices(std::vector<std::string> values) {
    def_->choices = std::move(values);
    return *this;
}

// Replaces the word add derived from the name. It is not shown for an option with choices, because
// value_word prints those instead.
Option& Option::metavar(std::string name) {
    def_->metavar = std::move(name);
    return *this;
}

Option& Option::required() {
    def_->required = true;
    return *this;
}

std::string to_str(std::string_view text) { return std::string(text); }

// Blanks around the number are accepted. The exception's own text is not shown to the user: parse
// catches it and writes "invalid ... value" with the option's type name.
long long to_int(std::string_view text) {
    const auto value = base::to_integer<long long>(txt::strip(text));
    if (!value) throw std::invalid_argument("not an integer");
    return *value;
}

double to_float(std::string_view text) {
    const double value = base::to_float(text);
    // "nan", "inf" and numbers beyond a double's range read as floating-point
    // values, but as a threshold, a percentage or a size they make every
    // comparison false (or true) and so switch an alert off.
    if (!std::isfinite(value))
        throw ArgumentTypeError(fmt::format("invalid float value: '{}' (not a finite number)", text));
    return value;
}

namespace detail {

std::string number_text(double value) { return base::num2str(value); }

// Puts the shown default wherever the help text has the placeholder; a help text without it stays
// as it is.
std::string fill_default(std::string help, std::string_view shown) {
    return txt::replace_all(help, "%(default)s", shown);
}

}  // namespace detail

namespace {

std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

// One of the deadline's whole numbers, as an integer.
constexpr long long whole(double number) { return static_cast<long long>(number); }
// whole() drops any fraction, so a deadline constant such as 1.5 would be misstated in help and
// error texts. This stops the build instead.
static_assert(whole(deadline::MAX_SECONDS) == deadline::MAX_SECONDS &&
              whole(deadline::FIXED_SECONDS) == deadline::FIXED_SECONDS &&
              whole(deadline::TIMEOUT_FACTOR) == deadline::TIMEOUT_FACTOR &&
              whole(deadline::MIN_SECONDS) == deadline::MIN_SECONDS);

// The long name of an option ("--warning"), or its first name.
const std::string& long_name(const OptionDef& def) {
    // Needs more than two characters, so a bare "--" does not count as a long name.
    for (const auto& n : def.names)
        if (n.size() > 2 && n[0] == '-' && n[1] == '-') return n;
    return def.names.front();
}

// Options whose values are secrets of the run (lib::base::add_secret): a
// long name with the word "password", "token" or "secret" in it, except a
// file that holds one ("--password-file" names a path).
bool holds_secret(const OptionDef& def) {
    const std::string& name = long_name(def);
    if (!name.starts_with("--")) return false;
    // Whole words are compared: "--api-token" splits into "api" and "token" and counts as a
    // secret, "--tokens" does not. The last word is looked at first, so "file" at the end
    // overrides a match before it.
    const auto words = txt::split(std::string_view(name).substr(2), "-");
    if (words.back() == "file") return false;
    return std::any_of(words.begin(), words.end(),
                       [](std::string_view w) { return w == "password" || w == "token" || w == "secret"; });
}

std::string joined_names(const OptionDef& def) {
    std::string out;
    for (const auto& n : def.names) {
        if (!out.empty()) out += '/';
        out += n;
    }
    return out;
}

std::string value_word(const OptionDef& def) {
    if (!def.choices.empty()) {
        std::string out = "{";
        for (size_t i = 0; i < def.choices.size(); ++i) {
            if (i) out += ',';
            out += def.choices[i];
        }
        return out + "}";
    }
    return def.metavar;
}

// Words of `text` filled into lines of at most `width` characters.
std::vector<std::string> wrap(std::string_view text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(txt::WHITESPACE, pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(txt::WHITESPACE, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(start, end - start);
        // The 1 is the blank between words: at width 78, a line of 70 still takes a word of 7. A
        // word longer than the width is not split but gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it must be emptied before the next
            // word is added.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        pos = end;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The part after the last slash, so "/usr/bin/tool" gives "tool"; a null argv[0] gives an empty
// name.
std::string program_name(const char* argv0) {
    std::string_view name = argv0 ? argv0 : "";
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

}  // namespace

// Help and version are added first and so lead the usage and help texts. They have no store
// function: parse must end the run for them before it gets to the point where store is called.
Parser::Parser(std::string description, std::string version)
    : description_(std::move(description)), version_(std::move(version)) {
    auto help = std::make_unique<OptionDef>();
    help->names = {"-h", "--help"};
    help->help = "show this help message and exit";
    help->is_help = true;
    defs_.push_back(std::move(help));
    auto ver = std::make_unique<OptionDef>();
    ver->names = {"-V", "--version"};
    ver->help = "show program's version number and exit";
    ver->is_version = true;
    defs_.push_back(std::move(ver));
}

// Defined here because deleting the entries of defs_ needs the complete OptionDef, which this
// source file defines.
Parser::~Parser() = default;

Option Parser::add(std::vector<std::string> names, std::string help, const char* type_name,
                   bool repeatable, std::function<void()> clear,
                   std::function<void(std::string_view)> store) {
    auto def = std::make_unique<OptionDef>();
    def->names = std::move(names);
    def->help = std::move(help);
    def->type_name = type_name ? type_name : "";
    def->takes_value = true;
    def->repeatable = repeatable;
    def->clear = std::move(clear);
    def->store = std::move(store);
    // The default value word comes from the long name without its leading dashes: "--cache-expire"
    // gives "CACHE_EXPIRE". With a short name alone, "-w" gives "W".
    std::string word(long_name(*def));
    word.erase(0, word.find_first_not_of('-'));
    for (char& c : word) c = (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    def->metavar = word;
    const std::string& ln = long_name(*def);
    const std::string_view type = def->type_name;
    const bool number = type == "int" || type == "float" || type == "int_or_none" || type == "float_or_none";
    // The examples hold because parse takes the argument after a value option without looking at
    // its first character. A numeric type is shown "-10" and "-5", another type the ranges "-10:"
    // and "@-5:5".
    if ((ln == "--warning" || ln == "--critical") && type != "number_unit_method") {
        // The option's own text may end without a full stop ("Default: 90").
        if (!def->help.empty() && std::string_view(".!?").find(def->help.back()) == std::string_view::npos)
            def->help += '.';
        // Examples the option's type takes: negative numbers, or ranges.
        def->help += fmt::format(" A value that begins with \"-\" is read as given, for example {} {} or {}={}.",
                                 def->names.front(), number ? "-10" : "-10:", ln, number ? "-5" : "@-5:5");
    }
    if (ln == "--timeout") {
        // Below, a time-out of 0 or less sets no limit at all; above the
        // ceiling, no monitoring core would wait for the run.
        def->store = [store = std::move(def->store)](std::string_view text) {
            // Stays empty for text that is no number. Neither check then applies, and the original
            // store gets the text and raises the usual error with the type name.
            std::optional<double> seconds;
            try {
                seconds = base::to_float(text);
            } catch (const std::exception&) {
            }
            // Written as "not above 0" so that NaN, for which each ordered comparison is false, is
            // refused here too.
            if (seconds && !(*seconds > 0))
                throw ArgumentTypeError(fmt::format("must be more than 0 seconds, not {}", quoted(text)));
            if (seconds && *seconds > deadline::MAX_SECONDS)
                throw ArgumentTypeError(fmt::format("must be at most {} seconds (a day), not {}",
                                                    whole(deadline::MAX_SECONDS), quoted(text)));
            // Reached after both checks, so a refused time-out leaves the destination unchanged.
            store(text);
        };
    }
    defs_.push_back(std::move(def));
    // Refers to the entry through defs_, since def has been moved from and is null by now.
    return Option(*defs_.back());
}

// Attaches the reader to the option added last, so it has to be called before another option is
// added.
void Parser::numeric_value(std::function<std::optional<double>()> read) { defs_.back()->number = std::move(read); }

// dest is read at once for the default shown in the help, so it must hold that default before this
// call. value is what the flag writes when given, which lets a flag switch something off.
Option Parser::flag(std::vector<std::string> names, bool* dest, std::string help, bool value) {
    Option opt = add(std::move(names), detail::help_with_default(std::move(help), *dest), nullptr, false, nullptr,
                     [dest, value](std::string_view) { *dest = value; });
    // add marks each option as taking a value; without this reset, parse would swallow the
    // argument after the flag.
    defs_.back()->takes_value = false;
    return opt;
}

std::string Parser::format_usage(std::string_view prog) const {
    std::vector<std::string> parts;
    for (const auto& s : defs_) {
        std::string part = s->names.front();
        if (s->takes_value) part += " " + value_word(*s);
        parts.push_back(s->required ? part : "[" + part + "]");
    }
    std::string head = fmt::format("usage: {} ", prog);
    std::string out = head;
    size_t col = head.size();
    // Continuation lines start below the first option, past "usage: " and the program name.
    std::string indent(head.size(), ' ');
    bool first = true;
    for (const auto& p : parts) {
        // A part that begins a line is written even if it is too long by itself, which avoids a
        // line holding nothing but the indent.
        if (!first && col + 1 + p.size() > WIDTH) {
            out += "\n" + indent;
            col = indent.size();
            first = true;
        }
        if (!first) {
            out += ' ';
            ++col;
        }
        out += p;
        col += p.size();
        first = false;
    }
    return out + "\n";
}

std::string Parser::format_help(std::string_view prog) const {
    std::string out = format_usage(prog);
    if (!description_.empty()) {
        out += "\n";
        for (const auto& line : wrap(description_, WIDTH)) out += line + "\n";
    }
    out += "\noptions:\n";
    std::vector<std::string> invocations;
    size_t longest = 0;
    for (const auto& s : defs_) {
        std::string inv;
        for (const auto& n : s->names) {
            if (!inv.empty()) inv += ", ";
            inv += n;
            if (s->takes_value) inv += " " + value_word(*s);
        }
        // The 2 is the left margin; the next 2, added to help_pos, is the gap before the help
        // column.
        longest = std::max(longest, inv.size() + 2);
        invocations.push_back(std::move(inv));
    }
    size_t help_pos = std::min(longest + 2, MAX_HELP_POS);
    // Cannot wrap below zero: "-V, --version" is always in defs_ with 13 characters, so help_pos
    // is at least 17 and this at least 13. The cap of 24 limits it to 20.
    size_t action_width = help_pos - 4;
    for (size_t i = 0; i < defs_.size(); ++i) {
        const std::string& inv = invocations[i];
        // A copy, so that the time-out sentence added below does not pile up in the option when
        // help is formatted again.
        std::string help = defs_[i]->help;
        if (long_name(*defs_[i]) == "--timeout" && defs_[i]->number) {
            if (!help.empty() && std::string_view(".!?").find(help.back()) == std::string_view::npos) help += '.';
            // The deadline's numbers are whole: written as integers (a help
            // run formats no floating-point number).
            help += fixed_run_bound_
                        ? fmt::format(" At most {} seconds (a day). The whole run ends after {} seconds.",
                                      whole(deadline::MAX_SECONDS), whole(deadline::FIXED_SECONDS))
                        : fmt::format(" At most {} seconds (a day). It applies to each request or read on its "
                                      "own; the whole run ends after {} times this, at least after {} seconds.",
                                      whole(deadline::MAX_SECONDS), whole(deadline::TIMEOUT_FACTOR),
                                      whole(deadline::MIN_SECONDS));
        }
        std::vector<std::string> lines = wrap(help, WIDTH - help_pos);
        if (lines.empty()) {
            out += "  " + inv + "\n";
            continue;
        }
        size_t first = 0;
        // A short invocation shares its line with the first help line. With the column at its cap,
        // 20 characters still fit; from 21 on the help starts on the next line, and first stays 0.
        if (inv.size() <= action_width) {
            out += fmt::format("  {:<{}}  {}\n", inv, action_width, lines[0]);
            first = 1;
        } else {
            out += "  " + inv + "\n";
        }
        for (size_t l = first; l < lines.size(); ++l)
            out += std::string(help_pos, ' ') + lines[l] + "\n";
    }
    return out;
}

// Takes arguments from left to right and applies each at once, so "--help" works even when
// required options are missing. A wrong value met earlier in the line still ends the run first.
void Parser::parse(int argc, char** argv) {
    const std::string prog = program_name(argc > 0 ? argv[0] : nullptr);
    // Flushes stdout first so that earlier output comes before the message. The code behind its
    // calls counts on base::exit not returning; an unknown choice would otherwise go on to be
    // stored.
    auto error = [&](const std::string& message) {
        std::string text = format_usage(prog) + fmt::format("{}: error: {}\n", prog, message);
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
        base::exit(globals::STATE_UNKNOWN);
    };
    // Accepts an unambiguous beginning of a long name: "--warn" finds "--warning" if no other name
    // starts that way. An exact name wins at once, even when it is also the beginning of a longer
    // one.
    auto find_long = [&](std::string_view name) -> OptionDef* {
        std::vector<OptionDef*> candidates;
        for (const auto& s : defs_)
            for (const auto& n : s->names) {
                if (n.size() < 3 || n[1] != '-') continue;
                if (n == name) return s.get();
                if (n.compare(0, name.size(), name) == 0) candidates.push_back(s.get());
            }
        if (candidates.size() > 1) {
            std::string names;
            for (OptionDef* c : candidates) {
                if (!names.empty()) names += ", ";
                names += long_name(*c);
            }
            error(fmt::format("ambiguous option: {} could match {}", name, names));
        }
        return candidates.empty() ? nullptr : candidates.front();
    };
    auto find_short = [&](char c) -> OptionDef* {
        for (const auto& s : defs_)
            for (const auto& n : s->names)
                if (n.size() == 2 && n[0] == '-' && n[1] == c) return s.get();
        return nullptr;
    };
    auto apply = [&](OptionDef& def, std::string_view value) {
        if (def.is_help) {
            std::string text = format_help(prog);
            std::fwrite(text.data(), 1, text.size(), stdout);
            base::exit(globals::STATE_UNKNOWN);
        }
        if (def.is_version) {
            std::string text = fmt::format("{}: v{} by {}{}\n", prog, version_, author_prefix_, globals::AUTHOR);
            std::fwrite(text.data(), 1, text.size(), stdout);
            base::exit(globals::STATE_UNKNOWN);
        }
        // Checked before clear and store, so a refused choice changes nothing.
        if (def.takes_value && !def.choices.empty() &&
            std::find(def.choices.begin(), def.choices.end(), value) == def.choices.end()) {
            std::string allowed;
            for (const auto& c : def.choices) {
                if (!allowed.empty()) allowed += ", ";
                allowed += quoted(c);
            }
            error(fmt::format("argument {}: invalid choice: {} (choose from {})", joined_names(def),
                              quoted(value), allowed));
        }
        // The first use drops the default list; later uses find seen set and add to what is there.
        if (def.repeatable && !def.seen && def.clear) def.clear();
        try {
            def.store(value);
        } catch (const ArgumentTypeError& e) {
            // An ArgumentTypeError carries a message meant for the user, so its text is shown; for
            // other exceptions the handler below writes a general message with the type name.
            error(fmt::format("argument {}: {}", joined_names(def), e.what()));
        } catch (const std::exception&) {
            error(fmt::format("argument {}: invalid {} value: {}", joined_names(def), def.type_name,
                              quoted(value)));
        }
        // Follows store, so a value is registered as a secret once it has been accepted.
        if (def.takes_value && holds_secret(def)) base::add_secret(value);
        def.seen = true;
    };

    std::vector<std::string> unrecognized;
    bool only_positional = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The parser has no positional arguments, so plain words, a lone "-" and whatever follows
        // "--" are collected for the error at the end.
        if (only_positional || arg.size() < 2 || arg[0] != '-') {
            unrecognized.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        if (arg[1] == '-') {
            // Splits at the first "=", so a value may contain further ones: "--x=a=b" gives "a=b".
            // Without "=" the name is the whole argument.
            size_t eq = arg.find('=');
            std::string_view name = arg.substr(0, eq);
            OptionDef* def = find_long(name);
            if (!def) {
                unrecognized.emplace_back(arg);
                continue;
            }
            if (!def->takes_value) {
                if (eq != std::string_view::npos)
                    error(fmt::format("argument {}: ignored explicit argument {}", joined_names(*def),
                                      quoted(arg.substr(eq + 1))));
                apply(*def, {});
            } else if (eq != std::string_view::npos) {
                apply(*def, arg.substr(eq + 1));
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like, so "--warning -10" stores "-10"
                // and does not look for an option "-1".
                apply(*def, argv[++i]);
            } else {
                error(fmt::format("argument {}: expected one argument", joined_names(*def)));
            }
            continue;
        }
        // One or more short options: "-w5", "-w 5", "-hV".
        std::string_view rest = arg.substr(1);
        // Flags use up one letter and the loop goes on, as in "-hV". An option with a value takes
        // the rest, "5" in "-w5", or the next argument, and ends the loop.
        while (!rest.empty()) {
            OptionDef* def = find_short(rest[0]);
            if (!def) {
                // The whole argument is reported, though flags before the unknown letter have
                // already been applied.
                unrecognized.emplace_back(arg);
                break;
            }
            if (!def->takes_value) {
                apply(*def, {});
                rest.remove_prefix(1);
                continue;
            }
            if (rest.size() > 1)
                apply(*def, rest.substr(1));
            else if (i + 1 < argc)
                apply(*def, argv[++i]);
            else
                error(fmt::format("argument {}: expected one argument", joined_names(*def)));
            break;
        }
    }
    std::string missing;
    for (const auto& s : defs_)
        if (s->required && !s->seen) {
            if (!missing.empty()) missing += ", ";
            missing += joined_names(*s);
        }
    // Comes before the check for unrecognized words, so a line with both mistakes reports the
    // missing options.
    if (!missing.empty()) error("the following arguments are required: " + missing);
    if (!unrecognized.empty()) {
        std::string words;
        for (const auto& u : unrecognized) {
            if (!words.empty()) words += ' ';
            words += u;
        }
        error("unrecognized arguments: " + words);
    }
    // Runs after the walk, so the reader returns the value from the command line or, failing that,
    // the default. With a fixed bound, or when the reader returns nothing, the deadline is not set
    // from here.
    for (const auto& s : defs_)
        if (long_name(*s) == "--timeout" && s->number && !fixed_run_bound_)
            if (auto seconds = s->number()) deadline::from_timeout(*seconds);
}

}  // namespace lib::argparse
