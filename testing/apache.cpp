#include "testing/apache.hpp"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace harness {

std::string Apache::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

const Apache& apache() {
    static const Apache server = [] {
        const char* state = std::getenv("QMP_APACHE_STATE");
        if (!state || !*state)
            throw std::runtime_error("no Apache server: run the test through ctest, or start testing/apache.py "
                                     "and set QMP_APACHE_STATE (see testing/apache.hpp)");
        auto info = nlohmann::json::parse(read_file(state));
        return Apache{info.at("port").get<int>(), info.at("root").get<std::string>()};
    }();
    return server;
}

}  // namespace harness
