// The QTS NAS stand-in of the nas-* plugin tests: the scripted server
// answering the CGI interface in XML, the login checked by the tests from
// the request log, and every other request matched at its exact target,
// session id included, so a request without the session id (or with it
// sent unencoded) gets a 404.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"

namespace harness::qts {

// A password whose Base64 form holds "+", "/" and "=", and that form as the
// login form must carry it.
inline constexpr const char* PASSWORD = "pa55>>w?\xc3\xa4?~\xc3\xbc";
inline constexpr const char* SENT_LOGIN = "user=admin&pwd=cGE1NT4%2Bdz%2FDpD9%2Bw7w%3D";
// A session id with characters that must be percent-encoded in a query.
inline constexpr const char* SID = "s1d+/x=y&z";
inline constexpr const char* SENT_SID = "s1d%2B%2Fx%3Dy%26z";

inline std::string doc(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<QDocRoot version=\"1.0\">" + std::string(inner) +
           "</QDocRoot>\n";
}

inline nlohmann::ordered_json xml_answer(const std::string& body, int status = 200) {
    return {{"status", status}, {"body", body}, {"headers", {{"Content-Type", "text/xml"}}}};
}

inline nlohmann::ordered_json login(bool passed = true) {
    const std::string inner = passed ? std::string("<authPassed><![CDATA[1]]></authPassed><authSid><![CDATA[") +
                                           SID + "]]></authSid>"
                                     : "<authPassed><![CDATA[0]]></authPassed><authSid><![CDATA[]]></authSid>";
    return {{"request", {{"method", "POST"}, {"path", "/cgi-bin/authLogin.cgi"}}}, {"answer", xml_answer(doc(inner))}};
}

// GET /cgi-bin/<target>&sid=<session id as sent>, answered with `answer`.
inline nlohmann::ordered_json route(std::string_view target, const nlohmann::ordered_json& answer) {
    return {{"request", {{"method", "GET"}, {"path", "/cgi-bin/" + std::string(target) + "&sid=" + SENT_SID}}},
            {"answer", answer}};
}

inline constexpr const char* SYSINFO = "management/manaRequest.cgi?subfunc=sysinfo&hd=no&multicpu=1";
inline constexpr const char* DISKS = "disk/qsmart.cgi?func=all_hd_data";
inline constexpr const char* FIRMWARE = "sys/sysRequest.cgi?subfunc=firm_update";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The system information with these fields under func/ownContent/root (as
// CDATA, as the appliances send them) and the installed firmware.
inline std::string sysinfo(const Fields& root, std::string_view firmware = "5.1.0", std::string_view build = "20230901") {
    std::string fields;
    for (const auto& [name, value] : root) fields += "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
    return doc("<authPassed><![CDATA[1]]></authPassed><func><name><![CDATA[sysinfo]]></name><ownContent><root>" +
               fields + "</root></ownContent></func><firmware><version>" + std::string(firmware) +
               "</version><number>2634</number><build>" + std::string(build) + "</build></firmware>");
}

// A NAS on loopback with the login and the given routes.
struct Nas {
    explicit Nas(std::initializer_list<nlohmann::ordered_json> routes, bool login_passes = true)
        : server({.extra = [&] {
              nlohmann::ordered_json all = nlohmann::ordered_json::array({login(login_passes)});
              for (const auto& route : routes) all.push_back(route);
              return all;
          }()}) {}
    HttpServer server;
    // --url (with a trailing "/", which the plugins drop), --password, then `more`.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
        std::vector<std::string> all{"--url", server.url("/"), "--password", PASSWORD};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

}  // namespace harness::qts
