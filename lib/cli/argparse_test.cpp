/*
 * Checks the command-line parser from the outside: most tests hand argument lists to a local
 * helper, which builds one sample parser over a fresh options struct, runs it under an output
 * capture and returns the fields, both output streams and the exit code. A code of -1 there means
 * parsing came back normally, 3 that the run was ended for help, version or an error. Tests that
 * need other field types or help texts build their own parser, and the last one goes through the
 * program runner, because masking acts on what the whole run prints. Expected messages and help
 * layouts are compared literally, so a change of wording or line wrapping in the parser has to be
 * matched here.
 */
#include "lib/cli/argparse.hpp"

#include <gtest/gtest.h>

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "testing/run.hpp"

namespace {

namespace ap = lib::argparse;

// The initial values are part of the tests: parsing writes only the fields of options that were
// given, so an untouched field must still hold what stands here. CRIT starts at "90" so that an
// explicit "none" is visible as a change.
struct Options {
    bool ALWAYS_OK = false;
    std::optional<std::string> WARN;
    std::optional<std::string> CRIT = "90";
    long long TIMEOUT = 3;
    double RATIO = 0.5;
    std::string STATE = "ok";
    std::string SEVERITY = "warn";
    // Both lists start non-empty so that the two repeat modes can be told apart: with Extend "lo"
    // stays in front of the given values, with Replace "running" disappears at the first one.
    std::vector<std::string> IGNORE = {"lo"};
    std::vector<std::string> STATUS = {"running"};
    std::vector<std::vector<std::string>> METRIC;
    std::optional<long long> LIMIT;
    lib::args::NumberUnitMethod SPACE{"90", "%", "USED"};
    std::string URL;
    long long SAMPLES = 5;
};

// A type that refuses some values in its own words.
long long samples(std::string_view text) {
    // Text that is no integer throws inside to_int and gets the usual "invalid int value" message.
    // Only a number below 1 reaches the throw on the next line, whose words are reported as they
    // stand.
    const long long v = ap::to_int(text);
    if (v < 1) throw ap::ArgumentTypeError("must be 1 or more");
    return v;
}

// The options struct is held by value, so each call of the helper starts from the defaults and no
// test sees the values of another.
struct Parsed {
    Options o;
    std::string out, err;
    int code = -1;
};

// Parses `args` as the program "prog" and catches everything it prints.
Parsed parse(std::vector<std::string> args, bool with_required = false) {
    // Declared before the parser because the parser keeps pointers into p.o; the struct has to
    // outlive every store made while parsing.
    Parsed p;
    // A full path on purpose: the expected texts begin with plain "prog", so the parser must drop
    // the directories.
    std::vector<std::string> all = {"/usr/lib/nagios/plugins/prog"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so the list must be complete before this
    // loop; adding to it afterwards could move the strings and leave the pointers dangling.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    ap::Parser parser("A test program.", "2024010101");
    parser.flag({"--always-ok"}, &p.o.ALWAYS_OK, "Always OK.");
    // This type takes any text, which lets the dash tests store even "--always-ok" as a value. The
    // critical option below uses the range type and refuses words such as "ten".
    parser.option({"-w", "--warning"}, &p.o.WARN, "Warn range.", lib::args::STR_OR_NONE);
    parser.option({"-c", "--critical"}, &p.o.CRIT, "Crit range. Default: 90", lib::args::RANGE_OR_NONE);
    parser.option({"--timeout"}, &p.o.TIMEOUT, "Seconds.");
    parser.option({"--ratio"}, &p.o.RATIO, "A ratio.");
    parser.option({"--state"}, &p.o.STATE, "State.").choices({"ok", "warn", "crit", "unk"});
    parser.option({"--severity"}, &p.o.SEVERITY, "Severity.").choices({"warn", "crit"});
    parser.append({"--ignore"}, &p.o.IGNORE, "Ignore.");
    parser.append({"--status"}, &p.o.STATUS, "Status.", ap::Repeat::Replace);
    // The type has to be named here, as for --space: detail::default_type has no branch for a list
    // of strings or a number with unit and method, and would stop the build.
    parser.append({"--metric"}, &p.o.METRIC, "Metric.", ap::Repeat::Extend, lib::args::CSV);
    // Named instead of left to the default, because the default for this field, OPT_INT, converts
    // with plain to_int; this type also takes "None" and appears in errors as "int_or_none".
    parser.option({"--limit"}, &p.o.LIMIT, "Limit.", lib::args::INT_OR_NONE);
    parser.option({"--space"}, &p.o.SPACE, "Space.", lib::args::NUMBER_UNIT_METHOD);
    parser.option({"--samples"}, &p.o.SAMPLES, "Samples.", ap::Type<long long>{"int", samples});
    // The handle is kept so that the option can be made required afterwards. It points to the
    // definition, which the parser owns through a unique_ptr, so adding more options would not
    // invalidate it.
    auto url = parser.option({"-u", "--url"}, &p.o.URL, "URL.");
    if (with_required) url.required();

    // Counted from the strings, not from argv, which has the closing null pointer as one more
    // element.
    int argc = static_cast<int>(all.size());
    // Help, version and errors end the run inside parse; the capture turns that into a code, so
    // the test process goes on.
    auto c = harness::capture([&] { parser.parse(argc, argv.data()); });
    p.out = c.out;
    p.err = c.err;
    p.code = c.code;
    return p;
}

TEST(Parser, ValueForms) {
    // The shortened forms "--warn" and even "--w" work because no other long option here starts
    // with "w". The last list gives the option twice, where 80 has to win over 1.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--warning=80"}, {"--warning", "80"}, {"-w80"}, {"-w", "80"}, {"--warn", "80"},
             {"--w=80"}, {"-w", "1", "-w", "80"}}) {
        auto p = parse(args);
        EXPECT_EQ(p.code, -1) << args[0] << p.err;
        EXPECT_EQ(p.o.WARN, "80") << args[0];
    }
}

