// nas-firmware-release against a NAS stand-in on loopback.
#include <gtest/gtest.h>

#include <string>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

namespace qts = harness::qts;

// Gives the plugin an installed version in one answer and an available one in the other, and
// checks the sentence and exit code that come of the pair. Two small helpers build the update
// answer, and each case starts its own server with both routes. The build numbers in the expected
// texts come from qts::sysinfo, which is given only the version.
constexpr const char* PLUGIN = "nas-firmware-release";

std::string update(const std::string& inner) { return qts::doc("<authPassed><![CDATA[1]]></authPassed>" + inner); }
// CDATA carries the version as plain text, so markup characters in it need no escaping; only "]]>"
// would end it early.
std::string new_version(const std::string& version) {
    return update("<func><ownContent><newVersion><![CDATA[" + version + "]]></newVersion></ownContent></func>");
}

TEST(NasFirmwareRelease, InstalledAgainstAvailable) {
    // Compared as texts, 5.10.0 would sort before 5.9.2 and raise a false warning. "empty" and
    // "neither" differ on purpose: an element without text is an API error, a missing one leaves
    // the version undetermined. In the last case the word after the line break must not disturb
    // the comparison with 5.1.0.
    const struct {
        const char* name;
        const char* installed;
        std::string answer;
        std::string out;
        int code;
    } cases[] = {
        {"same", "5.1.0", new_version("5.1.0"), "QTS v5.1.0.2634 Build 20230901 is up to date\n", 0},
        {"numbers, not texts", "5.10.0", new_version("5.9.2"), "QTS v5.10.0.2634 Build 20230901 is up to date\n", 0},
        {"newer available", "5.1.9", new_version("5.10.0"),
         "QTS v5.1.9.2634 Build 20230901 installed, QTS v5.10.0 available\n", 1},
        {"none newer", "5.1.0", new_version("none"), "QTS v5.1.0.2634 Build 20230901 is up to date\n", 0},
        {"only firmware/version in the answer", "5.1.0",
         update("<func><ownContent></ownContent></func><firmware><version>5.2.0</version></firmware>"),
         "QTS v5.1.0.2634 Build 20230901 installed, QTS v5.2.0 available\n", 1},
        {"error", "5.1.0", new_version("error"), "Got an error from the QNAP API.\n", 3},
        {"empty", "5.1.0", update("<func><ownContent><newVersion/></ownContent></func>"),
         "Got an error from the QNAP API.\n", 3},
        {"neither", "5.1.0", update("<func><ownContent/></func>"), "Version information cannot be determined.\n", 3},
        // The answer's texts stay on the status line.
        {"line breaks in the versions", "5.1.9\nOK", new_version("5.10.0\n|x"),
         "QTS v5.1.9\\nOK.2634 Build 20230901 installed, QTS v5.10.0\\n!x available\n", 1},
        {"a line break in the version installed", "5.1.0\nCRITICAL", new_version("5.1.0"),
         "QTS v5.1.0\\nCRITICAL.2634 Build 20230901 is up to date\n", 0},
    };
    for (const auto& c : cases) {
        qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({}, c.installed))),
                      qts::route(qts::FIRMWARE, qts::xml_answer(c.answer))});
        harness::check_case(PLUGIN, {c.name, nas.args(), c.out, c.code});
    }
    // The same kind of pair that ends with 1 above ends with 0 here, and the output says why.
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({}, "5.1.9"))),
                  qts::route(qts::FIRMWARE, qts::xml_answer(new_version("5.10.0")))});
    harness::check_case(PLUGIN, {"always ok", nas.args({"--always-ok"}),
                                 "QTS v5.1.9.2634 Build 20230901 installed, QTS v5.10.0 available (always ok)\n", 0});
}

}  // namespace
