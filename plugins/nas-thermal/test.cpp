// nas-thermal against a NAS stand-in on loopback; also the start every
// nas-* plugin shares: the login form, a refused login, a session without
// rights, and a failed request whose error text keeps the session id masked.
#include <gtest/gtest.h>

#include <string>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
namespace qts = harness::qts;

constexpr const char* PLUGIN = "nas-thermal";

// Only the readings vary. The limits stay at 55/65 for the system and 70/80 for the processor,
// different so that swapped limits would change the expected states.
std::string thermal(const std::string& sys, const std::string& cpu) {
    return qts::sysinfo({{"sys_tempc", sys}, {"cpu_tempc", cpu}, {"SysTempWarnT", "55"}, {"SysTempErrT", "65"},
                         {"CPUTempWarnT", "70"}, {"CPUTempErrT", "80"}});
}

TEST(NasThermal, EachTemperatureAgainstItsOwnLimits) {
    // The cases cover readings exactly at a limit and, in the last one, two different states at
    // once: CRITICAL for the system and WARNING for the processor must end as exit code 2.
    const struct {
        const char* name;
        const char* sys;
        const char* cpu;
        std::string out;
        int code;
    } cases[] = {
        {"both fine", "40", "60",
         "Sys: 40°C (Thresholds: 55/65°C), CPU: 60°C (Thresholds: 70/80°C)|'systemp'=40;55;65;0; 'cputemp'=60;70;80;0;\n",
         0},
        {"processor at its warning limit", "50", "70",
         "Sys: 50°C (Thresholds: 55/65°C), CPU: 70°C (Thresholds: 70/80°C) [WARNING]|'systemp'=50;55;65;0; "
         "'cputemp'=70;70;80;0;\n",
         1},
        {"system at its error limit", "65", "71",
         "Sys: 65°C (Thresholds: 55/65°C) [CRITICAL], CPU: 71°C (Thresholds: 70/80°C) [WARNING]|'systemp'=65;55;65;0; "
         "'cputemp'=71;70;80;0;\n",
         2},
    };
    for (const auto& c : cases) {
        // Each case has its own NAS, since the answer to the sysinfo request is set when the NAS
        // is constructed.
        qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(thermal(c.sys, c.cpu)))});
        harness::check_case(PLUGIN, {c.name, nas.args(), c.out, c.code});
    }
}

TEST(NasThermal, LoginFormAndSessionId) {
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(thermal("40", "60")))});
    const auto r = harness::run_plugin(PLUGIN, nas.args());
    EXPECT_EQ(r.code, 0) << r.out;
    const auto requests = nas.server.requests();
    // An assertion, not an expectation, because the next lines index both requests: the login
    // comes first, then the sysinfo query that carries the session id.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, qts::SENT_LOGIN);
    EXPECT_EQ(requests[1].query, std::string("subfunc=sysinfo&hd=no&multicpu=1&sid=") + qts::SENT_SID);
}

TEST(NasThermal, FailuresEndUnknown) {
    const std::string denied = qts::doc("<authPassed><![CDATA[0]]></authPassed>");
    // Each NAS fails at a different stage: at the login, at the rights, at the HTTP status, at
    // parsing, and at a field that is absent from otherwise valid XML.
    qts::Nas refused({}, false), no_rights({qts::route(qts::SYSINFO, qts::xml_answer(denied))}),
        broken({qts::route(qts::SYSINFO, qts::xml_answer("oops", 500))}),
        not_xml({qts::route(qts::SYSINFO, qts::xml_answer("<html><body>login</body>"))}),
        missing({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"sys_tempc", "40"}})))});
    // The expected message holds the address of this very server, so it can only be built once the
    // NAS exists.
    const std::string sysinfo_url = broken.server.url("/cgi-bin/") + qts::SYSINFO + "&sid********";
    const Case cases[] = {
        {"login refused", refused.args(), "Failed to authenticate.\n", 3},
        {"no rights", no_rights.args(), "Insufficient permissions.\n", 3},
        {"server error, session id masked", broken.args(),
         "HTTP error \"500 Internal Server Error\" while fetching " + sysinfo_url + "\n", 3},
        {"not a scheme we speak", {"--url", "ftp://nas", "--password", "x"},
         "--url parameter has to start with \"http://\" or https://\".\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    // These two are checked by parts of their output only; neither SID nor SENT_SID may appear in
    // it.
    for (const auto* nas : {&not_xml, &missing}) {
        const auto r = harness::run_plugin(PLUGIN, nas->args());
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_EQ(r.out.find(qts::SID), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(qts::SENT_SID), std::string::npos) << r.out;
    }
    // sys_tempc is there, so SysTempWarnT is the first field the plugin looks for in vain; the
    // order of the lookups in main_ decides which name is reported.
    EXPECT_NE(harness::run_plugin(PLUGIN, missing.args()).out.find("SysTempWarnT"), std::string::npos);
    EXPECT_NE(harness::run_plugin(PLUGIN, not_xml.args()).out.find("&sid******** is no XML"), std::string::npos);
}

}  // namespace
