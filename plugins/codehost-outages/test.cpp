/*
 * Runs the codehost-outages check on canned summaries and against a local HTTP server, comparing
 * the whole output and the exit code. The canned cases cover what can decide the state: incidents,
 * components, neither of them, and the bare indicator. The server test uses the all-well fixture
 * again, so its expected text equals the canned one and only the way the answer is fetched
 * differs.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "codehost-outages";

TEST(CodehostOutages, Summaries) {
    // An incident alone is enough for exit code 1, even with all listed components operational.
    // Rows keep the order of the answer, cells are padded to the widest entry, and the last row
    // loses its trailing blanks before the performance data. The indicator case exits 0 only
    // through --always-ok; its text still tells of the outage.
    const harness::Case cases[] = {
        // The status page's own component is left out.
        {"one incident without updates", harness::canned(PLUGIN, "incident.json"),
         "1 incindent, 0 components affected. 2024-02-01 10:00:00, minor impact, investigating: Slow pushes.  \n\n"
         "Component      ! Status      ! Updated (Etc/UTC)   \n"
         "---------------+-------------+---------------------\n"
         "Git Operations ! operational ! 2024-02-01 09:00:00 \n"
         "API Requests   ! operational ! 2024-02-01 09:30:00|'components'=0;;;0; 'incidents'=1;;;0;\n",
         1},
        {"incidents and components down", harness::canned(PLUGIN, "degraded.json"),
         "2 incindents, 2 components affected. 2024-02-01 10:00:00, major impact, identified: Actions down. We are on "
         "it. 2024-02-01 11:00:00, minor impact, monitoring: Pages slow. Recovering. \n\n"
         "Component ! Status               ! Updated (Etc/UTC)   \n"
         "----------+----------------------+---------------------\n"
         "Actions   ! major_outage         ! 2024-02-01 10:00:00 \n"
         "Pages     ! degraded_performance ! 2024-02-01 11:00:00 \n"
         "Issues    ! operational          ! 2024-02-01 08:00:00|'components'=2;;;0; 'incidents'=2;;;0;\n",
         1},
        {"all well", harness::canned(PLUGIN, "all-well.json"),
         "Everything is ok.\n\n"
         "Component ! Status      ! Updated (Etc/UTC)   \n"
         "----------+-------------+---------------------\n"
         "Issues    ! operational ! 2024-02-01 08:00:00|'components'=0;;;0; 'incidents'=0;;;0;\n",
         0},
        {"only the indicator", harness::canned(PLUGIN, "indicator-only.json", {"--always-ok"}),
         "0 incindents, 0 components affected. Partial System Outage (major) (always ok)|'components'=0;;;0; "
         "'incidents'=0;;;0;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// The setting is a base address to which the check adds the path of the summary, so both a bare
// root and a base with a path of its own have to work.
TEST(CodehostOutages, AsksTheStatusPageSetting) {
    // Only this one path has an answer; others get 404.
    harness::HttpServer server{{.extra = {{{"request", {{"path", "/api/v2/summary.json"}}},
                                           {"answer", {{"body_file", harness::fixture(PLUGIN, "all-well.json")}}}}}}};
    // The setting ends in a slash here, yet the path asked for must not begin with two, or the
    // route would not match.
    harness::check_case(PLUGIN,
                        {"fetched", {},
                         "Everything is ok.\n\n"
                         "Component ! Status      ! Updated (Etc/UTC)   \n"
                         "----------+-------------+---------------------\n"
                         "Issues    ! operational ! 2024-02-01 08:00:00|'components'=0;;;0; 'incidents'=0;;;0;\n",
                         0},
                        {.env = {{"QMP_CODEHOST_STATUS_URL", server.url("/")}}});
    // The base path /elsewhere is kept in front of /api/v2/summary.json. A status page that cannot
    // be read ends with 3, not with the WARN of an outage.
    harness::check_case(PLUGIN,
                        {"not there", {},
                         "HTTP error \"404 Not Found\" while fetching " + server.url("/elsewhere/api/v2/summary.json") + "\n", 3},
                        {.env = {{"QMP_CODEHOST_STATUS_URL", server.url("/elsewhere")}}});
}

}  // namespace
