#include "lib/frames/eol.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/version.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace lib::eol_plugin {

namespace {

struct Options {
    bool ALWAYS_OK = false;
    bool CHECK_MAJOR = false;
    bool CHECK_MINOR = false;
    bool CHECK_PATCH = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    long long OFFSET_EOL = DEFAULT_OFFSET_EOL;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string PATH;
    std::string USERNAME;
    std::string HOSTNAME;
    std::string PASSWORD;
};

enum class Field { PATH, USERNAME, HOSTNAME, PASSWORD };

// An option of a single deliverable. The value of the row's first such
// option is its subject: it stands for "{}" in commands, file paths and the
// not-found text.
struct ExtraOption {
    std::string_view short_flag;     // "-H", or empty
    std::string_view flag;           // "--path"; empty: no option
    Field field = Field::PATH;
    std::string_view help;           // " Default: <value>" is added
    std::string_view default_value;  // empty: the option is required
};

enum class Stream { out, err };

// A command that may tell the version: the program and its arguments ("{}"
// for the subject; empty items are left out), the stream to read and the
// pattern whose first group is the version text.
struct Command {
    std::array<std::string_view, 3> argv;
    Stream stream = Stream::out;
    std::string_view pattern;
};

// When the next command of a row is tried.
enum class Fallback {
    not_started,              // only when this one cannot be started
    not_started_or_no_match,  // also when its output holds no version
};

// A file that holds the version.
struct VersionFile {
    std::string_view path;  // "{}" for the subject; empty: no file
    std::string_view pattern;
    // A file that cannot be read gives the not-found text; otherwise the
    // reader's error text ends the run.
    bool unreadable_is_not_found = false;
    // The text for a readable file without a match; empty: that throws.
    std::string_view no_match;
};

// The version text and what it is judged as; a row's adjust() may change all three.
struct Found {
    std::string version;
    std::string_view slug;
    std::string_view product;
};

struct Deliverable {
    std::string_view name;  // also the performance data label
    const char* version;
    std::string_view slug;     // the product at the end-of-life API
    std::string_view product;  // the product word; empty: the version text stands alone
    // For the description: what is judged, and where its version comes from.
    std::string_view what;
    std::string_view source;
    std::array<ExtraOption, 2> options{};
    // The version source: find() when given, else the file, else the commands.
    std::array<Command, 2> commands{};
    Fallback fallback = Fallback::not_started;
    VersionFile file{};
    std::string (*find)(const Options&) = nullptr;
    void (*adjust)(Found&) = nullptr;  // applied to what the source found
    std::string_view not_found{};      // "{}" for the subject; empty: no such test
    long long timeout = DEFAULT_TIMEOUT;
};

// --- sources and adjustments of single deliverables --------------------------

// sqldb-eol: a MariaDB version text names its product; every "-MariaDB" goes
// before it is judged and shown.
void mariadb_or_mysql(Found& found) {
    std::string& v = found.version;
    const bool mariadb = v.find("MariaDB") != std::string::npos;
    found.slug = mariadb ? "mariadb" : "mysql";
    found.product = mariadb ? "MariaDB" : "MySQL";
    for (size_t at; (at = v.find("-MariaDB")) != std::string::npos;) v.erase(at, 8);
}

// jdk-eol: Java 8 writes 1.8.0_412.
void underscores_to_dots(Found& found) { std::replace(found.version.begin(), found.version.end(), '_', '.'); }

// gateway-os-eol: the firmware version the appliance reports as current ("v7.2.8").
std::string firmware_version(const Options& args) {
    const auto answer = base::coe(url::fetch_json(
        fmt::format("https://{}/api/v2/monitor/system/firmware/?access_token={}", args.HOSTNAME,
                    url::quote(args.PASSWORD)),
        {.insecure = args.INSECURE, .no_proxy = args.NO_PROXY, .timeout = args.TIMEOUT}));
    return txt::json2str(jsonpath::get(answer, "results.current.version"));
}

void without_v(Found& found) { std::erase(found.version, 'v'); }

// filecloud-eol: the numeric user id of the file's owner.
Result<unsigned> get_owner(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        return fail(fmt::format("I/O error \"{}\" while reading the owner of {}", std::strerror(errno), file));
    return ok(static_cast<unsigned>(st.st_uid));
}

// filecloud-eol: the version occ reports, run as the owner of the Nextcloud
// configuration.
std::string run_occ(const Options& args) {
    const unsigned uid = base::coe(get_owner(args.PATH + "/config/config.php"));
    const auto result = base::coe(
        shell::shell_exec({"sudo", "-u", fmt::format("#{}", uid), args.PATH + "/occ", "config:list"}));
    if (!result.err.empty()) base::cu(result.err);
    const auto config = nlohmann::ordered_json::parse(result.out, nullptr, false);
    if (config.is_discarded()) base::cu("ValueError: No JSON object could be decoded");
    return txt::json2str(jsonpath::get(config, "system.version"));
}

// The distribution deliverables: NAME and VERSION of /etc/os-release.
std::string os_release(const Options&) { return version::get_os_info(); }

// --- the deliverables ---------------------------------------------------------

constexpr const char* WIKIENGINE_VERSION = "2024030801";

constexpr Deliverable DELIVERABLES[] = {
    {
        .name = "sqldb-eol",
        .version = VERSION,
        .slug = "mysql",
        .product = "MySQL",
        .what = "the installed MariaDB or MySQL release",
        .source = "`mysqld --version`, else from `mysql --version`",
        .commands = {Command{{"mysqld", "--version"}, Stream::out, "Ver (.*?) "},
                     Command{{"mysql", "--version"}, Stream::out, "(?i)b (.*?),"}},
        .fallback = Fallback::not_started_or_no_match,
        .adjust = mariadb_or_mysql,
        .not_found = "MariaDB/MySQL not found.",
    },
    {
        .name = "filecloud-eol",
        .version = VERSION,
        .slug = "nextcloud",
        .product = "Nextcloud",
        .what = "the Nextcloud release of an installation",
        .source = "`occ config:list`, run through sudo as the owner of config/config.php",
        .options = {ExtraOption{"", "--path", Field::PATH, "The directory of the Nextcloud installation.",
                                "/var/www/html/nextcloud"}},
        .find = run_occ,
    },
    {
        .name = "jdk-eol",
        .version = VERSION,
        .slug = "redhat-build-of-openjdk",
        .product = "Java (Red Hat build of OpenJDK)",
        .what = "the installed Java (Red Hat build of OpenJDK) release",
        .source = "`java -version`",
        .options = {ExtraOption{"", "--path", Field::PATH, "The Java program to run.", "/usr/bin/java"}},
        // On stderr, in double quotes: openjdk version "17.0.11" 2024-04-16
        .commands = {Command{{"{}", "-version"}, Stream::err, R"re("(.*)")re"}},
        .adjust = underscores_to_dots,
        .not_found = "Java `{}` not found.",
    },
    {
        .name = "deptool-eol",
        .version = VERSION,
        .slug = "composer",
        .product = "composer",
        .what = "the installed composer release",
        .source = "`composer --version`",
        .options = {ExtraOption{"", "--path", Field::PATH, "The composer program to run.", "/usr/bin/composer"}},
        .commands = {Command{{"{}", "--version"}, Stream::out, R"(n (\d+\.\d+\.?\d*))"}},
        .not_found = "composer `{}` not found.",
    },
    {
        .name = "interpreter-eol",
        .version = VERSION,
        .slug = "python",
        .product = "Python",
        .what = "the installed Python release",
        .source = "`python3 --version`",
        .options = {ExtraOption{"", "--path", Field::PATH, "The Python interpreter to run.", "/usr/bin/python3"}},
        .commands = {Command{{"{}", "--version"}, Stream::out, R"(Python (\d+\.\d+\.\d+))"}},
        .not_found = "Python `{}` not found.",
    },
    {
        .name = "webscript-eol",
        .version = VERSION,
        .slug = "php",
        .product = "PHP",
        .what = "the installed PHP release",
        .source = "`php --version`",
        .options = {ExtraOption{"", "--path", Field::PATH, "The PHP program to run.", "/usr/bin/php"}},
        .commands = {Command{{"{}", "--version"}, Stream::out, R"( (\d+\.\d+\.\d+))"}},
        .not_found = "PHP `{}` not found.",
    },
    {
        .name = "searchsrv-eol",
        .version = VERSION,
        .slug = "solr",
        .product = "Apache Solr",
        .what = "the installed Apache Solr release",
        .source = "`solr version`",
        .options = {ExtraOption{"", "--path", Field::PATH, "The Solr control script to run.", "/opt/solr/bin/solr"}},
        .commands = {Command{{"{}", "version"}, Stream::out, R"((\d+\.\d+\.\d+))"}},
        .not_found = "Apache Solr `{}` not found.",
    },
    {
        .name = "ordbms-eol",
        .version = VERSION,
        .slug = "postgresql",
        .product = "PostgreSQL",
        .what = "the PostgreSQL release",
        .source = "`psql --command='SELECT version();'` (major and minor only)",
        .options = {ExtraOption{"", "--username", Field::USERNAME, "The PostgreSQL user name given to psql.",
                                "postgres"}},
        .commands = {Command{{"psql", "--username={}", "--command=SELECT version();"}, Stream::out,
                             R"(L (\d+\.\d+))"}},
        .not_found = "PostgreSQL not found or unable to fetch version information.",
    },
    {
        .name = "gateway-os-eol",
        .version = VERSION,
        .slug = "fortios",
        .product = "FortiOS",
        .what = "the FortiOS release of a FortiGate appliance",
        .source = "the appliance's REST API (/api/v2/monitor/system/firmware/)",
        .options = {ExtraOption{"-H", "--hostname", Field::HOSTNAME,
                                "The appliance's address, optionally with \":port\".", ""},
                    ExtraOption{"", "--password", Field::PASSWORD, "The appliance's REST API access token.", ""}},
        .find = firmware_version,
        .adjust = without_v,
        .not_found = "FortIOS not found.",
        .timeout = 3,
    },
    {
        // "apache" is the product's slug at the end-of-life API and in the
        // built-in table alike. apache2 is asked only where httpd cannot be started.
        .name = "webserver-eol",
        .version = VERSION,
        .slug = "apache",
        .product = "Apache httpd",
        .what = "the installed Apache httpd release",
        .source = "`httpd -v`, or from `apache2 -v` where there is no httpd",
        .commands = {Command{{"httpd", "-v"}, Stream::out, R"(/(\d+\.\d+\.\d+))"},
                     Command{{"apache2", "-v"}, Stream::out, R"(/(\d+\.\d+\.\d+))"}},
        .fallback = Fallback::not_started,
        .not_found = "Apache httpd not found.",
    },
    {
        .name = "blogcms-eol",
        .version = VERSION,
        .slug = "wordpress",
        .product = "WordPress",
        .what = "the WordPress release of an installation",
        .source = "wp-includes/version.php",
        .options = {ExtraOption{"", "--path", Field::PATH, "The directory of the WordPress installation.",
                                "/var/www/html/wordpress"}},
        .file = {.path = "{}/wp-includes/version.php",
                 .pattern = R"(wp_version\s*=\s*\'(.*)\')",
                 .no_match = "Unable to get WordPress version information."},
        .not_found = "WordPress not found.",
    },
    {
        .name = "mta-eol",
        .version = VERSION,
        .slug = "postfix",
        .product = "Postfix",
        .what = "the installed Postfix release",
        .source = "`postconf -d mail_version`",
        .commands = {Command{{"postconf", "-d", "mail_version"}, Stream::out, R"(= ([\d\.]+))"}},
        .not_found = "Postfix not found.",
    },
    {
        .name = "dashboards-eol",
        .version = VERSION,
        .slug = "grafana",
        .product = "Grafana",
        .what = "the installed Grafana release",
        .source = "`grafana-server -v`",
        .commands = {Command{{"grafana-server", "-v"}, Stream::out, "Version (.*?) "}},
        .not_found = "Grafana not found.",
    },
    {
        .name = "wikiengine-eol",
        .version = WIKIENGINE_VERSION,
        .slug = "mediawiki",
        .product = "MediaWiki",
        .what = "the MediaWiki release of an installation",
        .source = "includes/Defines.php: define( 'MW_VERSION', '1.41.1' );",
        .options = {ExtraOption{"", "--path", Field::PATH, "The MediaWiki file that defines MW_VERSION.",
                                "/var/www/html/wiki/includes/Defines.php"}},
        .file = {.path = "{}", .pattern = R"(,\W?'(.*)')", .unreadable_is_not_found = true},
        .not_found = "MediaWiki `{}` not found.",
    },
    {
        .name = "idp-eol",
        .version = VERSION,
        .slug = "keycloak",
        .product = "Keycloak",
        .what = "the Keycloak release of an installation",
        .source = "version.txt in the installation directory (Keycloak - Version 24.0.4)",
        .options = {ExtraOption{"", "--path", Field::PATH, "The directory of the Keycloak installation.",
                                "/opt/keycloak"}},
        .file = {.path = "{}/version.txt", .pattern = "n (.*)", .unreadable_is_not_found = true},
        .not_found = "Keycloak not found.",
    },
    {
        .name = "community-distro-eol",
        .version = VERSION,
        .slug = "fedora",
        .what = "the Fedora release of this host",
        .source = "/etc/os-release",
        .find = os_release,
    },
    {
        .name = "enterprise-distro-eol",
        .version = VERSION,
        .slug = "rhel",
        .what = "the Red Hat Enterprise Linux release of this host",
        .source = "/etc/os-release",
        .find = os_release,
    },
};

// --- the frame ----------------------------------------------------------------

const Deliverable* current = nullptr;

template <class O>
auto& field(O& o, Field f) {
    switch (f) {
        case Field::PATH: return o.PATH;
        case Field::USERNAME: return o.USERNAME;
        case Field::HOSTNAME: return o.HOSTNAME;
        case Field::PASSWORD: break;
    }
    return o.PASSWORD;
}

// The row's text with every "{}" replaced by the subject.
std::string fill(std::string_view text, std::string_view subject) {
    std::string out;
    for (size_t at; (at = text.find("{}")) != std::string_view::npos;) {
        out += text.substr(0, at);
        out += subject;
        text.remove_prefix(at + 2);
    }
    out += text;
    return out;
}

Options parse_args(const Deliverable& d, int argc, char** argv) {
    Options o;
    o.TIMEOUT = d.timeout;
    for (const ExtraOption& x : d.options)
        if (!x.flag.empty()) field(o, x.field) = x.default_value;

    argparse::Parser parser(
        fmt::format("Warns when {} reaches its end of life (shifted by --offset-eol), and tells of newer "
                    "major, minor and patch releases. The version comes from {}.",
                    d.what, d.source),
        d.version);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--check-major"}, &o.CHECK_MAJOR,
                "Warn when a newer major release exists, even if the installed cycle is not at "
                "its end of life.");
    parser.flag({"--check-minor"}, &o.CHECK_MINOR,
                "Warn when a newer minor release of the installed major release exists.");
    parser.flag({"--check-patch"}, &o.CHECK_PATCH,
                "Warn when a newer patch release of the installed major.minor release exists.");
    for (const ExtraOption& x : d.options) {
        if (x.flag.empty()) continue;
        std::vector<std::string> names;
        if (!x.short_flag.empty()) names.emplace_back(x.short_flag);
        names.emplace_back(x.flag);
        std::string help(x.help);
        if (!x.default_value.empty()) help += fmt::format(" Default: {}", x.default_value);
        auto option = parser.option(std::move(names), &field(o, x.field), std::move(help));
        if (x.default_value.empty()) option.required();
    }
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"--offset-eol"}, &o.OFFSET_EOL,
                  fmt::format("Warn this many days before (negative) or after (positive) the "
                              "end-of-life date. Default: {}",
                              DEFAULT_OFFSET_EOL));
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", d.timeout));
    parser.parse(argc, argv);
    return o;
}

