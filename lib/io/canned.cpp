#include "lib/io/canned.hpp"
#include "lib/core/numbers.hpp"

#include <sys/stat.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/io/disk.hpp"

namespace lib::canned {

namespace {

// The content of the file `item` names, or the item itself when it names
// none. A directory is no file here, so a text that happens to be the name
// of one stays a text.
std::string stream(const std::string& item) {
    struct stat st;
    if (item.empty() || item.find('\0') != std::string::npos || stat(item.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode))
        return item;
    auto content = disk::read_file(item);
    if (!content.ok) throw std::runtime_error(content.error);
    return std::move(content.value);
}

int return_code(const std::string& item) {
    if (item.empty()) return 0;
    const auto value = base::to_integer<int>(item);
    if (!value)
        throw std::invalid_argument(
            fmt::format("--test: the return code \"{}\" is not an integer", item));
    return *value;
}

}  // namespace

shell::CommandResult output(const std::vector<std::string>& canned) {
    if (canned.size() != 3)
        throw std::invalid_argument(fmt::format(
            "--test needs three comma-separated items (stdout,stderr,return code), got {}",
            canned.size()));
    return {stream(canned[0]), stream(canned[1]), return_code(canned[2])};
}

Result<shell::CommandResult> output_or_run(const std::optional<std::vector<std::string>>& canned,
                                           const std::vector<std::string>& argv) {
    if (canned) return ok(output(*canned));
    return shell::shell_exec(argv);
}

}  // namespace lib::canned
