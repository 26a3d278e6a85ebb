/*
 * Maps numeric user ids to names: read() fetches the passwd text through the Source,
 * parse_passwd() cuts it into a map, and name_of() looks ids up in that map.
 */
#include "plugins/process-table/users.hpp"

namespace lib::users {

Names parse_passwd(std::string_view text) {
    Names names;
    while (!text.empty()) {
        std::string_view line = procfs::next_line(text);
        const auto first = line.find(':');
        if (first == 0 || first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto third = line.find(':', second + 1);
        // Without a third colon the id runs to the end of the line, so "a:x:7" still gives 7.
        const auto uid = procfs::to_u64(line.substr(second + 1, third == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : third - second - 1));
        // Checked before the cast, which would wrap 4294967296 to 0 and name that user as root.
        if (!uid || *uid > UINT32_MAX) continue;
        // emplace leaves an existing entry alone, which keeps the first name of an id.
        names.emplace(static_cast<std::uint32_t>(*uid), std::string(line.substr(0, first)));
    }
    return names;
}

Result<Names> read(procfs::Source& source) {
    auto text = source.read("/etc/passwd");
    if (!text.ok) return fail(std::move(text.error));
    return ok(parse_passwd(text.value));
}

std::string name_of(const Names& names, std::uint32_t uid) {
    const auto found = names.find(uid);
    return found == names.end() ? std::to_string(uid) : found->second;
}

}  // namespace lib::users