// The version text a command gives; none when it cannot be started, empty
// when its output holds no version.
std::optional<std::string> command_version(const Command& c, std::string_view subject) {
    std::vector<std::string> argv;
    for (std::string_view arg : c.argv)
        if (!arg.empty()) argv.push_back(fill(arg, subject));
    auto result = shell::shell_exec(argv);
    if (!result.ok) return std::nullopt;
    const std::string& output = c.stream == Stream::out ? result.value.out : result.value.err;
    const txt::Regex regex = base::coe(txt::compile_regex(c.pattern));
    auto match = regex.search(txt::strip(output));
    if (!match) return std::string();
    return std::string(txt::strip(match->str(1)));
}

std::string commands_version(const Deliverable& d, std::string_view subject) {
    for (const Command& c : d.commands) {
        if (c.argv[0].empty()) continue;
        auto version = command_version(c, subject);
        if (!version) continue;
        if (!version->empty() || d.fallback == Fallback::not_started) return *version;
    }
    return {};
}

std::string file_version(const VersionFile& f, std::string_view subject) {
    const std::string path = fill(f.path, subject);
    auto content = disk::read_file(path);
    if (!content.ok && f.unreadable_is_not_found) return {};
    const std::string text = base::coe(std::move(content));
    const txt::Regex regex = base::coe(txt::compile_regex(f.pattern));
    auto match = regex.search(text);
    if (match) return match->str(1);
    if (f.no_match.empty()) throw std::runtime_error(fmt::format("\"{}\" does not match in {}", f.pattern, path));
    base::cu(f.no_match);
}

