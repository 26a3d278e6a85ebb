// get_public_ip of lib::net, apart from the rest of the module because it
// needs lib::url and so dlopen: a static program that only uses fetch()
// links net.o without this file.
#include "lib/net/net.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::net {

Result<std::string> get_public_ip(std::string_view urls, bool insecure, bool no_proxy, long long timeout) {
    std::vector<std::string_view> candidates;
    while (true) {
        size_t comma = urls.find(',');
        std::string_view candidate = txt::strip(urls.substr(0, comma));
        if (!candidate.empty()) candidates.push_back(candidate);
        if (comma == std::string_view::npos) break;
        urls.remove_prefix(comma + 1);
    }
    if (candidates.empty()) return fail("");
    std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device{}()));

    Result<std::string> last;
    for (std::string_view candidate : candidates) {
        last = url::fetch(candidate, {.insecure = insecure, .no_proxy = no_proxy, .timeout = timeout});
        std::string_view address = txt::strip(last.value);
        if (last.ok && !address.empty()) return ok(std::string(address));
    }
    return fail(last.ok ? std::string() : last.error);
}

}  // namespace lib::net
