/*
 * Expands a local path pattern, or lists an SMB share, into items with kind, modification time and
 * size. For local patterns, `local` splits the text at slashes, `Walk` descends one component per
 * call and gathers matching paths, and these are then sorted, made unique and read with
 * `read_item`. Finding and reading are separate passes, so an entry can be found and still fail to
 * be read. `find` picks the local or the SMB route from the options that `add_options` registers,
 * and turns a failed SMB result into the end of the run.
 */
#include "lib/frames/path_items.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/smb.hpp"
#include "lib/net/url.hpp"

namespace lib::path_items {

namespace {

// A part without one of these characters is looked up directly, without listing its directory. A
// lone "]" does not count, as it opens no bracket expression.
bool has_magic(std::string_view part) { return part.find_first_of("*?[") != std::string_view::npos; }

// An empty base gives the bare name, so a relative pattern yields relative paths; a base ending in
// "/", such as the root, gets no second slash.
std::string join(const std::string& base, std::string_view name) {
    if (base.empty()) return std::string(name);
    if (base.back() == '/') return base + std::string(name);
    return base + "/" + std::string(name);
}

// The file-system path of a base: "" stands for the working directory.
const char* fs_path(const std::string& base) { return base.empty() ? "." : base.c_str(); }

// Uses lstat, so a dangling link counts as existing and goes on to `read_item`, which throws,
// rather than dropping out silently as no match.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(fs_path(path), &st) == 0;
}

// Uses stat, so a component written in the pattern can lead through a link to a directory, while
// "**" does not enter one.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(fs_path(path), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Name {
    std::string name;
    bool dir_no_link = false;  // a directory itself, not a link to one
};

// The entries of a directory; one that cannot be read has none.
std::vector<Name> list_dir(const std::string& dir) {
    std::vector<Name> names;
    DIR* d = ::opendir(fs_path(dir));
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        bool dir_no_link = e->d_type == DT_DIR;
        // Not every file system fills in d_type. lstat then decides, and a link to a directory
        // still counts as no directory, which keeps "**" out of link cycles.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            dir_no_link = ::lstat(join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        names.push_back({std::string(n), dir_no_link});
    }
    ::closedir(d);
    return names;
}

// `dir` and every directory below it, without entering symbolic links.
void directories_below(const std::string& dir, std::vector<std::string>& out) {
    out.push_back(dir);
    for (const auto& n : list_dir(dir))
        if (n.dir_no_link) directories_below(join(dir, n.name), out);
}

struct Walk {
    bool recursive;
    std::vector<std::string> parts;
    std::vector<std::string> found;

    // Matches parts[i] and later against what lies below `base`, adding every full match to
    // `found`. The index grows with each call, so the depth is bounded by the number of parts.
    void from(const std::string& base, size_t i) {
        if (i == parts.size()) {
            // The base is still empty here when a relative "**" matched zero levels; the working
            // directory is then reported as ".".
            found.push_back(base.empty() ? "." : base);
            return;
        }
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        // As the last part, "**" yields directories only, since each one collected goes straight
        // to the end of the pattern.
        if (recursive && part == "**") {
            std::vector<std::string> dirs;
            directories_below(base, dirs);
            for (const auto& d : dirs) from(d, i + 1);
            return;
        }
        if (!has_magic(part)) {
            const std::string path = join(base, part);
            // A middle component must be a directory to go on; the last may be of any kind.
            if (last ? exists(path) : is_dir(path)) from(path, i + 1);
            return;
        }
        // A backslash is an ordinary character in both modes. Without recursion a leading dot must
        // be written out in the pattern, and "**" reaches fnmatch, where it matches one level like
        // "*".
        const int flags = FNM_NOESCAPE | (recursive ? 0 : FNM_PERIOD);
        for (const auto& n : list_dir(base)) {
            if (::fnmatch(part.c_str(), n.name.c_str(), flags) != 0) continue;
            const std::string path = join(base, n.name);
            if (last || is_dir(path)) from(path, i + 1);
        }
    }
};

Item read_item(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(
            fmt::format("Cannot read the status of {}: {}", txt::printable_whole(path), std::strerror(errno)));
    return {path, S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_size)};
}

// Path order: component by component, so "/a/b" comes before "/a-c".
bool path_less(const std::string& a, const std::string& b) {
    // "/" maps to 0 and other bytes move up by one, so a separator sorts before them. In "/a/b"
    // and "/a-c" the third characters become 0 and 46, where plain text order would compare 47
    // with 45.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto ux = x == '/' ? 0 : static_cast<unsigned char>(x) + 1;
        const auto uy = y == '/' ? 0 : static_cast<unsigned char>(y) + 1;
        return ux < uy;
    });
}

