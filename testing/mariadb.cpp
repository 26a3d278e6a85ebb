/*
 * Gives database tests two kinds of server: a real MariaDB, shared or started for one test, and a
 * canned one that speaks a small part of the client protocol. A plugin finds either through the
 * option file passed as --defaults-file. Scratch databases and changed global settings are undone
 * by destructors through an Admin connection, which must outlive them. The canned server runs on
 * its own thread, serves one client at a time and picks its answer by the text of each statement.
 */
#include "testing/mariadb.hpp"

#include "testing/run.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lib/core/txt.hpp"

namespace harness::mariadb {

namespace db = lib::db_mysql;

namespace {

// A variable's text as a parameter: numeric variables refuse quoted values.
nlohmann::ordered_json sql_value(const std::string& text) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be an integer: "10" becomes 10, while "1.5", "ON", an empty text and a
    // number too large for long long stay text.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
    return text;
}

}  // namespace

std::string dir() {
    const char* d = std::getenv("QMP_MARIADB_DIR");
    if (!d || !*d)
        throw std::runtime_error(
            "QMP_MARIADB_DIR is not set: run these tests through ctest, "
            "which starts the MariaDB fixture");
    return d;
}

std::string file(std::string_view name) { return dir() + "/" + std::string(name); }

RunResult check(std::string_view plugin, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> all = {"--defaults-file", file("client.cnf")};
    all.insert(all.end(), args.begin(), args.end());
    return run_plugin(plugin, all, options);
}

Admin::Admin() {
    auto conn = db::connect({file("admin.cnf"), "client", 10});
    if (!conn.ok) throw std::runtime_error(conn.error);
    conn_ = std::move(conn.value);
}

Admin::Admin(const std::string& cnf) {
    auto conn = db::connect({cnf, "client", 10});
    if (!conn.ok) throw std::runtime_error(conn.error);
    conn_ = std::move(conn.value);
}

namespace {
std::string fixture_script() { return harness::source_dir() + "/testing/mariadb-fixture"; }
}  // namespace

// tmp_ must be declared before link_, as its path is used to set link_. If the script fails, the
// constructor throws and the destructor, which would call the script's stop, does not run.
Instance::Instance(std::optional<std::string> log_error) : link_(tmp_.path() + "/server") {
    RunOptions options;
    options.tmpdir = tmp_.path();
    if (log_error) options.env.emplace_back("QMP_MARIADB_LOG_ERROR", *log_error);
    const RunResult r = run(fixture_script(), {"start", link_}, options);
    if (r.code != 0) throw std::runtime_error("starting a MariaDB instance failed: " + r.err);
    running_ = true;
}

// stop() leaves running_ set, so the fixture script's own stop still runs after it; its exit code
// is ignored.
Instance::~Instance() {
    if (running_) (void)run(fixture_script(), {"stop", link_});
}

std::string Instance::file(std::string_view name) const { return link_ + "/" + std::string(name); }

std::string Instance::dir() const { return std::filesystem::canonical(link_).string(); }

// kill -0 sends no signal and just asks whether the process exists, so the loop ends once the pid
// is gone. The pid is stripped because a newline after it would end the shell command before the
// &&.
void Instance::stop() {
    // Ends the server by its pid and waits for it; the directory stays.
    const std::string pid(lib::txt::strip(harness::read_file(file("mysqld.pid.started"))));
    (void)run("/bin/sh", {"-c", "kill " + pid + " && while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done"});
}

db::Rows Admin::exec(std::string_view sql, const db::Params& data) {
    auto rows = db::select(conn_, sql, data);
    if (!rows.ok) throw std::runtime_error(rows.error);
    return rows.value;
}

void Admin::commit() {
    auto r = db::commit(conn_);
    if (!r.ok) throw std::runtime_error(r.error);
}

long long Admin::status(std::string_view name) {
    return db::need_int(db::lod2dict(exec(db::show_statement("status", {name}))), name);
}

std::string Admin::variable(std::string_view name) {
    return db::need(db::lod2dict(exec(db::show_statement("variables", {name}))), name);
}

