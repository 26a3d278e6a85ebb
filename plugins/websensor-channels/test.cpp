// "values.json" is the values file of a three-channel web sensor (one
// channel in high alarm, one in low alarm, the alarm once sent as text),
// served by the scripted HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// The states are appended to the values themselves, so a marker can widen the whole column. The
// last row gets no padding and no line break, because the perfdata or the always-ok note follows
// it directly.
std::string table(const std::string& humidity_state, const std::string& dew_state) {
    // The Value column is as wide as its widest cell; every cell is followed
    // by a blank.
    const std::string h = "45.2%RH" + humidity_state, d = "10.9C" + dew_state;
    // With " [WARNING]" on both channels h has 17 characters and d 15, so the column is 17 wide
    // and the rule under the header gets 19 dashes. Without markers "45.2%RH" sets the width of 7.
    const std::size_t width = std::max({h.size(), d.size(), std::string("Value").size()});
    // A cell longer than width would wrap the unsigned subtraction. "Value" and "23.4C" have 5
    // characters each and therefore fit whatever the states are.
    const auto pad = [&](const std::string& s) { return s + std::string(width - s.size(), ' ') + " \n"; };
    return "Ch# ! Name        ! Alarm ! " + pad("Value") +
           "----+-------------+-------+" + std::string(width + 2, '-') + "\n" +
           "ch1 ! Temperature !       ! " + pad("23.4C") +
           "ch2 ! Humidity    ! high  ! " + pad(h) +
           "ch3 ! Dew point   ! low   ! " + d;
}

// Severities change the table and the exit code but not the perfdata, so one string serves all the
// cases.
const std::string PERF = "|'Temperature'=23.4;;;; 'Humidity'=45.2%;;;0;100 'Dew point'=10.9;;;;\n";

// GoogleTest builds a new fixture object for each test, so the server starts afresh with each one
// and its URL has to be asked for at run time.
class WebsensorChannels : public ::testing::Test {
protected:
    harness::HttpServer sensor{{.routes = {harness::fixture("websensor-channels", "")}}};
    // Puts the server's address in front of the options of a case; more is taken by value, so the
    // insertion changes a copy.
    std::vector<std::string> url(std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--url", sensor.url("/values.json")});
        return more;
    }
};

// Rules fit a part of the channel name without regard to case: "humi" takes Humidity, "DEW" takes
// Dew point. A channel that no rule fits keeps the default WARN, and the worst channel sets the
// headline and the exit code, as where Humidity is ok but Dew point is CRITICAL and the run ends
// with 2.
TEST_F(WebsensorChannels, SeverityRules) {
    const Case cases[] = {
        {"no rules: alarms are WARN", url(),
         "There are warnings on Server room SN 17960123.\n\n" + table(" [WARNING]", " [WARNING]") + PERF, 1},
        {"a name rule and a catch-all", url({"--severity", "humi:ok", "--severity", "crit"}),
         "There are critical errors on Server room SN 17960123.\n\n" + table("", " [CRITICAL]") + PERF, 2},
        {"high rule does not fit a low alarm: the default",
         url({"--severity", "DEW:HIGH:crit", "--severity", "humidity:ok"}),
         "There are warnings on Server room SN 17960123.\n\n" + table("", " [WARNING]") + PERF, 1},
        {"low rule", url({"--severity", "dew:low:ok", "--severity", "hum:high:ok"}),
         "Everything is ok on Server room SN 17960123.\n\n" + table("", "") + PERF, 0},
        {"a word that is no state", url({"--severity", "dew:low:bad", "--severity", "ok"}),
         "Unknown states on Server room SN 17960123.\n\n" + table("", " [UNKNOWN]") + PERF, 3},
        {"a one-part rule never applies to a quiet channel", url({"--severity", "crit", "--severity", "temp:crit"}),
         "There are critical errors on Server room SN 17960123.\n\n" + table(" [CRITICAL]", " [CRITICAL]") + PERF,
         2},
        {"always ok", url({"--always-ok"}),
         "There are warnings on Server room SN 17960123.\n\n" + table(" [WARNING]", " [WARNING]") + " (always ok)" +
             PERF,
         0},
    };
    for (const auto& c : cases) harness::check_case("websensor-channels", c);
}

TEST_F(WebsensorChannels, Failures) {
    harness::TempDir dir;
    int files = 0;  // one file per case: the cases are made before they run
    // Writes the answer to a file and returns the arguments that read it through --test. The URL
    // "x" would fail the scheme check of the first case, yet these cases expect complaints about
    // the content, so that check must not apply to --test input.
    const auto canned = [&](const std::string& json) {
        const std::string file = dir.write(std::to_string(++files) + ".json", json);
        return std::vector<std::string>{"--url", "x", "--test", file + ",,0"};
    };
    const Case cases[] = {
        {"scheme", {"--url", "ftp://sensor/values.json"},
         "--url parameter has to start with \"http://\" or https://\".\n", 3},
        {"no ch1", canned(R"({"devname": "a", "devsn": "1", "ch2": {}})"),
         "Malformed Comet System Web Sensors status file.\n", 3},
        {"not an object", canned("[1]"), "Malformed Comet System Web Sensors status file.\n", 3},
        {"alarm out of range",
         canned(R"({"devname": "a", "devsn": "1", "ch1": {"name": "T", "unit": "C", "aval": "1", "alarm": 7}})"),
         "ch1: alarm 7 is none of 0, 1 and 2.\n", 3},
        {"bad rule", url({"--severity", "a:b:c:d"}),
         "--severity \"a:b:c:d\": expected \"<state>\", \"<name part>:<state>\" or \"<name part>:<high or low>:<state>\".\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("websensor-channels", c);

    // A channel without its value, a missing device name: UNKNOWN naming it.
    for (const std::string json : {R"({"devname": "a", "devsn": "1", "ch1": {"name": "T", "unit": "C", "alarm": 0}})",
                                   R"({"devsn": "1", "ch1": {"name": "T", "unit": "C", "aval": "1", "alarm": 0}})"}) {
        // Just the word "missing" and the exit code are compared here, so the rest of the wording
        // may change without breaking the test.
        const auto run = harness::run_plugin("websensor-channels", canned(json));
        EXPECT_EQ(run.code, 3) << json;
        EXPECT_NE(run.out.find("missing"), std::string::npos) << run.out;
    }

    // The server has no such file, and its HTTP status has to reach the output.
    const auto missing = harness::run_plugin("websensor-channels", {"--url", sensor.url("/nothing.json")});
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("404"), std::string::npos) << missing.out;

    // The one-second timeout bounds the wait for an answer; the test checks that the run then ends
    // as UNKNOWN and leaves the text of the message open.
    harness::SilentPort silent;
    const auto hangs = harness::run_plugin(
        "websensor-channels",
        {"--timeout", "1", "--url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/values.json"});
    EXPECT_EQ(hangs.code, 3) << hangs.out;
}

}  // namespace
