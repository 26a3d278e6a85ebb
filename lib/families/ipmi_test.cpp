/*
 * Checks the argument list and environment built for ipmitool, without running the tool. The cases
 * cover a local BMC, both LAN interfaces and options set to empty strings.
 */
#include "lib/families/ipmi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

TEST(Ipmi, CommandLine) {
    lib::ipmi::Options remote;
    remote.HOSTNAME = "bmc.example.test";
    lib::ipmi::Options lanplus = remote;
    lanplus.INTERFACE = "lanplus";
    // The value contains a space and something that looks like an option, so splitting it anywhere
    // would show.
    lanplus.PASSWORD = "s3cret -P x";
    lanplus.USERNAME = "ad min";
    // Empty strings replace the defaults here, so -p and -U have to vanish along with their
    // values, and -E as well.
    lib::ipmi::Options emptied = remote;
    emptied.PORT = "";
    emptied.USERNAME = "";
    emptied.PASSWORD = "";
    const struct {
        const char* name;
        lib::ipmi::Options options;
        Argv argv;
    } cases[] = {
        {"local BMC: no LAN options", {}, {"ipmitool", "sensor", "list"}},
        {"remote, IPMI v1.5",
         remote,
         {"ipmitool", "-A", "NONE", "-H", "bmc.example.test", "-I", "lan", "-L", "USER", "-p", "623", "-U", "NULL",
          "sensor", "list"}},
        {"remote, IPMI v2.0 with a password: no -A, -E instead of the password",
         lanplus,
         {"ipmitool", "-H", "bmc.example.test", "-I", "lanplus", "-L", "USER", "-p", "623", "-E", "-U", "ad min",
          "sensor", "list"}},
        {"empty values are left out", emptied,
         {"ipmitool", "-A", "NONE", "-H", "bmc.example.test", "-I", "lan", "-L", "USER", "sensor", "list"}},
    };
    for (const auto& c : cases) {
        const auto command = lib::ipmi::command(c.options, {"sensor", "list"});
        EXPECT_EQ(command.argv, c.argv) << c.name;
        // Searches inside each argument, which also catches a password joined to other text.
        for (const auto& arg : command.argv) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << c.name;
    }
    const auto with_password = lib::ipmi::command(lanplus, {"sel", "elist"});
    ASSERT_EQ(with_password.env.size(), 1u);
    EXPECT_EQ(with_password.env[0].first, "IPMI_PASSWORD");
    EXPECT_EQ(with_password.env[0].second, "s3cret -P x");
    // An empty password must not create an IPMI_PASSWORD entry either.
    EXPECT_TRUE(lib::ipmi::command(emptied, {"sel", "elist"}).env.empty());
}

}  // namespace
