/*
 * Makes certificate authorities and the certificates they sign by running the openssl program, and
 * lays a trust directory over the system's for the calling thread. An authority keeps its files in
 * its own temporary directory: the constructor creates its key and certificate, signs a server
 * certificate with them and then fills the trust directory. Later requests for certificates write
 * numbered files, so paths handed out earlier keep their content. TrustTestCa binds such a
 * directory in a private mount namespace and uncovers the system's again when it is destroyed.
 * Failures while making or binding are thrown as std::runtime_error.
 */
#include "testing/tls.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace harness {

namespace {

// The same path as in TestCa::trusted(), which does for a run what TrustTestCa does for a thread;
// the two have to agree.
constexpr const char* SYSTEM_TRUST = "/etc/ssl/certs";

// The first argument is the openssl subcommand and names the failure, so the list must not be
// empty.
void openssl(const std::vector<std::string>& args) {
    auto r = run("/usr/bin/openssl", args);
    if (r.code != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}

// A new EC key and a certificate for it: self-signed when `ca` is empty,
// else signed by it.
void make_certificate(const Certificate& made, const std::string& subject, const std::vector<std::string>& extensions,
                      const Certificate* ca) {
    // -nodes leaves the key without a passphrase, so that nothing prompts for one. Two days of
    // validity are enough for files made anew by the test process.
    std::vector<std::string> args{"req",  "-x509", "-newkey", "ec",          "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-days", "2",      "-subj",      subject,    "-keyout",
                                  made.key, "-out",  made.cert};
    // With these, req -x509 signs with the authority's key instead of the new one.
    if (ca) args.insert(args.end(), {"-CA", ca->cert, "-CAkey", ca->key});
    for (const auto& e : extensions) args.insert(args.end(), {"-addext", e});
    openssl(args);
}

}  // namespace

// The order matters: issue() signs with ca_, so the authority's own certificate must exist before
// server_ is made.
TestCa::TestCa(const std::string& name, const TestCa* issuer) {
    ca_ = {dir_.path() + "/ca.pem", dir_.path() + "/ca.key"};
    make_certificate(ca_, "/CN=" + name, {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"},
                     issuer ? &issuer->ca_ : nullptr);
    server_ = issue({"DNS:localhost", "IP:127.0.0.1"});
    trust_dir_ = dir_.path() + "/trust";
    std::filesystem::create_directories(trust_dir_);
    // As on the system: the hash link names the authority's own file, the
    // bundle stands beside it.
    std::filesystem::copy_file(ca_.cert, trust_dir_ + "/quorvane-test-ca.pem");
    // Run before the bundle is copied in: rehash would otherwise find the same certificate in two
    // files.
    openssl({"rehash", trust_dir_});
    std::filesystem::copy_file(ca_.cert, trust_dir_ + "/ca-certificates.crt");
}

const TestCa& TestCa::shared() {
    // Made once even if several threads ask at the same time; if the constructor throws, the next
    // call tries again.
    static const TestCa ca;
    return ca;
}

Certificate TestCa::issue(const std::vector<std::string>& names, const std::string& common_name) const {
    // One counter for all authorities, atomic so that threads issuing at the same time get
    // different file names.
    static std::atomic<int> issued{0};
    const std::string base = dir_.path() + "/server-" + std::to_string(++issued);
    Certificate made{base + ".pem", base + ".key"};
    std::string alt;
    for (const auto& n : names) alt += (alt.empty() ? "" : ",") + n;
    // Drops the type prefix: "DNS:localhost" gives "localhost". Without a colon, npos + 1 wraps to
    // 0 and the whole name is kept.
    const std::string first = names.empty() ? "" : names[0].substr(names[0].find(':') + 1);
    std::vector<std::string> extensions{"basicConstraints=CA:FALSE", "extendedKeyUsage=serverAuth"};
    if (!names.empty()) extensions.push_back("subjectAltName=" + alt);
    make_certificate(made, "/CN=" + (common_name.empty() ? first : common_name), extensions, &ca_);
    return made;
}

// Subject and key stay the same and only the issuer changes, so a certificate signed by this
// authority can be verified through either certificate.
std::string TestCa::certified_by(const TestCa& issuer) const {
    static std::atomic<int> made{0};
    const std::string cross = dir_.path() + "/cross-" + std::to_string(++made) + ".pem";
    const std::string extensions = dir_.write("cross.cnf",
                                              "basicConstraints=critical,CA:TRUE\n"
                                              "keyUsage=critical,keyCertSign,cRLSign\n"
                                              "subjectKeyIdentifier=hash\n"
                                              "authorityKeyIdentifier=keyid\n");
    // -clrext drops the extensions of the old certificate; those written to cross.cnf take their
    // place, with the key identifier of the new issuer.
    openssl({"x509", "-in", ca_.cert, "-CA", issuer.ca_.cert, "-CAkey", issuer.ca_.key, "-clrext", "-extfile",
             extensions, "-days", "2", "-out", cross});
    return cross;
}

std::string TestCa::expired() const {
    static std::atomic<int> made{0};
    const std::string base = dir_.path() + "/expired-" + std::to_string(++made);
    // openssl ca alone sets dates in the past; its database is kept for
    // nothing.
    const std::string config = dir_.write("expired.cnf",
                                          "[ca]\n"
                                          "default_ca = expired\n"
                                          "[expired]\n"
                                          "database = " + dir_.write("index.txt", "") + "\n"
                                          "new_certs_dir = " + dir_.path() + "\n"
                                          "default_md = sha256\n"
                                          "policy = any\n"
                                          "rand_serial = yes\n"
                                          "unique_subject = no\n"
                                          "[any]\n"
                                          "commonName = supplied\n"
                                          "[authority]\n"
                                          "basicConstraints = critical,CA:TRUE\n"
                                          "keyUsage = critical,keyCertSign,cRLSign\n"
                                          "subjectKeyIdentifier = hash\n");
    // openssl ca signs requests, not certificates, so the certificate is first turned back into a
    // request with the same name and key.
    openssl({"x509", "-x509toreq", "-in", ca_.cert, "-signkey", ca_.key, "-out", base + ".csr"});
    // -selfsign keeps it a root, signed with the key of the request. The dates span 2020 and end
    // on 1 January 2021; the authority section makes it a CA certificate like the original.
    openssl({"ca", "-batch", "-config", config, "-selfsign", "-keyfile", ca_.key, "-in", base + ".csr", "-startdate",
             "20200101000000Z", "-enddate", "20210101000000Z", "-extensions", "authority", "-notext", "-out",
             base + ".pem"});
    return base + ".pem";
}

TrustTestCa::TrustTestCa(const TestCa& ca) : TrustTestCa(ca.trust_dir()) {}

TrustTestCa::TrustTestCa(const std::string& directory) {
    // One flag per thread, because unshare moves only the calling thread. Later objects on that
    // thread reuse its namespace.
    static thread_local bool own_namespace = false;
    if (!own_namespace) {
        // The new namespace starts as a copy whose mounts may still be shared with the host;
        // making them private keeps the bind below from spreading there. The || matters too: if
        // unshare fails, the host's own mounts are not touched.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(std::string("cannot make a mount namespace: ") + std::strerror(errno));
        // Set only once both calls have succeeded, so that a later object tries again after a
        // failure.
        own_namespace = true;
    }
    if (::mount(directory.c_str(), SYSTEM_TRUST, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("cannot bind the test CA over ") + SYSTEM_TRUST + ": " +
                                 std::strerror(errno));
}

// Takes away the topmost mount, even while files below it are open. Nested objects therefore have
// to end in reverse order, on the thread that made them; the thread stays in its namespace.
TrustTestCa::~TrustTestCa() { ::umount2(SYSTEM_TRUST, MNT_DETACH); }

}  // namespace harness
