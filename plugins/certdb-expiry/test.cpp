// certdb-expiry against the fixture's server and certificates that openssl
// issues at test time relative to now: the day counts at the thresholds, an
// expired and a revoked certificate, a CA, only the newest CRL, a row that
// holds no certificate, a table prefix with a backtick, and openssl missing.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/fake_tools.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

constexpr long long DAY = 86400;

// A certificate authority in a directory of the test's.
class Pki {
public:
    // A certificate whose not-after time is `days` days and one hour from now,
    // so that it has exactly `days` days left while the test runs; its text in
    // Base64 and that time as the plugin writes it.
    std::pair<std::string, std::string> cert(const std::string& name, long long days) {
        const long long end = start_ + days * DAY + 3600;
        make("cert", name, std::to_string(end));
        return {b64(name), utc(end)};
    }
    // A CRL whose next update is `hours` from now.
    std::string crl(const std::string& name, long long hours) {
        make("crl", name, std::to_string(hours));
        return b64(name);
    }
    std::string b64(const std::string& name) const {
        return std::string(lib::txt::strip(harness::read_file(dir_.path() + "/" + name + ".b64")));
    }
    std::string ca_end() const {
        return utc(std::stoll(harness::read_file(dir_.path() + "/ca.end")));
    }
    static std::string utc(long long epoch) {
        const std::time_t t = epoch;
        std::tm tm{};
        gmtime_r(&t, &tm);
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    }

private:
    void make(const char* kind, const std::string& name, const std::string& when) {
        const auto r = harness::run(harness::fixture("certdb-expiry", "make-pki"), {dir_.path(), kind, name, when});
        if (r.code != 0) throw std::runtime_error("make-pki failed: " + r.err);
    }
    harness::TempDir dir_;
    long long start_ = std::time(nullptr);
};

// The database xca with the certificate and CRL views under a prefix.
void create_views(fx::Admin& admin, const std::string& prefix) {
    namespace db = lib::db_mysql;
    const auto q = [&](const char* name) { return db::quote_identifier(prefix + name); };
    admin.exec(fmt::format("create table xca.{} (name varchar(100), cert text, ca int, {} varchar(40), "
                           "invaldate datetime null)",
                           q("certs"), q("certs_serial")));
    admin.exec(fmt::format("create view xca.{} as select * from xca.{}", q("view_certs"), q("certs")));
    admin.exec(fmt::format("create table xca.{} (name varchar(100), crl text, date datetime)", q("crls")));
    admin.exec(fmt::format("create view xca.{} as select * from xca.{}", q("view_crls"), q("crls")));
}

TEST(CertdbExpiry, JudgesCertificatesAndTheNewestCrl) {
    fx::Admin admin;
    fx::Scratch xca(admin, "xca");
    create_views(admin, "");
    Pki pki;
    pki.cert("warm-up", 1);  // makes the CA
    const auto [yesterday, yesterday_at] = pki.cert("yesterday", -1);
    const auto [five, five_at] = pki.cert("five", 5);
    const auto [fourteen, fourteen_at] = pki.cert("fourteen", 14);
    const auto [fifteen, fifteen_at] = pki.cert("fifteen", 15);
    const auto [revoked, revoked_at] = pki.cert("revoked", 2);
    const std::string insert = "insert into xca.certs values (%s, %s, %s, %s, %s)";
    admin.exec(insert, {"Test CA", pki.b64("ca"), 1, "01", nullptr});
    admin.exec(insert, {"yesterday", yesterday, 0, "1001", nullptr});
    admin.exec(insert, {"five", five, 0, "1002", nullptr});
    admin.exec(insert, {"fourteen", fourteen, 0, "1003", nullptr});
    admin.exec(insert, {"fifteen", fifteen, 0, "1004", nullptr});
    admin.exec(insert, {"revoked", revoked, 0, "1005", "2024-01-01 00:00:00"});
    // Only the newest CRL counts: the older one is far from its next update.
    admin.exec("insert into xca.crls values (%s, %s, %s)", {"old crl", pki.crl("old", 100 * 24), "2024-01-01"});
    admin.exec("insert into xca.crls values (%s, %s, %s)", {"new crl", pki.crl("new", 5 * 24 + 1), "2024-06-01"});
    admin.commit();

    const std::string out = fmt::format(
        "5 Certificates and 1 CRL checked. 3 Certificates are expiring. 1 CRL is expiring.\n\n"
        "Certificates:\n"
        "commonName ! CA ! Serial ! Expiry date         ! State      \n"
        "-----------+----+--------+---------------------+------------\n"
        "Test CA    ! y  ! 01     ! {} ! [OK]       \n"
        "yesterday  ! n  ! 1001   ! {} ! [CRITICAL] \n"
        "five       ! n  ! 1002   ! {} ! [CRITICAL] \n"
        "fourteen   ! n  ! 1003   ! {} ! [WARNING]  \n"
        "fifteen    ! n  ! 1004   ! {} ! [OK]       \n\n"
        "CRLs:\n"
        "commonName ! Expiry date         ! State      \n"
        "-----------+---------------------+------------\n"
        "new crl    ! {} ! [CRITICAL]\n",
        pki.ca_end(), yesterday_at, five_at, fourteen_at, fifteen_at, "{}");
    // openssl writes GMT; a host twelve hours ahead of it must count the same days.
    harness::RunOptions east;
    east.tz = "QMP-12";
    const auto r = harness::run_plugin("certdb-expiry", {"--defaults-file", fx::file("client.cnf")}, east);
    EXPECT_EQ(r.code, 2);
    const auto crl_at = r.out.rfind("new crl    ! ");
    ASSERT_NE(crl_at, std::string::npos) << r.out;
    EXPECT_EQ(r.out, fmt::format(fmt::runtime(out), r.out.substr(crl_at + 13, 19))) << r.out;

    // Thresholds moved: nothing left at or below them but the expired one.
    const auto moved = harness::run_plugin(
        "certdb-expiry", {"--defaults-file", fx::file("client.cnf"), "-w", "0", "-c", "-1"});
    EXPECT_EQ(moved.code, 2);
    EXPECT_TRUE(moved.out.starts_with("5 Certificates and 1 CRL checked. 1 Certificate is expiring. \n\n"))
        << moved.out;
}

