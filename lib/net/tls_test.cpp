#include "lib/net/tls.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/net/url.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/tls.hpp"

namespace {

namespace url = lib::url;
namespace fs = std::filesystem;

using json = nlohmann::ordered_json;

const json PLAIN = {{"request", {{"path", "/plain"}}}, {"answer", {{"body", "hello"}}}};

std::string mismatch(std::string_view address, std::string_view host) {
    return "URL error \"SSL: no alternative certificate subject name matches target host name '" + std::string(host) +
           "'\" for " + std::string(address);
}

class TlsNames : public ::testing::Test {
protected:
    harness::EnvGuard env;
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            env.set(name, std::nullopt);
    }
};

// The host name is checked as curl checks it: a wildcard stands for a whole
// label, never part of one; the common name counts only in a certificate
// without subjectAltName; a name with the trailing dot of an absolute name
// is the same name, in the check and in the name the client asks the
// server for (SNI, which RFC 6066 allows without the dot only). Names that
// do not resolve here reach the server through a CONNECT proxy.
TEST_F(TlsNames, HostNamesFollowCurlsRules) {
    const auto& ca = harness::TestCa::shared();
    harness::TrustTestCa trust;
    struct Case {
        const char* name;
        harness::Certificate certificate;
        const char* host;
        bool through_proxy;
        bool accepted;
        const char* server_name;  // what the server was asked for, when accepted
    };
    const Case cases[] = {
        {"a partial wildcard", ca.issue({"DNS:f*.example.test"}), "foo.example.test", true, false, nullptr},
        {"a whole-label wildcard", ca.issue({"DNS:*.example.test"}), "foo.example.test", true, true,
         "foo.example.test"},
        {"the common name beside an address", ca.issue({"IP:127.0.0.1"}, "localhost"), "localhost", false, false,
         nullptr},
        {"the common name alone", ca.issue({}, "localhost"), "localhost", false, true, "localhost"},
        {"a name with a trailing dot", ca.issue({"DNS:trail.test"}), "trail.test.", true, true, "trail.test"},
        {"an address is no name", ca.issue({"DNS:localhost"}), "127.0.0.1", false, false, nullptr},
    };
    for (const auto& c : cases) {
        harness::HttpServer server{{.extra = PLAIN, .tls = true, .certificate = c.certificate}};
        harness::ConnectProxy proxy;
        env.set("https_proxy", c.through_proxy ? std::optional(proxy.url()) : std::nullopt);
        const std::string address = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/plain";
        auto r = url::fetch(address);
        if (!c.accepted) {
            std::string host = c.host;
            EXPECT_EQ(r.error, mismatch(address, host)) << c.name;
            continue;
        }
        EXPECT_EQ(r.value, "hello") << c.name << ": " << r.error;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].server_name, c.server_name) << c.name;
        EXPECT_EQ(proxy.heads().size(), c.through_proxy ? 1u : 0u) << c.name;
    }
}

// A libssl.so.3 that is the system's, but whose host-name set-up fails (as
// an allocation failure would): built for the test, found first through
// LD_LIBRARY_PATH by a plugin that loads OpenSSL with dlopen.
std::string failing_name_setup(const harness::TempDir& dir) {
    Dl_info real{};
    if (!::dladdr(reinterpret_cast<void*>(&SSL_new), &real) || !real.dli_fname)
        throw std::runtime_error("cannot find the system's libssl");
    const std::string shim = dir.write("shim.c",
                                       "#include <stddef.h>\n"
                                       "int X509_VERIFY_PARAM_set1_host(void* p, const char* n, size_t l) { return 0; }\n"
                                       "int X509_VERIFY_PARAM_set1_ip_asc(void* p, const char* n) { return 0; }\n");
    // The system's library as a dependency by its path: a stub whose name
    // is that path.
    const std::string stub = dir.path() + "/libsystem.so", empty = dir.write("empty.c", "");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-shared", "-fPIC", "-o", stub, empty, "-Wl,-soname," + std::string(real.dli_fname)},
             {"-shared", "-fPIC", "-o", dir.path() + "/libssl.so.3", shim, "-Wl,--no-as-needed", "-L" + dir.path(),
              "-lsystem"}}) {
        auto built = harness::run("/usr/bin/cc", args);
        if (built.code != 0) throw std::runtime_error("cc failed: " + built.err);
    }
    std::filesystem::remove(stub);
    return dir.path();
}