TEST(Parser, ValuesThatBeginWithDash) {
    // The last pair shows the price of the rule: after "-w" even the name of a real flag is taken
    // as the value, so the flag itself is not set.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", "-10:"}, "-10:"},          {{"-w-10:"}, "-10:"},
        {{"--warning", "@-5:5"}, "@-5:5"}, {{"--warning=-5"}, "-5"},
        {{"-w", "-5", "--always-ok"}, "-5"}, {{"-w", "--always-ok"}, "--always-ok"},
    };
    for (const auto& [args, value] : cases) {
        auto p = parse(args);
        EXPECT_EQ(p.code, -1) << p.err;
        EXPECT_EQ(p.o.WARN, value);
    }
    auto neg = parse({"--limit", "-1", "--ratio", "-2.5"});
    EXPECT_EQ(neg.o.LIMIT, -1);
    EXPECT_EQ(neg.o.RATIO, -2.5);
}

TEST(Parser, TypedValuesAndDefaults) {
    auto defaults = parse({});
    EXPECT_FALSE(defaults.o.ALWAYS_OK);
    EXPECT_EQ(defaults.o.CRIT, "90");
    EXPECT_EQ(defaults.o.TIMEOUT, 3);

    // "-c none" must clear the default "90", which proves that the value was stored. For --limit
    // the default is already empty, so there the exit code shows that "None" was accepted.
    auto p = parse({"--always-ok", "-c", "none", "--timeout", "8", "--limit", "None", "--space",
                    "9.5gfree", "--ratio", "1e-3"});
    EXPECT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.o.ALWAYS_OK);
    EXPECT_EQ(p.o.CRIT, std::nullopt);
    EXPECT_EQ(p.o.TIMEOUT, 8);
    EXPECT_EQ(p.o.LIMIT, std::nullopt);
    // "9.5gfree" is split into number, unit and method, with the letters upper-cased.
    EXPECT_EQ(p.o.SPACE, (lib::args::NumberUnitMethod{"9.5", "G", "FREE"}));
    EXPECT_EQ(p.o.RATIO, 0.001);
    // The counterpart of "None": a number given to the same option fills the optional.
    EXPECT_EQ(parse({"--limit", "12"}).o.LIMIT, 12);
}