void main_(const Deliverable& d, int argc, char** argv) {
    const Options args = parse_args(d, argc, argv);
    const std::string subject = d.options[0].flag.empty() ? "" : field(args, d.options[0].field);

    Found found{.slug = d.slug, .product = d.product};
    if (d.find)
        found.version = d.find(args);
    else if (!d.file.path.empty())
        found.version = file_version(d.file, subject);
    else
        found.version = commands_version(d, subject);
    if (d.adjust) d.adjust(found);
    if (!d.not_found.empty() && found.version.empty()) base::cu(fill(d.not_found, subject));

    const version::EolResult eol = version::check_eol(
        version::eol_product_url(found.slug), found.version, args.OFFSET_EOL, args.CHECK_MAJOR, args.CHECK_MINOR,
        args.CHECK_PATCH, "%Y-%m-%d", args.INSECURE, args.NO_PROXY, args.TIMEOUT);
    const std::string message = found.product.empty()
                                    ? fmt::format("{} ({})", found.version, eol.message)
                                    : fmt::format("{} v{} ({})", found.product, found.version, eol.message);
    base::oao(message, eol.state, base::get_perfdata(d.name, version::version2float(found.version), {}, {}, {}, 0),
              args.ALWAYS_OK);
}

}  // namespace

int run(std::string_view name, int argc, char** argv) {
    for (const Deliverable& d : DELIVERABLES)
        if (d.name == name) current = &d;
    if (!current) throw std::invalid_argument(fmt::format("no end-of-life deliverable named {}", name));
    return base::run([](int c, char** v) { main_(*current, c, v); }, argc, argv);
}

}  // namespace lib::eol_plugin
