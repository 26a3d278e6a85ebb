/*
 * Checks the complete output and exit code of pbx-health, from a healthy PBX to answers it cannot
 * use. The expected texts that several rows share are built first, then a table pairs them with
 * the plugin's arguments, and each row goes to harness::check_case().
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxHealth, WholeOutput) {
    const std::string healthy =
        "Compact, v8.0.0.11, RAID Status: HEALTHY, 1 blacklisted host, SIP Status: OK, 21 phones online\n"
        "60 max conns, Owner: Example GmbH, 1 licensed user, 0 whitelisted hosts, 24 phones known, "
        "1 phone changed IP, Up 1 week, 2 days"
        "|'appliance_max_connections'=60;;;0; 'starface_version'=8.0011;;;0; 'blacklisted_hosts'=1;;;0; "
        "'whitelisted_hosts'=0;;;0; 'known_phones'=24;;;0; 'online_phones'=21;;;0; "
        "'ip_changed_phones'=1;;;0;\n";
    // "HEALTHY" and "OK" in any other spelling warn; the pieces follow the
    // order of the lines.
    const std::string degraded =
        "Advanced, v7.3, RAID Status: Healthy [WARNING], SIP Status: ok [WARNING], 1 phone online, "
        "0 blacklisted hosts\n"
        "100 max users, 1 phone known, Up 5 min";
    // Kept apart from the message because " (always ok)" goes between the two when --always-ok is
    // given.
    const std::string degraded_perfdata =
        "|'appliance_max_users'=100;;;0; 'starface_version'=7.3;;;0; 'online_phones'=1;;;0; "
        "'known_phones'=1;;;0; 'blacklisted_hosts'=0;;;0;\n";
    // An owner and a phone count alone fill only the body, so that row still ends with code 3. In
    // the row with control characters, "HEALTHY\rOK" stays one value and warns because it is not
    // exactly "HEALTHY". Its literal is split before "Evil" because the E would otherwise be read
    // as another hex digit of \x07.
    const harness::Case cases[] = {
        {"healthy", harness::canned("pbx-health", "healthy"), healthy, 0},
        {"thresholds take no part", harness::canned("pbx-health", "healthy", {"--warning", "1", "--critical", "1"}), healthy, 0},
        {"degraded", harness::canned("pbx-health", "degraded"), degraded + degraded_perfdata, 1},
        {"degraded, always ok", harness::canned("pbx-health", "degraded", {"--always-ok"}),
         degraded + " (always ok)" + degraded_perfdata, 0},
        {"section missing", {"--test", "<<<check_mk>>>,,0"}, "The PBX's answer has no section \"starface\".\n", 3},
        {"no line of the first line", {"--test", "<<<starface>>>\nowner ACME\nknown_phones 3,,0"},
         "The PBX's answer has no appliance_type, starface_version, raid_diagnosis, blacklisted_hosts, "
         "sip_status_localhost or online_phones line in section \"starface\".\n",
         3},
        {"empty answer", {"--test", ",,0", "-H", "pbx.example.com"},
         "Got no valuable response from pbx.example.com:6556.\n", 3},
        // The PBX's text drives no terminal and starts no line of its own.
        {"control characters shown",
         {"--test", "<<<starface>>>\nowner \"\x1b]0;pwn\x07" "Evil\"\nraid_diagnosis HEALTHY\rOK\n,,0"},
         "RAID Status: HEALTHY\\rOK [WARNING]\nOwner: \\x1b]0;pwn\\x07Evil\n", 1},
        {"a count that is no number", harness::canned("pbx-health", "not-a-count"),
         "std::invalid_argument: pluralize: value \"many\" is not an integer\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-health", c);
}

}  // namespace