TEST(CertdbExpiry, PrefixUnreadableEntriesAndMissingOpenssl) {
    fx::Admin admin;
    fx::Scratch xca(admin, "xca");
    const std::string prefix = "p`x_";
    create_views(admin, prefix);
    Pki pki;
    const auto [hundred, hundred_at] = pki.cert("hundred", 100);
    admin.exec("insert into xca.`p``x_certs` values (%s, %s, %s, %s, %s)", {"hundred", hundred, 0, "2001", nullptr});
    admin.exec("insert into xca.`p``x_certs` values (%s, %s, %s, %s, %s)", {"garbage", "Zm9vYmFy", 0, "2002", nullptr});
    admin.commit();
    const std::vector<std::string> args = {"--defaults-file", fx::file("client.cnf"), "--prefix", prefix};

    // A row openssl cannot read is not judged OK: the run ends UNKNOWN.
    check_case(harness::run_plugin("certdb-expiry", args),
               Case{"prefixed views, no CRL",
                    {},
                    fmt::format("2 Certificates and 0 CRLs checked. \n\nCertificates:\n"
                                "commonName ! CA ! Serial ! Expiry date         ! State     \n"
                                "-----------+----+--------+---------------------+-----------\n"
                                "hundred    ! n  ! 2001   ! {} ! [OK]      \n"
                                "garbage    ! n  ! 2002   !                     ! [UNKNOWN]\n",
                                hundred_at),
                    3});

    harness::RunOptions no_openssl;
    no_openssl.env = {{"PATH", "/nonexistent"}};
    const auto missing = harness::run_plugin("certdb-expiry", args, no_openssl);
    EXPECT_EQ(missing.code, 3);
    EXPECT_TRUE(missing.out.starts_with("openssl could not be run: ")) << missing.out;

    const auto no_view = harness::run_plugin("certdb-expiry", {"--defaults-file", fx::file("client.cnf")});
    EXPECT_EQ(no_view.code, 3);
    EXPECT_TRUE(no_view.out.starts_with("Query failed: select `name`, `cert`, `ca`, `certs_serial` as `serial` "
                                        "from `xca`.`view_certs` where `invaldate` is null;, Error: Table "
                                        "'xca.view_certs' doesn't exist"))
        << no_view.out;
}

// openssl runs while the connection to the database is open: neither it nor
// the shell that starts it holds the authenticated session.
TEST(CertdbExpiry, OpensslGetsNoDescriptorOfTheDatabaseSession) {
    fx::Admin admin;
    fx::Scratch xca(admin, "xca");
    create_views(admin, "");
    Pki pki;
    const auto [ten, ten_at] = pki.cert("ten", 10);
    admin.exec("insert into xca.certs values (%s, %s, %s, %s, %s)", {"ten", ten, 0, "3001", nullptr});
    admin.commit();
    harness::FakeTools tools;
    harness::TempDir dir;
    const std::string log = dir.path() + "/descriptors";
    tools.script("openssl", "for f in /proc/$$/fd/* /proc/$PPID/fd/*; do readlink \"$f\"; done >> \"$LOG\"\n"
                            "cat >/dev/null\necho 'notAfter=Jan  1 00:00:00 2030 GMT'\n");
    harness::RunOptions options = tools.options();
    options.env.emplace_back("LOG", log);
    const auto r = harness::run_plugin("certdb-expiry", {"--defaults-file", fx::file("client.cnf")}, options);
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string seen = harness::read_file(log);
    EXPECT_NE(seen.find("pipe:"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
}

}  // namespace
