#include "lib/families/fortios.hpp"

#include <gtest/gtest.h>

namespace {

// The address in --hostname, with or without its port; a bare IPv6 address
// goes in brackets.
TEST(Fortios, Url) {
    const struct {
        const char* hostname;
        const char* url;
    } cases[] = {
        {"fw.example", "https://fw.example/api/v2/monitor/x?a=1&access_token=t%2Bk"},
        {"fw.example:4443", "https://fw.example:4443/api/v2/monitor/x?a=1&access_token=t%2Bk"},
        {"::1", "https://[::1]/api/v2/monitor/x?a=1&access_token=t%2Bk"},
        {"[::1]:4443", "https://[::1]:4443/api/v2/monitor/x?a=1&access_token=t%2Bk"},
    };
    for (const auto& c : cases) {
        lib::api::Connection options;
        options.HOSTNAME = c.hostname;
        options.PASSWORD = "t+k";
        EXPECT_EQ(lib::fortios::url(options, "monitor/x", "a=1"), c.url);
    }
}

}  // namespace