std::vector<Item> local(std::string_view pattern, bool recursive) {
    Walk walk{recursive, {}, {}};
    size_t start = 0;
    while (start <= pattern.size()) {
        // Without a further slash the position is clamped to the size, so `start` ends one past it
        // and the loop stops. Empty parts are skipped: "/a//b/" gives "a" and "b".
        size_t slash = std::min(pattern.find('/', start), pattern.size());
        if (slash > start) walk.parts.emplace_back(pattern.substr(start, slash - start));
        start = slash + 1;
    }
    // An empty pattern selects nothing, while "/" has no parts either but selects the root itself.
    if (walk.parts.empty() && !pattern.starts_with('/')) return {};
    walk.from(pattern.starts_with('/') ? "/" : "", 0);
    if (recursive)
        std::sort(walk.found.begin(), walk.found.end(), path_less);
    else
        std::sort(walk.found.begin(), walk.found.end());
    walk.found.erase(std::unique(walk.found.begin(), walk.found.end()), walk.found.end());
    std::vector<Item> items;
    items.reserve(walk.found.size());
    for (const auto& path : walk.found) items.push_back(read_item(path));
    return items;
}

}  // namespace

std::vector<Item> recursive(std::string_view pattern) { return local(pattern, true); }

std::vector<Item> classic(std::string_view pattern) { return local(pattern, false); }

Result<std::vector<Item>> smb(std::string_view path, std::string_view user, std::string_view password,
                              long long timeout, std::string_view pattern) {
    auto entries = lib::smb::glob(path, user, password, timeout, pattern);
    if (!entries.ok) return fail(entries.error);
    std::vector<Item> items;
    items.reserve(entries.value.size());
    for (auto& e : entries.value)
        items.push_back({std::move(e.name), e.is_file, e.is_dir, e.status.mtime, e.status.size_bytes});
    return ok(std::move(items));
}

Result<std::string> smb_path(std::string_view url) {
    auto protocol = url::source_protocol(url, {"smb"});
    if (!protocol.ok) return fail(std::move(protocol.error));
    // The protocol check has to come first: without "://" `find` returns npos, and adding 3 wraps
    // round to 2, which would cut the text at the wrong place.
    return ok(std::string(url.substr(url.find("://") + 3)));
}

// The parser gets pointers into `source`, so it must outlive the parsing. The defaults in the help
// are the values `source` holds at this call.
void add_options(argparse::Parser& parser, Source& source) {
    parser.option({"--filename"}, &source.FILENAME,
                  "Set the path of the local file or directory; wildcards are allowed. "
                  "Excludes -u / --url.");
    parser.option({"--password"}, &source.PASSWORD, "SMB password.");
    parser.option({"--pattern"}, &source.PATTERN,
                  fmt::format("SMB: the pattern that names of the entries in the directory must match "
                              "(\"*\" any characters, \"?\" one character). Default: {}",
                              source.PATTERN));
    parser.option({"--timeout"}, &source.TIMEOUT,
                  fmt::format("SMB network timeout, in seconds. Default: {} (seconds)", source.TIMEOUT));
    // Listing a large share takes many round trips, each bounded by --timeout.
    parser.keep_fixed_run_bound();
    parser.option({"-u", "--url"}, &source.URL,
                  "Set the URL of the file or directory on an SMB share, beginning with \"smb://\" and "
                  "followed by server, share and path. Excludes --filename.");
    parser.option({"--username"}, &source.USERNAME, "SMB username.");
}

std::vector<Item> find(const Source& source, Local local, std::string_view exclusive) {
    if (source.FILENAME && source.URL) base::cu(exclusive);
    if (source.URL) {
        const std::string path = base::coe(smb_path(*source.URL));
        return base::coe(smb(path, source.USERNAME, source.PASSWORD, source.TIMEOUT, source.PATTERN));
    }
    // This ends the run, so the dereference below is reached only with a file name present.
    if (!source.FILENAME) base::cu("One of --filename or -u / --url is required.");
    return local == Local::Recursive ? recursive(*source.FILENAME) : classic(*source.FILENAME);
}

void keep_kind(std::vector<Item>& items, bool only_dirs, bool only_files) {
    // Each flag removes the opposite kind instead of selecting its own, which is why sockets and
    // the like stay. With both flags set, only such items remain.
    std::erase_if(items, [&](const Item& i) { return (only_dirs && i.is_file) || (only_files && i.is_dir); });
}

}  // namespace lib::path_items
