// The names of the host's users by their numeric ids, from /etc/passwd
// under the Source's root. Read as a file rather than through the C
// library's name services, which a static program cannot load; ids the file
// does not list (users from a directory service) have no name here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::users {

using Names = std::unordered_map<std::uint32_t, std::string>;

// The "name:password:uid:..." lines of a passwd file; lines without a name
// or a numeric id are skipped, and of two lines with one id the first wins.
[[nodiscard]] Names parse_passwd(std::string_view text);

// The source's /etc/passwd, parsed. Fails with the read error.
[[nodiscard]] Result<Names> read(procfs::Source& source);

// The name of the id, or its digits when it has none.
[[nodiscard]] std::string name_of(const Names& names, std::uint32_t uid);

}  // namespace lib::users