// The value is pasted into the statement as SQL, so a text value must come with its own quotes.
// GlobalSettings restores through a parameter instead.
void Admin::set_global(std::string_view name, std::string_view value) {
    exec(fmt::format("set global {} = {}", name, value));
}

Scratch::Scratch(Admin& admin, std::string name) : admin_(admin), name_(std::move(name)) {
    // Clears what an interrupted earlier run may have left, which would make the create fail.
    admin_.exec(fmt::format("drop database if exists {}", db::quote_identifier(name_)));
    admin_.exec(fmt::format("create database {}", db::quote_identifier(name_)));
}

Scratch::~Scratch() {
    // An exception leaving a destructor would end the whole test program, so a failed drop is
    // ignored.
    try {
        admin_.exec(fmt::format("drop database if exists {}", db::quote_identifier(name_)));
    } catch (const std::exception&) {
    }
}

GlobalSettings::~GlobalSettings() {
    // Newest first, so a variable set twice ends at its first value: 10 changed to 20 and then to
    // 30 is saved as 10, 20 and restored as 20, 10.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        try {
            admin_.exec(fmt::format("set global {} = %s", it->first), {sql_value(it->second)});
        } catch (const std::exception&) {
        }
    }
}

void GlobalSettings::set(std::string_view name, std::string_view value) {
    saved_.emplace_back(std::string(name), admin_.variable(name));
    admin_.set_global(name, value);
}

bool drive(const std::function<void()>& step, const std::function<bool()>& done, int limit) {
    // done is asked before each step and once more after the last: limit 3 means at most three
    // steps and four checks, limit 0 a single check.
    for (int i = 0; i < limit; ++i) {
        if (done()) return true;
        step();
    }
    return done();
}

// Translates the pattern into a regular expression piece by piece: {} stands for a number with an
// optional unit, such as 1.5KiB, and {t} for a duration such as 2h 5m or for nothing. Other
// characters stand for themselves, so "{}% used" fits "12.5% used".
bool like(const std::string& text, const std::string& pattern) {
    static const std::string number =
        R"(-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?(?:[KMGTPEZY]?iB|[KMGTPEZY]|B)?)";
    std::string re;
    static const std::string duration = R"((?:[0-9]+[A-Za-z]+(?: [0-9]+[A-Za-z]+)?)?)";
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "{t}") == 0) {
            re += duration;
            i += 2;
            continue;
        }
        if (pattern.compare(i, 2, "{}") == 0) {
            re += number;
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(pattern[i]);
        // Punctuation and spaces are escaped to lose any special meaning. Bytes from 0x80 on
        // belong to multibyte UTF-8 characters and must not get a backslash between them.
        if (c < 0x80 && !std::isalnum(c)) re += '\\';
        re += pattern[i];
    }
    auto regex = lib::txt::compile_regex(re + "\\z");
    if (!regex.ok) throw std::runtime_error(regex.error);
    return regex.value.match(text).has_value();
}

}  // namespace harness::mariadb

// ---------------------------------------------------------------------------
// CannedServer: the server side of the client protocol, as far as the
// plugins use it (handshake, login, COM_QUERY with text result sets,
// COM_QUIT).

