/*
 * Reads the JSON state file that QMP_SAMBA_STATE names on the first call, keeps its port, root,
 * user and password for the whole process, and builds SMB paths from that port.
 */
#include "testing/samba.hpp"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace harness {

std::string Samba::path(std::string_view rest) const {
    return "127.0.0.1:" + std::to_string(port) + "/" + std::string(rest);
}

const Samba& samba() {
    // A throw leaves the static unset, so the next call reads the environment again.
    static const Samba server = [] {
        const char* state = std::getenv("QMP_SAMBA_STATE");
        if (!state || !*state)
            throw std::runtime_error("no Samba server: run the test through ctest, or start testing/samba.py "
                                     "and set QMP_SAMBA_STATE (see testing/samba.hpp)");
        auto info = nlohmann::json::parse(read_file(state));
        return Samba{info.at("port").get<int>(), info.at("root").get<std::string>(),
                     info.at("user").get<std::string>(), info.at("password").get<std::string>()};
    }();
    return server;
}

}  // namespace harness
