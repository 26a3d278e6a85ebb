// nas-ram against a NAS stand-in on loopback.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

namespace qts = harness::qts;

constexpr const char* PLUGIN = "nas-ram";

TEST(NasRam, UsageOfTheTotal) {
    const struct {
        const char* name;
        const char* total;
        const char* free;
        std::string out;
        int code;
    } cases[] = {
        {"half used", "8192", "4096",
         "50.0% - total: 8.0GiB, used: 4.0GiB, free: 4.0GiB|'ram-utilisation'=50.0%;80;90;0;100 "
         "'total'=8589934592.0B;;;0;8589934592.0 'used'=4294967296.0B;;;0;8589934592.0 "
         "'free'=4294967296.0B;;;0;8589934592.0\n",
         0},
        {"exactly at warning is not over it", "1000", "200", "", 0},
        {"over critical, rounded to two decimals", "3000", "100", "", 2},
    };
    for (const auto& c : cases) {
        qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"total_memory", c.total},
                                                                             {"free_memory", c.free}})))});
        const auto r = harness::run_plugin(PLUGIN, nas.args());
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.name;
        else EXPECT_EQ(r.out.substr(0, 6), c.code == 0 ? "80.0% " : "96.67%") << c.name << ": " << r.out;
    }
}

TEST(NasRam, NoTotalIsNoUsage) {
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"total_memory", "0"}, {"free_memory", "0"}})))});
    const auto r = harness::run_plugin(PLUGIN, nas.args({"--always-ok"}));
    EXPECT_EQ(r.code, 3) << r.out;
}

// A login answered by a QDocRoot of 16 MiB that holds one text, in each
// encoding the NAS may send: its text is refused before it is built, and an
// answer whose charset makes it larger than the read limit once decoded
// before it is decoded.
TEST(NasRam, HostileAnswersAreRefused) {
    harness::TempDir dir;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const auto qdoc = [](const std::string& declaration, std::size_t bytes, char unit) {
        const std::string head = declaration + "<QDocRoot><authPassed>1</authPassed><text>";
        const std::string tail = "</text></QDocRoot>";
        return head + std::string(bytes - head.size() - tail.size(), unit) + tail;
    };
    const auto utf16le = [](const std::string& latin1) {
        std::string out = "\xFF\xFE";
        for (const char c : latin1) out += {c, '\0'};
        return out;
    };
    const std::string latin1 = qdoc("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 16 * MiB, '\xE9');
    const struct {
        const char* name;
        std::string body;
        const char* content_type;
        const char* limit;
    } cases[] = {
        {"ISO-8859-1", latin1, "text/xml", "8 MiB"},
        {"UTF-16", utf16le(qdoc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 8 * MiB - 1, '\xE9')), "text/xml",
         "8 MiB"},
        {"UTF-8", qdoc("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 16 * MiB, 'a'), "text/xml", "8 MiB"},
        {"ISO-8859-1 by its charset", latin1, "text/xml; charset=ISO-8859-1", "16 MiB"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.write("answer.xml", c.body);
        harness::HttpServer server{{.extra = nlohmann::ordered_json::array(
                                        {{{"request", {{"method", "POST"}, {"path", "/cgi-bin/authLogin.cgi"}}},
                                          {"answer", {{"body_file", file}, {"headers", {{"Content-Type", c.content_type}}}}}}})}};
        harness::check_case(PLUGIN, {c.name,
                                     {"--url", server.url("/"), "--password", "secret1", "--timeout", "20"},
                                     "The answer of " + server.url("/cgi-bin/authLogin.cgi") + " takes more than " +
                                         c.limit + " to decode\n",
                                     3});
    }
}

}  // namespace
