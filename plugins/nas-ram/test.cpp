// nas-ram against a NAS stand-in on loopback.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// A login answered by a QDocRoot of 16 MiB, in each encoding the NAS may
// send: one that takes more than the budget once decoded (a text in
// ISO-8859-1, however its charset is named, is twice its bytes in UTF-8;
// empty elements take a node of 64 bytes for every 4 bytes) is refused on
// one line before it is built; one text in UTF-16 or UTF-8 takes no more
// than its bytes and is read, and the login answer without its session is
// refused as such.
TEST(NasRam, LargeAnswersAreReadOrRefusedOnOneLine) {
    harness::TempDir dir;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const auto qdoc = [](const std::string& declaration, std::size_t bytes, std::string_view unit) {
        const std::string head = declaration + "<QDocRoot><authPassed>1</authPassed><text>";
        const std::string tail = "</text></QDocRoot>";
        std::string body = head;
        while (body.size() + unit.size() + tail.size() <= bytes) body += unit;
        return body + tail;
    };
    const auto utf16le = [](const std::string& latin1) {
        std::string out = "\xFF\xFE";
        for (const char c : latin1) out += {c, '\0'};
        return out;
    };
    const std::string latin1 = qdoc("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 16 * MiB, "\xE9");
    const std::string too_large = " takes more than 24 MiB to decode\n";
    const struct {
        const char* name;
        std::string body;
        const char* content_type;
        std::string out;  // after "The answer of <url>"; a line of its own when it starts otherwise
    } cases[] = {
        {"ISO-8859-1", latin1, "text/xml", too_large},
        {"ISO-8859-1 by its charset", latin1, "text/xml; charset=ISO-8859-1", too_large},
        {"empty elements", qdoc("", 16 * MiB, "<a/>"), "text/xml", too_large},
        {"UTF-16", utf16le(qdoc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 8 * MiB - 1, "\xE9")), "text/xml",
         "Failed to authenticate.\n"},
        {"UTF-8", qdoc("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 16 * MiB, "a"), "text/xml",
         "Failed to authenticate.\n"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.write("answer.xml", c.body);
        harness::HttpServer server{{.extra = nlohmann::ordered_json::array(
                                        {{{"request", {{"method", "POST"}, {"path", "/cgi-bin/authLogin.cgi"}}},
                                          {"answer", {{"body_file", file}, {"headers", {{"Content-Type", c.content_type}}}}}}})}};
        const std::string out =
            c.out.starts_with(' ') ? "The answer of " + server.url("/cgi-bin/authLogin.cgi") + c.out : c.out;
        harness::check_case(PLUGIN, {c.name, {"--url", server.url("/"), "--password", "secret1", "--timeout", "20"},
                                     out, 3});
    }
}

}  // namespace
