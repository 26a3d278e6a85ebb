// Files and the temporary directory: whole-file reading and writing with
// error texts meant for the user, a one-group search in a file, a reader of
// rc files that set variables, an existence test that can count empty files
// as missing, and the directory for temporary files (home of every SQLite
// file).
//
// File contents are text: read as they are, except that the line ends "\r\n"
// and "\r" arrive as "\n". Bytes that are not UTF-8 pass through unchanged.
//
// Only regular files are read (the entries of /proc and /sys are regular
// files too), and at most MAX_READ_BYTES of them: a FIFO, a device or a
// directory at a file's name is refused at once instead of hanging the run,
// and a file beyond the bound instead of filling the memory. The same bound
// holds for HTTP bodies, SMB files and socket answers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::disk {

inline constexpr const char* VERSION = "2024040101";

inline constexpr std::size_t MAX_READ_BYTES = std::size_t{16} << 20;
inline constexpr const char* MAX_READ_TEXT = "16 MiB";

// The whole content. Fails with
// I/O error "<description>" while opening or reading <file>, the
// description the system's ("No such file or directory"), "Not a regular
// file" or "File larger than 16 MiB".
[[nodiscard]] Result<std::string> read_file(const std::string& filename);

// The bytes of a regular file exactly as stored, at most max_bytes of them;
// fails with the description alone, as read_file() words it.
[[nodiscard]] Result<std::string> read_bytes(const std::string& filename,
                                             std::size_t max_bytes = MAX_READ_BYTES);

// Writes `content` to a file created or emptied first, or appends it.
// Fails with I/O error "<description>" while writing <file>.
[[nodiscard]] Result<Done> write_file(const std::string& filename, std::string_view content,
                                                bool append = false);

// Replaces the file with one holding `content`, at once: the content goes
// into a new file beside it (mode 0600, a name of its own) that is then
// renamed over the name, so a reader sees the old file or the new one whole,
// never a part, and a link at the name is replaced, not followed. Fails with
// I/O error "<description>" while writing <file>; the new file is removed.
[[nodiscard]] Result<Done> replace_file(const std::string& filename, std::string_view content);

// The first group of the first match of `regex` anywhere in the file; fails
// as read_file does. Throws std::runtime_error when nothing matches or the
// expression is invalid.
[[nodiscard]] Result<std::string> grep_file(const std::string& filename, std::string_view regex);

// The variables a shell rc file sets: every stripped line "[export ]NAME=value"
// split at the first delimiter, every "export " taken out of the name and
// every quote out of the value; lines without the delimiter and names
// beginning with "#" are skipped; a later line wins.
[[nodiscard]] Result<std::map<std::string, std::string>> read_env(const std::string& filename,
                                                                   std::string_view delimiter = "=");

// Whether the path exists and, unless allow_empty, is not an empty file.
[[nodiscard]] bool file_exists(const std::string& path, bool allow_empty = false);

// The directory for temporary files, absolute and without a trailing "/":
// the first of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp, /usr/tmp and the working
// directory in which the process can create a file; "/tmp" when none can.
// Looked up once per run.
[[nodiscard]] const std::string& get_tmpdir();

namespace detail {
// The lookup behind get_tmpdir, done anew on every call.
[[nodiscard]] std::string find_tmpdir();
}  // namespace detail

}  // namespace lib::disk
