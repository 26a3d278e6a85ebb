// mta-eol against this host's postconf and stub programs.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "mta-eol";

TEST(MtaEol, ThisHostsPostfix) {
    // Needs a Postfix on the host: its real answer supplies the expected version.
    const auto real = harness::run("/usr/sbin/postconf", {"-d", "mail_version"});
    ASSERT_TRUE(real.out.starts_with("mail_version = ")) << real.out;
    // "mail_version = " has 15 characters. With "mail_version = 3.7.11" the newline is at 21, so 6
    // characters are taken: "3.7.11". The cycle then drops the last part and is "3.7".
    const std::string version = real.out.substr(15, real.out.find('\n') - 15);
    const std::string cycle = version.substr(0, version.rfind('.'));

    harness::EolSetup eol;
    // The seeded entry is made from the host's own version, with a far end of life and no newer
    // release, so the result is OK whichever Postfix is installed.
    eol.seed("postfix", json::array({{{"cycle", cycle}, {"eol", "2999-02-06"}, {"latest", version}}}).dump());
    harness::check_case(
        PLUGIN,
        {"installed", {}, "Postfix v" + version + " (EOL 2999-02-06 -30d)|'mta-eol'=" + harness::perf_value(version) + ";;;0;\n", 0},
        eol.options());
}

TEST(MtaEol, StubsAndTheBuiltInTable) {
    const struct {
        const char* name;
        const char* output;
        std::string want;
        int code;
    } cases[] = {
        {"past its end of life", "mail_version = 3.4.29",
         "Postfix v3.4.29 (EOL 2023-04-17 -30d [WARNING], minor 3.9.0 available)|'mta-eol'=3.429;;;0;\n", 1},
        {"no version", "mail_version =", "Postfix not found.\n", 3},
    };
    for (const auto& c : cases) {
        // A fresh setup without seeded data for each case, so the dates come from the built-in
        // table.
        harness::EolSetup eol;
        // The stub answers only to exactly these arguments. Any other call prints nothing, and the
        // first case would fail.
        eol.stub("postconf", std::string("[ \"$*\" = '-d mail_version' ] && echo '") + c.output + "'\n");
        harness::check_case(PLUGIN, {c.name, {}, c.want, c.code}, eol.options(true));
    }
    harness::EolSetup missing;
    harness::check_case(PLUGIN, {"not installed", {}, "Postfix not found.\n", 3}, missing.options(true));
}

}  // namespace
