// searchsrv-eol against stub Solr control scripts (Debian ships no Solr).
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "searchsrv-eol";

TEST(SearchsrvEol, VersionFromSolrVersion) {
    harness::EolSetup eol;
    // The stub answers only when called with the single argument version, so the case fails if the
    // plugin calls the script in another way.
    const std::string solr = eol.stub("solr", "[ \"$# $1\" = '1 version' ] && echo '9.4.1'\n");
    // Text without a three-part number gives no version, and the plugin then reports the same as
    // for a missing script.
    const std::string words = eol.stub("words", "echo 'Solr'\n");
    // 9.4.1 becomes 9.41 as a performance value.
    const Case cases[] = {
        {"built-in table", {"--path", solr}, "Apache Solr v9.4.1 (EOL unknown, minor 9.6.0 available)|'searchsrv-eol'=9.41;;;0;\n", 0},
        {"minor checked",
         {"--path", solr, "--check-minor"},
         "Apache Solr v9.4.1 (EOL unknown, minor 9.6.0 available [WARNING])|'searchsrv-eol'=9.41;;;0;\n",
         1},
        {"no version", {"--path", words}, "Apache Solr `" + words + "` not found.\n", 3},
        {"default path missing", {}, "Apache Solr `/opt/solr/bin/solr` not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

}  // namespace