namespace harness::mariadb {

namespace {

// The flag for leaving out EOF packets is not among these, so clients expect result() to end the
// columns and the rows with one each.
constexpr uint32_t CAPABILITIES = 0x1 /* CLIENT_MYSQL */ | 0x200 /* PROTOCOL_41 */ |
                                  0x2000 /* TRANSACTIONS */ | 0x8000 /* SECURE_CONNECTION */ |
                                  0x20000 /* MULTI_RESULTS */ | 0x80000 /* PLUGIN_AUTH */;
constexpr uint8_t TYPE_LONGLONG = 0x08;
constexpr uint8_t TYPE_VAR_STRING = 0xfd;

// Lowest byte first, as the protocol wants: 1064 in two bytes is 0x28 0x04.
void put_int(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_lenenc(std::string& out, uint64_t value) {
    // One byte holds up to 250, because 0xfb marks NULL in a row; 251 becomes 0xfc 0xfb 0x00. The
    // longest form written here has three length bytes, so values must stay below 0x1000000.
    if (value < 251) {
        put_int(out, value, 1);
    } else if (value < 0x10000) {
        out += '\xfc';
        put_int(out, value, 2);
    } else {
        out += '\xfd';
        put_int(out, value, 3);
    }
}

void put_text(std::string& out, std::string_view text) {
    put_lenenc(out, text.size());
    out += text;
}

bool read_exact(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One connection's packets, with their sequence numbers.
class Wire {
public:
    explicit Wire(int fd) : fd_(fd) {}
    bool read(std::string& payload) {
        char header[4];
        if (!read_exact(fd_, header, 4)) return false;
        const size_t size = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                            static_cast<uint8_t>(header[2]) << 16;
        // The reply carries on from the client's number, wrapping from 255 to 0; clients reject
        // packets that are out of order.
        seq_ = static_cast<uint8_t>(header[3] + 1);
        payload.assign(size, '\0');
        return read_exact(fd_, payload.data(), size);
    }
    // Three length bytes and the sequence number go before the payload. MSG_NOSIGNAL keeps a
    // client that has hung up from ending the test program with SIGPIPE; the failed send itself is
    // ignored.
    void write(std::string_view payload) {
        std::string packet;
        put_int(packet, payload.size(), 3);
        packet += static_cast<char>(seq_++);
        packet += payload;
        ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    }
    // The length is given because the bytes contain zeros, where a plain literal would end.
    void ok() { write(std::string("\x00\x00\x00\x02\x00\x00\x00", 7)); }
    void eof() { write(std::string("\xfe\x00\x00\x02\x00", 5)); }
    void error(std::string_view message) {
        std::string p = "\xff";
        put_int(p, 1064, 2);
        p += "#42000";
        p += message;
        write(p);
    }
    // A text result set; rows of cells, null for SQL NULL.
    void result(const std::vector<std::pair<std::string, uint8_t>>& columns,
                const std::vector<std::vector<std::optional<std::string>>>& rows) {
        std::string count;
        put_lenenc(count, columns.size());
        write(count);
        for (const auto& [name, type] : columns) {
            std::string def;
            put_text(def, "def");
            put_text(def, "");
            put_text(def, "");
            put_text(def, "");
            put_text(def, name);
            put_text(def, name);
            // Length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12.
            def += '\x0c';
            put_int(def, type == TYPE_LONGLONG ? 63 : 45, 2);
            put_int(def, 255, 4);
            def += static_cast<char>(type);
            put_int(def, 0, 2);
            def += '\0';
            put_int(def, 0, 2);
            write(def);
        }
        eof();
        for (const auto& row : rows) {
            std::string r;
            for (const auto& cell : row) {
                if (cell)
                    put_text(r, *cell);
                else
                    r += '\xfb';
            }
            write(r);
        }
        eof();
    }

private:
    int fd_;
    uint8_t seq_ = 0;
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The names of "... variable_name like 'x' or variable_name like 'y';".
std::vector<std::string> liked_names(std::string_view sql) {
    std::vector<std::string> names;
    for (size_t at = sql.find("like '"); at != std::string_view::npos; at = sql.find("like '", at)) {
        at += 6;
        const size_t end = sql.find('\'', at);
        names.push_back(lowered(sql.substr(at, end - at)));
        at = end;
    }
    return names;
}

void answer_show(Wire& wire, std::string_view sql,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    // Names are compared whole and without case, so % and _ are no wildcards here. A name without
    // a canned value gives no row, and the rows keep the order of values.
    const auto names = liked_names(sql);
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (const auto& [name, value] : values)
        if (std::find(names.begin(), names.end(), lowered(name)) != names.end())
            rows.push_back({name, value});
    wire.result({{"Variable_name", TYPE_VAR_STRING}, {"Value", TYPE_VAR_STRING}}, rows);
}

}  // namespace

CannedServer::CannedServer(Canned canned) : canned_(std::move(canned)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port, and getsockname puts it into addr for the option
    // file below.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    cnf_ = dir_.write("canned.cnf",
                      fmt::format("[client]\nhost=127.0.0.1\nport={}\nuser=canned\npassword=canned\n",
                                  ntohs(addr.sin_port)));
    thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
    // An idle serve() looks at stop_ about every 50 ms, so the join is short, but an open session
    // holds it up until the client disconnects. The listener is closed after the join because the
    // thread polls it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void CannedServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
    }
}

void CannedServer::session(int fd) {
    Wire wire(fd);
    std::string hello = "\x0a" + canned_.version + '\0';
    put_int(hello, 1, 4);
    hello += std::string("abcdefgh") + '\0';
    put_int(hello, CAPABILITIES & 0xffff, 2);
    hello += '\x2d';
    put_int(hello, 2, 2);
    put_int(hello, CAPABILITIES >> 16, 2);
    // 0x15 is 21, the length of the login challenge: 8 bytes above, 12 below and the closing zero.
    hello += '\x15';
    hello += std::string(10, '\0');
    hello += std::string("ijklmnopqrst") + '\0';
    hello += std::string("mysql_native_password") + '\0';
    wire.write(hello);
    std::string packet;
    if (!wire.read(packet)) return;  // the login, accepted whatever it says
    wire.ok();
    // Takes commands without replying, so the client waits until it gives up and closes the
    // connection.
    if (canned_.silent) {
        while (wire.read(packet)) {
        }
        return;
    }
    while (wire.read(packet) && !packet.empty()) {
        if (packet[0] == '\x01') return;  // COM_QUIT
        if (packet[0] != '\x03') {
            wire.ok();
            continue;
        }
        const std::string sql = packet.substr(1);
        const std::string low = lowered(sql);
        // The prefixes are tested on the lowered text, but the keys of the canned rows are looked
        // up in the statement as sent and so depend on case.
        if (low.rfind("set ", 0) == 0) {
            wire.ok();
        } else if (low.rfind("select version()", 0) == 0) {
            wire.result({{"version", TYPE_VAR_STRING}}, {{canned_.version}});
        } else if (low.rfind("show global variables", 0) == 0) {
            answer_show(wire, sql, canned_.variables);
        } else if (low.rfind("show global status", 0) == 0) {
            answer_show(wire, sql, canned_.status);
        } else if (low.rfind("show engines", 0) == 0) {
            std::vector<std::vector<std::optional<std::string>>> rows;
            for (const auto& [engine, support] : canned_.engines) rows.push_back({engine, support});
            wire.result({{"Engine", TYPE_VAR_STRING}, {"Support", TYPE_VAR_STRING}}, rows);
        } else {
            // The first key found anywhere in the statement wins, so a key that is part of another
            // must come after it.
            auto it = std::find_if(canned_.rows.begin(), canned_.rows.end(),
                                   [&](const auto& r) { return sql.find(r.first) != std::string::npos; });
            if (it == canned_.rows.end()) {
                wire.error("You have an error in your SQL syntax");
                continue;
            }
            std::vector<std::pair<std::string, uint8_t>> columns;
            std::vector<std::optional<std::string>> row;
            // Builds a single row with a column per key: {"n": 5, "s": "x"} gives an integer
            // column holding 5 and a text column holding x; null becomes SQL NULL.
            for (const auto& [key, value] : it->second.items()) {
                columns.emplace_back(key, value.is_number_integer() ? TYPE_LONGLONG : TYPE_VAR_STRING);
                if (value.is_null())
                    row.push_back(std::nullopt);
                else
                    row.push_back(value.is_string() ? value.get<std::string>() : value.dump());
            }
            wire.result(columns, {row});
        }
    }
}

RunResult check_canned(std::string_view plugin, const Canned& canned, const std::vector<std::string>& args,
                       const RunOptions& options) {
    // Lives until run_plugin has returned, as the plugin connects to it during the run.
    CannedServer server(canned);
    std::vector<std::string> all = {"--defaults-file", server.cnf()};
    all.insert(all.end(), args.begin(), args.end());
    return run_plugin(plugin, all, options);
}

void expect_canned(std::string_view plugin, const std::vector<CannedCase>& cases, const RunOptions& options) {
    for (const auto& c : cases) {
        auto r = check_canned(plugin, c.canned, {}, options);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

}  // namespace harness::mariadb