TEST(Parser, RepeatedOptionsCollect) {
    auto p = parse({"--ignore", "docker", "--ignore=veth", "--status", "stopped", "--status",
                    "paused", "--metric", "nb_visits, 10, 20", "--metric", "bounce_rate"});
    EXPECT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.o.IGNORE, (std::vector<std::string>{"lo", "docker", "veth"}));
    // The default is cleared once, at the first value; were it cleared at each, only "paused"
    // would be left.
    EXPECT_EQ(p.o.STATUS, (std::vector<std::string>{"stopped", "paused"}));
    // Each use adds one inner list: "nb_visits, 10, 20" becomes three items without the blanks
    // after the commas, and "bounce_rate" a list of one.
    EXPECT_EQ(p.o.METRIC, (std::vector<std::vector<std::string>>{{"nb_visits", "10", "20"}, {"bounce_rate"}}));
    EXPECT_EQ(parse({}).o.STATUS, (std::vector<std::string>{"running"}));
}

TEST(Parser, ShortFlagsCluster) {
    auto p = parse({"-w5", "-c", "7"});
    EXPECT_EQ(p.o.CRIT, "7");
    auto v = parse({"-hV"});
    EXPECT_EQ(v.code, 3);
    // Starting with the usage line shows that -h, the first letter of the cluster, was acted on
    // before -V, which would have printed the version line.
    EXPECT_EQ(v.out.rfind("usage: prog", 0), 0u);
}

