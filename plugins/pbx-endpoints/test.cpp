/*
 * Checks the complete output and exit code of pbx-endpoints through one table whose rows go to
 * harness::check_case().
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxEndpoints, WholeOutput) {
    // The last two rows differ in how far the plugin gets: in one no line matches the phrase, in
    // the other a line matches but is too short to index.
    const harness::Case cases[] = {
        {"peers", harness::canned("pbx-endpoints", "peers"),
         "12 SIP Peers: 10 online / 1 offline (monitored), 1 online / 0 offline (unmonitored)"
         "|'sip_peers'=12;;;0; 'mon_online'=10;;;0; 'mon_offline'=1;;;0; 'unmon_online'=1;;;0; "
         "'unmon_offline'=0;;;0;\n",
         0},
        {"no peers line", harness::canned("pbx-endpoints", "no-peers-line"),
         "The PBX's answer has no line with the SIP peers in section \"starface_peers\".\n", 3},
        {"a short peers line", harness::canned("pbx-endpoints", "short-peers-line"),
         "The line with the SIP peers has fewer than 12 words: \"12 sip peers in total\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-endpoints", c);
}

}  // namespace
