#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "statuspage-summary";

TEST(StatuspageSummary, Pages) {
    const harness::Case cases[] = {
        // The first maintenance began long ago: its line comes first. Services
        // are named by their parents; a level of none or "scheduled" is OK.
        {"major incident, tree of services, maintenances",
         harness::canned(PLUGIN, "major.json"),
         "Ongoing maintenance since 2024-01-01 08:00:00: DB upgrade\n"
         "Major incidents @ Example (https://status.example.com, TZ Europe/Zurich): Database outage / Investigating "
         "(2024-02-01 10:00:00) (see https://status.example.com/incidents/1)\n\n"
         "Service              ! State      \n"
         "---------------------+------------\n"
         "API                  ! [CRITICAL] \n"
         "API.Auth             ! [OK]       \n"
         "API.Billing          ! [WARNING]  \n"
         "API.Billing.Invoices ! [OK]       \n"
         "Web                  ! [OK]       \n\n"
         "Maintenance ! Type      ! Start               ! End                 \n"
         "------------+-----------+---------------------+---------------------\n"
         "DB upgrade  ! scheduled ! 2024-01-01 08:00:00 ! in progress         \n"
         "Failover    ! emergency ! 2099-01-02 08:00:00 ! 2099-01-02 09:00:00 \n\n"
         "Upcoming Maintenance ! Type      ! Start               ! End      \n"
         "---------------------+-----------+---------------------+----------\n"
         "Network              ! scheduled ! 2099-01-01 08:00:00 ! open end\n",
         2},
        {"quiet, a maintenance yet to come",
         harness::canned(PLUGIN, "quiet.json", {"--always-ok"}),
         "All systems operational @ Example (https://status.example.com, TZ UTC)\n"
         "Maintenance ! Type      ! Start               ! End                 \n"
         "------------+-----------+---------------------+---------------------\n"
         "Tomorrow    ! scheduled ! 2099-01-01 08:00:00 ! 2099-01-01 09:00:00 (always ok)\n",
         0},
        {"a level not known", harness::canned(PLUGIN, "odd-level.json"),
         "Got state \"critical\" from https://statuspal.io/api/v2/status_pages/statuspal/summary for Example "
         "(https://status.example.com, TZ UTC): Down\n",
         3},
        {"a maintenance time of another form", harness::canned(PLUGIN, "bad-time.json"),
         "std::invalid_argument: time data \"2024-01-01 08:00\" does not match format \"%Y-%m-%dT%H:%M:%S\"\n", 3},
        // Line breaks of the answer stay on the status line, written visibly.
        {"a level holding a line break", harness::canned(PLUGIN, "level-with-break.json"),
         "Got state \"critical\\nAll systems operational\" from "
         "https://statuspal.io/api/v2/status_pages/statuspal/summary for Example (https://status.example.com, TZ UTC): "
         "Down (see https://status.example.com/1\\n'forged'=1)\n",
         3},
        {"a time holding a line break", harness::canned(PLUGIN, "time-with-break.json"),
         "std::invalid_argument: time data \"2024-01-01\\nOK\" does not match format \"%Y-%m-%dT%H:%M:%S\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(StatuspageSummary, Requests) {
    harness::HttpServer server{{.extra = {
        {{"request", {{"path", "/api/v2/status_pages/demo/summary"}}},
         {"answer", {{"body_file", harness::fixture(PLUGIN, "quiet.json")}}}},
        {{"request", {{"path", "/other"}}}, {"answer", {{"json", {{"status_page", {{"name", "x"}}}}}}}},
        {{"request", {{"path", "/html"}}}, {"answer", {{"body", "<html></html>"}}}},
    }}};
    const std::string summary = server.url("/api/v2/status_pages/demo/summary");
    const harness::Case cases[] = {
        {"fetched", {"--url", summary},
         "All systems operational @ Example (https://status.example.com, TZ UTC)\n"
         "Maintenance ! Type      ! Start               ! End                 \n"
         "------------+-----------+---------------------+---------------------\n"
         "Tomorrow    ! scheduled ! 2099-01-01 08:00:00 ! 2099-01-01 09:00:00\n",
         0},
        {"no level", {"--url", server.url("/other")}, "Unexpected response from " + server.url("/other") + "\n", 3},
        {"no JSON", {"--url", server.url("/html")}, "ValueError: No JSON object could be decoded\n", 3},
        {"no page", {"--url", server.url("/gone")}, "HTTP error \"404 Not Found\" while fetching " + server.url("/gone") + "\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// The URL in a text built from a valid answer is shown as every text shows
// a URL: its password masked, however short, its line breaks written
// visibly, masked query values hidden.
TEST(StatuspageSummary, UrlShownMaskedAndOnOneLine) {
    harness::HttpServer server{{.extra = {
        {{"request", {{"path", "*"}}}, {"answer", {{"body_file", harness::fixture(PLUGIN, "odd-level.json")}}}},
    }}};
    const std::string port = std::to_string(server.port());
    const std::string page = " for Example (https://status.example.com, TZ UTC): Down\n";
    const std::pair<std::string, std::string> cases[] = {
        {"http://mon:pw1@127.0.0.1:" + port + "/s\r\nOK - fine",
         "http://mon:********@127.0.0.1:" + port + "/s\\r\\nOK - fine"},
        {"http://127.0.0.1:" + port + "/s?token=t1&page=2\n", "http://127.0.0.1:" + port + "/s?token********&page=2\\n"},
    };
    for (const auto& [address, shown] : cases)
        harness::check_case(PLUGIN, {"unknown level", {"--url", address}, "Got state \"critical\" from " + shown + page, 3});
}

// An answer within the size limit whose values would take 400 MB once
// decoded (15 MiB of empty texts) ends UNKNOWN naming the URL instead.
TEST(StatuspageSummary, AnswerPastTheDecodingBudget) {
    std::string empty_texts = "[\"\"";
    empty_texts.reserve(std::size_t{15} << 20);
    while (empty_texts.size() < (std::size_t{15} << 20)) empty_texts += ",\"\"";
    harness::HttpServer server{
        {.extra = {{{"request", {{"path", "/summary"}}}, {"answer", {{"body", empty_texts + "]"}}}}}}};
    harness::check_case(PLUGIN, {"15 MiB of empty texts", {"--url", server.url("/summary"), "--timeout", "300"},
                                 "The answer of " + server.url("/summary") + " takes more than 36 MiB to decode\n", 3});
}

}  // namespace
