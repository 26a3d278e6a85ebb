#include "lib/net/smb.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <libsmbclient.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/dynamic_library.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/net.hpp"
#include "lib/net/url.hpp"

namespace lib::smb {

namespace {

// The libsmbclient functions this module calls, looked up with dlsym.
#define QMP_SMBC_FUNCTIONS(X)                 \
    X(smbc_new_context)                       \
    X(smbc_free_context)                      \
    X(smbc_init_context)                      \
    X(smbc_setDebug)                          \
    X(smbc_setOptionDebugToStderr)            \
    X(smbc_setOptionUserData)                 \
    X(smbc_getOptionUserData)                 \
    X(smbc_setFunctionAuthDataWithContext)    \
    X(smbc_setOptionNoAutoAnonymousLogin)     \
    X(smbc_setOptionSmbEncryptionLevel)       \
    X(smbc_setTimeout)                        \
    X(smbc_getFunctionStat)                   \
    X(smbc_getFunctionOpen)                   \
    X(smbc_getFunctionRead)                   \
    X(smbc_getFunctionClose)                  \
    X(smbc_getFunctionOpendir)                \
    X(smbc_getFunctionReaddirPlus2)           \
    X(smbc_getFunctionClosedir)

struct Api {
    QMP_SMBC_FUNCTIONS(QMP_DYNAMIC_POINTER)
};

// Fills `api` from the library: an empty text, or the failure text.
std::string open_library(const char* library, Api& api) {
    dynamic_library::Opened opened(library, "SMB client");
    QMP_SMBC_FUNCTIONS(QMP_DYNAMIC_LOOKUP)
    return opened.error();
}

// The library's functions, loaded on the first call for that library name.
Result<const Api*> load_api(const char* library) { return dynamic_library::load<Api>(library, open_library); }

constexpr const char* LOGIN_FAILED = "Login failed";
constexpr const char* NOT_FOUND = "No such file or directory on the smb server.";
constexpr const char* IS_A_DIRECTORY = "The file that was specified as a target is a directory, should be a file.";

struct Credentials {
    std::string workgroup;
    std::string user;
    std::string password;
};

void copy_to(char* buffer, int size, const std::string& value) {
    if (size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", value.c_str());
}

// The libsmbclient that the login callback talks to (set by connect()).
const Api* active_api = nullptr;

// A libsmbclient context for one call, with the caller's credentials.
struct Session {
    Session(const Api& api, Credentials credentials) : api(api), credentials(std::move(credentials)) {}
    ~Session() {
        if (ctx) api.smbc_free_context(ctx, 1);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Api& api;
    const Credentials credentials;
    SMBCCTX* ctx = nullptr;
};

// libsmbclient's login callback: the credentials of the context's session.
void authenticate(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                  int user_size, char* password, int password_size) {
    const auto* s = active_api ? static_cast<const Session*>(active_api->smbc_getOptionUserData(c)) : nullptr;
    if (!s) return;
    if (!s->credentials.workgroup.empty()) copy_to(workgroup, workgroup_size, s->credentials.workgroup);
    if (!s->credentials.user.empty()) copy_to(user, user_size, s->credentials.user);
    copy_to(password, password_size, s->credentials.password);
}

// Appends `text` percent-encoded but for the unreserved characters and
// those in `keep`.
void append_encoded(std::string& out, std::string_view text, std::string_view keep = {}) {
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos ||
            keep.find(c) != std::string_view::npos)
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
}

// The path as a URL for libsmbclient, written so that libsmbclient reads
// the user information and server that http_wire::read_url reads.
// libsmbclient takes user information only before the first "/" and up to
// the first "@", splits it at the first ";" (workgroup) and ":", and
// percent-decodes each part: the user (its ";" kept) and the password go
// percent-encoded, so the server it reads is the one looked up. "%", "?"
// and "@" after them would otherwise be read as an escape, the start of
// options and the end of user information.
std::string to_url(std::string_view path) {
    std::string url = "smb://";
    const http_wire::UrlParts parts = http_wire::read_url(path);
    std::string_view rest = path;
    if (parts.userinfo) {
        const std::string_view userinfo = *parts.userinfo;
        const auto colon = userinfo.find(':');
        append_encoded(url, userinfo.substr(0, colon), ";");
        if (colon != std::string_view::npos) {
            url += ':';
            append_encoded(url, userinfo.substr(colon + 1));
        }
        url += '@';
        rest = path.substr(static_cast<std::size_t>(userinfo.data() - path.data()) + userinfo.size() + 1);
    }
    for (const char c : rest) {
        if (c == '%')
            url += "%25";
        else if (c == '?')
            url += "%3F";
        else if (c == '@')
            url += "%40";
        else
            url += c;
    }
    return url;
}

bool is_network_error(int err) {
    switch (err) {
        case ECONNREFUSED: case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN:
        case EHOSTDOWN: case ECONNRESET: case ECONNABORTED: case ENOTCONN: case EPIPE:
            return true;
        default:
            return false;
    }
}

Failure unknown_error(std::string_view path, std::string_view reason) {
    return fail(fmt::format("Unknown error opening or reading {}:\n{}", url::shown(path), reason));
}

Failure io_error(std::string_view path, int err) {
    if (is_network_error(err)) return unknown_error(path, std::strerror(err));
    return fail(fmt::format("I/O error \"{}\" while opening or reading {}", std::strerror(err), url::shown(path)));
}

}  // namespace

namespace detail {

Result<Done> load(const char* library) {
    auto api = load_api(library);
    if (!api.ok) return fail(api.error);
    return ok();
}

struct OpenFile {
    std::unique_ptr<Session> session;
    SMBCFILE* file = nullptr;
    std::string path;
    ~OpenFile() {
        if (file) session->api.smbc_getFunctionClose(session->ctx)(session->ctx, file);
    }
};

}  // namespace detail

namespace {

// "server/share" of an SMB path (with its user information, if any); empty
// when the path does not name both.
std::string_view share_root(std::string_view path) {
    const http_wire::UrlParts parts = http_wire::read_url(path);
    if (parts.host.empty() || !parts.rest.starts_with('/')) return {};
    const std::string_view share = parts.rest.substr(1, parts.rest.find('/', 1) - 1);
    if (share.empty()) return {};
    return path.substr(0, path.size() - parts.rest.size() + 1 + share.size());
}

// The server of an SMB path without user information and port: "fileserver"
// of "fileserver:4450/backup/...", an IPv6 address without its brackets.
std::string server_name(std::string_view path) { return std::string(http_wire::read_url(path).host); }

// What the run waits for while libsmbclient talks to the server of `path`:
// a call that fails past the run's deadline ends the run (end_if_run_over).
std::string waiting_for(std::string_view path) { return fmt::format("the SMB server {}", server_name(path)); }

// The server's name looked up within the time-out and the run's deadline
// before libsmbclient looks it up itself, which takes no time-out: a name
// server that does not answer ends the call with a time-out (or the run
// at its deadline, naming the lookup). A name that the name service does
// not know is left to libsmbclient's other ways (NetBIOS, WINS).
Result<Done> look_up_server(std::string_view path, long long timeout) {
    const std::string server = server_name(path);
    const deadline::Wait wait(fmt::format("the lookup of {}", server), timeout > 0 ? double(timeout) : 0);
    if (net::resolve(server, 445, AF_UNSPEC, wait).timed_out) return unknown_error(path, std::strerror(ETIMEDOUT));
    return ok();
}

Result<std::unique_ptr<Session>> connect(std::string_view path, std::string_view user, std::string_view password,
                                         long long timeout, bool encrypt) {
    // A login is sent only to the server the path plainly names: where more
    // than one "@" could end it, the path is refused as an http URL is.
    if (http_wire::read_url(path).several_logins) return fail(url::url_error(url::BAD_URL, path));
    if (share_root(path).empty()) return unknown_error(path, "the path names no server and share");
    if (auto found = look_up_server(path, timeout); !found.ok) return fail(std::move(found.error));
    auto loaded = load_api(LIBRARY);
    if (!loaded.ok) return fail(loaded.error);
    const Api& api = *loaded.value;

    Credentials credentials{{}, std::string(user), std::string(password)};
    if (size_t slash = credentials.user.find('\\'); slash != std::string::npos) {
        credentials.workgroup = credentials.user.substr(0, slash);
        credentials.user.erase(0, slash + 1);
    }
    auto session = std::make_unique<Session>(api, std::move(credentials));
    SMBCCTX* ctx = session->ctx = api.smbc_new_context();
    if (!ctx) return unknown_error(path, std::strerror(errno));
    active_api = &api;

    api.smbc_setDebug(ctx, 0);
    api.smbc_setOptionDebugToStderr(ctx, 1);  // standard output is the plugin's
    api.smbc_setOptionUserData(ctx, session.get());
    api.smbc_setFunctionAuthDataWithContext(ctx, authenticate);
    // A refused login must not turn into an anonymous one.
    if (!user.empty()) api.smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    api.smbc_setOptionSmbEncryptionLevel(ctx, encrypt ? SMBC_ENCRYPTLEVEL_REQUIRE : SMBC_ENCRYPTLEVEL_DEFAULT);
    // Each request waits at most the time-out, and no longer than the run
    // has left now: a call that fails past the run's deadline ends the run
    // there, naming the server.
    const double limit = deadline::bound(timeout > 0 ? double(std::min<long long>(timeout, INT_MAX / 1000)) : 0);
    if (std::isfinite(limit))
        api.smbc_setTimeout(ctx, std::max(1, static_cast<int>(std::ceil(std::min(limit, INT_MAX / 1000.0) * 1000))));
    if (!api.smbc_init_context(ctx)) {
        int err = errno;
        api.smbc_free_context(ctx, 0);
        session->ctx = nullptr;
        return unknown_error(path, std::strerror(err));
    }
    return ok(std::move(session));
}

// Whether the share of the path refuses this login: its root cannot be
// reached either. A file the user may not read leaves the root reachable.
bool login_refused(Session& s, std::string_view path) {
    struct stat st {};
    if (s.api.smbc_getFunctionStat(s.ctx)(s.ctx, to_url(share_root(path)).c_str(), &st) == 0) return false;
    return errno == EACCES || errno == EPERM;
}

Failure failure(Session& s, std::string_view path, int err) {
    if (err == ENOENT) return fail(NOT_FOUND);
    if ((err == EACCES || err == EPERM) && login_refused(s, path)) return fail(LOGIN_FAILED);
    return io_error(path, err);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the UTF-8 character that starts with byte c (1 for bytes that
// cannot start one).
size_t char_length(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8) return 4;
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

// SMB wildcards: "*" any run of characters, "?" one character, letters in
// either case.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += std::min(char_length(static_cast<unsigned char>(name[n])), name.size() - n);
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            resume += std::min(char_length(static_cast<unsigned char>(name[resume])), name.size() - resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Entry make_entry(std::string name, std::string path, const struct stat& st) {
    return {std::move(name), std::move(path), S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
            {static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime)}};
}

}  // namespace

File::File() = default;
File::File(std::unique_ptr<detail::OpenFile> open) : open_(std::move(open)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<std::string> File::read_all() {
    if (!open_) return fail("Unknown error opening or reading a file that is not open");
    Session& s = *open_->session;
    const deadline::Wait wait(waiting_for(open_->path));
    auto read = s.api.smbc_getFunctionRead(s.ctx);
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t n = read(s.ctx, open_->file, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            wait.end_if_run_over();
            return failure(s, open_->path, err);
        }
        if (content.size() + static_cast<size_t>(n) > disk::MAX_READ_BYTES)
            return fail(fmt::format("I/O error \"File larger than {}\" while opening or reading {}", disk::MAX_READ_TEXT,
                                    url::shown(open_->path)));
        content.append(buffer, static_cast<size_t>(n));
    }
    return ok(std::move(content));
}

Result<File> open_file(std::string_view path, std::string_view user, std::string_view password, long long timeout,
                       bool encrypt) {
    auto session = connect(path, user, password, timeout, encrypt);
    if (!session.ok) return fail(session.error);
    Session& s = *session.value;
    const deadline::Wait wait(waiting_for(path));
    SMBCFILE* file = s.api.smbc_getFunctionOpen(s.ctx)(s.ctx, to_url(path).c_str(), O_RDONLY, 0);
    if (!file) {
        int err = errno;
        wait.end_if_run_over();
        if (err == EISDIR) return fail(IS_A_DIRECTORY);
        return failure(s, path, err);
    }
    auto open = std::make_unique<detail::OpenFile>();
    open->session = std::move(session.value);
    open->file = file;
    open->path = std::string(path);
    return ok(File(std::move(open)));
}

Result<std::vector<Entry>> glob(std::string_view path, std::string_view user, std::string_view password,
                                long long timeout, std::string_view pattern, bool encrypt) {
    auto session = connect(path, user, password, timeout, encrypt);
    if (!session.ok) return fail(session.error);
    Session& s = *session.value;
    const std::string url = to_url(path);
    const deadline::Wait wait(waiting_for(path));

    struct stat st {};
    if (s.api.smbc_getFunctionStat(s.ctx)(s.ctx, url.c_str(), &st) != 0) {
        const int err = errno;
        wait.end_if_run_over();
        return failure(s, path, err);
    }
    if (!S_ISDIR(st.st_mode)) {
        std::string_view trimmed = path.substr(0, path.find_last_not_of('/') + 1);
        size_t slash = trimmed.rfind('/');
        std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
        return ok(std::vector<Entry>{make_entry(std::move(name), std::string(path), st)});
    }

    SMBCFILE* dir = s.api.smbc_getFunctionOpendir(s.ctx)(s.ctx, url.c_str());
    if (!dir) {
        int err = errno;
        wait.end_if_run_over();
        if (err == ENOENT) return ok(std::vector<Entry>{});
        return failure(s, path, err);
    }
    if (pattern.empty()) pattern = "*";
    std::string prefix(path);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<Entry> entries;
    auto readdir = s.api.smbc_getFunctionReaddirPlus2(s.ctx);
    int err = 0;
    while (true) {
        errno = 0;
        const libsmb_file_info* info = readdir(s.ctx, dir, &st);
        if (!info) {
            err = errno;
            break;
        }
        std::string_view name = info->name ? info->name : "";
        if (name.empty() || name == "." || name == ".." || !wildcard_match(pattern, name)) continue;
        entries.push_back(make_entry(std::string(name), prefix + std::string(name), st));
    }
    s.api.smbc_getFunctionClosedir(s.ctx)(s.ctx, dir);
    wait.end_if_run_over();
    if (err != 0 && err != ENOENT) return failure(s, path, err);
    return ok(std::move(entries));
}

}  // namespace lib::smb
