/*
 * Finds a running Icinga 2 daemon through its state file and sends it API requests. icinga() reads
 * the port and the login from the JSON file that QMP_ICINGA_STATE names and keeps them for the
 * rest of the process; post() uses them for each call. A failure in either step reaches the test
 * as an exception.
 */
#include "testing/icinga.hpp"

#include <cstdlib>
#include <stdexcept>

#include "lib/net/url.hpp"
#include "testing/run.hpp"

namespace harness {

std::string Icinga::url() const { return "https://127.0.0.1:" + std::to_string(port); }

nlohmann::ordered_json Icinga::post(std::string_view path, const nlohmann::ordered_json& body,
                                    std::string_view method_override) const {
    lib::url::Headers headers{{"Accept", "application/json"}, lib::url::basic_auth(user, password),
                              {"Content-Type", "application/json"}};
    // The request itself stays a POST; the header asks the API to treat it as another method, such
    // as GET.
    if (!method_override.empty()) headers.emplace_back("X-HTTP-Method-Override", std::string(method_override));
    auto answer = lib::url::fetch_json(url() + std::string(path), {.insecure = true,
                                                                   .no_proxy = true,
                                                                   .timeout = 20,
                                                                   .header = std::move(headers),
                                                                   .data = body.dump(),
                                                                   .encoding = lib::url::Encoding::Text,
                                                                   .method = "POST"});
    if (!answer.ok) throw std::runtime_error(answer.error);
    return answer.value;
}

const Icinga& icinga() {
    // Filled on the first call. If the lambda throws, the static stays uninitialized and the next
    // call tries again.
    static const Icinga daemon = [] {
        const char* state = std::getenv("QMP_ICINGA_STATE");
        if (!state || !*state)
            throw std::runtime_error("no Icinga 2 daemon: run the test through ctest, or start testing/icinga.py "
                                     "and set QMP_ICINGA_STATE (see testing/icinga.hpp)");
        auto info = nlohmann::json::parse(read_file(state));
        return Icinga{info.at("port").get<int>(), info.at("root").get<std::string>(),
                      info.at("user").get<std::string>(), info.at("password").get<std::string>()};
    }();
    return daemon;
}

}  // namespace harness
