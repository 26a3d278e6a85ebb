#include "lib/frames/eol_cycles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/core/time.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

// The products the end-of-life plugins judge: every quoted text given to a
// `slug` in their sources (the row's, and those a plugin picks itself).
std::set<std::string> slugs_of_plugins() {
    std::set<std::string> slugs;
    const std::regex assignment(R"(slug\s*=\s*([^;,\n]*(?:\?[^;\n]*)?))");
    const std::regex quoted("\"([^\"]+)\"");
    for (const auto& dir : std::filesystem::directory_iterator(harness::source_dir() + "/plugins")) {
        const auto main = dir.path() / "main.cpp";
        if (!dir.path().filename().string().ends_with("-eol") || !std::filesystem::exists(main)) continue;
        const std::string text = harness::read_file(main);
        for (std::sregex_iterator a(text.begin(), text.end(), assignment), end; a != end; ++a) {
            const std::string rhs = (*a)[1];
            for (std::sregex_iterator q(rhs.begin(), rhs.end(), quoted); q != end; ++q) slugs.insert((*q)[1]);
        }
    }
    return slugs;
}

// What holds for every refresh of the table: each product's list is a JSON
// list of cycle records, newest cycle first; every cycle is named and has an
// end-of-life date that is a real date, or false.
TEST(EolCycles, EveryListIsWellFormedNewestFirst) {
    ASSERT_FALSE(lib::eol_cycles::EOL_CYCLES.empty());
    std::set<std::string_view> seen;
    for (const auto& product : lib::eol_cycles::EOL_CYCLES) {
        EXPECT_TRUE(seen.insert(product.slug).second) << "twice: " << product.slug;
        EXPECT_EQ(lib::eol_cycles::find(product.slug), &product);
        const json cycles = json::parse(product.cycles, nullptr, false);
        ASSERT_TRUE(cycles.is_array() && !cycles.empty()) << product.slug;
        std::string newer;  // release date of the cycle before

        for (const json& record : cycles) {
            ASSERT_TRUE(record.is_object() && record.contains("cycle") && record["cycle"].is_string()) << product.slug;
            const std::string cycle = record["cycle"];
            const json& eol = record.value("eol", json());
            if (eol.is_string()) {
                const auto date = lib::time::timestr2datetime(eol.get<std::string>(), "%Y-%m-%d");
                EXPECT_EQ(lib::time::format(date, "%Y-%m-%d"), eol.get<std::string>()) << product.slug << " " << cycle;
                EXPECT_TRUE(date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31)
                    << product.slug << " " << cycle;
            } else {
                EXPECT_EQ(eol, false) << product.slug << " " << cycle;
            }
            // Newest first by release (2.7 came after 3.1, so python lists it first).
            const std::string released = record.value("releaseDate", "");
            if (!released.empty()) {
                if (!newer.empty()) {
                    EXPECT_LE(released, newer) << product.slug << ": " << cycle << " after a newer cycle";
                }
                newer = released;
            }
        }
    }
}

// composer and MediaWiki have no list in the table: without the API their
// plugins report the product unknown (their tests show it).
TEST(EolCycles, EveryProductAPluginAsksForIsThere) {
    const std::set<std::string> not_in_table = {"composer", "mediawiki"};
    const auto slugs = slugs_of_plugins();
    ASSERT_GE(slugs.size(), 17u) << "the plugins' rows were not found";
    for (const auto& slug : slugs)
        EXPECT_EQ(lib::eol_cycles::find(slug) != nullptr, !not_in_table.contains(slug)) << slug;
}

TEST(EolCycles, FindKnowsOnlyTheTablesSlugs) {
    EXPECT_EQ(lib::eol_cycles::find("httpd"), nullptr);
    EXPECT_EQ(lib::eol_cycles::find(""), nullptr);
    EXPECT_EQ(lib::eol_cycles::find("apach"), nullptr);
}

}  // namespace