TEST(Parser, BadCommandLinesExitThreeWithUsageOnStderr) {
    // Each entry pairs a command line with the last line of stderr. For --timeout the range is
    // judged on the text as a number, even when it is no integer: "1e308" and twenty nines are
    // reported as too large, while "0.5" lies within the range and fails as an int. The limit
    // itself is allowed, so 86401 is the first whole number refused. The range of 400 nines is
    // refused because it exceeds a double, whose largest value has 309 digits.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--state", "bad"},
         "prog: error: argument --state: invalid choice: 'bad' (choose from 'ok', 'warn', 'crit', 'unk')\n"},
        {{"--timeout", "x"}, "prog: error: argument --timeout: invalid int value: 'x'\n"},
        {{"--timeout", "1.5"}, "prog: error: argument --timeout: invalid int value: '1.5'\n"},
        {{"--timeout", "0"}, "prog: error: argument --timeout: must be more than 0 seconds, not '0'\n"},
        {{"--timeout=-1"}, "prog: error: argument --timeout: must be more than 0 seconds, not '-1'\n"},
        {{"--timeout", "0.5"}, "prog: error: argument --timeout: invalid int value: '0.5'\n"},
        {{"--timeout", "nan"}, "prog: error: argument --timeout: must be more than 0 seconds, not 'nan'\n"},
        // No monitoring core waits for these.
        {{"--timeout", "86401"}, "prog: error: argument --timeout: must be at most 86400 seconds (a day), not '86401'\n"},
        {{"--timeout", "9223372036854775807"},
         "prog: error: argument --timeout: must be at most 86400 seconds (a day), not '9223372036854775807'\n"},
        {{"--timeout", "99999999999999999999"},
         "prog: error: argument --timeout: must be at most 86400 seconds (a day), not '99999999999999999999'\n"},
        {{"--timeout=1e308"}, "prog: error: argument --timeout: must be at most 86400 seconds (a day), not '1e308'\n"},
        {{"--timeout", "inf"}, "prog: error: argument --timeout: must be at most 86400 seconds (a day), not 'inf'\n"},
        {{"--ratio", "x"}, "prog: error: argument --ratio: invalid float value: 'x'\n"},
        // Read as floats, they would make every comparison false (or true).
        {{"--ratio", "nan"}, "prog: error: argument --ratio: invalid float value: 'nan' (not a finite number)\n"},
        {{"--ratio", "-nan"}, "prog: error: argument --ratio: invalid float value: '-nan' (not a finite number)\n"},
        {{"--ratio", "inf"}, "prog: error: argument --ratio: invalid float value: 'inf' (not a finite number)\n"},
        {{"--ratio=-Infinity"},
         "prog: error: argument --ratio: invalid float value: '-Infinity' (not a finite number)\n"},
        {{"--ratio", "1e999"}, "prog: error: argument --ratio: invalid float value: '1e999' (not a finite number)\n"},
        {{"-c", "1.5e999"}, "prog: error: argument -c/--critical: invalid range value: '1.5e999'\n"},
        {{"-c", "~:" + std::string(400, '9')},
         "prog: error: argument -c/--critical: invalid range value: '~:" + std::string(400, '9') + "'\n"},
        {{"--samples", "0"}, "prog: error: argument --samples: must be 1 or more\n"},
        {{"--samples", "x"}, "prog: error: argument --samples: invalid int value: 'x'\n"},
        {{"--limit", "x"}, "prog: error: argument --limit: invalid int_or_none value: 'x'\n"},
        {{"-c", "ten"}, "prog: error: argument -c/--critical: invalid range value: 'ten'\n"},
        {{"-c", "5:x"}, "prog: error: argument -c/--critical: invalid range value: '5:x'\n"},
        {{"--st", "x"}, "prog: error: ambiguous option: --st could match --state, --status\n"},
        {{"--nope"}, "prog: error: unrecognized arguments: --nope\n"},
        {{"stray", "-x"}, "prog: error: unrecognized arguments: stray -x\n"},
        {{"--warning"}, "prog: error: argument -w/--warning: expected one argument\n"},
        {{"-w"}, "prog: error: argument -w/--warning: expected one argument\n"},
        {{"--always-ok=yes"}, "prog: error: argument --always-ok: ignored explicit argument 'yes'\n"},
    };
    for (const auto& [args, last_line] : cases) {
        auto p = parse(args);
        EXPECT_EQ(p.code, 3) << args[0];
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind("usage: prog [-h] [-V] [--always-ok]", 0), 0u) << p.err;
        // Must stop the test when it fails: with a shorter text the subtraction on the next line
        // would wrap around, and substr would throw.
        ASSERT_GE(p.err.size(), last_line.size());
        EXPECT_EQ(p.err.substr(p.err.size() - last_line.size()), last_line);
    }
    auto missing = parse({}, true);
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.err.find("prog: error: the following arguments are required: -u/--url\n"),
              std::string::npos);
    // The same parser accepts the line once the required option is there.
    EXPECT_EQ(parse({"--url", "http://x"}, true).code, -1);
}

TEST(Parser, VersionLine) {
    // "--vers" covers the built-in options: they can be shortened like those a plugin adds.
    for (const char* flag : {"-V", "--version", "--vers"}) {
        auto p = parse({flag});
        EXPECT_EQ(p.code, 3);
        EXPECT_EQ(p.out, "prog: v2024010101 by Quorvane Monitoring Plugins\n");
        EXPECT_EQ(p.err, "");
    }
}

TEST(Parser, HelpText) {
    auto p = parse({"--help"});
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, "");
    // The first line is 62 columns wide; " [--timeout TIMEOUT]" would make it 82, so the usage
    // wraps there. Following lines are indented by 12, the width of "usage: prog ". An option with
    // choices shows them in braces instead of its upper-cased name.
    const std::string expected_start =
        "usage: prog [-h] [-V] [--always-ok] [-w WARNING] [-c CRITICAL]\n"
        "            [--timeout TIMEOUT] [--ratio RATIO] [--state {ok,warn,crit,unk}]\n";
    EXPECT_EQ(p.out.substr(0, expected_start.size()), expected_start);
    // Help texts start at column 24. "-h, --help" fits in front of it; longer heads, such as the
    // one of -w below, stand alone and their text starts on the next line.
    EXPECT_NE(p.out.find("\nA test program.\n\noptions:\n  -h, --help            show this help"),
              std::string::npos)
        << p.out;
    // The threshold options say how to give values that begin with "-", in a
    // sentence of its own, also after a text that ends without a full stop.
    EXPECT_NE(p.out.find("-w WARNING, --warning WARNING\n                        Warn range. A value that "
                         "begins with \"-\" is read as\n                        given, for example -w "
                         "-10: or --warning=@-5:5.\n"),
              std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("-c CRITICAL, --critical CRITICAL\n                        Crit range. Default: 90. "
                         "A value that begins with \"-\"\n                        is read as given, for "
                         "example -c -10: or\n                        --critical=@-5:5.\n"),
              std::string::npos)
        << p.out;
    // The line break right after "State." shows that an option that is no threshold gets no added
    // sentence.
    EXPECT_NE(p.out.find("  --state {ok,warn,crit,unk}\n                        State.\n"), std::string::npos);
}

