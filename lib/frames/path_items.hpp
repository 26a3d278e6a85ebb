// The file-system entries a pattern selects, on the local file system or in a
// directory of an SMB share, for the plugins that judge their age, size or
// number. Three ways to find them:
//   recursive  pattern components with "*", "?" and "[...]", "**" for any
//              number of directory levels (directories reached through a
//              symbolic link are not entered), names beginning with a dot
//              matched like others; in ascending path order
//   classic    the shell's wildcards without "**" recursion; a name
//              beginning with a dot matches only a component beginning with
//              one; sorted as text
//   smb        a file on a share gives itself, a directory its entries whose
//              names match a wildcard pattern the server evaluates
// Local entries are read following symbolic links; one that vanishes after
// it was found, or a dangling link, throws std::runtime_error naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"

namespace lib::path_items {

inline constexpr const char* VERSION = "2024033001";

struct Item {
    std::string name;  // local: the path as found; SMB: the entry's name
    bool is_file = false;
    bool is_dir = false;
    long long mtime = 0;  // epoch seconds
    long long size_bytes = 0;
};

[[nodiscard]] std::vector<Item> recursive(std::string_view pattern);
[[nodiscard]] std::vector<Item> classic(std::string_view pattern);
// `path` is the part of an smb:// URL after the scheme.
[[nodiscard]] Result<std::vector<Item>> smb(std::string_view path, std::string_view user,
                                            std::string_view password, long long timeout,
                                            std::string_view pattern = "*");

// The SMB path of an "smb://..." URL; the failure texts say what is wrong
// with it ('Could not parse the protocol of the url "<url>".',
// 'The protocol "<protocol>" is not supported.').
[[nodiscard]] Result<std::string> smb_path(std::string_view url);

// The options that say where the items are: --filename, --password,
// --pattern, --timeout, -u/--url, --username.
struct Source {
    std::optional<std::string> FILENAME;
    std::string PASSWORD;
    std::string PATTERN = "*";
    long long TIMEOUT = 3;
    std::optional<std::string> URL;
    std::string USERNAME;
};
void add_options(argparse::Parser& parser, Source& source);

enum class Local { Recursive, Classic };

// The items of the source: the local pattern found the given way, or the SMB
// URL. Ends the run UNKNOWN with `exclusive` when both --filename and --url
// are given, when neither is, on a URL that is not smb://, and with the SMB
// failure text.
[[nodiscard]] std::vector<Item> find(const Source& source, Local local, std::string_view exclusive);

// Without the directories (only_files) or without the files (only_dirs);
// items that are neither stay.
void keep_kind(std::vector<Item>& items, bool only_dirs, bool only_files);

}  // namespace lib::path_items
