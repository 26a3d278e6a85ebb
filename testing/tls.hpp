// A certificate authority made at test time with openssl, and ways to make a
// run (or this thread) trust it as the system's only authority. TLS clients
// then verify for real: a server certificate it signed verifies with it and
// fails without it, and a name the certificate does not hold fails either
// way.
//
// libcurl (and OpenSSL's defaults) read the system's trusted certificates
// from /etc/ssl/certs; trusting the test CA means binding a directory that
// holds only it over that path, in a mount namespace of the run's own.
#pragma once

#include <string>
#include <vector>

#include "testing/run.hpp"

namespace harness {

// A certificate and its key, PEM files.
struct Certificate {
    std::string cert;
    std::string key;
};

class TestCa {
public:
    // Makes a new authority named `name` in a directory of its own: a root,
    // or an intermediate authority that `issuer` certifies.
    explicit TestCa(const std::string& name = "Quorvane test CA", const TestCa* issuer = nullptr);
    // One authority for the whole test process, made on first use.
    static const TestCa& shared();

    // The authority's certificate.
    [[nodiscard]] const std::string& cert() const { return ca_.cert; }
    // A server certificate for localhost and 127.0.0.1.
    [[nodiscard]] const Certificate& server() const { return server_; }
    // A new server certificate for the given names ("DNS:<name>" or
    // "IP:<address>", as openssl's subjectAltName takes them), its common
    // name `common_name` or else the first name. Without names it has no
    // subjectAltName at all.
    [[nodiscard]] Certificate issue(const std::vector<std::string>& names, const std::string& common_name = {}) const;
    // This authority's name and key certified by `issuer` (a cross-certificate,
    // as an authority gets from an older one), a new PEM file.
    [[nodiscard]] std::string certified_by(const TestCa& issuer) const;
    // This authority's name and key in a certificate that expired years ago
    // (the copy a renewal replaces), a new PEM file.
    [[nodiscard]] std::string expired() const;
    // The directory that stands for /etc/ssl/certs: the authority alone, as
    // ca-certificates.crt and under its hash.
    [[nodiscard]] const std::string& trust_dir() const { return trust_dir_; }
    // For RunOptions::binds: the run trusts this authority only.
    [[nodiscard]] Bind trusted() const { return {trust_dir_, "/etc/ssl/certs"}; }

private:
    TempDir dir_;
    Certificate ca_;
    Certificate server_;
    std::string trust_dir_;
};

// While it lives, the calling thread trusts only the given authority: the
// thread moves into a mount namespace of its own (once; it needs root) and
// sees the authority's trust_dir() over /etc/ssl/certs. For tests that call
// the HTTP client in the test process.
class TrustTestCa {
public:
    explicit TrustTestCa(const TestCa& ca = TestCa::shared());
    // Any directory over /etc/ssl/certs (a bundle without hash links, an
    // empty one).
    explicit TrustTestCa(const std::string& directory);
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;
};

// Shell commands for RunOptions::setup: the run sees an empty file in place
// of each libssl.so.3 the loader knows, whatever its architecture, as on a
// host where OpenSSL cannot be loaded.
inline constexpr const char* WITHOUT_OPENSSL =
    "libs=$(ldconfig -p | sed -n 's/^[[:space:]]*libssl[.]so[.]3 ([^)]*) => //p')\n"
    "[ -n \"$libs\" ]\n"
    ": >\"$TMPDIR/empty\"\n"
    "for lib in $libs; do mount --bind \"$TMPDIR/empty\" \"$lib\"; done";

}  // namespace harness
