// The client of the Icinga 2 REST API, through which a plugin asks the
// monitoring core about its own objects (is my service acknowledged?).
// Every request is a POST with Basic authentication and a JSON body; reads
// go out as POST with "X-HTTP-Method-Override: GET", as the API allows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core/result.hpp"

namespace lib::icinga {

inline constexpr const char* VERSION = "2024041501";

// Seconds every request waits after its answer (or failure), so that
// plugins never press the core; a pause that reaches the run's deadline
// ends the run there (lib::deadline).
inline constexpr double DEFAULT_SLEEP = 1.0;
inline constexpr long long DEFAULT_TIMEOUT = 3;

// POSTs `data` as JSON to `uri` ("//v1" read as "/v1", so a base URL given
// with a trailing "/" works) with the headers Accept and Authorization, and
// X-HTTP-Method-Override when `method_override` is given. The decoded answer
// or the error text of lib::url.
[[nodiscard]] Result<nlohmann::ordered_json> api_post(std::string_view uri, std::string_view username,
                                                      std::string_view password, const nlohmann::ordered_json& data,
                                                      std::string_view method_override = {}, bool insecure = false,
                                                      bool no_proxy = false, long long timeout = DEFAULT_TIMEOUT);

// The service whose __name ("host!service") is exactly `servicename`, with
// its name and the attributes in `attrs` (a list separated by ","). The name
// travels as a filter variable, never inside the filter expression, so no
// character of it can change what is matched.
[[nodiscard]] Result<nlohmann::ordered_json> get_service(std::string_view url, std::string_view username,
                                                         std::string_view password, std::string_view servicename,
                                                         std::string_view attrs = "state", bool insecure = false,
                                                         bool no_proxy = false, long long timeout = DEFAULT_TIMEOUT);

}  // namespace lib::icinga