// The examples in the help of number thresholds are numbers, which such
// options take; size thresholds, which never begin with "-", have none.
TEST(Parser, ThresholdHelpShowsExamplesTheOptionTakes) {
    long long warn = 0;
    // With a double as its field --timeout takes 0.5, which is above 0; the same text is refused
    // above, where the field is an integer.
    double crit = 0, timeout = 1;
    lib::args::NumberUnitMethod space;
    ap::Parser parser("Numbers.", "1");
    parser.option({"-w", "--warning"}, &warn, "Warn.");
    parser.option({"-c", "--critical"}, &crit, "Crit.");
    parser.option({"--timeout"}, &timeout, "Seconds.");
    // The help can be built without parsing, and the same parser is used for a real command line
    // afterwards.
    const std::string help = parser.format_help("prog");
    EXPECT_NE(help.find("Warn. A value that begins with \"-\" is read as given,\n"
                        "                        for example -w -10 or --warning=-5.\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("Crit. A value that begins with \"-\" is read as given,\n"
                        "                        for example -c -10 or --critical=-5.\n"),
              std::string::npos)
        << help;
    // Gives the forms the help has just recommended, "-w -10" and "--critical=-5", to show that
    // the examples really parse.
    std::vector<std::string> all = {"prog", "-w", "-10", "--critical=-5", "--timeout", "0.5"};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    auto c = harness::capture([&] { parser.parse(static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(c.code, -1) << c.err;
    EXPECT_EQ(warn, -10);
    EXPECT_EQ(crit, -5);
    EXPECT_EQ(timeout, 0.5);

    ap::Parser sizes("Sizes.", "1");
    sizes.option({"-w", "--warning"}, &space, "Warn.", lib::args::NUMBER_UNIT_METHOD);
    // Searching for the line break directly after "Warn." proves that nothing was appended.
    EXPECT_NE(sizes.format_help("prog").find("--warning WARNING\n                        Warn.\n"), std::string::npos)
        << sizes.format_help("prog");
}

// "%(default)s" in a help text shows the value the field held when the
// option was added, whatever the command line gives before --help.
TEST(Parser, HelpFillsInTheDefault) {
    // The fields cover the branches of detail::default_text: plain and empty text, integer,
    // floating point, an optional with and without a value, both flag states and a list. SPACE has
    // a type that none of them handles.
    struct {
        std::string GROUP = "client";
        std::string PREFIX;
        long long EXPIRE = 7200;
        double FACTOR = 2;
        std::optional<std::string> QUERY;
        std::optional<std::string> WARN = "1:";
        bool IGNORE = false;
        bool CHECK = true;
        std::vector<std::string> STATUS = {"Ready", "Running"};
        lib::args::NumberUnitMethod SPACE{"90", "%", "USED"};
    } f;
    ap::Parser parser("Defaults.", "1");
    parser.option({"--group"}, &f.GROUP, "G %(default)s.");
    parser.option({"--prefix"}, &f.PREFIX, "P %(default)s.");
    // Two placeholders in one text, so that replacing only the first would be noticed.
    parser.option({"--expire"}, &f.EXPIRE, "E %(default)s minutes, %(default)s at most.");
    parser.option({"--factor"}, &f.FACTOR, "F %(default)s.");
    parser.option({"--query"}, &f.QUERY, "Q %(default)s.");
    parser.option({"--warn"}, &f.WARN, "W %(default)s.", lib::args::RANGE_OR_NONE);
    parser.flag({"--ignore"}, &f.IGNORE, "I %(default)s.");
    // This flag stores false when given, but its help shows "on": the default is what the field
    // holds, not what the flag would set.
    parser.flag({"--no-check"}, &f.CHECK, "C %(default)s.", false);
    parser.append({"--status"}, &f.STATUS, "S %(default)s.");
    parser.option({"--space"}, &f.SPACE, "Sp %(default)s.", lib::args::NUMBER_UNIT_METHOD);
    // The values come before --help, so a help text filled in at printing time instead of when the
    // option is added could show "other" and 5 in place of "client" and 7200.
    std::vector<std::string> all = {"prog", "--group", "other", "--expire", "5", "--ignore", "--help"};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    auto c = harness::capture([&] { parser.parse(static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(c.code, 3);
    // The line break added to each text makes sure that the help ends there. The factor 2 appears
    // as "2.0", which keeps it recognisable as a floating-point number.
    for (const char* shown : {"G client.", "P none.", "E 7200 minutes, 7200 at most.", "F 2.0.", "Q none.", "W 1:.",
                              "I off.", "C on.", "S Ready, Running."})
        EXPECT_NE(c.out.find(std::string(shown) + "\n"), std::string::npos) << shown << "\n" << c.out;
    // A type without a text form of its own is left as written.
    EXPECT_NE(c.out.find("Sp %(default)s.\n"), std::string::npos) << c.out;
}

TEST(Parser, HelpWinsOverLaterErrors) {
    auto p = parse({"--help", "--nope"});
    EXPECT_EQ(p.code, 3);
    // Both outcomes exit with 3, so the empty error stream is what shows that --help ended the run
    // before the unknown option was reported.
    EXPECT_EQ(p.err, "");
}

// The values of options that name a password, a token or a secret are
// secrets of the run: nothing the run prints shows them. A file that holds
// one, and keys of an answer, are no secrets.
TEST(Parser, SecretOptionValuesAreMaskedInTheOutput) {
    struct Secrets {
        std::string PASSWORD, TOKEN, ICINGA_PASSWORD, API_SECRET, PASSWORD_FILE, STATE_KEY;
    } o;
    // The secrets arrive in different forms: short option, "=" form, shortened name and separate
    // value. "--icinga-pass" matters most, since the option must count as a password although the
    // full word was not typed.
    std::vector<std::string> args = {"prog",           "-p",           "pw-0123456",   "--token=tk-0123456",
                                     "--icinga-pass",  "ip-0123456",   "--api-secret", "as-0123456",
                                     "--password-file", "/etc/pw-file", "--state-key",  "state-0123"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Parsing and printing happen inside one run, because the parser makes the values known as
    // secrets and the output of that run has to hide them.
    auto r = harness::capture([&] {
        (void)lib::base::run(
            [&](int argc, char** v) {
                ap::Parser parser("d", "1");
                parser.option({"-p", "--password"}, &o.PASSWORD, "");
                parser.option({"--token"}, &o.TOKEN, "");
                parser.option({"--icinga-password"}, &o.ICINGA_PASSWORD, "");
                parser.option({"--api-secret"}, &o.API_SECRET, "");
                parser.option({"--password-file"}, &o.PASSWORD_FILE, "");
                parser.option({"--state-key"}, &o.STATE_KEY, "");
                parser.parse(argc, v);
                lib::base::oao(o.PASSWORD + " " + o.TOKEN + " " + o.ICINGA_PASSWORD + " " + o.API_SECRET + " " +
                               o.PASSWORD_FILE + " " + o.STATE_KEY);
            },
            static_cast<int>(argv.size()), argv.data());
    });
    // Each mask is eight stars although the values have ten characters, so the output does not
    // give away their length. The path and the state key pass through unchanged.
    EXPECT_EQ(r.out, "******** ******** ******** ******** /etc/pw-file state-0123\n");
}

}  // namespace
