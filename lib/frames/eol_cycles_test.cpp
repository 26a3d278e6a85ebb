#include "lib/frames/eol_cycles.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// What the table holds, product by product: cycles, the newest cycle with its
// eol and latest, the oldest cycle, and how many cycles have no eol date.
TEST(EolCycles, EveryProductAsReleased) {
    const struct {
        const char* slug;
        std::size_t cycles;
        const char* newest;
        json eol;
        json latest;
        const char* oldest;
        int without_eol;
    } want[] = {
        {"apache", 4, "2.4", false, "2.4.59", "1.3", 1},
        {"fedora", 13, "40", "2025-05-13", "40", "28", 0},
        {"fortios", 6, "7.4", "2027-11-11", nullptr, "6.0", 0},
        {"gitlab", 39, "17.0", "2024-08-15", "17.0.1", "13.10", 0},
        {"grafana", 15, "11.0", false, "11.0.0", "6", 2},
        {"keycloak", 18, "24.0", false, "24.0.4", "10.0", 1},
        {"mariadb", 17, "11.3", "2024-05-16", "11.3.2", "5.5", 0},
        {"mysql", 8, "8.4", "2032-04-30", "8.4.0", "5.5", 2},
        {"nextcloud", 14, "29", "2025-04-30", "29.0.1", "16", 0},
        {"php", 16, "8.3", "2027-12-31", "8.3.7", "5.0", 0},
        {"postfix", 16, "3.9", false, "3.9.0", "2.5", 4},
        {"postgresql", 19, "16", "2028-11-09", "16.3", "8.0", 0},
        {"python", 15, "3.12", "2028-10-31", "3.12.3", "2.6", 0},
        {"redhat-build-of-openjdk", 6, "21", "2029-12-31", "21.0.3.0.9-1", "6", 0},
        {"redis", 5, "7.2", false, "7.2.5", "5.0", 3},
        {"rhel", 6, "9", "2032-05-31", "9.4", "4", 0},
        {"solr", 2, "9", false, "9.6.0", "8", 2},
        {"wordpress", 30, "6.5", false, "6.5.3", "3.6", 1},
    };
    ASSERT_EQ(lib::eol_cycles::EOL_CYCLES.size(), std::size(want));
    std::size_t total = 0;
    for (const auto& w : want) {
        const auto* product = lib::eol_cycles::find(w.slug);
        ASSERT_NE(product, nullptr) << w.slug;
        const json cycles = json::parse(product->cycles);
        ASSERT_EQ(cycles.size(), w.cycles) << w.slug;
        total += cycles.size();
        const json& newest = cycles.front();
        EXPECT_EQ(newest["cycle"], w.newest) << w.slug;
        EXPECT_EQ(newest["eol"], w.eol) << w.slug;
        EXPECT_EQ(newest.contains("latest") ? newest["latest"] : json(), w.latest) << w.slug;
        EXPECT_EQ(cycles.back()["cycle"], w.oldest) << w.slug;
        int without_eol = 0;
        for (const json& record : cycles) {
            EXPECT_TRUE(record["cycle"].is_string()) << w.slug;
            EXPECT_TRUE(record["eol"].is_string() || record["eol"] == false) << w.slug << " " << record["cycle"];
            EXPECT_EQ(record.contains("latest"), !w.latest.is_null()) << w.slug << " " << record["cycle"];
            without_eol += record["eol"] == false;
        }
        EXPECT_EQ(without_eol, w.without_eol) << w.slug;
    }
    EXPECT_EQ(total, 249u);
}

TEST(EolCycles, TellingRows) {
    const json apache = json::parse(lib::eol_cycles::find("apache")->cycles);
    const char* rows[][4] = {{"2.4", "false", "2.4.59", "2012-02-21"},
                             {"2.2", "\"2017-07-11\"", "2.2.34", nullptr},
                             {"2.0", "\"2013-07-10\"", "2.0.65", nullptr},
                             {"1.3", "\"2010-02-03\"", "1.3.42", nullptr}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(apache[i]["cycle"], rows[i][0]);
        EXPECT_EQ(apache[i]["eol"], json::parse(rows[i][1]));
        EXPECT_EQ(apache[i]["latest"], rows[i][2]);
        if (rows[i][3]) EXPECT_EQ(apache[i]["releaseDate"], rows[i][3]);
    }

    const json grafana = json::parse(lib::eol_cycles::find("grafana")->cycles);
    EXPECT_EQ(grafana[11]["cycle"], "9.0");
    EXPECT_EQ(grafana[12]["cycle"], "8");
    EXPECT_EQ(grafana[12]["latest"], "8.5.27");

    const json mysql = json::parse(lib::eol_cycles::find("mysql")->cycles);
    const char* mysql_eol[] = {"\"2032-04-30\"", "false", "false", "\"2023-10-25\"", "\"2026-04-30\""};
    for (std::size_t i = 0; i < std::size(mysql_eol); ++i) EXPECT_EQ(mysql[i]["eol"], json::parse(mysql_eol[i]));
    EXPECT_EQ(mysql[4]["latest"], "8.0.37");

    const json openjdk = json::parse(lib::eol_cycles::find("redhat-build-of-openjdk")->cycles);
    EXPECT_EQ(openjdk[3]["cycle"], "8");
    EXPECT_EQ(openjdk[3]["latest"], "1.8.0.412.b08-2");

    EXPECT_EQ(lib::eol_cycles::find("httpd"), nullptr);
    EXPECT_EQ(lib::eol_cycles::find(""), nullptr);
}

}  // namespace