// When the host name cannot be set up for the check, the handshake does not
// go on without one: a certificate for another name is never accepted.
TEST_F(TlsNames, NameThatCannotBeSetUpEndsTheHandshake) {
    const auto& ca = harness::TestCa::shared();
    harness::TempDir dir;
    const std::string library_path = failing_name_setup(dir);
    harness::HttpServer server{{.extra = PLAIN, .tls = true, .certificate = ca.issue({"DNS:other.test"})}};
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        const std::string address = "https://" + host + ":" + std::to_string(server.port()) + "/plain";
        const auto r = harness::run_plugin("revproxy-connections", {"--url", address},
                                           {.env = {{"LD_LIBRARY_PATH", library_path}}, .binds = {ca.trusted()}});
        EXPECT_EQ(r.out, "URL error \"SSL: cannot check the certificate for host name '" + host + "'\" for " +
                             address + "\n")
            << host;
        EXPECT_EQ(r.code, 3) << host;
    }
    EXPECT_TRUE(server.requests().empty());
}

// The trusted certificates are where OpenSSL's own tools look: its default
// directory (hashed, read one issuer at a time) and its default bundle
// file, or the directories of SSL_CERT_DIR and the file of SSL_CERT_FILE;
// the bundle is read only when the directory lacks the issuer.
TEST_F(TlsNames, TrustedCertificatesWhereOpenSslLooks) {
    const auto& ca = harness::TestCa::shared();
    const harness::TestCa other;
    harness::TempDir dirs;
    const std::string empty = dirs.path() + "/empty", bundle_only = dirs.path() + "/bundle-only",
                      other_hashed = dirs.path() + "/other-hashed";
    for (const auto& d : {empty, bundle_only, other_hashed}) fs::create_directories(d);
    fs::copy_file(ca.cert(), bundle_only + "/ca-certificates.crt");
    // The hash links name another authority; the bundle holds ours.
    for (const auto& entry : fs::directory_iterator(other.trust_dir()))
        if (entry.path().filename() != "ca-certificates.crt") fs::copy(entry.path(), other_hashed);
    fs::copy_file(ca.cert(), other_hashed + "/ca-certificates.crt");

    harness::HttpServer server{{.extra = PLAIN, .tls = true}};
    const std::string address = server.url("/plain");
    const std::string untrusted =
        "URL error \"SSL certificate problem: unable to get local issuer certificate\" for " + address;
    struct Case {
        const char* name;
        std::string system;  // over /etc/ssl/certs
        std::optional<std::string> cert_file, cert_dir;
        bool trusted;
    };
    const Case cases[] = {
        {"a bundle without hash links", bundle_only, std::nullopt, std::nullopt, true},
        {"the bundle when the directory lacks the issuer", other_hashed, std::nullopt, std::nullopt, true},
        {"SSL_CERT_FILE", empty, ca.cert(), std::nullopt, true},
        {"SSL_CERT_DIR", empty, std::nullopt, ca.trust_dir(), true},
        {"SSL_CERT_DIR with several directories", empty, std::nullopt, empty + ":" + ca.trust_dir(), true},
        {"the variables instead of the system's places", ca.trust_dir(), other.cert(), other.trust_dir(), false},
        {"nothing trusted", empty, std::nullopt, std::nullopt, false},
        {"another authority only", other.trust_dir(), std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        harness::TrustTestCa trust(c.system);
        env.set("SSL_CERT_FILE", c.cert_file);
        env.set("SSL_CERT_DIR", c.cert_dir);
        auto r = url::fetch(address);
        if (c.trusted)
            EXPECT_EQ(r.value, "hello") << c.name << ": " << r.error;
        else
            EXPECT_EQ(r.error, untrusted) << c.name;
    }
}

}  // namespace
