#include "lib/net/tls.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <cerrno>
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

// Whether a file was opened while the watch lived: inotify reports each
// open of it as it happens, through any path (the bind mount over
// /etc/ssl/certs among them). A missing file is never opened.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        if (::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0 && errno != ENOENT)
            throw std::runtime_error("cannot watch " + path);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    [[nodiscard]] bool opened() const {
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// The trusted certificates are where OpenSSL's own tools look: its default
// directory (hashed, read one issuer at a time) and its default bundle
// file, or the directories of SSL_CERT_DIR and the file of SSL_CERT_FILE;
// the bundle is read only when the directory lacks the issuer and the
// certificates the server sent do not lead to one it holds, or when the
// chain the directory gives fails for an issuer's fault (an expired root
// copy beside its renewal in the bundle, an expired old root that
// certified the bundle's new one). A chain that needs the bundle verifies
// as if it had been read from the start, as with curl and openssl
// s_client: through a cross-certificate the server sent to the root the
// bundle holds, to a root valid now among copies of one name.
TEST_F(TlsNames, TrustedCertificatesWhereOpenSslLooks) {
    const auto& ca = harness::TestCa::shared();
    const harness::TestCa other;
    harness::TempDir dirs;
    // A directory that stands for /etc/ssl/certs: `hashed` under their
    // hashes, `bundled` in its bundle (none when empty).
    int stores = 0;
    const auto store = [&](const std::vector<std::string>& hashed, const std::vector<std::string>& bundled) {
        const std::string name = "store-" + std::to_string(++stores), dir = dirs.path() + "/" + name;
        fs::create_directories(dir);
        int files = 0;
        for (const auto& cert : hashed) fs::copy_file(cert, dir + "/authority-" + std::to_string(++files) + ".pem");
        if (auto r = harness::run("/usr/bin/openssl", {"rehash", dir}); r.code != 0)
            throw std::runtime_error("openssl rehash failed: " + r.err);
        std::string bundle;
        for (const auto& cert : bundled) bundle += harness::read_file(cert);
        if (!bundled.empty()) (void)dirs.write(name + "/ca-certificates.crt", bundle);
        return dir;
    };
    const std::string empty = store({}, {}), bundle_only = store({}, {ca.cert()}),
                      other_hashed = store({other.cert()}, {ca.cert()}), expired_root = ca.expired();

    // Servers whose certificate an intermediate authority of ours issued,
    // sent along with the intermediate, our root too, or our root as an
    // older authority certified it.
    const harness::TestCa intermediate("Quorvane test intermediate CA", &ca);
    const harness::TestCa older("Quorvane older test CA");
    int chains = 0;
    const auto sending = [&](const std::vector<std::string>& authorities) {
        std::string pem = harness::read_file(intermediate.server().cert);
        for (const auto& a : authorities) pem += harness::read_file(a);
        const harness::Certificate chain{dirs.write("chain-" + std::to_string(++chains) + ".pem", pem),
                                         intermediate.server().key};
        return harness::HttpServerOptions{.extra = PLAIN, .tls = true, .certificate = chain};
    };
    harness::HttpServer server{{.extra = PLAIN, .tls = true}}, with_intermediate{sending({intermediate.cert()})},
        with_root{sending({intermediate.cert(), ca.cert()})},
        with_cross{sending({intermediate.cert(), ca.certified_by(older)})};

    const char *no_issuer = "unable to get local issuer certificate", *expired = "certificate has expired";
    struct Case {
        const char* name;
        const harness::HttpServer& server;
        std::string system;  // over /etc/ssl/certs
        std::optional<std::string> cert_file, cert_dir;
        const char* problem;  // none when trusted
        bool bundle_read;
    };
    const Case cases[] = {
        {"a bundle without hash links", server, bundle_only, std::nullopt, std::nullopt, nullptr, true},
        {"the bundle when the directory lacks the issuer", server, other_hashed, std::nullopt, std::nullopt, nullptr,
         true},
        {"SSL_CERT_FILE", server, empty, ca.cert(), std::nullopt, nullptr, true},
        {"SSL_CERT_DIR", server, empty, std::nullopt, ca.trust_dir(), nullptr, false},
        {"SSL_CERT_DIR with several directories", server, empty, std::nullopt, empty + ":" + ca.trust_dir(), nullptr,
         false},
        {"the variables instead of the system's places", server, ca.trust_dir(), other.cert(), other.trust_dir(),
         no_issuer, true},
        {"nothing trusted", server, empty, std::nullopt, std::nullopt, no_issuer, false},
        {"another authority only", server, other.trust_dir(), std::nullopt, std::nullopt, no_issuer, true},
        {"an intermediate sent, the root in the directory", with_intermediate, ca.trust_dir(), std::nullopt,
         std::nullopt, nullptr, false},
        {"an intermediate sent, the root in the bundle only", with_intermediate, bundle_only, std::nullopt,
         std::nullopt, nullptr, true},
        {"the root sent too, in the directory", with_root, ca.trust_dir(), std::nullopt, std::nullopt, nullptr, false},
        {"the root sent too, in the bundle only", with_root, bundle_only, std::nullopt, std::nullopt, nullptr, true},
        {"the root sent as another authority certified it, in the bundle only", with_cross, bundle_only, std::nullopt,
         std::nullopt, nullptr, true},
        {"the root sent as another authority certified it, that authority in the directory", with_cross,
         older.trust_dir(), std::nullopt, std::nullopt, nullptr, false},
        {"an intermediate sent, another authority only", with_intermediate, other.trust_dir(), std::nullopt,
         std::nullopt, no_issuer, true},
        {"the root sent too, another authority only", with_root, other.trust_dir(), std::nullopt, std::nullopt,
         "self-signed certificate in certificate chain", true},
        // Several certificates of one issuer's name.
        {"an expired copy of the root beside its renewal in the directory", with_intermediate,
         store({expired_root, ca.cert()}, {ca.cert()}), std::nullopt, std::nullopt, nullptr, false},
        {"an expired copy of the root in the directory, its renewal in the bundle", with_intermediate,
         store({expired_root}, {ca.cert()}), std::nullopt, std::nullopt, nullptr, true},
        {"an expired copy of the root in the directory, its renewal in SSL_CERT_FILE", server,
         store({expired_root}, {}), ca.cert(), std::nullopt, nullptr, true},
        {"expired copies of the root only", with_intermediate, store({expired_root}, {expired_root}), std::nullopt,
         std::nullopt, expired, true},
        {"an expired authority in the directory certified the root sent, the root in the bundle", with_cross,
         store({older.expired()}, {ca.cert()}), std::nullopt, std::nullopt, nullptr, true},
        {"an expired authority in the directory certified the root sent, another authority in the bundle",
         with_cross, store({older.expired()}, {other.cert()}), std::nullopt, std::nullopt, expired, true},
    };
    for (const auto& c : cases) {
        harness::TrustTestCa trust(c.system);
        env.set("SSL_CERT_FILE", c.cert_file);
        env.set("SSL_CERT_DIR", c.cert_dir);
        const std::string address = c.server.url("/plain");
        const OpenWatch bundle(c.cert_file.value_or(c.system + "/ca-certificates.crt"));
        auto r = url::fetch(address);
        if (!c.problem)
            EXPECT_EQ(r.value, "hello") << c.name << ": " << r.error;
        else
            EXPECT_EQ(r.error, "URL error \"SSL certificate problem: " + std::string(c.problem) + "\" for " + address)
                << c.name;
        EXPECT_EQ(bundle.opened(), c.bundle_read) << c.name;
    }
}

}  // namespace
