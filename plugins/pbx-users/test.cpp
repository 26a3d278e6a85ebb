#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxUsers, WholeOutput) {
    const harness::Case cases[] = {
        {"accounts", harness::canned("pbx-users", "accounts"),
         "1 ringing, 20 active, 18 available, 2 unavailable (total 25 accounts)\n2 of them are admin accounts"
         "|'active_accounts'=20;;;0; 'admin_accounts'=2;;;0; 'available_accounts'=18;;;0; "
         "'ringing_accounts'=1;;;0; 'total_accounts'=25;;;0; 'unavailable_accounts'=2;;;0;\n",
         0},
        // An empty unavailable count drops its part and its item, which
        // would have no value.
        {"one account, none unavailable", harness::canned("pbx-users", "one-account"),
         "0 ringing, 1 active, 1 available (total 1 account)\n1 of them are admin accounts"
         "|'active_accounts'=1;;;0; 'admin_accounts'=1;;;0; 'available_accounts'=1;;;0; "
         "'ringing_accounts'=0;;;0; 'total_accounts'=1;;;0;\n",
         0},
        // A count that is no number is shown as sent, but cannot add a
        // performance-data item: its own value is undetermined.
        {"forged count", harness::canned("pbx-users", "forged-value"),
         "1 ringing, 20 'fake'=99;1;1 active, 18 available, 2 unavailable (total 25 accounts)\n"
         "2 of them are admin accounts"
         "|'active_accounts'=U;;;0; 'admin_accounts'=2;;;0; 'available_accounts'=18;;;0; "
         "'ringing_accounts'=1;;;0; 'total_accounts'=25;;;0; 'unavailable_accounts'=2;;;0;\n",
         0},
        {"admin count missing", harness::canned("pbx-users", "no-admin"),
         "The PBX's answer has no \"admin_accounts\" line in section \"starface_accounts\".\n", 3},
        {"section missing", {"--test", "<<<starface>>>,,0"},
         "The PBX's answer has no section \"starface_accounts\".\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-users", c);
}

}  // namespace
