// Files and directories on SMB shares, for the file plugins that accept
// smb:// URLs: open a file for reading, or list a directory's entries whose
// names match a wildcard pattern, with a user, a password, a connection
// time-out and encryption (on by default, so the server must support SMB 3
// encryption).
//
// Built on libsmbclient, which this module loads with dlopen
// ("libsmbclient.so.0") the first time an SMB path is used: its dozens of
// libraries stay out of every run that reads local files only. A plugin that
// reaches this module goes into the dynamic program (tools/includes.py reads
// that from its includes); nothing links against libsmbclient itself. Without the library every call fails with a
// text that names it, which ends the run UNKNOWN through coe.
//
// An SMB path is the part of an smb:// URL after the scheme: server, share
// and path joined by "/" ("fileserver/backup/daily/report.csv"). The server
// may carry a port ("fileserver:4450/backup/..."), which libsmbclient then
// connects to instead of 445, and user information ("admin:pw@fileserver/
// ..."), which goes to libsmbclient as it is written (percent-encoded for
// libsmbclient, which decodes it); the server's name, and what is user
// information, are read as lib::http_wire::read_url reads them. A user "DOMAIN\name" logs in
// as name in DOMAIN. The password argument only ever goes to libsmbclient's
// login; it is never part of a URL, a message or a log line, and
// libsmbclient's own logging is off.
// libsmbclient reads its configuration as usual (/etc/samba/smb.conf, then
// ~/.smb/smb.conf), so admins can set client options such as protocol
// versions there.
//
// Failure texts, each with the path as lib::url::shown shows a URL (the
// password of user information in it masked, control characters written
// visibly):
//   Login failed                 the server refused the login, or the share
//                                to this user
//   No such file or directory on the smb server.
//   The file that was specified as a target is a directory, should be a file.
//                                (open_file)
//   I/O error "<reason>" while opening or reading <path>
//                                any other error of the SMB file system
//   URL error "URL using bad/illegal format or missing URL" for <path>
//                                more than one "@" could end the user
//                                information (http_wire::UrlParts::
//                                several_logins): nothing is sent
//   Unknown error opening or reading <path>:\n<reason>
//                                the server cannot be reached (refused,
//                                unreachable, timed out, connection lost),
//                                the client cannot be set up, or the path
//                                lacks a server or a share
//   The SMB client library "libsmbclient.so.0" could not be loaded: <reason>
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::smb {

inline constexpr const char* VERSION = "2023112901";

// The shared object loaded on first use (Debian package libsmbclient).
inline constexpr const char* LIBRARY = "libsmbclient.so.0";

struct Status {
    long long size_bytes = 0;
    long long mtime = 0;  // modification time, epoch seconds
};

struct Entry {
    std::string name;  // the last component of the path
    std::string path;  // the SMB path of the entry
    bool is_file = false;
    bool is_dir = false;
    Status status;
};

namespace detail {
struct OpenFile;
}

// A file open for reading on a share; closed, and its connection ended, with
// the object.
class File {
public:
    File();
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();
    // The bytes from the current position to the end of the file (failures
    // as open_file words them), at most lib::disk::MAX_READ_BYTES: a larger
    // file fails with I/O error "File larger than 16 MiB" ...
    [[nodiscard]] Result<std::string> read_all();

private:
    friend Result<File> open_file(std::string_view, std::string_view, std::string_view, long long, bool);
    explicit File(std::unique_ptr<detail::OpenFile> open);
    std::unique_ptr<detail::OpenFile> open_;
};

// Opens the file at the SMB path for reading. The time-out (seconds; 0 or
// less keeps libsmbclient's own) bounds connecting and each answer.
[[nodiscard]] Result<File> open_file(std::string_view path, std::string_view user, std::string_view password,
                                     long long timeout, bool encrypt = true);

// The entry at the SMB path: a file alone, or the entries of a directory
// ("." and ".." left out) whose names match the pattern, in the order the
// server lists them. The pattern is the usual SMB wildcard ("*" any
// characters, "?" one, letters in either case; empty means "*"). A directory
// where nothing matches gives an empty list.
[[nodiscard]] Result<std::vector<Entry>> glob(std::string_view path, std::string_view user,
                                              std::string_view password, long long timeout,
                                              std::string_view pattern = "*", bool encrypt = true);

namespace detail {
// Loads `library` once per name; the failure text names it.
[[nodiscard]] Result<Done> load(const char* library = LIBRARY);
}  // namespace detail

}  // namespace lib::smb
