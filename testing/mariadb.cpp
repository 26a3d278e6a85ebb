#include "testing/mariadb.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/txt.hpp"

namespace harness::mariadb {

namespace db = lib::db_mysql;

namespace {

// A variable's text as a parameter: numeric variables refuse quoted values.
nlohmann::ordered_json sql_value(const std::string& text) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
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

RunResult check(std::string_view plugin, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--defaults-file", file("client.cnf")};
    all.insert(all.end(), args.begin(), args.end());
    return run_plugin(plugin, all);
}

Admin::Admin() {
    auto conn = db::connect({file("admin.cnf"), "client", 10});
    if (!conn.ok) throw std::runtime_error(conn.error);
    conn_ = std::move(conn.value);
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

void Admin::set_global(std::string_view name, std::string_view value) {
    exec(fmt::format("set global {} = {}", name, value));
}

Scratch::Scratch(Admin& admin, std::string name) : admin_(admin), name_(std::move(name)) {
    admin_.exec(fmt::format("drop database if exists {}", name_));
    admin_.exec(fmt::format("create database {}", name_));
}

Scratch::~Scratch() {
    try {
        admin_.exec(fmt::format("drop database if exists {}", name_));
    } catch (const std::exception&) {
    }
}

GlobalSettings::~GlobalSettings() {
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
    for (int i = 0; i < limit; ++i) {
        if (done()) return true;
        step();
    }
    return done();
}

bool like(const std::string& text, const std::string& pattern) {
    static const std::string number =
        R"(-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?(?:[KMGTPEZY]?iB|[KMGTPEZY]|B)?)";
    std::string re;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0) {
            re += number;
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c < 0x80 && !std::isalnum(c)) re += '\\';
        re += pattern[i];
    }
    auto regex = lib::txt::compile_regex(re + "\\z");
    if (!regex.ok) throw std::runtime_error(regex.error);
    return regex.value.match(text).has_value();
}

}  // namespace harness::mariadb
