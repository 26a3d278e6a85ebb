// wikiengine-eol against MediaWiki's includes/Defines.php in fixtures/.
// MediaWiki is not in the built-in table.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "wikiengine-eol";

TEST(WikiengineEol, VersionFromDefinesPhp) {
    harness::EolSetup eol;
    const std::string defines = harness::fixture(PLUGIN, "Defines.php");
    const std::string no_version = harness::fixture(PLUGIN, "no-version.php");
    const Case cases[] = {
        {"product unknown without network",
         {"--path", defines},
         "MediaWiki v1.41.1 (product " + eol.product("mediawiki") + " unknown)|'wikiengine-eol'=1.411;;;0;\n",
         3},
        {"no such file",
         {"--path", eol.dir() + "/Defines.php"},
         "MediaWiki `" + eol.dir() + "/Defines.php` not found.\n",
         3},
        {"default path", {}, "MediaWiki `/var/www/html/wiki/includes/Defines.php` not found.\n", 3},
        {"no version in the file",
         {"--path", no_version},
         "std::runtime_error: \",\\W?'(.*)'\" does not match in " + no_version + "\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());

    eol.seed("mediawiki", R"([{"cycle": "1.42", "eol": "2999-06-30", "latest": "1.42.1"},
                              {"cycle": "1.41", "eol": "2000-12-31", "latest": "1.41.2"}])");
    harness::check_case(PLUGIN,
                        {"cached",
                         {"--path", defines},
                         "MediaWiki v1.41.1 (EOL 2000-12-31 -30d [WARNING], minor 1.42.1 available, patch 1.41.2 "
                         "available)|'wikiengine-eol'=1.411;;;0;\n",
                         1},
                        eol.options());
}

// The API is asked through the client's own transport: an http API needs
// no library, and neither does a cached answer. The dynamic loader names
// every library it maps when LD_DEBUG=files is set.
TEST(WikiengineEol, NoLibraryForAPlainRequest) {
    harness::EolSetup eol;
    const std::string defines = harness::fixture(PLUGIN, "Defines.php");
    auto options = eol.options();
    options.env.emplace_back("LD_DEBUG", "files");

    auto asked = harness::run_plugin(PLUGIN, {"--path", defines}, options);
    EXPECT_EQ(asked.code, 3) << asked.out;
    for (const char* library : {"libcurl", "libssl"})
        EXPECT_EQ(asked.err.find(library), std::string::npos) << library << "\n" << asked.err;

    eol.seed("mediawiki", R"([{"cycle": "1.41", "eol": "2999-06-30", "latest": "1.41.1"}])");
    auto cached = harness::run_plugin(PLUGIN, {"--path", defines}, options);
    EXPECT_EQ(cached.out, "MediaWiki v1.41.1 (EOL 2999-06-30 -30d)|'wikiengine-eol'=1.411;;;0;\n");
    EXPECT_EQ(cached.code, 0);
    for (const char* library : {"libcurl", "libssl"})
        EXPECT_EQ(cached.err.find(library), std::string::npos) << library << "\n" << cached.err;
}

// On a host where OpenSSL cannot be loaded (an empty file stands in its
// place), cached answers still come, and a run that must ask an https API
// ends UNKNOWN naming the library instead of guessing from the built-in
// table.
TEST(WikiengineEol, WithoutOpenSsl) {
    harness::EolSetup eol;
    eol.api = "https://127.0.0.1:" + std::to_string(harness::closed_port());
    const std::string defines = harness::fixture(PLUGIN, "Defines.php");
    auto options = eol.options();
    options.setup = harness::WITHOUT_OPENSSL;

    auto asked = harness::run_plugin(PLUGIN, {"--path", defines}, options);
    EXPECT_TRUE(asked.out.starts_with("The TLS library \"libssl.so.3\" could not be loaded: "))
        << asked.out << asked.err;
    EXPECT_EQ(asked.code, 3);
    EXPECT_FALSE(eol.entry("mediawiki"));

    eol.seed("mediawiki", R"([{"cycle": "1.41", "eol": "2999-06-30", "latest": "1.41.1"}])");
    auto cached = harness::run_plugin(PLUGIN, {"--path", defines}, options);
    EXPECT_EQ(cached.out, "MediaWiki v1.41.1 (EOL 2999-06-30 -30d)|'wikiengine-eol'=1.411;;;0;\n");
    EXPECT_EQ(cached.code, 0) << cached.err;
    auto help = harness::run_plugin(PLUGIN, {"--help"}, options);
    EXPECT_TRUE(help.out.starts_with("usage: wikiengine-eol ")) << help.out << help.err;
    EXPECT_EQ(help.code, 3);
}

}  // namespace
